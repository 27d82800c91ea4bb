#!/usr/bin/python3
"""Writes regression_cases.json: synthetic regression problems with their
expected new parameter values, computed independently of the C++ code.

Every expectation comes from least squares on the stacked system
[M_free; b I] X = [Y - M Xb; extra] (numpy.linalg.lstsq, an SVD solver, not the
normal equations) with the set of pinned parameters fixed by the design of the
case; the script asserts that the design holds (the unconstrained step does
violate the bound it is meant to violate, and the reduced step violates nothing
else). Run it from this folder: /usr/bin/python3 make_regression_cases.py
"""
import json

import numpy as np

rng = np.random.default_rng(20240611)
INF = float("inf")


def param(name, value, d, nominal=None, is_log=False, abs_min=-INF, abs_max=INF, this_min=-INF, this_max=INF):
    return dict(name=name, value=value, nominal_value=value if nominal is None else nominal, d_value=d,
                is_log=is_log, abs_min=abs_min, abs_max=abs_max, this_min=this_min, this_max=this_max)


def arrays(params):
    get = lambda k: np.array([p[k] for p in params], dtype=float)
    return {k: get(k) for k in ("value", "nominal_value", "d_value", "abs_min", "abs_max", "this_min", "this_max")}


def stacked_step(M, Y, a, free, b, extra, Xb):
    """Least-squares step of the free parameters with the pinned part Xb subtracted."""
    Yp = Y - M @ Xb
    k = len(free)
    M2 = np.vstack([M[:, free], b * np.eye(k)])
    Y2 = np.concatenate([Yp, extra[free]])
    XF = np.linalg.lstsq(M2, Y2, rcond=None)[0]
    X = Xb.copy()
    X[free] = XF
    return a["value"] + X * a["d_value"]


def regularised(M, Y, params, alpha, pinned):
    """Method 1 with a given pinned set {index: 'lo' | 'hi'}."""
    a = arrays(params)
    n = len(params)
    lo = np.maximum(a["this_min"], a["abs_min"])
    hi = np.minimum(a["this_max"], a["abs_max"])
    Xb = np.zeros(n)
    for j, side in pinned.items():
        Xb[j] = ((lo if side == "lo" else hi)[j] - a["value"][j]) / a["d_value"][j]
    free = [j for j in range(n) if j not in pinned]
    extra = alpha * (a["nominal_value"] - a["value"]) / a["d_value"]
    new = stacked_step(M, Y, a, free, alpha, extra, Xb)
    for j, side in pinned.items():
        new[j] = (lo if side == "lo" else hi)[j]
    return new, lo, hi


def inside(new, a):
    return bool(np.all(new >= np.maximum(a["this_min"], a["abs_min"])) and
                np.all(new <= np.minimum(a["this_max"], a["abs_max"])))


cases = []

# 1. Unbounded, tiny alpha: the ordinary least-squares step.
M = rng.normal(size=(7, 3)) * [2.0, 0.5, 1.0]
Y = rng.normal(size=7)
params = [param("a", 1.5, 0.015), param("b", -3.0, 0.2), param("c", -12.0, np.log10(2), is_log=True)]
new, _, _ = regularised(M, Y, params, 1e-9, {})
a = arrays(params)
X_ols = np.linalg.lstsq(M, Y, rcond=None)[0]
assert np.allclose(new, a["value"] + X_ols * a["d_value"], rtol=1e-12, atol=1e-12)
cases.append(dict(name="unbounded_least_squares", M=M.tolist(), Y=Y.tolist(), params=params,
                  aux=dict(alpha=1e-9, regularization_method=1), expected=new.tolist()))

# 2. Regularised toward nominal values away from the current values.
M = rng.normal(size=(5, 3))
Y = rng.normal(size=5)
params = [param("a", 2.0, 0.1, nominal=2.5), param("b", -1.0, 0.05, nominal=-1.2), param("c", -9.0, 0.3, nominal=-8.0)]
new, _, _ = regularised(M, Y, params, 0.7, {})
cases.append(dict(name="regularised_toward_nominal", M=M.tolist(), Y=Y.tolist(), params=params,
                  aux=dict(alpha=0.7, regularization_method=1), expected=new.tolist()))

