#!/usr/bin/env python3
"""An example client of the simulation server (Python standard library only).

It starts nothing: run the server first (scripts/run [port]), then

    python3 examples/client.py optics [--port 5007] [--out DIR]
    python3 examples/client.py fit FOLDER [--port 5007] [--area 2.0] [--thickness 0.018]
                               [--jl 0.04] [--jl-top J]

"optics" runs a typical optical run: air above and below, a 75 nm silicon
nitride coating on regular pyramids in front, a planar rear and a 180 um
silicon wafer, light from the front and from the rear; it writes both result
tables, the depth profile of the light absorbed in the wafer and that of the
nitride layer. "fit" sends MAKESTARTINGGUESS for a folder of measurement files
(area in cm2, bottom-cell thickness in cm, light current densities in A/cm2;
--jl-top makes it a tandem fit). Every line the server sends is printed as it
arrives. The server serves one connection and ends when it closes, so start it
again before the next run of this client.
"""
import argparse
import os
import socket
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MATERIALS = os.path.join(HERE, "data", "materials")


class Server:
    """One connection to the server: blocks of lines out, reply lines in."""

    def __init__(self, port):
        try:
            self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError as e:
            sys.exit(f"cannot connect to 127.0.0.1:{port} ({e}); start the server first: scripts/run {port}")
        self.sock.settimeout(None)  # an optical run takes a while; the server answers every block
        self.pending = b""

    def lines(self):
        while True:
            while b"\n" not in self.pending:
                data = self.sock.recv(65536)
                if not data:
                    return
                self.pending += data
            line, self.pending = self.pending.split(b"\n", 1)
            yield line.decode("utf-8", "replace")

    def block(self, lines):
        """Sends one block and prints the replies; True when it ended FINISHED."""
        self.sock.sendall(("\n".join(lines) + "\nEND\n").encode("utf-8"))
        for line in self.lines():
            print(line, flush=True)
            if line in ("FINISHED", "FAILED"):
                return line == "FINISHED"
        sys.exit("the server closed the connection")

    def quit(self):
        self.sock.sendall(b"QUIT\nEND\n")
        for _ in self.lines():
            pass
        self.sock.close()


def text(value):
    """A path or name as a statement text (a raw text: backslashes stay as they are)."""
    if "'" in value or "\n" in value or value.endswith("\\"):
        sys.exit(f"cannot send {value!r}: a raw text may not hold a quote or a line break")
    return "r'" + value + "'"


def numbers(values):
    return "[" + ", ".join(repr(float(v)) for v in values) + "]"


def statements(lines):
    return [f"{i}::{s}" for i, s in enumerate(lines, 1)]


def optics(server, out):
    material = lambda name: text(os.path.join(MATERIALS, name + ".csv"))
    paths = {name: os.path.join(out, name + ".csv") for name in ("front", "rear", "bulk_profile", "layer_profile")}
    bulk_depths = [180.0 * k / 100 for k in range(101)]  # micrometres through the wafer
    layer_depths = [75.0 * k / 50 for k in range(51)]  # nanometres through the nitride
    # run_simulation's 29 inputs in order: media, front coating and roughness, back coating and
    # roughness, textures, wafer, the six interfaces' profile layers, the covers (none here),
    # four unused inputs, then the two sides' flags and angular distributions, then the table paths.
    run = (
        "front, rear = run_simulation(air, air, [nitride], None, [], None, pyramids, flat, wafer, "
        "None, None, [1], None, None, None, "
        "None, [], [], None, [], [], "
        "None, None, None, None, "
        f"1, normal, 1, normal, {text(paths['front'])}, {text(paths['rear'])})"
    )
    ok = server.block(statements([
        f"air = create_new_material('Air', {material('Air')})",
        f"si = create_new_material('Si', {material('Si_Green2008')})",
        f"nitride = create_new_layer('SiN', 75, {material('Si3N4_Luke')})",
        "pyramids = regular_pyramids(55, True, 1)",
        "flat = planar_surface()",
        "wafer = BulkLayer(180e-6, si, name='Si')",
        "normal = [[1, 0, 0, 0], [0, 0, 0, 0]]",  # all light at normal incidence
        run,
        f"bulk_profile(front, {numbers(bulk_depths)}, {text(paths['bulk_profile'])})",
        f"layer_profile(front, {numbers(layer_depths)}, 2, 0, {text(paths['layer_profile'])})",
    ]))
    if ok:
        print("Front-light table:  ", paths["front"])
        print("Rear-light table:   ", paths["rear"])
        print("Wafer profile:      ", paths["bulk_profile"], "(one row per wavelength, 101 depths 0-180 um, 1/cm)")
        print("Nitride profile:    ", paths["layer_profile"], "(one row per wavelength, 51 depths 0-75 nm, 1/cm)")
    return ok


def fit(server, args):
    words = ["MAKESTARTINGGUESS", "'" + os.path.abspath(args.folder) + "'", repr(args.area), repr(args.thickness),
             "1", repr(args.jl)]
    if args.jl_top is not None:
        words.append(repr(args.jl_top))
    if "'" in words[1][1:-1]:
        sys.exit("the folder's path may not hold a single quote")
    return server.block([" ".join(words)])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--port", type=int, default=5007, help="the server's port (default 5007)")
    modes = parser.add_subparsers(dest="mode", required=True)
    o = modes.add_parser("optics", parents=[common], help="a typical optical run with tables and profiles")
    o.add_argument("--out", default=".", help="folder for the tables and profiles (default: here)")
    f = modes.add_parser("fit", parents=[common], help="MAKESTARTINGGUESS on a folder of measurement files")
    f.add_argument("folder")
    f.add_argument("--area", type=float, default=2.0, help="wafer area in cm2")
    f.add_argument("--thickness", type=float, default=0.018, help="bottom-cell thickness in cm")
    f.add_argument("--jl", type=float, default=0.04, help="bottom-cell light current density in A/cm2")
    f.add_argument("--jl-top", type=float, help="top-cell light current density in A/cm2 (a tandem fit)")
    args = parser.parse_args()

    server = Server(args.port)
    if args.mode == "optics":
        out = os.path.abspath(args.out)
        os.makedirs(out, exist_ok=True)
        ok = optics(server, out)
    else:
        ok = fit(server, args)
    server.quit()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
