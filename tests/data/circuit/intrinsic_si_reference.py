#!/usr/bin/python3
"""Independent evaluation of the intrinsic-silicon recombination current.

Writes intrinsic_si_reference.json next to this script: for a few silicon bases,
the current at a set of voltages, computed from the radiative and Coulomb-enhanced
Auger recombination model with band-gap narrowing interpolated (and linearly
extended) from the table in parameters/silicon_constants.json.
"""
import json
import os

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "parameters", "constants.json")) as f:
    const = json.load(f)
with open(os.path.join(here, "parameters", "silicon_constants.json")) as f:
    table = np.array(json.load(f)["bandgap_narrowing_RT"], dtype=float)

q, zero_C, VT25 = const["q"], const["zero_C"], const["VT_at_25C"]


def vt(T):
    return VT25 * (T + zero_C) / (25 + zero_C)


def ni_of(T):
    TK = T + zero_C
    return 9.15e19 * (TK / 300) ** 2 * np.exp(-6880 / TK)


def bgn(dn):
    xp, fp = table[:, 0], table[:, 1]
    y = np.interp(dn, xp, fp)
    left = dn < xp[0]
    right = dn > xp[-1]
    y[left] = fp[0] + (dn[left] - xp[0]) * (fp[1] - fp[0]) / (xp[1] - xp[0])
    y[right] = fp[-1] + (dn[right] - xp[-1]) * (fp[-1] - fp[-2]) / (xp[-1] - xp[-2])
    return y


def current(V, thickness, base_type, N, area, T):
    V = np.asarray(V, dtype=float)
    VT, ni = vt(T), ni_of(T)
    pn = ni**2 * np.exp(V / VT)
    dn = 0.5 * (-N + np.sqrt(N**2 + 4 * ni**2 * np.exp(V / VT)))
    r = np.sqrt(N**2 + 4 * ni**2)
    if base_type == "p":
        n0, p0 = 0.5 * (-N + r), 0.5 * (N + r)
    else:
        p0, n0 = 0.5 * (-N + r), 0.5 * (N + r)
    ni_eff = ni * np.exp(bgn(dn) / (2 * VT))
    geeh = 1 + 13 * (1 - np.tanh((n0 / 3.3e17) ** 0.66))
    gehh = 1 + 7.5 * (1 - np.tanh((p0 / 7e17) ** 0.63))
    R = (pn - ni_eff**2) * (2.5e-31 * geeh * n0 + 8.5e-32 * gehh * p0 + 3e-29 * dn**0.92 + 4.73e-15)
    return q * R * thickness * area


voltages = [-0.2, 0.0, 0.3, 0.5, 0.6, 0.7, 0.75, 0.8, 0.9]
cases = [
    {"base_thickness": 0.018, "base_type": "n", "base_doping": 1e15, "area": 1.0, "temperature": 25},
    {"base_thickness": 0.015, "base_type": "p", "base_doping": 1e16, "area": 2.0, "temperature": 50},
]
for c in cases:
    c["V"] = voltages
    c["I"] = current(voltages, c["base_thickness"], c["base_type"], c["base_doping"], c["area"],
                     c["temperature"]).tolist()
with open(os.path.join(here, "intrinsic_si_reference.json"), "w") as f:
    json.dump(cases, f, indent=1)
