#!/usr/bin/python3
"""Net-radiation closed form of a planar two-bulk stack at normal incidence.

air | glass cover (3.2 mm, n 1.5, k 1e-7) | wafer (180 um, n 3.6, k 2e-4) | air,
bare planar interfaces, lit from the front and from the rear. Every interface
reflects R and transmits 1 - R (Fresnel at normal incidence; the medium the
light comes from counts with its real index only, as the transfer-matrix
tables take it); a bulk passes tau = exp(-4 pi k d / lambda). The steady
fluxes (down at the top and up at the bottom of each bulk) solve a linear
system; written per side and wavelength: Rfirst, Tfirst, and per bulk R (up
through its top interface, with the first reflection for the front side),
T (down through its bottom interface, with the first reflection for the rear
side) and A_bulk.

    /usr/bin/python3 make_net_radiation_fixture.py > net_radiation.csv
"""
import numpy as np

AIR = 1.0 + 0.0j
GLASS = 1.5 + 1e-7j
WAFER = 3.6 + 2e-4j
WIDTHS = [3.2e-3, 180e-6]
WAVELENGTHS = [900e-9, 1000e-9, 1100e-9]


def fresnel_R(n_from, n_into):
    a = n_from.real
    return abs((a - n_into) / (a + n_into)) ** 2


def solve(side, lam):
    media = [AIR, GLASS, WAFER, AIR]
    Rf = [fresnel_R(media[j], media[j + 1]) for j in range(3)]  # lit from above
    Rb = [fresnel_R(media[j + 1], media[j]) for j in range(3)]  # lit from below
    Tf = [1 - r for r in Rf]
    Tb = [1 - r for r in Rb]
    tau = [np.exp(-4 * np.pi * media[i + 1].imag * WIDTHS[i] / lam) for i in range(2)]
    top, bottom = (1.0, 0.0) if side == 1 else (0.0, 1.0)
    # unknowns x = [a0, c0, a1, c1]: a_i down at the top of bulk i, c_i up at its bottom
    M = np.zeros((4, 4))
    rhs = np.zeros(4)
    M[0, 0] = 1; M[0, 1] = -Rb[0] * tau[0]; rhs[0] = Tf[0] * top
    M[1, 1] = 1; M[1, 0] = -Rf[1] * tau[0]; M[1, 3] = -Tb[1] * tau[1]
    M[2, 2] = 1; M[2, 0] = -Tf[1] * tau[0]; M[2, 3] = -Rb[1] * tau[1]
    M[3, 3] = 1; M[3, 2] = -Rf[2] * tau[1]; rhs[3] = Tb[2] * bottom
    a0, c0, a1, c1 = np.linalg.solve(M, rhs)
    a, c = [a0, a1], [c0, c1]
    R = [Tb[0] * tau[0] * c0 + Rf[0] * top, Tb[1] * tau[1] * c1]
    T = [Tf[1] * tau[0] * a0, Tf[2] * tau[1] * a1 + Rb[2] * bottom]
    A = [(1 - tau[i]) * (a[i] + c[i]) for i in range(2)]
    first = (Rf[0], Tf[0]) if side == 1 else (Rb[2], Tb[2])
    return first, R, T, A


def main():
    print("side,wl_m,Rfirst,Tfirst,R0,R1,T0,T1,A0,A1")
    for side in (1, -1):
        for lam in WAVELENGTHS:
            (rf, tf), R, T, A = solve(side, lam)
            # power balance of the whole stack
            assert abs(R[0] + T[1] + A[0] + A[1] - 1) < 1e-14
            vals = [rf, tf] + R + T + A
            print(f"{side},{lam:.17g}," + ",".join(f"{v:.17g}" for v in vals))


if __name__ == "__main__":
    main()
