// Sampled I-V curves of the circuit elements (current source, resistor, diodes, intrinsic
// silicon recombination) and the intrinsic-silicon current model.
//
// Currents inside a cell are per unit area; nothing here multiplies by an area.
#pragma once

#include <cmath>
#include <cstdint>

#include "Quarnel/kernel/iv_job.hpp"

namespace quarnel::kernel {

// Voltage grid of a diode (intrinsic == false, shift V_shift, reverse mirrors it about 0 V)
// or of the intrinsic-silicon element (shift 0), from the element parameter row. Four fixed
// points reach 11 V below the shift; the logarithmic part runs from the shift to the span m
// above it, where the current reaches max_I, ever closer toward the top. Writes at most
// capacity points into V_out and returns the count, or 0 when the grid would not fit.
// Every point is finite and the grid never descends.
int32_t element_v_grid(const double* row, int32_t max_num_points, bool intrinsic, bool reverse,
                       double* V_out, int32_t capacity);

// Exact diode current at one voltage; the current is exactly 0 once the voltage difference
// falls more than 10 V below the shift (forward: V - V_shift, reverse: -V - V_shift).
inline double diode_current(double V, double I0, double n, double VT, double V_shift, bool reverse);

// Grid and currents of a forward or reverse diode; returns the point count (0: did not fit).
int32_t diode_curve(const double* row, int32_t max_num_points, double* V_out, double* I_out,
                    int32_t capacity, bool reverse);

// Two-point resistor curve; the end currents never exceed 1 mA in magnitude. Returns 2, or 0
// when capacity is below 2.
int32_t resistor_curve(const double* row, double* V_out, double* I_out, int32_t capacity);

// One-point curve of a current source delivering IL: V = 0, I = -IL. Returns 1 (0 when
// capacity is below 1).
int32_t current_source_curve(const double* row, double* V_out, double* I_out, int32_t capacity);

// Auger (with Coulomb enhancement) plus radiative recombination current density of a silicon
// base of doping N (cm-3), thickness W (cm) and intrinsic density ni (cm-3), with band-gap
// narrowing looked up in the kernel's table and held flat outside it. Writes (or, with add,
// adds) the current at each of the count voltages into I_out. The three scratch arrays of at
// least count entries receive the excess densities, the narrowing energies and n*p; they must
// not overlap V or I_out.
void intrinsic_si_current(const double* V, int32_t count, double ni, double VT, double N,
                          bool n_type, double W, double factor, double* I_out, bool add,
                          double* scratch_dn, double* scratch_dE, double* scratch_np);

// The same model at a single voltage.
double intrinsic_si_current_at(double V, double ni, double VT, double N, bool n_type, double W,
                               double factor);

// Per-thread scratch of the intrinsic model.
struct IntrinsicScratch {
  double* dn = nullptr;
  double* dE = nullptr;
  double* np = nullptr;
  int32_t size = 0;  // entries in each array
};

// The n-type flag of a parameter slot (1.0 for an n-type base), truncated toward zero.
inline bool n_type_flag(double v) { return v >= 1.0 || v <= -1.0; }

// Curve and end data of an element job (connection -1, type 0 to 4). Any other type yields
// no point.
void build_element_curve(const IVJob& job, const IntrinsicScratch& scratch);

// Slope of the last (or first) segment of a curve of count >= 2 points; when that segment has
// zero length the nearest segment of non-zero length is used, and 0 when there is none.
double last_segment_slope(const double* V, const double* I, int32_t count);
double first_segment_slope(const double* V, const double* I, int32_t count);

inline double diode_current(double V, double I0, double n, double VT, double V_shift,
                            bool reverse) {
  if (!reverse) {
    const double x = V - V_shift;
    if (x < -10.0) return 0.0;
    return I0 * (std::exp(x / (n * VT)) - 1.0);
  }
  const double x = -V - V_shift;
  if (x < -10.0) return 0.0;
  return -I0 * std::exp(x / (n * VT));
}

}  // namespace quarnel::kernel
