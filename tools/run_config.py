"""The config.toml that scripts/run writes: the links to the simulators, with a user's own file laid
over it key by key as the services' loader lays config.toml over the built-in defaults (tables
merge key by key, any other value of the user's replaces the generated one whole). Runs under
Debian's Python 3.11: tomllib reads; the writing is done here."""

import math
import re
import tomllib

# Each link to a simulator: its name in the summary and the keys that say where it leads.
LINKS = (
    ("flight controller", "msp", ("transport", "ip", "port", "serial_port")),
    ("ESP32 pin board", "gpio", ("address", "port")),
    ("camera", "vision.camera", ("url",)),
)


def read_user_config(path):
    """The user's file as tables; ValueError with a readable text when it cannot be read or parsed."""
    try:
        with open(path, "rb") as f:
            return tomllib.load(f)
    except OSError as e:
        raise ValueError(e.strerror or str(e)) from None
    except tomllib.TOMLDecodeError as e:
        raise ValueError(str(e)) from None


def overlay(lower, upper):
    """`upper` laid over `lower`: a new table; neither is changed."""
    merged = dict(lower)
    for key, value in upper.items():
        if isinstance(value, dict) and isinstance(merged.get(key), dict):
            merged[key] = overlay(merged[key], value)
        else:
            merged[key] = value
    return merged


def lookup(table, dotted):
    for part in dotted.split("."):
        if not isinstance(table, dict) or part not in table:
            return None
        table = table[part]
    return table if isinstance(table, dict) else None


def describe_link(section, keys):
    if "transport" in keys:
        if section.get("transport") == "serial":
            return "serial %s" % section.get("serial_port", "(default port)")
        return "tcp %s:%s" % (section.get("ip"), section.get("port"))
    if "url" in keys:
        return str(section.get("url"))
    return "%s:%s" % (section.get("address"), section.get("port"))


def links_away(generated, merged):
    """(link name, where it now leads) for each link to a simulator that the user's keys changed."""
    away = []
    for name, path, keys in LINKS:
        before, after = lookup(generated, path) or {}, lookup(merged, path) or {}
        if any(before.get(k) != after.get(k) for k in keys):
            away.append((name, describe_link(after, keys)))
    return away


BARE_KEY = re.compile(r"^[A-Za-z0-9_-]+$")


def key_text(key):
    return key if BARE_KEY.match(key) else string_text(key)


def string_text(text):
    out = ['"']
    for c in text:
        if c in '"\\':
            out.append("\\" + c)
        elif c == "\n":
            out.append("\\n")
        elif c == "\t":
            out.append("\\t")
        elif c == "\r":
            out.append("\\r")
        elif ord(c) < 0x20 or ord(c) == 0x7F:
            out.append("\\u%04X" % ord(c))
        else:
            out.append(c)
    out.append('"')
    return "".join(out)


def value_text(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if math.isnan(value):
            return "nan"
        if math.isinf(value):
            return "inf" if value > 0 else "-inf"
        return repr(value)  # the shortest text that reads back exactly; always a TOML float
    if isinstance(value, str):
        return string_text(value)
    if isinstance(value, list):
        return "[" + ", ".join(value_text(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ", ".join("%s = %s" % (key_text(k), value_text(v)) for k, v in value.items()) + "}"
    return value.isoformat()  # dates and times, as tomllib gives them


def dumps(table, header=""):
    """TOML text of `table`: plain keys first, then each sub-table under its own [dotted.name]
    (arrays, also of tables, are written inline)."""
    lines = [header] if header else []

    def write(table, path):
        plain = [(k, v) for k, v in table.items() if not isinstance(v, dict)]
        tables = [(k, v) for k, v in table.items() if isinstance(v, dict)]
        if path and (plain or not tables):
            lines.append("[%s]" % ".".join(key_text(p) for p in path))
        for k, v in plain:
            lines.append("%s = %s" % (key_text(k), value_text(v)))
        if plain:
            lines.append("")
        for k, v in tables:
            write(v, path + [k])

    write(table, [])
    return "\n".join(lines).rstrip("\n") + "\n"
