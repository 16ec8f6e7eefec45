"""The command-line tool in processes of its own: through tools/launcher.py and tools/zuv_cli.py,
with the outcome of each command line (stream, exit status, text), colours on a terminal only, a
closed pipe, and arguments taken from sys.argv whatever the interpreter's options or the folder."""

import os
import pty
import subprocess
import sys
import tempfile
import unittest

from terminal import read_terminal

SOURCE = os.environ.get("ZUV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
LAUNCHER = os.path.join(SOURCE, "tools", "launcher.py")
ZUV_CLI = os.path.join(SOURCE, "tools", "zuv_cli.py")
GOLDEN = os.path.join(SOURCE, "tests", "cli", "golden")
TIMEOUT = 60


def golden(name):
    with open(os.path.join(GOLDEN, name), "rb") as f:
        return f.read()


def env(**extra):
    """The environment of a child: no colour settings of our own unless asked for, and Python's
    standard output buffered as it is by default when it is not a terminal."""
    unset = ("NO_COLOR", "CLICOLOR_FORCE", "CLICOLOR", "TERM", "CI", "PYTHONUNBUFFERED")
    e = {k: v for k, v in os.environ.items() if k not in unset}
    e.update(extra)
    return e


def run(argv, cwd=None, **kw):
    with tempfile.TemporaryDirectory() as empty:
        return subprocess.run(argv, cwd=cwd or empty, env=kw.pop("env", env()), capture_output=True, timeout=TIMEOUT, **kw)


def launcher(*args, **kw):
    return run([sys.executable, LAUNCHER, "cli", *args], **kw)


def script(code, *args, **kw):
    """Runs `code` as a script file with the given arguments."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "tool.py")
        with open(path, "w") as f:
            f.write(code)
        return run([sys.executable, path, *args], **kw)


ROOT_USAGE = b"Usage: zuv-api <COMMAND>\n"
CONFIG_USAGE = b"Usage: zuv-api config <COMMAND>\n"

# arguments, the stream that is written ("out" or "err"; the other stays empty), exit status, the
# text (whole, as bytes, or a list of pieces that must all appear).
OUTCOMES = [
    (["--help"], "out", 0, [b"\xd0\xa3\xd1\x82\xd0\xb8\xd0\xbb\xd0\xb8\xd1\x82\xd0", ROOT_USAGE, "версии 1.4.0.\n".encode()]),
    (["help"], "out", 0, [ROOT_USAGE, b"  -V, --version  Print version\n"]),
    (["help", "config"], "out", 0, [CONFIG_USAGE]),
    (["config", "info", "-h"], "out", 0, [b"Usage: zuv-api config info <FIELD>\n\nArguments:\n  <FIELD>\n"]),
    (["-V"], "out", 0, b"zuv-api 1.2.0\n"),
    (["--version"], "out", 0, b"zuv-api 1.2.0\n"),
    ([], "err", 2, [ROOT_USAGE, "версии 1.4.0.\n".encode()]),
    (["config"], "err", 2, [CONFIG_USAGE, b"  list  "]),
    (
        ["config", "info"],
        "err",
        2,
        b"error: the following required arguments were not provided:\n  <FIELD>\n\n"
        b"Usage: zuv-api config info <FIELD>\n\nFor more information, try '--help'.\n",
    ),
    (
        ["confg"],
        "err",
        2,
        b"error: unrecognized subcommand 'confg'\n\n  tip: a similar subcommand exists: 'config'\n\n"
        + ROOT_USAGE
        + b"\nFor more information, try '--help'.\n",
    ),
    (["config", "lst"], "err", 2, [b"error: unrecognized subcommand 'lst'\n", b"'list'", CONFIG_USAGE]),
    (["config", "info", "msp.port", "extra"], "err", 2, [b"error: unexpected argument 'extra' found\n"]),
    (["config", "-V"], "err", 2, [b"error: unexpected argument '-V' found\n", CONFIG_USAGE]),
    (["config", "list"], "out", 0, golden("config_list.txt")),
    (["config", "info", "msp.port"], "out", 0, golden("info_msp.port.txt")),
    (["config", "info", "msp.grpc"], "out", 0, golden("info_warning.txt")),
    (["config", "info", ""], "out", 0, golden("info_warning.txt")),
    (["config", "info", "vision.blob.color.name"], "err", 1, "Ошибка запуска CLI: невозможно получить сегмент по индексу\n".encode()),
]


class Outcomes(unittest.TestCase):
    def check(self, done, stream, status, text, label):
        written, other = (done.stdout, done.stderr) if stream == "out" else (done.stderr, done.stdout)
        self.assertEqual(done.returncode, status, (label, done.stderr))
        self.assertEqual(other, b"", label)
        if isinstance(text, bytes):
            self.assertEqual(written, text, label)
        else:
            for piece in text:
                self.assertIn(piece, written, label)
        if b"\x1b" not in (text if isinstance(text, bytes) else b"".join(text)):
            self.assertNotIn(b"\x1b", written, label)  # the parser's colours only on a terminal

    def test_through_the_launcher(self):
        for args, stream, status, text in OUTCOMES:
            with self.subTest(args=args):
                self.check(launcher(*args), stream, status, text, " ".join(args))

    def test_parser_output_has_no_colours_when_piped(self):
        for args in (["--help"], [], ["confg"], ["config", "info"]):
            done = launcher(*args, env=env(TERM="xterm-256color"))
            self.assertNotIn(b"\x1b", done.stdout + done.stderr, args)


class Arguments(unittest.TestCase):
    """Whatever started the interpreter, the tool sees the arguments after the script."""

    def test_unbuffered_interpreter_option(self):
        done = run([sys.executable, "-u", ZUV_CLI, "config", "list"])
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, golden("config_list.txt"), b""))

    def test_run_through_its_shebang(self):
        # Also where no python3.12 is on PATH, or pyenv's is not the global version.
        for path in (os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")]), "/usr/bin:/bin"):
            with self.subTest(path=path):
                done = run([ZUV_CLI, "config", "info", "msp.port"], env=env(PATH=path, PYENV_VERSION="system"))
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, golden("info_msp.port.txt"), b""))

    def test_files_named_like_the_arguments_in_the_working_folder(self):
        with tempfile.TemporaryDirectory() as cwd:
            os.mkdir(os.path.join(cwd, "config"))
            for name in ("list", "info", "msp.port", "config.toml"):
                with open(os.path.join(cwd, name), "w") as f:
                    f.write("[msp]\nport = 1\n" if name == "config.toml" else "")
            for argv, expected in (
                ([sys.executable, ZUV_CLI, "config", "list"], golden("config_list.txt")),
                ([sys.executable, os.path.relpath(ZUV_CLI, cwd), "config", "info", "msp.port"], golden("info_msp.port.txt")),
                ([sys.executable, LAUNCHER, "cli", "config", "list"], golden("config_list.txt")),
            ):
                done = run(argv, cwd=cwd)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, expected, b""), argv)

    def test_arguments_that_are_not_utf8_match_nothing(self):
        for field in (b"\xff", b"msp.p\xc3rt", b"msp\xff.port"):
            done = run([sys.executable, ZUV_CLI, b"config", b"info", field])
            self.assertEqual((done.returncode, done.stdout, done.stderr), (0, golden("info_warning.txt"), b""), field)
        done = run([sys.executable, ZUV_CLI, b"conf\xffig"])
        self.assertEqual(done.returncode, 2)
        self.assertIn(b"error: unrecognized subcommand 'conf\xffig'\n", done.stderr)

    def test_without_a_usable_sys_argv_the_process_command_line_is_read(self):
        # Then the leading run of existing files is skipped: the interpreter and the script.
        for spoil in ("del sys.argv", "sys.argv = 5", "sys.argv = ['tool.py', b'config', 'list']"):
            code = f"import sys, zuv_api_core\n{spoil}\nzuv_api_core.cli()\n"
            done = script(code, "config", "list")
            self.assertEqual((done.returncode, done.stdout, done.stderr), (0, golden("config_list.txt"), b""), spoil)
        # With "-c" nothing but the interpreter is a file, and "-c" is no command.
        done = run([sys.executable, "-c", "import sys, zuv_api_core\ndel sys.argv\nzuv_api_core.cli()", "config", "list"])
        self.assertEqual(done.returncode, 2)
        self.assertIn(b"error: unexpected argument '-c' found\n", done.stderr)

    def test_sys_argv_is_read_at_the_call(self):
        done = script("import sys, zuv_api_core\nsys.argv[1:] = ['config', 'info', 'gpio.port']\nzuv_api_core.cli()\n", "ignored")
        self.assertEqual((done.returncode, done.stdout), (0, golden("info_gpio.port.txt")))


class EndOfProcess(unittest.TestCase):
    def test_python_output_comes_first(self):
        prologue = "import sys, atexit, zuv_api_core\natexit.register(print, 'atexit ran')\nprint('before')\nsys.stderr.write('note\\n')\n"
        done = script(prologue + "zuv_api_core.cli()\nprint('after')\n", "config", "list")
        self.assertEqual((done.returncode, done.stdout), (0, b"before\n" + golden("config_list.txt") + b"after\natexit ran\n"))
        # Help and usage errors end the process at once: nothing after the call, no exit handlers.
        for args, status, out, err in (
            (["-V"], 0, b"before\nzuv-api 1.2.0\n", b"note\n"),
            (["confg"], 2, b"before\n", b"note\nerror: unrecognized subcommand"),
        ):
            done = script(prologue + "zuv_api_core.cli()\nprint('after')\n", *args)
            self.assertEqual(done.returncode, status, args)
            self.assertEqual(done.stdout, out, args)
            self.assertTrue(done.stderr.startswith(err), (args, done.stderr))

    def test_closed_pipe_stops_quietly(self):
        for args, status in ((["config", "list"], 0), (["config", "info", "msp"], 0), (["--help"], 0), (["-V"], 0)):
            read_end, write_end = os.pipe()
            os.close(read_end)  # every write fails: nobody reads
            try:
                with tempfile.TemporaryDirectory() as cwd:
                    done = subprocess.run(
                        [sys.executable, ZUV_CLI, *args], cwd=cwd, env=env(), stdout=write_end, stderr=subprocess.PIPE, timeout=TIMEOUT
                    )
            finally:
                os.close(write_end)
            self.assertEqual((done.returncode, done.stderr), (status, b""), args)

    def test_head_reads_the_first_line(self):
        command = f'set -o pipefail; "{sys.executable}" "{LAUNCHER}" cli config list | head -1'
        done = run(["bash", "-c", command])
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"\x1b[36mconfig\x1b[39m\n", b""))


def run_on_terminal(args, stream, timeout=TIMEOUT, **extra):
    """Runs the tool with `stream` ("out" or "err") on a pseudo-terminal; returns (status, what
    the terminal showed with its line ends as written, what the other stream got)."""
    master, slave = pty.openpty()
    with tempfile.TemporaryDirectory() as cwd:
        kw = {"stdout": slave, "stderr": subprocess.PIPE} if stream == "out" else {"stdout": subprocess.PIPE, "stderr": slave}
        proc = subprocess.Popen([sys.executable, LAUNCHER, "cli", *args], cwd=cwd, env=env(**extra), **kw)
        os.close(slave)
        try:
            shown = read_terminal(master, timeout)
            other = (proc.stderr if stream == "out" else proc.stdout).read()
            status = proc.wait(timeout=timeout)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            for f in (proc.stdout, proc.stderr):
                if f is not None:
                    f.close()
            os.close(master)
    return status, shown.replace(b"\r\n", b"\n"), other


class Terminal(unittest.TestCase):
    def test_help_and_errors_are_coloured_on_a_terminal(self):
        status, shown, other = run_on_terminal(["--help"], "out", TERM="xterm-256color")
        self.assertEqual((status, other), (0, b""))
        self.assertIn(b"\x1b[1m\x1b[92mUsage:\x1b[0m \x1b[1m\x1b[96mzuv-api\x1b[0m \x1b[36m<COMMAND>\x1b[0m\n", shown)
        status, shown, other = run_on_terminal(["confg"], "err", TERM="xterm-256color")
        self.assertEqual((status, other), (2, b""))
        self.assertIn(b"\x1b[1m\x1b[91merror:\x1b[0m unrecognized subcommand '\x1b[1m\x1b[33mconfg\x1b[0m'\n", shown)

    def test_terminal_that_shows_no_colour(self):
        for extra in ({"TERM": "xterm", "NO_COLOR": "1"}, {"TERM": "dumb"}):
            status, shown, _ = run_on_terminal(["config"], "err", **extra)
            self.assertEqual(status, 2)
            self.assertIn(CONFIG_USAGE, shown)
            self.assertNotIn(b"\x1b", shown, extra)

    def test_tool_output_is_the_same_on_a_terminal(self):
        status, shown, other = run_on_terminal(["config", "list"], "out", TERM="xterm")
        self.assertEqual((status, shown, other), (0, golden("config_list.txt"), b""))


if __name__ == "__main__":
    unittest.main()
