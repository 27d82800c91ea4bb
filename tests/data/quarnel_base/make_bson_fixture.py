#!/usr/bin/env python3
"""Writes small_tree.bson: the saved artifact of the BSON test tree, encoded here
element by element from the BSON format (little-endian; a document is its int32
length, its elements and a NUL; an element is its type byte, its key as a
NUL-terminated text and its value), independently of the program's encoder.

The tree is the one of small_tree.json plus a leaf carrying the values that BSON
holds natively (a date-time, bytes) or packages (a date, a tuple, a path, an
integer array), and integers on both sides of the int32 range.
Run from this folder: python3 make_bson_fixture.py
"""
import datetime
import struct


def cstring(text):
    return text.encode("utf-8") + b"\x00"


def element(key, value):
    k = cstring(key)
    if value is None:
        return b"\x0a" + k
    if isinstance(value, bool):
        return b"\x08" + k + (b"\x01" if value else b"\x00")
    if isinstance(value, int):
        if -(2**31) <= value < 2**31:
            return b"\x10" + k + struct.pack("<i", value)
        return b"\x12" + k + struct.pack("<q", value)
    if isinstance(value, float):
        return b"\x01" + k + struct.pack("<d", value)
    if isinstance(value, str):
        data = value.encode("utf-8") + b"\x00"
        return b"\x02" + k + struct.pack("<i", len(data)) + data
    if isinstance(value, bytes):
        return b"\x05" + k + struct.pack("<i", len(value)) + b"\x00" + value
    if isinstance(value, datetime.datetime):
        epoch = datetime.datetime(1970, 1, 1)
        delta = value - epoch
        ms = (delta.days * 86400 + delta.seconds) * 1000 + delta.microseconds // 1000
        return b"\x09" + k + struct.pack("<q", ms)
    if isinstance(value, list):
        return b"\x04" + k + document([(str(i), v) for i, v in enumerate(value)])
    if isinstance(value, Doc):
        return b"\x03" + k + document(value.pairs)
    raise TypeError(value)


class Doc:
    """A document: its (key, value) pairs in order."""

    def __init__(self, *pairs):
        self.pairs = list(pairs)


def document(pairs):
    body = b"".join(element(k, v) for k, v in pairs) + b"\x00"
    return struct.pack("<i", len(body) + 4) + body


def packaged(tag, value):
    return Doc(("_Packaging_Flag", tag), ("value", value))


leaf = Doc(
    ("__module__", "tests.artifact"),
    ("__qualname__", "Part"),
    ("tag", None),
    ("value", 2),
    ("where", packaged("arr.array", [0.0, 1.0])),
)
natives = Doc(
    ("__module__", "tests.artifact"),
    ("__qualname__", "Part"),
    ("tag", "x"),
    ("value", -7),
    ("stamp", datetime.datetime(2024, 3, 5, 7, 8, 9, 123000)),
    ("early", datetime.datetime(1969, 12, 31, 23, 59, 59, 1000)),
    ("blob", b"\x00\xffab"),
    ("day", packaged("date", datetime.datetime(2020, 2, 29))),
    ("pair", packaged("tuple", [1, "y"])),
    ("where", packaged("Path", "a/b.txt")),
    ("grid", packaged("arr.array", [[1, 2], [3, 4]])),
    ("big", 2**40),
    ("edge", -(2**31)),
    ("switches", [True, False]),
)
root = Doc(
    ("__module__", "tests.artifact"),
    ("__qualname__", "Holder"),
    ("tag", "caf\u00e9"),
    ("value", 1.5),
    ("children", [leaf, natives]),
    ("aux", Doc()),
)

with open("small_tree.bson", "wb") as f:
    f.write(document(root.pairs))
