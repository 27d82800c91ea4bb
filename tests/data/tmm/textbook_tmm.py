"""Textbook coherent transfer-matrix evaluation shared by the fixture scripts.

Every medium takes the forward branch of its complex angle: the wave whose
field decays, or whose power flows, away from the incidence side.
"""
import numpy as np

EPS = np.finfo(float).eps


def forward(n, th):
    """th or pi - th, whichever makes n cos(th) a forward (decaying) wave."""
    nc = n * np.cos(th)
    if abs(nc.imag) > 100 * EPS * abs(nc):
        ok = nc.imag > 0
    else:
        ok = nc.real > 0
    return th if ok else np.pi - th


def coherent(pol, n, d, s0, lam):
    """R, T and the absorbed fraction of each inner layer of a coherent stack
    lit from medium 0, whose tangential index n_0 sin(th_0) is s0."""
    L = len(n)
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
