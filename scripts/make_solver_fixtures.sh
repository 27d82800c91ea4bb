#!/bin/sh
# Writes the reference circuits of the solver tests as netlists and runs them
# through ngspice (Debian package `ngspice`) as DC sweeps. The netlists and the
# resulting curves (V, I with I the current into the positive terminal, negative
# where the circuit delivers power) are committed under tests/data/solver/, so
# the tests never need the simulator. The element values must match
# tests/solver/circuit_solve_test.cpp.
#
# Usage: scripts/make_solver_fixtures.sh
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
out="$here/tests/data/solver"
mkdir -p "$out"
command -v ngspice >/dev/null || { echo "ngspice is not installed (apt-get install -y ngspice)" >&2; exit 1; }

# A cell between nodes $1 (+) and $2 (-) with photocurrent $3 and name prefix $4:
# Rs from + to the junction; photocurrent, two diodes and a shunt across the junction.
cell() {
  cat <<NET
R${4}s $1 ${4}j 0.5
I${4}l $2 ${4}j DC $3
D${4}1 ${4}j $2 d1
D${4}2 ${4}j $2 d2
R${4}sh ${4}j $2 1000
NET
}

header() {
  cat <<NET
* $1
.options TEMP=25 TNOM=25
.model d1 D(IS=1e-13 N=1)
.model d2 D(IS=1e-9 N=2)
.model drev D(IS=1e-8 N=1)
.model dbyp D(IS=1e-9 N=1)
NET
}

footer() {
  cat <<NET
Vsweep p 0 DC 0
.control
set wr_singlescale
set wr_vecnames
set numdgt=12
dc Vsweep $1 $2 $3
let idev = -i(Vsweep)
wrdata $out/$4.txt idev
quit
.endc
.end
NET
}

# 1. One cell: IL 0.04 A, diodes 1e-13 A (n 1) and 1e-9 A (n 2), shunt 1000 ohm, series 0.5 ohm.
{ header "two-diode cell"; cell p 0 0.04 a; footer -0.5 0.75 0.002 cell; } > "$out/cell.cir"

# 2. The cell's junction with a reverse-breakdown diode (1e-8 A, n 1, breakdown 5 V):
#    the diode's anode sits 5 V below the negative terminal.
{ header "cell with reverse breakdown"; cell p 0 0.04 a
  echo "Vbd bx 0 DC -5"
  echo "Dbd bx aj drev"
  footer -6 0.75 0.005 breakdown; } > "$out/breakdown.cir"

# 3. Two substrings of three cells, each with a bypass diode (1e-9 A, n 1); the
#    second cell is shaded (IL 0.02 A).
{ header "string of cells with bypass diodes, one cell shaded"
  cell p n1 0.04 a; cell n1 n2 0.02 b; cell n2 m 0.04 c
  echo "Dbp1 m p dbyp"
  cell m n4 0.04 d; cell n4 n5 0.04 e; cell n5 0 0.04 f
  echo "Dbp2 0 m dbyp"
  footer -1 4.2 0.005 bypass_string; } > "$out/bypass_string.cir"

# 4. Two strings of three cells in parallel; the second string's cells have IL
#    0.04, 0.03 and 0.035 A.
{ header "parallel group of unequal strings"
  cell p n1 0.04 a; cell n1 n2 0.04 b; cell n2 0 0.04 c
  cell p n4 0.04 d; cell n4 n5 0.03 e; cell n5 0 0.035 f
  footer -0.5 2.1 0.005 parallel_strings; } > "$out/parallel_strings.cir"

# Voc (open circuit) and Isc (short circuit) of a netlist as exact operating
# points: the sweep source is replaced by an open circuit, or held at 0 V.
op_point() {
  body=$(sed -n '1,/^Vsweep/p' "$out/$1.cir" | sed '$d')
  printf '%s\nIopen p 0 DC 0\n.control\nset numdgt=12\nop\nprint v(p)\nquit\n.endc\n.end\n' "$body" \
    > "$out/$1.open.tmp"
  printf '%s\nVsweep p 0 DC 0\n.control\nset numdgt=12\nop\nprint i(Vsweep)\nquit\n.endc\n.end\n' "$body" \
    > "$out/$1.short.tmp"
  voc=$(ngspice -b "$out/$1.open.tmp" 2>/dev/null | awk '/^v\(p\) *=/ { print $3 }')
  isc=$(ngspice -b "$out/$1.short.tmp" 2>/dev/null | awk '/^i\(vsweep\) *=/ { print $3 }')
  rm -f "$out/$1.open.tmp" "$out/$1.short.tmp"
  [ -n "$voc" ] && [ -n "$isc" ] || { echo "no operating point for $1" >&2; exit 1; }
  # The short-circuit source's current flows into its + node: that is Isc.
  printf 'Voc,Isc\n%s,%s\n' "$voc" "$isc" > "$out/$1.points.csv"
}

for name in cell breakdown bypass_string parallel_strings; do
  op_point "$name"
  ngspice -b "$out/$name.cir" > "$out/$name.log" 2>&1 || { cat "$out/$name.log" >&2; exit 1; }
  rm -f "$out/$name.log"
  # "v-sweep idev" header, then one row per point -> V,I
  { echo "V,I"; tail -n +2 "$out/$name.txt" | awk '{ printf "%s,%s\n", $1, $2 }'; } > "$out/$name.csv"
  rm -f "$out/$name.txt"
done
echo "fixtures written to $out"
