#!/usr/bin/python3
"""Rear-side lookup-table entries from a textbook transfer-matrix evaluation.

Light arrives from the wafer (n 3.5, lossless) and leaves into air through a
thin coating, at the lookup table's angles (40 angles from 0 to pi/2 - 0.001),
so most angles lie beyond the critical angle. Every medium takes the forward
branch of its complex angle (the wave whose field decays, or whose power
flows, away from the incidence side). Written: for each case, wavelength,
polarisation and angle, R, T and the absorbed fraction of every layer in the
front's layer order (air side first).

    /usr/bin/python3 make_exit_branch_fixture.py > exit_branch_rear.csv
"""
import numpy as np

from textbook_tmm import coherent

# (name, front-order layers [(nm, n + ik)], exit medium index seen from the front)
CASES = [
    ("nitride", [(75.0, 2.0 + 0.01j)]),
    ("tco_absorber", [(80.0, 1.9 + 0.05j), (12.0, 4.5 + 0.5j)]),
]
WAFER = 3.5 + 0.0j
AIR = 1.0 + 0.0j
WAVELENGTHS = [400.0, 700.0, 1100.0]
ANGLES = np.linspace(0.0, np.pi / 2 - 0.001, 40)


def main():
    print("case,wl_nm,pol,angle_index,angle,R,T,A...")
    for name, layers in CASES:
        # the rear side: from the wafer through the reversed coating into air
        n = [WAFER] + [nk for _, nk in reversed(layers)] + [AIR]
        d = [np.inf] + [w for w, _ in reversed(layers)] + [np.inf]
        for lam in WAVELENGTHS:
            for pol in ("s", "p"):
                for a, th0 in enumerate(ANGLES):
                    R, T, A = coherent(pol, n, d, n[0] * np.sin(th0), lam)
                    A = list(reversed(A))  # back to the front's layer order
                    vals = [R, T] + A
                    print(f"{name},{lam:g},{pol},{a},{th0:.17g}," + ",".join(f"{v:.17g}" for v in vals))
    # the single row of the issue: Si | 75 nm (2.0 + 0.01i) | air, 21 degrees, 400 nm, s
    R, _, _ = coherent("s", [WAFER, 2.0 + 0.01j, AIR], [np.inf, 75.0, np.inf], WAFER * np.sin(np.radians(21)), 400.0)
    assert abs(R - 0.8614) < 5e-5, R


if __name__ == "__main__":
    main()
