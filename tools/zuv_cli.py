#!/usr/bin/env -S sh -c 'exec "$(dirname "$0")/../scripts/python" "$0" "$@"'
# Run directly, it runs under scripts/python: the build's Python 3.12 with the module on its path.
"""The command-line tool of zuv_api_core: `zuv_cli.py config list`, `zuv_cli.py config info FIELD`."""

import sys

import zuv_api_core

try:
    zuv_api_core.cli()
except Exception as e:
    print(e, file=sys.stderr)
    sys.exit(1)
