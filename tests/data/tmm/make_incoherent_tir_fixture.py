#!/usr/bin/python3
"""Partly incoherent stacks lit from a high-index medium, past the critical
angles of their inner layers, from a textbook net-radiation evaluation.

Every boundary between two neighbouring incoherent media (a bare interface or
a coherent stack) is solved by the amplitude method for light from either
side; the forward and backward powers in the incoherent media then follow from
one linear system of balances (what leaves a boundary on each side is what it
reflects plus what it transmits from the other side), solved directly rather
than by a product of transfer matrices. Every medium takes the forward branch
of its complex angle; a lossless medium beyond its critical angle carries no
power, so nothing enters it and nothing comes out of it.

Written: for each case, polarisation and angle, R, T and the absorbed fraction
of every medium (medium 0 the reflected power, the last the transmitted).

    /usr/bin/python3 make_incoherent_tir_fixture.py > incoherent_tir.csv
"""
import numpy as np

from textbook_tmm import coherent, forward
INF = np.inf

# (name, indices, thicknesses in nm, coherency, vacuum wavelength in nm)
CASES = [
    ("film_behind_thick_layer", [3.5, 1.5, 2.0 + 0.01j, 1.0], [INF, 1e5, 70.0, INF], "iici", 600.0),
    ("all_incoherent", [3.5, 1.5, 2.0 + 0.01j, 1.0], [INF, 1e5, 70.0, INF], "iiii", 600.0),
    ("films_on_both_sides", [3.5, 2.0 + 0.05j, 1.5, 1.9 + 0.02j, 1.0], [INF, 60.0, 2e4, 80.0, INF], "icici",
     800.0),
    ("two_thick_layers", [3.5, 1.5, 2.2 + 1e-4j, 1.3, 1.0], [INF, 1e4, 3e3, 5e4, INF], "iiiii", 500.0),
]
ANGLES = np.linspace(0.0, 1.5, 16)


def is_dark(n, s0):
    return complex(n).imag == 0 and s0 >= complex(n).real


def stack(pol, n, d, s0, lam):
    """The coherent stack's R, T and layer absorptances; nothing passes into
    an exit medium the light cannot enter."""
    R, T, A = coherent(pol, n, d, s0, lam)
    return R, 0.0 if is_dark(n[-1], s0) else T, A


