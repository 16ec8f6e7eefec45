"""The config.toml that scripts/run writes with a user's file laid over it (tools/run_config.py):
tables merge key by key with the user's keys winning, what is written reads back as the same
tables, and the summary learns which links to the simulators the user moved."""

import math
import os
import tempfile
import tomllib
import unittest

import run_config

GENERATED = {
    "logger": {"log_level": "info"},
    "msp": {"transport": "tcp", "ip": "127.0.0.1", "port": 40001},
    "gpio": {"address": "127.0.0.1", "port": 40002},
    "vision": {"camera": {"url": "ws://127.0.0.1:40003/"}},
}


class Overlay(unittest.TestCase):
    def test_the_users_keys_win_and_the_rest_stays(self):
        # (what the user's file says, the sections that come out other than generated)
        cases = [
            ("", {}),
            ('[logger]\nlog_level = "zuv_api_msp=trace,warn"\n', {"logger": {"log_level": "zuv_api_msp=trace,warn"}}),
            ("[msp]\nport = 5800\n", {"msp": {"transport": "tcp", "ip": "127.0.0.1", "port": 5800}}),
            ("[navigation.command.cmd_takeoff]\nnum_steps = 7\n", {"navigation": {"command": {"cmd_takeoff": {"num_steps": 7}}}}),
            ('[vision]\ncamera.url = "ws://127.0.0.1:9000/"\naruco.size = 0.2\n',
             {"vision": {"camera": {"url": "ws://127.0.0.1:9000/"}, "aruco": {"size": 0.2}}}),
            ('[[vision.blob.color]]\nname = "red"\nupper = [10, 255, 255]\n',
             {"vision": {"camera": {"url": "ws://127.0.0.1:40003/"}, "blob": {"color": [{"name": "red", "upper": [10, 255, 255]}]}}}),
            # A value that is not a table replaces whatever stood there, a table too.
            ("vision = 3\n", {"vision": 3}),
        ]
        for text, sections in cases:
            with self.subTest(text=text):
                self.assertEqual(run_config.overlay(GENERATED, tomllib.loads(text)), dict(GENERATED, **sections))
        self.assertEqual(GENERATED["msp"]["port"], 40001, "the generated tables are left alone")


class Writing(unittest.TestCase):
    def test_what_is_written_reads_back_the_same(self):
        tables = [
            GENERATED,
            {"text": {"quote": 'a "b" \\c', "lines": "one\ntwo\tthree\r", "control": "\x01\x7f", "russian": "ошибка"}},
            {"odd keys": {"a.b": 1, "": 2, "ключ": 3, "with space": {"x": True}}},
            {"numbers": {"big": 2 ** 63 - 1, "negative": -5, "float": 0.1, "tiny": 1e-300, "whole": 2.0,
                         "infinite": float("inf"), "minus infinite": float("-inf")}},
            {"lists": {"empty": [], "mixed": [1, "a", [2.5, False]], "tables": [{"name": "red", "upper": [1, 2, 3]}, {}]}},
            {"empty": {}, "nested": {"empty": {}}},
            {"top": 1, "t": {"k": "v"}},
            tomllib.loads("[d]\nwhen = 1979-05-27T07:32:00-08:00\nday = 1979-05-27\nat = 07:32:00.5\nlocal = 1979-05-27T00:32:00\n"),
        ]
        for table in tables:
            with self.subTest(table=table):
                self.assertEqual(tomllib.loads(run_config.dumps(table, "# a header\n")), table)

    def test_nan_reads_back_as_nan(self):
        self.assertTrue(math.isnan(tomllib.loads(run_config.dumps({"x": {"v": float("nan")}}))["x"]["v"]))


class LinksAway(unittest.TestCase):
    def test_the_links_the_users_file_moves(self):
        cases = [
            ("[logger]\nlog_level = \"debug\"\n", []),
            ("[msp]\nport = 5800\n", [("flight controller", "tcp 127.0.0.1:5800")]),
            ('[msp]\ntransport = "serial"\nserial_port = "/dev/ttyACM0"\n', [("flight controller", "serial /dev/ttyACM0")]),
            ('[msp]\nip = "127.0.0.1"\n[gpio]\naddress = "127.0.0.2"\n', [("ESP32 pin board", "127.0.0.2:40002")]),
            ('[vision.camera]\nurl = "ws://127.0.0.1:9000/"\n', [("camera", "ws://127.0.0.1:9000/")]),
        ]
        for text, away in cases:
            with self.subTest(text=text):
                merged = run_config.overlay(GENERATED, tomllib.loads(text))
                self.assertEqual(run_config.links_away(GENERATED, merged), away)


class Reading(unittest.TestCase):
    def test_a_file_that_cannot_be_read_or_parsed_says_why(self):
        with tempfile.TemporaryDirectory() as folder:
            bad = os.path.join(folder, "bad.toml")
            with open(bad, "w") as f:
                f.write("[msp\n")
            for path, text in ((bad, "line 1"), (os.path.join(folder, "missing.toml"), "No such file")):
                with self.subTest(path=path):
                    with self.assertRaises(ValueError) as caught:
                        run_config.read_user_config(path)
                    self.assertIn(text, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
