"""The module's surface as Python sees it: names, order, signatures, refused arguments."""

import os
import subprocess
import sys
import types
import unittest

import zuv_api_core

ORDER = [
    "msp_runtime",
    "config_runtime",
    "observer_runtime",
    "gateway_runtime",
    "websocket_runtime",
    "gpio_runtime",
    "dxl_runtime",
    "cli",
]


class ModuleSurface(unittest.TestCase):
    def test_all_lists_the_eight_functions_in_order(self):
        self.assertEqual(zuv_api_core.__all__, ORDER)
        self.assertIsInstance(zuv_api_core.__all__, list)

    def test_module_documentation_is_empty_not_absent(self):
        self.assertEqual(zuv_api_core.__doc__, "")

    def test_each_function_has_the_empty_signature_and_no_documentation(self):
        for name in ORDER:
            with self.subTest(name=name):
                fn = getattr(zuv_api_core, name)
                self.assertIsInstance(fn, types.BuiltinFunctionType)
                self.assertEqual(fn.__name__, name)
                self.assertEqual(fn.__module__, "zuv_api_core")
                self.assertEqual(fn.__text_signature__, "()")
                self.assertIsNone(fn.__doc__)

    def test_any_argument_is_refused_before_the_function_runs(self):
        for name in ORDER:
            fn = getattr(zuv_api_core, name)
            for args, kwargs in (((1,), {}), ((), {"x": 1}), (("a", "b"), {})):
                with self.subTest(name=name, args=args, kwargs=kwargs):
                    with self.assertRaises(TypeError):
                        fn(*args, **kwargs)

    def test_only_the_init_function_is_exported(self):
        out = subprocess.run(
            ["nm", "-D", "--defined-only", zuv_api_core.__file__], check=True, capture_output=True, text=True
        ).stdout
        names = sorted(line.split()[-1] for line in out.splitlines() if line.strip())
        self.assertEqual(names, ["PyInit_zuv_api_core"])

    def test_import_starts_no_thread(self):
        code = (
            "import os\n"
            "before = len(os.listdir('/proc/self/task'))\n"
            "import zuv_api_core\n"
            "print(before, len(os.listdir('/proc/self/task')))\n"
        )
        out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True, timeout=60)
        before, after = out.stdout.split()
        self.assertEqual(before, after)


if __name__ == "__main__":
    unittest.main()