def incoherent(pol, n, d, coh, th0, lam):
    L = len(n)
    s0 = (n[0] * np.sin(th0)).real
    inc = [m for m in range(L) if coh[m] == "i"]
    I = len(inc)
    dark = [k > 0 and is_dark(n[inc[k]], s0) for k in range(I)]
    P = [1.0] * I
    for k in range(1, I - 1):
        m = inc[k]
        th = forward(n[m], np.arcsin(complex(s0 / n[m])))
        P[k] = 0.0 if dark[k] else np.exp(-4 * np.pi * d[m] * (n[m] * np.cos(th)).imag / lam)
    # boundaries j between incoherent media j and j + 1
    bounds = []
    for j in range(I - 1):
        a, b = inc[j], inc[j + 1]
        media = list(range(a, b + 1))
        nn = [n[m] for m in media]
        dd = [INF] + [d[m] for m in media[1:-1]] + [INF]
        zero = (0.0, 0.0, [0.0] * (len(media) - 2))
        # a bare interface in front of a medium the light cannot enter sends
        # all of it back (with an absorbing medium on the near side |r|^2 is
        # not 1, but nothing crosses); a coherent stack keeps what it absorbs
        total = (1.0, 0.0, [])
        fw = zero if dark[j] else total if dark[j + 1] and len(media) == 2 else stack(pol, nn, dd, s0, lam)
        bw = zero if dark[j + 1] else total if dark[j] and len(media) == 2 else stack(
            pol, nn[::-1], dd[::-1], s0, lam)
        bounds.append((media, fw, (bw[0], bw[1], bw[2][::-1])))
    # unknowns: F_k (forward power at the front of medium k, k = 1 .. I-1)
    # and G_k (backward power at the back of medium k, k = 0 .. I-2; G_0 = R)
    nF = I - 1
    idxF = lambda k: k - 1
    idxG = lambda k: nF + k
    size = nF + (I - 1)
    A = np.zeros((size, size))
    rhs = np.zeros(size)
    for j, (media, fw, bw) in enumerate(bounds):
        # arriving at boundary j: X from medium j (forward), Y from medium
        # j + 1 (backward), as coefficients of the unknowns or, from the
        # incidence and the exit medium, as constants
        def add(row, coeffs, const, factor):
            if coeffs is None:
                rhs[row] -= factor * const
            else:
                for col, v in coeffs.items():
                    A[row, col] += factor * v
        Xc = None if j == 0 else {idxF(j): P[j]}
        Yc = None if j + 1 == I - 1 else {idxG(j + 1): P[j + 1]}
        Xconst = 1.0 if j == 0 else 0.0
        # F_{j+1} = Tf X + Rb Y
        row = idxF(j + 1)
        A[row, row] += 1.0
        add(row, Xc, Xconst, -fw[1])
        add(row, Yc, 0.0, -bw[0])
        # G_j = Rf X + Tb Y
        row = idxG(j)
        A[row, row] += 1.0
        add(row, Xc, Xconst, -fw[0])
        add(row, Yc, 0.0, -bw[1])
    sol = np.linalg.solve(A, rhs)
    F = [None] + [sol[idxF(k)] for k in range(1, I)]
    G = [sol[idxG(k)] for k in range(I - 1)] + [0.0]
    # The power crossing each boundary, counted as the method counts it: at a
    # bare interface what it transmits forwards minus what it transmits
    # backwards, the same on both sides; at a coherent stack, on the front
    # side what enters the stack from the front minus what it transmits back
    # out, on the back side what it transmits forwards minus what enters it
    # from the back; its layers take their shares of both.
    absorbed = [0.0] * L
    entering = [1.0] + [0.0] * (I - 1)  # into incoherent medium k
    leaving = [0.0] * (I - 1)  # out of incoherent medium j through boundary j
    for j, (media, fw, bw) in enumerate(bounds):
        Xv = 1.0 if j == 0 else F[j] * P[j]
        Yv = 0.0 if j + 1 == I - 1 else G[j + 1] * P[j + 1]
        if len(media) == 2:
            leaving[j] = entering[j + 1] = Xv * fw[1] - Yv * bw[1]
        else:
            leaving[j] = Xv * (1 - fw[0]) - Yv * bw[1]
            entering[j + 1] = Xv * fw[1] - Yv * (1 - bw[0])
        for w, m in enumerate(media[1:-1]):
            absorbed[m] = Xv * fw[2][w] + Yv * bw[2][w]
    for k in range(I - 1):
        absorbed[inc[k]] = entering[k] - leaving[k]
    absorbed[L - 1] = F[I - 1]
    return G[0], F[I - 1], absorbed


def main():
    print("case,pol,angle,R,T,A...")
    for name, n, d, coh, lam in CASES:
        for pol in ("s", "p"):
            for th0 in ANGLES:
                R, T, A = incoherent(pol, n, d, coh, th0, lam)
                assert abs(sum(A) - 1) < 1e-12, (name, pol, th0)
                assert abs(A[0] - R) < 1e-12, (name, pol, th0)
                vals = [R, T] + A
                print(f"{name},{pol},{th0:.17g}," + ",".join(f"{v:.17g}" for v in vals))
    # a glass slab in air: R = 2 R1 / (1 + R1)
    R, _, _ = incoherent("s", [1.0, 1.5, 1.0], [INF, 1e6, INF], "iii", 0.0, 500.0)
    R1 = (0.5 / 2.5) ** 2
    assert abs(R - 2 * R1 / (1 + R1)) < 1e-15, R


if __name__ == "__main__":
    main()
