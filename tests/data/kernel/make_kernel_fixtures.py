#!/usr/bin/python3
"""Reference curves for the I-V kernel tests, evaluated independently of the kernel.

Run with a python that has numpy (Debian: /usr/bin/python3):
    /usr/bin/python3 tests/data/kernel/make_kernel_fixtures.py
It rewrites the CSV files beside this script.

single_diode_cell.csv  current source, diode and shunt in parallel, in series with a resistor:
                       the closed form through the Lambert W function (own iteration).
two_diode_cell.csv     the same with a second diode of ideality 2: bracketed bisection.
intrinsic_si.csv       Auger (Coulomb-enhanced) plus radiative recombination current density
                       of a silicon base with band-gap narrowing from a small table.
"""
import os

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))

# Cell parameters (amperes, volts, siemens, ohms); shared with the C++ tests.
IL = 0.04
I01 = 1e-12
I02 = 1e-8
VT = 0.025693
G_SHUNT = 1e-3
RS = 0.5


def lambert_w(log_x):
    """Principal branch W(x) for x = exp(log_x) > 0, by Newton iteration.

    For x <= 1 the iteration runs on w*exp(w) - x from w = x; above it on
    w + ln(w) - ln(x) from an asymptotic start, which never overflows.
    """
    log_x = np.asarray(log_x, dtype=float)
    w = np.empty_like(log_x)
    small = log_x <= 0.0
    x = np.exp(log_x[small])
    ws = x.copy()
    for _ in range(100):
        e = np.exp(ws)
        ws = ws - (ws * e - x) / (e * (ws + 1.0))
    w[small] = ws
    L = log_x[~small]
    wl = np.where(L > 1.0, L - np.log(np.maximum(L, 1.0)), 0.5 + 0.0 * L)
    for _ in range(100):
        wl = wl - (wl + np.log(wl) - L) / (1.0 + 1.0 / wl)
    w[~small] = wl
    return w


def single_diode_current(V):
    """I(V) of I = -IL + I0 (exp((V - I Rs)/VT) - 1) + G (V - I Rs), explicitly."""
    V = np.asarray(V, dtype=float)
    k = 1.0 + G_SHUNT * RS
    B = (-IL - I01 + G_SHUNT * V) / k
    log_arg = np.log(RS * I01 / (VT * k)) + (V - B * RS) / VT
    return B + VT / RS * lambert_w(log_arg)


def two_diode_residual(I, V):
    Vj = V - I * RS
    return (-IL + I01 * (np.exp(Vj / VT) - 1.0) + I02 * (np.exp(Vj / (2.0 * VT)) - 1.0)
            + G_SHUNT * Vj - I)


def two_diode_current(V):
    """I(V) by bisection; the residual falls strictly with I."""
    V = np.asarray(V, dtype=float)
    lo = np.full_like(V, -IL - 1.0)
    hi = np.full_like(V, 1.0)
    assert np.all(two_diode_residual(lo, V) > 0) and np.all(two_diode_residual(hi, V) < 0)
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        pos = two_diode_residual(mid, V) > 0
        lo = np.where(pos, mid, lo)
        hi = np.where(pos, hi, mid)
    return 0.5 * (lo + hi)


def voc(current):
    lo, hi = 0.0, 1.0
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if current(np.array([mid]))[0] < 0:
            lo = mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


def write_curve(name, current):
    v_oc = voc(current)
    V = np.linspace(-0.2, v_oc + 0.05, 801)
    I = current(V)
    with open(os.path.join(HERE, name), "w") as f:
        f.write("# V,I  Voc=%.17g\n" % v_oc)
        for v, i in zip(V, I):
            f.write("%.17g,%.17g\n" % (v, i))


# Band-gap narrowing table (excess density cm-3, narrowing eV) and charge of the tests.
BGN_DENSITIES = np.array([1e14, 1e15, 1e16, 1e17, 1e18])
BGN_ENERGIES = np.array([0.0005, 0.0012, 0.0031, 0.0080, 0.0190])
Q = 1.602176634e-19


def intrinsic_current(V, N, W, ni, n_type):
    s = np.sqrt(N * N + 4.0 * ni * ni)
    n0, p0 = ((s + N) / 2, (s - N) / 2) if n_type else ((s - N) / 2, (s + N) / 2)
    g_eeh = 1 + 13 * (1 - np.tanh((n0 / 3.3e17) ** 0.66))
    g_ehh = 1 + 7.5 * (1 - np.tanh((p0 / 7e17) ** 0.63))
    C = 2.5e-31 * g_eeh * n0 + 8.5e-32 * g_ehh * p0
    e = np.exp(V / VT)
    np_ = ni * ni * e
    dn = (np.sqrt(4 * ni * ni * e + N * N) - N) / 2
    dE = np.interp(dn, BGN_DENSITIES, BGN_ENERGIES)  # held flat outside the table
    ni_eff = np.exp(dE / (2 * VT)) * ni
    return Q * (3e-29 * dn ** 0.92 + C + 4.73e-15) * (np_ - ni_eff ** 2) * W


def write_intrinsic():
    V = np.linspace(-0.3, 0.85, 47)
    cases = [(1e15, 0.018, 9.65e9, 0), (5e16, 0.015, 8.3e9, 1)]
    with open(os.path.join(HERE, "intrinsic_si.csv"), "w") as f:
        f.write("# N,W,ni,n_type,V,I\n")
        for N, W, ni, nt in cases:
            for v, i in zip(V, intrinsic_current(V, N, W, ni, nt)):
                f.write("%.17g,%.17g,%.17g,%d,%.17g,%.17g\n" % (N, W, ni, nt, v, i))


if __name__ == "__main__":
    write_curve("single_diode_cell.csv", single_diode_current)
    write_curve("two_diode_cell.csv", two_diode_current)
    write_intrinsic()
