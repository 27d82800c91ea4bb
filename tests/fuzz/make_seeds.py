#!/usr/bin/python3
"""Makes the seed corpora of the fuzzing harnesses from the test fixtures.

Run from anywhere: python3 tests/fuzz/make_seeds.py. The corpora are
committed; regression inputs of faults the fuzzers found live beside the
seeds as regress-*.
"""
import datetime
import io
import json
import pathlib
import struct
import zipfile

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE.parent / "data"
EXAMPLES = HERE.parents[1] / "examples" / "data"
CORPUS = HERE / "corpus"
BREAK = b"\n====\n"


def put(harness, name, data):
    folder = CORPUS / harness
    folder.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    (folder / name).write_bytes(data)


STATEMENTS = {
    "bind": "x = 1\ny = -2.5e-3\nz = 'a\\tb'\nr = r'C:\\data'\nn = None\nt = True",
    "lists": "lst = [10, 20, 30]\nsecond = lst[1]\nlast = lst[-1]\nlst[0] = 'x'\na, b, c = lst",
    "maps": "d = {'a': 1, 2: [3]}\nd['b'] = [2]\nb = d['b']\nthree = d[2]\nx = d['zz']",
    "options": "by_field = options.I_thresh\noptions['I_thresh'] = 0.001\nopts = default_options()\n"
               "opts.n_rays = 7\nw = wavelengths\nbulk_indices[1] = 2\na = active_interface",
    "materials": "m = create_new_material('Si', '../data/nk.csv')\nk = create_new_material('x', '../data/n.csv', "
                 "'../data/k.csv')\nlay = create_new_layer('SiN', 75, '../data/nk.csv')\nn = m.n_data\nm.load_nk_data()",
    "structure": "m = SimpleMaterial()\nm.name = 'Si'\nlay = Layer(1e-7, m, role='absorber')\n"
                 "front, rear = planar_surface()\npyr = regular_pyramids(55, True, 1)\n"
                 "wafer = BulkLayer(150e-6, m, name='Si')\nrough = Roughness(0.1)\n"
                 "i = Interface('TMM', layers=[lay], texture=front)\ns = Structure([i, wafer])",
    "run": "air = create_new_material('Air', '../data/nk.csv')\nsin = create_new_layer('SiN', 75, '../data/nk.csv')\n"
           "flat = planar_surface()\nwafer = BulkLayer(150e-6, air)\n"
           "res_f, res_r = run_simulation(air, air, [sin], None, [sin], None, flat, flat, wafer, None, None, "
           "[2, 3], None, None, None, None, [], [], None, [], [], None, None, None, None, 1, None, 1, None, "
           "r'front.csv', None)\np = bulk_profile(res_f, [0, 1e-6])\nq = layer_profile(res_f, 0, [0.0])",
    "fitting": "ms = get_measurements('../data/meas')\nm = ms[0]\nk = m.key_parameters\nm.tag = 'x'\n"
               "f = analyze_solar_cell_measurements(ms, {'area': 1.0})\ng = generate_differentials()",
    "sink": "x = [output_file.write('a\\n'), output_file.write('bb\\r')]\noutput_file.flush()",
    "failures": "x = [[[[1]]]]\nf(1, 2, a=3)\na.b.c[0](1)(2)\nx = ; y\n_hidden\nmain()\nx = [1\n'open",
}

BLOCKS = {
    "one": "a:: x = 1\nEND\n",
    "ident": "  17 ::  x = [1, 2]\r\nEND\r\n",
    "failing": "1:: x = 1\n2:: y = nope\n3:: z = 3\nEND\n2:: ok = 1\nEND\n",
    "commands": "quit\nSIMULATEANDCOMPARE 1 2 3 4\nMAKESTARTINGGUESS '../data/meas' 1 0.018 x 0.04\nFOO\nEND\nQUIT\n",
    "ends": "end\nEND x\n\rEND\r a:: x = 1\nEND\n\nEND\r\n",
    "exit": "a:: x = 1\nb:: exit\nEND\n",
    "bytes": b"a:: x = '\xff\xfe\xc3('\nEND\n\x0bb:: y = 2\x0c\xe2\x80\xa8END\n",
    "progress": "p:: output_file.write('abc\\rdef\\n')\nq:: output_file.flush()\nEND\n",
    "unterminated": "MAKESTARTINGGUESS 'open\nEND\n",
}

WORDS = [
    "MAKESTARTINGGUESS C:\\data\\cell 1.0 0.018 '' 0.04 0.02",
    "MAKESTARTINGGUESS 'C:\\data\\cell' +1e-3 -.5 \"a b\\\"c\" inf -NaN Infinity",
    "SIMULATEANDCOMPARE 1e-14 2e-09 1E+16 .5 5. -0.0 +inf x",
    "a\\ b'c'\"d\"\t\r\n''",
    "'unterminated",
    "trailing\\",
]


