#!/usr/bin/python3
"""Writes the reference JSON texts that the writer's tests compare against.

Run with the system interpreter from this folder's parent or anywhere:
    /usr/bin/python3 tests/data/core/make_json_fixtures.py
Each tree below has a twin built in tests/core/json_test.cpp; keep them in step.
Outputs go to json/<tree>.<layout>.json, exactly the bytes json.dumps returns.
"""
import json
import math
import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "json")

TREES = {
    "nested": {
        "name": "cell",
        "values": [1, 2.5, [3, [4, {}]], []],
        "empty_dict": {},
        "empty_list": [],
        "flag": True,
        "off": False,
        "none": None,
        "deep": {"a": {"b": {"c": [[]]}}},
        "rows": [[1, 2], [3.0, 4.0]],
    },
    "numbers": [
        1.0, 1e-05, 1e16, -0.0, 5e-324, 0.1, 1e22, 123456789012345678,
        -123456789012345678, 0, -1, 0.0001, 0.00012, 123456789.123, 1e15,
        1.7976931348623157e308, 2.2250738585072014e-308, 9007199254740993,
        1.5, -2.5e-10, 100.0, 1234567890123456.0, 12345678901234567.0,
        9223372036854775807, -9223372036854775808,
        float("nan"), float("inf"), float("-inf"),
    ],
    "texts": {
        "plain": "plain",
        "quotes": "quote \" and backslash \\ and slash /",
        "controls": "\n\r\t\b\f",
        "low": "\x00\x01\x1f\x7f",
        "latin": "\u00e9 \u00fc \u00df",
        "euro": "\u20ac",
        "cjk": "\u65e5\u672c",
        "astral": "\U0001F600 U+1F600",
        "last": "\U0010FFFF",
        "mixed": "ascii \u00e9 \U0001F600 end",
        "empty": "",
        "cl\u00e9": "non-ASCII key",
        "\U0001F600": 1,
    },
    # Keys of other kinds are turned into their JSON text; tuples are lists.
    "keys": {
        2: "int",
        0.5: "float",
        True: "bool",
        None: "none",
        1e16: "big float",
        -7: ["neg", ("a", 1)],
        "s": ("tuple", (), (1,)),
    },
    "scalar_text": "just a text",
    "scalar_int": 42,
    "scalar_float": 1.0,
    "scalar_none": None,
}

LAYOUTS = {
    "compact": dict(),
    "indent0": dict(indent=0),
    "indent2": dict(indent=2),
    "indent4": dict(indent=4),
}


def random_doubles(count=3000, seed=1234):
    """Doubles from every corner: raw bit patterns, and values around the
    switch between fixed and exponent notation (1e-4 and 1e16)."""
    rng = random.Random(seed)
    out = []
    while len(out) < count:
        kind = len(out) % 3
        if kind == 0:
            d = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
            if not math.isfinite(d):
                continue
        elif kind == 1:
            d = rng.choice((-1, 1)) * 10 ** rng.uniform(-7, 19)
        else:
            d = round(rng.uniform(-1e6, 1e6), rng.randrange(0, 8))
        out.append(d)
    return out


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, tree in TREES.items():
        for layout, kwargs in LAYOUTS.items():
            text = json.dumps(tree, ensure_ascii=True, **kwargs)
            with open(os.path.join(OUT, f"{name}.{layout}.json"), "wb") as f:
                f.write(text.encode("ascii"))
    # Shortest round-trip texts of random doubles, one line.
    with open(os.path.join(OUT, "random_doubles.compact.json"), "wb") as f:
        f.write(json.dumps(random_doubles()).encode("ascii"))
    # Without ensure_ascii, texts are written as UTF-8.
    for layout in ("compact", "indent2"):
        text = json.dumps(TREES["texts"], ensure_ascii=False, **LAYOUTS[layout])
        with open(os.path.join(OUT, f"texts.{layout}.utf8.json"), "wb") as f:
            f.write(text.encode("utf-8"))


if __name__ == "__main__":
    main()
