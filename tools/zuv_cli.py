#!/usr/bin/env python3.12
"""The command-line tool of zuv_api_core: `zuv_cli.py config list`, `zuv_cli.py config info FIELD`."""

import sys

import zuv_api_core

try:
    zuv_api_core.cli()
except Exception as e:
    print(e, file=sys.stderr)
    sys.exit(1)
