#!/usr/bin/python3
"""Writes parameters/silicon_constants.json: the band-gap-narrowing table of crystalline
silicon at room temperature and the fractional temperature coefficient of Jsc.

Band-gap narrowing model: J. W. Slotboom and H. C. de Graaff, "Measurements of bandgap
narrowing in Si bipolar transistors", Solid-State Electronics 19(10), 857-862 (1976):

    dEg(N) = E1 * ( ln(N / N0) + sqrt( ln(N / N0)**2 + C ) )
    E1 = 9 meV, N0 = 1e17 cm-3, C = 0.5

The parameterisation was fitted to the narrowing seen in heavily doped silicon at 300 K.
Here it is evaluated with N the excess carrier density of the quasi-neutral region (the
column the intrinsic-silicon diode looks up), so the table is a room-temperature
approximation: below about 1e16 cm-3 the narrowing is a few tenths of a meV and it grows
to about 83 meV at 1e19 cm-3.

The temperature coefficient 4e-4 per degree is the usual fractional change of the
short-circuit current density of a crystalline-silicon cell near 25 degrees Celsius.

Usage: scripts/make_bandgap_narrowing_table.py [output path]
"""
import json
import math
import sys
from pathlib import Path

E1_EV = 9.0e-3      # eV
N0_CM3 = 1.0e17     # cm-3
C = 0.5

JSC_FRACTIONAL_TEMP_COEFF = 4.0e-4  # per degree


def bandgap_narrowing(n_cm3: float) -> float:
    """Narrowing in eV at carrier density n (cm-3)."""
    x = math.log(n_cm3 / N0_CM3)
    return E1_EV * (x + math.sqrt(x * x + C))


def densities():
    """1, 2 and 5 per decade from 1e10 to 1e19 cm-3, ascending."""
    out = []
    for decade in range(10, 19):
        for mantissa in (1.0, 2.0, 5.0):
            out.append(float(f"{mantissa}e{decade}"))
    out.append(1.0e19)
    return out


def main() -> None:
    root = Path(__file__).resolve().parent.parent
    target = Path(sys.argv[1]) if len(sys.argv) > 1 else root / "parameters" / "silicon_constants.json"
    table = [[n, float(f"{bandgap_narrowing(n):.12g}")] for n in densities()]
    # One row per line keeps the table readable.
    rows = ",\n".join(f"    [{json.dumps(n)}, {json.dumps(e)}]" for n, e in table)
    text = (
        "{\n"
        f'  "Jsc_fractional_temp_coeff": {json.dumps(JSC_FRACTIONAL_TEMP_COEFF)},\n'
        '  "bandgap_narrowing_RT": [\n'
        f"{rows}\n"
        "  ]\n"
        "}\n"
    )
    json.loads(text)  # the file must stay valid JSON
    target.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
