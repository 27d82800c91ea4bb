#!/usr/bin/env python3
"""Exact operating points of the example two-diode cell (examples/data/two_diode_cell.json),
far below and above the range of its sampled I-V curve.

The cell: a 40 mA photocurrent, diodes of 1e-12 A (n = 1) and 1e-8 A (n = 2) and a 1 kOhm
shunt in parallel across the junction, in series with 10 mOhm. With Vj the junction voltage,
    I(Vj) = -IL + I01 (exp(Vj / VT) - 1) + I02 (exp(Vj / (2 VT)) - 1) + Vj / Rsh,
    V     = Vj + I(Vj) Rs,
both strictly increasing in Vj, so a given V or I is solved for Vj by bisection.

Writes operating_points.csv: kind (V or I), the given value, the exact V and the exact I.
Usage: python3 make_operating_point_fixtures.py  (writes beside this script)
"""
import math
import os

IL, I01, I02, RSH, RS = 0.04, 1e-12, 1e-8, 1000.0, 0.01
VT = 0.02569257912108585


def junction_current(vj):
    return -IL + I01 * math.expm1(vj / VT) + I02 * math.expm1(vj / (2 * VT)) + vj / RSH


def bisect(f, target, lo=-1000.0, hi=2.0):
    # f increasing on [lo, hi]; 200 halvings reach the double resolution.
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if f(mid) < target:
            lo = mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


def at_voltage(v):
    vj = bisect(lambda x: x + junction_current(x) * RS, v)
    return v, junction_current(vj)


def at_current(i):
    vj = bisect(junction_current, i)
    return vj + i * RS, i


# Voltages and currents below the curve (reverse bias, beyond the sampled grid), inside it,
# and above it (forward currents beyond the diodes' grids, reached by widening them).
VOLTAGES = [-20.0, -50.0, 0.3, 0.8, 1.0]
CURRENTS = [-0.05, -0.2, 0.0, 2.0, 30.0]


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "operating_points.csv")
    with open(out, "w") as f:
        f.write("kind,given,V,I\n")
        for v in VOLTAGES:
            V, I = at_voltage(v)
            f.write("V,%r,%.17g,%.17g\n" % (v, V, I))
        for i in CURRENTS:
            V, I = at_current(i)
            f.write("I,%r,%.17g,%.17g\n" % (i, V, I))


if __name__ == "__main__":
    main()