def bson_element(name, value):
    """One BSON element: type byte, name, payload (the kinds a saved artifact holds)."""
    key = name.encode() + b"\0"
    if value is None:
        return b"\x0a" + key
    if isinstance(value, bool):
        return b"\x08" + key + (b"\1" if value else b"\0")
    if isinstance(value, int):
        if -2**31 <= value < 2**31:
            return b"\x10" + key + struct.pack("<i", value)
        return b"\x12" + key + struct.pack("<q", value)
    if isinstance(value, float):
        return b"\x01" + key + struct.pack("<d", value)
    if isinstance(value, str):
        data = value.encode() + b"\0"
        return b"\x02" + key + struct.pack("<i", len(data)) + data
    if isinstance(value, bytes):
        return b"\x05" + key + struct.pack("<i", len(value)) + b"\0" + value
    if isinstance(value, datetime.datetime):
        millis = int(value.replace(tzinfo=datetime.timezone.utc).timestamp() * 1000)
        return b"\x09" + key + struct.pack("<q", millis)
    if isinstance(value, dict):
        return b"\x03" + key + bson_document(value)
    if isinstance(value, list):
        return b"\x04" + key + bson_document({str(i): v for i, v in enumerate(value)})
    raise TypeError(str(type(value)))


def bson_document(mapping):
    body = b"".join(bson_element(k, v) for k, v in mapping.items()) + b"\0"
    return struct.pack("<i", len(body) + 4) + body


def npy(array):
    buf = io.BytesIO()
    np.save(buf, array)
    return buf.getvalue()


def main():
    for name, text in STATEMENTS.items():
        put("fuzz_statement", name, text)
    for name, text in BLOCKS.items():
        put("fuzz_block", name, text)
    for name, text in STATEMENTS.items():
        lines = "".join(f"{i}:: {s}\n" for i, s in enumerate(text.split("\n")))
        put("fuzz_block", "statements-" + name, lines + "END\n")
    for i, line in enumerate(WORDS):
        put("fuzz_words", f"line{i}", line)
    for path in sorted((DATA / "core" / "json").glob("*.json")):
        if path.stat().st_size < 4096 and ".indent4" not in path.name and ".indent0" not in path.name:
            put("fuzz_json", path.name, path.read_bytes())
    put("fuzz_json", "tokens.json", '{"a": [NaN, Infinity, -Infinity, 1e-05, -0.0, 9007199254740993, "\\u00e9\\ud83d\\ude00"]}')
    for path in [DATA / "circuit" / "series_R2.json", DATA / "device" / "legacy_cell.json",
                 DATA / "quarnel_base" / "small_tree.json", EXAMPLES / "two_diode_cell.json"]:
        put("fuzz_artifact_json", path.name, path.read_bytes())
        # The same trees as BSON documents (the JSON forms' packaged values stay packaged).
        put("fuzz_artifact_bson", path.stem + ".bson", bson_document(json.loads(path.read_text())))
    put("fuzz_artifact_bson", "native.bson", bson_document({
        "artifacts_to_save": [datetime.datetime(2024, 5, 17, 12, 30, 15, 250000), b"\0\xffbytes", 2**40, -1.5,
                              {"_Packaging_Flag": "tuple", "value": [1, "a"]}, None, True],
        "__module__": "Quarnel.artifact", "__qualname__": "Artifact"}))
    meas = DATA / "measurement"
    for path in sorted(meas.glob("*.json")):
        put("fuzz_measurements", path.name, path.read_bytes())
    put("fuzz_measurements", "folder", BREAK.join((meas / "folder" / n).read_bytes()
                                                 for n in ["a_light.json", "b_dark.json", "broken.json", "c_suns_voc.json"]))
    optics = DATA / "optics_base"
    for path in sorted(optics.glob("*.csv")):
        put("fuzz_material", "nk-" + path.name, b"\0" + path.read_bytes())
    put("fuzz_material", "n-and-k", b"\1" + (optics / "n_only.csv").read_bytes() + BREAK + (optics / "k_only.csv").read_bytes())
    for path in sorted((DATA / "optics_arrays").glob("*.npz")):
        put("fuzz_npz", path.name, b"\0" + path.read_bytes())
        with zipfile.ZipFile(path) as z:
            members = {n.removesuffix(".npy"): z.read(n) for n in z.namelist()}
        put("fuzz_npz", "members-" + path.name,
            b"\1" + BREAK.join(members[k] for k in ["data", "shape", "fill_value", "coords"]))
    put("fuzz_npz", "members-complex",
        b"\1" + BREAK.join([npy(np.array([1 + 2j, -0.5j])), npy(np.array([3, 4])), npy(np.array(0j)),
                            npy(np.array([[0, 2], [1, 3]], dtype=np.int64))]))


if __name__ == "__main__":
    main()
