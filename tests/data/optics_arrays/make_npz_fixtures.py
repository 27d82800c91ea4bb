#!/usr/bin/python3
"""Writes the sparse matrix fixtures read by the optics_arrays tests.

numpy_written.npz: the four members as numpy's own archive writer stores them
(deflated, ".npy" names, int64 coordinates), a 2 x 3 x 4 matrix with a
repeated position (0, 1, 2) holding 0.25 and then 0.5.

bare_names.npz: the same matrix with member names without ".npy", int32
coordinates stored in column-major order, stored uncompressed.
Run with Debian's python3-numpy: /usr/bin/python3 make_npz_fixtures.py
"""
import io
import zipfile

import numpy as np

coords = np.array([[0, 0, 1, 1, 0],
                   [1, 1, 0, 2, 2],
                   [2, 2, 3, 0, 1]], dtype=np.int64)
data = np.array([0.25, 0.5, -1.5, 3.0, 1e-300], dtype=np.float64)
shape = np.array([2, 3, 4], dtype=np.int64)
fill_value = np.array(0.0)

np.savez_compressed("numpy_written.npz", data=data, shape=shape,
                    fill_value=fill_value, coords=coords)


def npy(arr, fortran=False):
    buf = io.BytesIO()
    np.save(buf, np.asfortranarray(arr) if fortran else arr)
    return buf.getvalue()


with zipfile.ZipFile("bare_names.npz", "w", zipfile.ZIP_STORED) as z:
    z.writestr("data", npy(data))
    z.writestr("shape", npy(shape))
    z.writestr("fill_value", npy(fill_value))
    z.writestr("coords", npy(coords.astype(np.int32), fortran=True))
