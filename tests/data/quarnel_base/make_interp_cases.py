#!/usr/bin/python3
"""Writes interp_cases.json: random cases of the end-slope interpolation with the values
expected of it, computed here independently with numpy.interp plus the straight-line
extensions beyond the table.

Run with Debian's /usr/bin/python3 (python3-numpy); the seed is fixed, so the file is
reproducible.
"""
import json
from pathlib import Path

import numpy as np

rng = np.random.default_rng(20240611)


def left_slope(xp, fp, given):
    if given is not None:
        return given
    j = next(j for j in range(1, len(xp)) if xp[j] > xp[0])
    return (fp[j] - fp[0]) / (xp[j] - xp[0])


def right_slope(xp, fp, given):
    if given is not None:
        return given
    last = len(xp) - 1
    j = next(j for j in range(last - 1, -1, -1) if xp[j] < xp[last])
    return (fp[last] - fp[j]) / (xp[last] - xp[j])


def reference(x, xp, fp, left, right, extrap):
    x = np.asarray(x, dtype=float)
    xp = np.asarray(xp, dtype=float)
    fp = np.asarray(fp, dtype=float)
    if len(xp) == 1 or xp[0] == xp[-1]:
        return np.full(x.shape, fp[0])
    y = np.interp(x, xp, fp)
    if not extrap:
        return y
    scalar = x.ndim == 0
    xs = np.atleast_1d(x)
    ys = np.atleast_1d(y).copy()
    if xs[0] < xp[0]:
        s = left_slope(xp, fp, left)
        below = xs < xp[0]
        ys[below] = fp[0] + (xs[below] - xp[0]) * s
    if xs[-1] > xp[-1]:
        s = right_slope(xp, fp, right)
        above = xs > xp[-1]
        ys[above] = fp[-1] + (xs[above] - xp[-1]) * s
    return ys[0] if scalar else ys


def main():
    cases = []
    for i in range(60):
        n = int(rng.integers(2, 12))
        xp = np.sort(rng.uniform(-5.0, 5.0, n))
        if i % 5 == 0 and n > 3:  # repeated table points
            xp[1] = xp[0]
            xp[-2] = xp[-1]
        fp = rng.normal(0.0, 3.0, n)
        scalar = i % 4 == 3
        if scalar:
            x = float(rng.uniform(-9.0, 9.0))
        else:
            x = np.sort(rng.uniform(-9.0, 9.0, int(rng.integers(1, 15))))
            if i % 6 == 1:  # exact table points among the queries
                x = np.sort(np.concatenate([x, xp[:2], xp[-1:]]))
        left = float(rng.normal()) if i % 3 == 0 else None
        right = float(rng.normal()) if i % 3 == 1 else None
        extrap = i % 7 != 2
        y = reference(x, xp, fp, left, right, extrap)
        cases.append({
            "xp": xp.tolist(), "fp": fp.tolist(),
            "x": x if scalar else x.tolist(),
            "left": left, "right": right, "extrap": extrap,
            "expected": float(y) if scalar else y.tolist(),
        })
    out = Path(__file__).with_name("interp_cases.json")
    out.write_text(json.dumps(cases, indent=1) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
