#!/usr/bin/python3
"""Writes tick_labels.json: tick label texts of the formats "{x:.<n><f|e|g>}" as Python's
own str.format writes them, for values across many magnitudes and both signs. The
drawing code's tick formatter must give the same texts.

Usage: tests/data/drawing/make_tick_labels.py [output path]
"""
import json
import sys
from pathlib import Path

FORMATS = ["{x:.0e}", "{x:.1e}", "{x:.2e}", "{x:.0f}", "{x:.2f}", "{x:.3g}", "{x:.1g}"]
VALUES = [0.0, 0.2, 0.25, 0.05, 1.0, 2.5, 12.0, 123456.0, 1e-05, 3.3e-07, -0.04, -250.0, 0.095, 9.96]


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent / "tick_labels.json"
    cases = [[f, v, f.format(x=v)] for f in FORMATS for v in VALUES]
    out.write_text(json.dumps(cases, indent=1) + "\n")


if __name__ == "__main__":
    main()
