#!/usr/bin/env python3
"""Writes the measurement folder of a known single-junction cell, independently
of the program: the exact two-diode equation with series and shunt resistance,

    J = -JL + J01 (exp(Vd / VT) - 1) + J02 (exp(Vd / (2 VT)) - 1) + Gsh Vd,
    Vd = V - J Rs        (per cm2; current negative where the cell delivers power)

solved for J at every voltage by bisection, with 0.1 % normal noise on every
measured current (seeded, so the files are reproducible). The folder holds light
I-V curves at 1, 0.5 and 0.2 sun, a dark I-V curve and a Suns-Voc series given
by its light currents; truth.json beside the folder holds the cell and its
maximum-power voltage at one sun (golden-section search on the exact curve).

    python3 tests/data/fitting_commands/make_cell_folder.py
"""
import json
import math
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
FOLDER = os.path.join(HERE, "cell")

with open(os.path.join(HERE, "..", "..", "..", "parameters", "constants.json")) as f:
    VT = json.load(f)["VT_at_25C"]  # thermal voltage at 25 degrees Celsius

AREA = 2.0       # cm2
JL = 0.040       # A/cm2 at one sun
J01 = 1e-13      # A/cm2
J02 = 5e-9       # A/cm2
GSH = 5e-4       # S/cm2 (2000 ohm cm2)
RS = 0.6         # ohm cm2
NOISE = 1e-3     # relative
rng = random.Random(20261227)


def density(V, jl):
    """Current density at terminal voltage V by bisection on J."""
    def residual(J):
        Vd = V - J * RS
        return J - (-jl + J01 * math.expm1(Vd / VT) + J02 * math.expm1(Vd / (2 * VT)) + GSH * Vd)
    lo, hi = -jl - 1.0, 1.0
    while residual(hi) < 0:
        hi *= 2
    while residual(lo) > 0:
        lo *= 2
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if residual(mid) > 0:
            hi = mid
        else:
            lo = mid
        if hi - lo <= 4e-17 * max(1.0, abs(mid)):
            break
    return 0.5 * (lo + hi)


def voc(jl):
    """The voltage of zero current, by bisection on V."""
    lo, hi = 0.0, 1.0
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if density(mid, jl) > 0:
            hi = mid
        else:
            lo = mid
    return 0.5 * (lo + hi)


def vmp(jl):
    """Maximum of -V J by golden-section search on [0, Voc]."""
    a, b = 0.0, voc(jl)
    g = (math.sqrt(5) - 1) / 2
    for _ in range(200):
        c, d = b - g * (b - a), a + g * (b - a)
        if -c * density(c, jl) > -d * density(d, jl):
            b = d
        else:
            a = c
    return 0.5 * (a + b)


def noisy(values):
    return [float(v * (1 + NOISE * rng.gauss(0.0, 1.0))) for v in values]


def iv_file(name, kind, conditions, V, jl):
    I = noisy([AREA * density(v, jl) for v in V])
    doc = {
        "measurement_type": kind,
        "measurement_condition": conditions,
        "fit_weight": {},
        "tag": None,
        "experimental_data": [
            {"row_name": "Voltage(V)", "data": [float(v) for v in V]},
            {"row_name": "Current(A)", "data": I},
        ],
    }
    with open(os.path.join(FOLDER, name), "w") as f:
        json.dump(doc, f, indent=4)


def main():
    os.makedirs(FOLDER, exist_ok=True)
    light_V = [round(-0.05 + 0.01 * k, 10) for k in range(78)]  # -0.05 to 0.72 V
    for suns, name in ((1.0, "light_1sun.json"), (0.5, "light_0.5sun.json"), (0.2, "light_0.2sun.json")):
        conditions = {"Suns": suns, "IL": None, "JL": None, "temperature": 25.0}
        iv_file(name, "Light_IV_measurement", conditions, light_V, JL * suns)
    dark_V = [round(0.01 * k, 10) for k in range(71)]  # 0 to 0.7 V
    iv_file("dark.json", "Dark_IV_measurement",
            {"base_point": 0.0, "Suns": 0.0, "IL": None, "JL": None, "temperature": 25.0}, dark_V, 0.0)

    # Suns-Voc: Voc at each light current; the light currents are measured with noise.
    IL = [AREA * JL * 10 ** (-2 + k * (2 + math.log10(1.2)) / 9) for k in range(10)]  # 0.01 to 1.2 suns
    Vocs = [voc(x / AREA) for x in IL]
    doc = {
        "measurement_type": "Suns_Voc_measurement",
        "measurement_condition": {"temperature": 25.0},
        "fit_weight": {},
        "tag": None,
        "experimental_data": [
            {"row_name": "Voc(V)", "data": Vocs},
            {"row_name": "subcell 0 Suns", "data": [float("nan")] * len(IL)},
            {"row_name": "subcell 0 IL(A)", "data": noisy(IL)},
        ],
    }
    with open(os.path.join(FOLDER, "suns_voc.json"), "w") as f:
        json.dump(doc, f, indent=4)

    truth = {"area": AREA, "JL": JL, "J01": J01, "J02": J02, "Gsh": GSH, "Rs": RS, "Vmp_1sun": vmp(JL)}
    with open(os.path.join(HERE, "truth.json"), "w") as f:
        json.dump(truth, f, indent=4)


if __name__ == "__main__":
    main()
