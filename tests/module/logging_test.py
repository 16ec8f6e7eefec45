"""The process logger as a service process sees it on standard error: set-up, warnings, colour."""

import os
import pty
import subprocess
import sys
import tempfile
import unittest

import probe_support
from terminal import read_terminal

TIME = r"\[\d\d:\d\d:\d\d\]"
COLOUR_TIME = "\x1b\\[2m\x1b\\[36m" + TIME + "\x1b\\[39m\x1b\\[0m"
ERROR, WARN, INFO, DEBUG, TRACE = 1, 2, 3, 4, 5


def script(*lines):
    return "\n".join(["import zuv_test_probe as p"] + list(lines)) + "\n"


class Logging(unittest.TestCase):
    def test_records_before_set_up_are_dropped(self):
        done = probe_support.run(script("p.log(1, 'zuv_api_msp', 'lost')", "p.init_logger('info')", "p.log(1, 'zuv_api_msp', 'kept')"))
        self.assertRegex(done.stderr, "^" + TIME + " ERROR    kept\n$")

    def test_the_first_set_up_of_the_process_stays(self):
        done = probe_support.run(
            script("p.init_logger('debug')", "p.init_logger('error')", "p.log(4, 'zuv_api_msp::daemon', 'still debug')")
        )
        self.assertRegex(done.stderr, "^" + TIME + " DEBUG    still debug\n$")

    def test_every_set_up_reports_its_bad_parts(self):
        done = probe_support.run(
            script("p.init_logger('info')", "p.init_logger('a=b=c,x=loud')", "p.log(3, 'zuv_api_gpio', 'info still')")
        )
        self.assertRegex(
            done.stderr,
            "^warning: invalid logging spec 'a=b=c', ignoring it\n"
            "warning: invalid logging spec 'loud', ignoring it\n" + TIME + " INFO     info still\n$",
        )

    def test_two_slashes_leave_only_errors(self):
        done = probe_support.run(script("p.init_logger('info/a/b')", "p.log(2, 'x', 'no')", "p.log(1, 'x', 'yes')"))
        self.assertRegex(
            done.stderr,
            "^warning: invalid logging spec 'info/a/b,zuv_h2=warn,zuv_http=warn,zuv_middleware=warn' "
            r"\(too many '/'s\), ignoring it\n" + TIME + " ERROR    yes\n$",
        )

    def test_warning_means_warn_and_transport_targets_stay_at_warn(self):
        done = probe_support.run(
            script(
                "p.init_logger('WARNING')",
                "p.log(3, 'zuv_api_msp', 'info hidden')",
                "p.log(2, 'zuv_api_msp', 'warn shown')",
                "p.init_logger('x')",  # ignored: the first set-up stays
                "p.log(3, 'zuv_h2::session', 'hidden')",
            )
        )
        self.assertRegex(done.stderr, "^" + TIME + " WARN     warn shown\n$")
        done = probe_support.run(
            script("p.init_logger('trace')", "p.log(3, 'zuv_h2::session', 'hidden')", "p.log(2, 'zuv_http', 'shown')")
        )
        self.assertRegex(done.stderr, "^" + TIME + " WARN     shown\n$")

    def test_forced_colour_writes_the_escape_sequences(self):
        done = probe_support.run(
            script("p.init_logger('info')", "p.log(2, 't', 'w')", "p.log(1, 't', 'e')"), NO_COLOR=None, CLICOLOR_FORCE="1"
        )
        self.assertRegex(
            done.stderr,
            "^" + COLOUR_TIME + " \x1b\\[33mWARN    \x1b\\[39m w\n"
            + COLOUR_TIME + " \x1b\\[1m\x1b\\[31mERROR   \x1b\\[39m\x1b\\[0m e\n$",
        )

    def test_message_escapes_are_removed_without_colour(self):
        done = probe_support.run(script("p.init_logger('info')", "p.log(3, 't', 'a\\x1b[31mb\\x1b[0mc')"))
        self.assertRegex(done.stderr, "^" + TIME + " INFO     abc\n$")

    def test_a_terminal_gets_colour_unless_term_is_dumb(self):
        for term, coloured in (("xterm-256color", True), ("dumb", False)):
            with self.subTest(TERM=term):
                master, slave = pty.openpty()
                with tempfile.TemporaryDirectory() as cwd:
                    proc = subprocess.Popen(
                        [sys.executable, "-c", script("p.init_logger('info')", "p.log(3, 't', 'ok')")],
                        cwd=cwd,
                        env=probe_support.child_env(NO_COLOR=None, TERM=term),
                        stderr=slave,
                    )
                    os.close(slave)
                    output = read_terminal(master, 30)
                    self.assertEqual(proc.wait(timeout=30), 0)
                os.close(master)
                text = output.decode().replace("\r\n", "\n")
                if coloured:
                    self.assertRegex(text, "^" + COLOUR_TIME + " \x1b\\[34mINFO    \x1b\\[39m ok\n$")
                else:
                    self.assertRegex(text, "^" + TIME + " INFO     ok\n$")


if __name__ == "__main__":
    unittest.main()