# 3. A hard lower bound: parameter 1 is pushed below abs_min and pinned at
#    max(this_min, abs_min); the others are solved again.
M = np.array([[1.0, 0.3, 0.0], [0.2, 1.0, 0.1], [0.0, 0.4, 1.0], [0.5, 0.0, 0.2]])
Y = np.array([0.4, -3.0, 0.2, 0.1])
params = [param("a", 0.0, 0.1), param("b", 1.0, 0.1, abs_min=0.8, this_min=0.7), param("c", 5.0, 0.5)]
free_new, _, _ = regularised(M, Y, params, 1e-6, {})
assert free_new[1] < 0.8
new, lo, hi = regularised(M, Y, params, 1e-6, {1: "lo"})
assert inside(new, arrays(params)) and new[1] == 0.8
cases.append(dict(name="hard_lower_bound", M=M.tolist(), Y=Y.tolist(), params=params,
                  aux=dict(alpha=1e-6, regularization_method=1), expected=new.tolist()))

# 4. Order-of-magnitude limit: log parameters, a step that wants +5 decades for
#    parameter 0 pins it at value + 2.5; a linear parameter takes its window
#    [v / 10^2.5, v x 10^2.5] too.
M = np.array([[1.0, 0.2, 0.0], [0.0, 1.0, 0.3], [0.1, 0.0, 1.0], [0.3, 0.3, 0.3]])
d0 = np.log10(2)
X_want = np.array([5.0 / d0, 0.5, -0.4])
Y = M @ X_want
params = [param("logJ01", -14.0, d0, is_log=True), param("logJ02", -8.0, d0, is_log=True), param("R", 2.0, 0.02)]
limited = [dict(p) for p in params]
for p in limited:
    v = p["value"]
    p["this_min"], p["this_max"] = (v - 2.5, v + 2.5) if p["is_log"] else (v / 10 ** 2.5, v * 10 ** 2.5)
free_new, _, _ = regularised(M, Y, limited, 1e-5, {})
assert free_new[0] > -14.0 + 2.5
new, _, _ = regularised(M, Y, limited, 1e-5, {0: "hi"})
assert inside(new, arrays(limited)) and new[0] == -11.5
cases.append(dict(name="order_of_magnitude_limit", M=M.tolist(), Y=Y.tolist(), params=params,
                  aux=dict(alpha=1e-5, regularization_method=1, limit_order_of_mag=2.5), expected=new.tolist(),
                  expected_windows=[[p["this_min"], p["this_max"]] for p in limited]))

# 5. Damping (method 0): the undamped step leaves the window of parameter 0;
#    the damping a2 = 1e-7 x 3^k grows until the step stays inside every window.
M = np.array([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
Y = np.array([40.0, 1.0, 41.0])
params = [param("a", 0.0, 0.1, this_min=-1.0, this_max=1.0), param("b", 0.0, 0.1, this_min=-1.0, this_max=1.0)]
a = arrays(params)
k = 0
while True:
    a2 = 1e-7 * 3.0 ** k
    new = stacked_step(M, Y, a, [0, 1], a2, np.zeros(2), np.zeros(2))
    if np.all(new >= a["this_min"]) and np.all(new <= a["this_max"]):
        break
    k += 1
assert k > 5, k
cases.append(dict(name="damped_until_inside_windows", M=M.tolist(), Y=Y.tolist(), params=params,
                  aux=dict(regularization_method=0), expected=new.tolist(), damping_steps=k))

# 6. Uncertainty analysis of a known M (rank 2, 4 residuals), by the formulas
#    through numpy's own SVD.
M = np.array([[2.0, 0.0], [0.0, 0.5], [1.0, 1.0], [0.0, 0.0]])
Y = np.array([0.1, -0.2, 0.05, 0.3])
U, S, Vt = np.linalg.svd(M)
P = np.sum((Y ** 2)[:, None] * U[:, :len(S)] ** 2, axis=0)
error = np.sqrt(np.sum((P / S ** 2)[:, None] * Vt ** 2, axis=0))
resolution = np.sqrt(np.sum(Vt ** 2 / (S ** 2)[:, None], axis=0))
# Independent check: resolution_j^2 is the diagonal of (M^T M)^-1.
assert np.allclose(resolution ** 2, np.diag(np.linalg.inv(M.T @ M)))
uncertainty = dict(M=M.tolist(), Y=Y.tolist(), resolution=resolution.tolist(), error=error.tolist())

with open("regression_cases.json", "w") as f:
    json.dump(dict(regression=cases, uncertainty=uncertainty), f, indent=1)
