#!/usr/bin/python3
"""Calls one method of a running service over gRPC, with the request and the reply in protobuf text
format (Debian's Python has grpcio and protobuf; the messages come from the build's descriptor set).

    tools/zuv_grpc.py SERVICE METHOD [REQUEST] [--save FIELD FILE]

    tools/zuv_grpc.py gpio SetPin 'pin: "27" value: 1'
    tools/zuv_grpc.py msp GetLastSendRC
    tools/zuv_grpc.py websocket GetFrame --save jpeg_data frame.jpg

SERVICE is the observer's name of a service (config, msp, dxl, gpio, websocket, nav, vision) or
observer. A failed call prints its status and message and exits 1. ZUV_BUILD_DIR names the build
(default build/release).
"""

import argparse
import os
import sys

TOOLS = os.path.dirname(os.path.abspath(__file__))
# The package of each service's .proto file, where it is not the service's own name.
PACKAGES = {"vision": "zuv.vis"}
LONG_BYTES = 64  # a bytes field longer than this is shown by its size


def service_ports():
    from launcher import OBSERVER
    from run_system import SERVICES

    ports = {name: port for name, port, _ in SERVICES if name != "gateway"}
    ports["observer"] = OBSERVER[1]
    return ports


def load_descriptors(build):
    """The pool of every message and service, and the files it was filled from."""
    from google.protobuf import descriptor_pb2, descriptor_pool

    path = os.path.join(build, "proto", "gen", "file_descriptor_set.pb")
    try:
        with open(path, "rb") as f:
            files = descriptor_pb2.FileDescriptorSet.FromString(f.read()).file
    except OSError as e:
        raise SystemExit("zuv_grpc: %s: %s (build first: scripts/test or scripts/run)" % (path, e.strerror))
    pool = descriptor_pool.DescriptorPool()
    for file in files:
        pool.Add(file)
    return pool, files


def message_class(descriptor):
    from google.protobuf import message_factory

    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(descriptor)
    return message_factory.MessageFactory(descriptor.file.pool).GetPrototype(descriptor)


def find_method(pool, files, service, method):
    package = PACKAGES.get(service, "zuv." + service)
    for file in files:
        if file.package != package or not file.service:
            continue
        found = pool.FindServiceByName("%s.%s" % (package, file.service[0].name))
        if method not in found.methods_by_name:
            raise SystemExit("zuv_grpc: %s has no method %s; it has: %s"
                             % (found.full_name, method, " ".join(sorted(found.methods_by_name))))
        return found, found.methods_by_name[method]
    raise SystemExit("zuv_grpc: no service in package " + package)


def show(reply, save):
    from google.protobuf import text_format

    lines = []
    for field, value in list(reply.ListFields()):
        if field.type != field.TYPE_BYTES or field.label == field.LABEL_REPEATED:
            continue
        if save and field.name == save[0]:
            try:
                with open(save[1], "wb") as f:
                    f.write(value)
            except OSError as e:
                raise SystemExit("zuv_grpc: cannot write %s: %s" % (save[1], e.strerror or e))
            lines.append("%s: <%d bytes, saved to %s>" % (field.name, len(value), save[1]))
            reply.ClearField(field.name)
        elif len(value) > LONG_BYTES:
            lines.append("%s: <%d bytes>" % (field.name, len(value)))
            reply.ClearField(field.name)
    if save and not any(line.startswith(save[0] + ":") for line in lines):
        raise SystemExit("zuv_grpc: the reply has no bytes field %s with a value" % save[0])
    text = text_format.MessageToString(reply, as_utf8=True).rstrip("\n")
    return "\n".join(([text] if text else []) + lines) or "(empty reply)"


def main(argv):
    ports = service_ports()
    parser = argparse.ArgumentParser(prog="tools/zuv_grpc.py", description="Calls one method of a running service over gRPC.")
    parser.add_argument("service", choices=sorted(ports), metavar="SERVICE", help=", ".join(sorted(ports)))
    parser.add_argument("method", metavar="METHOD", help="the method's name, e.g. GetPin")
    parser.add_argument("request", nargs="?", default="", metavar="REQUEST",
                        help='the request in protobuf text format, e.g. \'pin: "27"\' (default: empty)')
    parser.add_argument("--save", nargs=2, metavar=("FIELD", "FILE"), help="write the reply's bytes field FIELD to FILE")
    options = parser.parse_args(argv)

    import grpc
    from google.protobuf import text_format

    build = os.environ.get("ZUV_BUILD_DIR", os.path.join(os.path.dirname(TOOLS), "build", "release"))
    service, method = find_method(*load_descriptors(build), options.service, options.method)
    request = message_class(method.input_type)()
    try:
        text_format.Parse(options.request, request)
    except text_format.ParseError as e:
        raise SystemExit("zuv_grpc: the request is no %s: %s" % (method.input_type.full_name, e))
    reply_class = message_class(method.output_type)
    with grpc.insecure_channel("[::1]:%d" % ports[options.service]) as channel:
        call = channel.unary_unary("/%s/%s" % (service.full_name, method.name),
                                   request_serializer=lambda m: m.SerializeToString(),
                                   response_deserializer=reply_class.FromString)
        try:
            reply = call(request, timeout=30)
        except grpc.RpcError as e:
            sys.stderr.write("%s: %s\n" % (e.code().name, e.details()))
            return 1
    print(show(reply, options.save))
    return 0


def run(argv):
    try:
        status = main(argv)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader went away before the reply was written whole (`| head -0`): one line, like
        # the other errors. What is left unwritten goes nowhere, not into a second error.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.stderr.write("zuv_grpc: the output was closed before the reply was written\n")
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(run(sys.argv[1:]))
