// Plain records through which the I-V kernel receives a batch and hands back its results.
//
// The bindings copy everything the kernel needs out of the circuit components into these
// records and flat arrays; the kernel reads only them and writes only the output slices they
// point at. No record owns memory: every pointer refers to an array owned by the caller, which
// keeps it alive and unchanged until the kernel call returns.
#pragma once

#include <cstdint>

namespace quarnel::kernel {

// Slots of an element parameter row and of a view's child parameter layout.
inline constexpr int PARAMS_LEN = 8;

// Kind numbers of the circuit components, as carried by job records and views.
inline constexpr int32_t TYPE_CURRENT_SOURCE = 0;
inline constexpr int32_t TYPE_RESISTOR = 1;
inline constexpr int32_t TYPE_FORWARD_DIODE = 2;
inline constexpr int32_t TYPE_REVERSE_DIODE = 3;
inline constexpr int32_t TYPE_INTRINSIC_SI = 4;
inline constexpr int32_t TYPE_GROUP = 5;
inline constexpr int32_t TYPE_CELL = 6;

// Connection field of a job.
inline constexpr int32_t CONNECTION_ELEMENT = -1;
inline constexpr int32_t CONNECTION_SERIES = 0;
inline constexpr int32_t CONNECTION_PARALLEL = 1;

// Element parameter row (own row of an element job, and the operating-point rows).
//   current source: [0] IL
//   resistor:       [0] cond
//   diodes (2, 3):  [0] I0, [1] n, [2] VT, [3] V_shift, [4] max_I
//   intrinsic Si:   [0] base_doping, [1] unused (1.0), [2] VT, [3] base_thickness, [4] max_I,
//                   [5] ni, [6] 1.0 for an n-type base
namespace row {
inline constexpr int IL = 0;
inline constexpr int COND = 0;
inline constexpr int I0 = 0;
inline constexpr int N = 1;
inline constexpr int VT = 2;
inline constexpr int V_SHIFT = 3;
inline constexpr int MAX_I = 4;
inline constexpr int BASE_DOPING = 0;
inline constexpr int SI_VT = 2;
inline constexpr int BASE_THICKNESS = 3;
inline constexpr int SI_MAX_I = 4;
inline constexpr int NI = 5;
inline constexpr int N_TYPE = 6;
}  // namespace row

// Child parameter layout (params of a child view; it carries no max_I):
//   diodes (2, 3):  [0] I0, [1] n, [2] VT, [3] V_shift
//   intrinsic Si:   [0] base_doping, [1] VT, [2] base_thickness, [3] ni, [4] 1.0 for n-type
namespace child {
inline constexpr int I0 = 0;
inline constexpr int N = 1;
inline constexpr int VT = 2;
inline constexpr int V_SHIFT = 3;
inline constexpr int BASE_DOPING = 0;
inline constexpr int SI_VT = 1;
inline constexpr int BASE_THICKNESS = 2;
inline constexpr int NI = 3;
inline constexpr int N_TYPE = 4;
}  // namespace child

// A reference to one existing curve (a child's, a coupling diode's or a job's present curve).
// Index 0 of every pair is the low-voltage end, index 1 the high end.
struct CurveView {
  const double* V = nullptr;  // voltages, ascending; null when there is no curve
  const double* I = nullptr;  // currents, same length
  int32_t len = 0;            // number of points (0 when there is no curve)
  double area = 0.0;          // coupling views: area of the cell owning the coupling diode
  uint8_t extrapolation_allowed[2] = {0, 0};
  double extrapolation_dI_dV[2] = {0.0, 0.0};
  uint8_t has_I_domain_limit[2] = {0, 0};
  int32_t type_number = 0;
  double params[PARAMS_LEN] = {};  // child parameter layout
};

// One component of a curve batch.
struct IVJob {
  int32_t connection = CONNECTION_ELEMENT;  // -1 element, 0 series, 1 parallel
  int32_t type_number = 0;
  int32_t n_children = 0;
  const CurveView* this_view = nullptr;          // present curve (use_existing_grid only)
  const CurveView* children_views = nullptr;     // n_children entries
  const CurveView* pc_children_views = nullptr;  // n_children entries, same positions
  int32_t has_pc_children = 0;
  double operating_point_V = 0.0;
  double bottom_up_operating_point_V = 0.0;
  double normalized_operating_point_V = 0.0;
  int32_t max_num_points = -1;   // target point count; -1 when none
  int32_t refinement_points = 0;
  double area = 1.0;             // a cell's area, 1.0 for every other job
  int32_t abs_max_num_points = 0;  // capacity of the output slice
  const double* params = nullptr;  // element parameter row, PARAMS_LEN slots
  double* out_V = nullptr;
  double* out_I = nullptr;
  int32_t* out_len = nullptr;
  uint8_t* out_extrapolation_allowed = nullptr;  // 2 entries
  double* out_extrapolation_dI_dV = nullptr;     // 2 entries
  uint8_t* out_has_I_domain_limit = nullptr;     // 2 entries
  int32_t all_children_are_elements = 0;
};

// Result of a curve batch as the bindings report it.
enum class IVJobStatus : int32_t {
  done = 0,                  // every job produced a curve
  non_finite_parameter = 1,  // an element parameter was NaN or infinite; the kernel did not run
  empty_curve = 2,           // at least one job produced no point
};

}  // namespace quarnel::kernel
