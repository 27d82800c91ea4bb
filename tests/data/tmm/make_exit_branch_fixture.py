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

EPS = np.finfo(float).eps

# (name, front-order layers [(nm, n + ik)], exit medium index seen from the front)
CASES = [
    ("nitride", [(75.0, 2.0 + 0.01j)]),
    ("tco_absorber", [(80.0, 1.9 + 0.05j), (12.0, 4.5 + 0.5j)]),
]
WAFER = 3.5 + 0.0j
AIR = 1.0 + 0.0j
WAVELENGTHS = [400.0, 700.0, 1100.0]
ANGLES = np.linspace(0.0, np.pi / 2 - 0.001, 40)


def forward(n, th):
    """th or pi - th, whichever makes n cos(th) a forward (decaying) wave."""
    nc = n * np.cos(th)
    if abs(nc.imag) > 100 * EPS * abs(nc):
        ok = nc.imag > 0
    else:
        ok = nc.real > 0
    return th if ok else np.pi - th


def coherent(pol, n, d, th0, lam):
    L = len(n)
    s0 = n[0] * np.sin(th0)
    th = [forward(n[m], np.arcsin(complex(s0 / n[m]))) for m in range(L)]
    c = [np.cos(t) for t in th]
    kz = [2 * np.pi * n[m] * c[m] / lam for m in range(L)]

    def rt(i, f):
        if pol == "s":
            den = n[i] * c[i] + n[f] * c[f]
            return (n[i] * c[i] - n[f] * c[f]) / den, 2 * n[i] * c[i] / den
        den = n[f] * c[i] + n[i] * c[f]
        return (n[f] * c[i] - n[i] * c[f]) / den, 2 * n[i] * c[i] / den

    mats = []
    for i in range(L - 1):
        r, t = rt(i, i + 1)
        e = 1.0 if i == 0 else np.exp(-1j * kz[i] * d[i])
        mats.append(np.array([[e, e * r], [r / e, 1 / e]]) / t)
    M = np.eye(2, dtype=complex)
    for m in mats:
        M = M @ m
    r = M[1, 0] / M[0, 0]
    t = 1 / M[0, 0]
    # amplitudes (v, w) at the front of every medium
    vw = [None] * L
    vw[L - 1] = np.array([t, 0.0])
    for i in range(L - 2, 0, -1):
        vw[i] = mats[i] @ vw[i + 1]

    if pol == "s":
        norm0 = (n[0] * c[0]).real
        poyn = lambda m: (n[m] * c[m] * np.conj(vw[m][0] + vw[m][1]) * (vw[m][0] - vw[m][1])).real / norm0
        T = abs(t) ** 2 * (n[-1] * c[-1]).real / norm0
    else:
        norm0 = (n[0] * np.conj(c[0])).real
        poyn = lambda m: (n[m] * np.conj(c[m]) * (vw[m][0] + vw[m][1]) * np.conj(vw[m][0] - vw[m][1])).real / norm0
        T = abs(t) ** 2 * (n[-1] * np.conj(c[-1])).real / norm0
    R = abs(r) ** 2
    entering = [1.0 - R] + [poyn(m) for m in range(2, L - 1)] + [T]
    A = [max(entering[i] - entering[i + 1], 0.0) for i in range(L - 2)]
    return R, T, A


def main():
    print("case,wl_nm,pol,angle_index,angle,R,T,A...")
    for name, layers in CASES:
        # the rear side: from the wafer through the reversed coating into air
        n = [WAFER] + [nk for _, nk in reversed(layers)] + [AIR]
        d = [np.inf] + [w for w, _ in reversed(layers)] + [np.inf]
        for lam in WAVELENGTHS:
            for pol in ("s", "p"):
                for a, th0 in enumerate(ANGLES):
                    R, T, A = coherent(pol, n, d, th0, lam)
                    A = list(reversed(A))  # back to the front's layer order
                    vals = [R, T] + A
                    print(f"{name},{lam:g},{pol},{a},{th0:.17g}," + ",".join(f"{v:.17g}" for v in vals))
    # the single row of the issue: Si | 75 nm (2.0 + 0.01i) | air, 21 degrees, 400 nm, s
    R, _, _ = coherent("s", [WAFER, 2.0 + 0.01j, AIR], [np.inf, 75.0, np.inf], np.radians(21), 400.0)
    assert abs(R - 0.8614) < 5e-5, R


if __name__ == "__main__":
    main()
