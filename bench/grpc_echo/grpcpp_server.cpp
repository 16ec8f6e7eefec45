// The reference server: grpc++'s callback API answering /zuvbench.Echo/Echo with the request.
//
//   grpc_echo_grpcpp PORT      listens on [::1]:PORT, prints "listening on [::1]:PORT" once bound,
//                              stops on SIGINT or SIGTERM
//
// Worker threads: grpc++ has no setting that caps the threads of its callback API (its internal
// completion-queue pollers and executor size themselves). What can be limited is limited: the
// resource quota caps the threads grpc++ may create for server work at two, and run.sh pins this
// process to the same two CPUs as our server, so neither gets more than two cores' worth of work.

#include "echo.grpc.pb.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

namespace {

class EchoService final : public zuvbench::Echo::CallbackService {
    grpc::ServerUnaryReactor* Echo(grpc::CallbackServerContext* context, const zuvbench::EchoMsg* request,
                                   zuvbench::EchoMsg* reply) override {
        reply->set_payload(request->payload());
        grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
        reactor->Finish(grpc::Status::OK);
        return reactor;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    const std::string address = std::string("[::1]:") + argv[1];

    // Signals are taken by sigwait below; every thread grpc++ starts inherits this mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    EchoService service;
    grpc::ResourceQuota quota("grpc_echo");
    quota.SetMaxThreads(2);

    grpc::ServerBuilder builder;
    int bound_port = 0;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound_port);
    builder.SetResourceQuota(quota);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || bound_port == 0) {
        std::fprintf(stderr, "cannot listen on %s\n", address.c_str());
        return 1;
    }
    std::printf("listening on %s\n", address.c_str());
    std::fflush(stdout);

    int signo = 0;
    sigwait(&stop_signals, &signo);
    server->Shutdown();
    server->Wait();
    return 0;
}
