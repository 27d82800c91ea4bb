// Vectorised transfer-matrix method for stacks of thin films between two
// semi-infinite media: the coherent calculation (amplitudes), the incoherent
// one (powers traced through thick layers) and the depth profiles of the
// absorbed light.
//
// Every quantity lives on one flat axis of independent entries (one per
// combination of angle and wavelength; callers lay them out angle-major with
// the wavelength varying fastest). A coherent run with differential blocks
// returns B blocks of N entries one after the other: the baseline, then one
// block per width differential, then one per n/k differential.
//
// Layout conventions of the tables below:
//  - per-medium quantities (n_list, th_list, kz_list, vw_list, absorbed
//    fractions, alphas) are medium x entry;
//  - depth profiles and the per-entry lists of the incoherent result
//    (VW_list, stackFB_list, power_entering_list) are entry x position or
//    entry x medium.
//
// Thicknesses and vacuum wavelengths share one length unit (nm in this
// system); width differentials are given in metres. Angles are in radians
// and may be complex. Every loop over entries runs on OpenMP threads; each
// entry is written by one thread only, so results do not depend on the
// thread count (num_threads = 0 means every free core, threads.hpp).
#pragma once

#include <array>
#include <memory>
#include <utility>
#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace lumivar::tmm {

using cd = std::complex<double>;

// Storage that leaves new elements uninitialised (the numeric types here are
// trivially copyable); the big result tables are first touched by the threads
// that compute them.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) > 0) ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

struct Uninitialized {};

// Dense row-major table.
template <class T>
class Table {
 public:
  Table() = default;
  Table(std::size_t rows, std::size_t cols, const T& value = T{})
      : rows_(rows), cols_(cols), data_(rows * cols, value) {}
  // Elements are left unset: every one must be written before it is read.
  Table(std::size_t rows, std::size_t cols, Uninitialized) : rows_(rows), cols_(cols) { data_.resize(rows * cols); }

  // Builds a table from equally long rows (ValueError otherwise).
  static Table from_rows(const std::vector<std::vector<T>>& rows) {
    Table out(rows.size(), rows.empty() ? 0 : rows.front().size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].size() != out.cols_) throw core::ValueError("Table rows must have equal lengths");
      for (std::size_t j = 0; j < out.cols_; ++j) out(i, j) = rows[i][j];
    }
    return out;
  }

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  T& operator()(std::size_t i, std::size_t j) { return data_[i * cols_ + j]; }
  const T& operator()(std::size_t i, std::size_t j) const { return data_[i * cols_ + j]; }
  std::span<T> row(std::size_t i) { return {data_.data() + i * cols_, cols_}; }
  std::span<const T> row(std::size_t i) const { return {data_.data() + i * cols_, cols_}; }
  // All elements, row after row.
  std::span<T> data() { return {data_.data(), data_.size()}; }
  std::span<const T> data() const { return {data_.data(), data_.size()}; }
  std::vector<T> to_vector() const { return {data_.begin(), data_.end()}; }

  friend bool operator==(const Table& a, const Table& b) {
    return a.rows_ == b.rows_ && a.cols_ == b.cols_ && a.data_ == b.data_;
  }

 private:
  std::size_t rows_ = 0, cols_ = 0;
  std::vector<T, UninitAllocator<T>> data_;
};

using CTable = Table<cd>;
using RTable = Table<double>;

// The machine's maximum thread count, read once.
int default_threads();

// ------------------------------------------------------------ polarisation

enum class Pol { s, p };

// "s" or "p"; anything else: ValueError "Polarization must be 's' or 'p'".
Pol parse_pol(std::string_view pol);
std::string_view pol_name(Pol pol);

// ------------------------------------------------------------ element-wise scalars

// Fresnel amplitudes from the cosines of the angles in the two media.
inline cd fresnel_r(Pol pol, cd n_i, cd n_f, cd cos_i, cd cos_f) {
  if (pol == Pol::s) return (n_i * cos_i - n_f * cos_f) / (n_i * cos_i + n_f * cos_f);
  return (n_f * cos_i - n_i * cos_f) / (n_f * cos_i + n_i * cos_f);
}
inline cd fresnel_t(Pol pol, cd n_i, cd n_f, cd cos_i, cd cos_f) {
  if (pol == Pol::s) return 2.0 * n_i * cos_i / (n_i * cos_i + n_f * cos_f);
  return 2.0 * n_i * cos_i / (n_f * cos_i + n_i * cos_f);
}

cd interface_r(Pol pol, cd n_i, cd n_f, cd th_i, cd th_f);
cd interface_t(Pol pol, cd n_i, cd n_f, cd th_i, cd th_f);
inline double R_from_r(cd r) { return std::norm(r); }
// Transmitted power fraction from the amplitude (the cosines of the angles given).
double T_from_t(Pol pol, cd t, cd n_i, cd n_f, cd cos_th_i, cd cos_th_f);
// Power entering the first layer after reflection r at the front interface.
double power_entering_from_r(Pol pol, cd r, cd n_i, cd cos_th_i);
// Single-interface power reflectance and transmittance; at grazing angles
// (real part above pi/2 - 1e-6) R is 1 and, for a grazing incidence angle, T is 0.
double interface_R(Pol pol, cd n_i, cd n_f, cd th_i, cd th_f);
double interface_T(Pol pol, cd n_i, cd n_f, cd th_i, cd th_f);

// ------------------------------------------------------------ element-wise arrays
// All arguments carry one value per entry (ValueError on unequal sizes).

struct Mat2 {
  cd m00, m01, m10, m11;
};
std::vector<Mat2> make_2x2_array(std::span<const cd> a, std::span<const cd> b, std::span<const cd> c,
                                 std::span<const cd> d);

// Complex arcsine of n_1 sin(th_1) / n_2. The arguments are made real when
// every one of them has an imaginary part below 100 machine epsilons; a real
// argument beyond +-1 then lies on the cut with a +0 imaginary part.
std::vector<cd> snell(std::span<const cd> n_1, std::span<const cd> n_2, std::span<const cd> th_1);
// The angle in every medium (medium x entry), the "made real" rule applied to
// the whole medium x entry array of arguments.
CTable list_snell(const CTable& n_list, std::span<const cd> th_0);

std::vector<cd> interface_r(std::string_view pol, std::span<const cd> n_i, std::span<const cd> n_f,
                            std::span<const cd> th_i, std::span<const cd> th_f);
std::vector<cd> interface_t(std::string_view pol, std::span<const cd> n_i, std::span<const cd> n_f,
                            std::span<const cd> th_i, std::span<const cd> th_f);
std::vector<double> R_from_r(std::span<const cd> r);
std::vector<double> T_from_t(std::string_view pol, std::span<const cd> t, std::span<const cd> n_i,
                             std::span<const cd> n_f, std::span<const cd> cos_th_i, std::span<const cd> cos_th_f);
std::vector<double> power_entering_from_r(std::string_view pol, std::span<const cd> r, std::span<const cd> n_i,
                                          std::span<const cd> cos_th_i);
std::vector<double> interface_R(std::string_view pol, std::span<const cd> n_i, std::span<const cd> n_f,
                                std::span<const cd> th_i, std::span<const cd> th_f);
std::vector<double> interface_T(std::string_view pol, std::span<const cd> n_i, std::span<const cd> n_f,
                                std::span<const cd> th_i, std::span<const cd> th_f);

// ------------------------------------------------------------ coherent stacks

// Forward and backward amplitudes of a medium just after its front interface.
struct VW {
  cd v, w;
};

// Result of a coherent calculation. Every per-entry quantity covers all
// num_blocks x N entries: th_list, th_0 and lam_vac repeat the baseline for
// every block; kz_list holds each block's wavenumbers (a width block's layer
// carries its scaled wavenumber, so the phase over the nominal thickness is
// that of the changed layer); n_list holds each block's indices. Per-layer
// absorptances and profiles can therefore be formed for every block.
struct CohTmmResult {
  std::vector<cd> r, t;                        // amplitude coefficients
  std::vector<double> R, T;                    // power fractions
  std::vector<double> power_entering;          // power entering layer 1
  Table<VW> vw_list;                           // medium x entry; empty unless detailed
  CTable kz_list;                              // medium x entry
  CTable th_list;                              // medium x entry
  Pol pol = Pol::s;
  CTable n_list;                               // medium x entry
  std::vector<double> d_list;                  // per medium
  std::vector<cd> th_0;                        // per entry
  std::vector<double> lam_vac;                 // per entry
  std::size_t num_blocks = 1;                  // B; entries = B x N
  // Not a key: the cosines of th_list, kept for the depth-resolved
  // quantities (they are recomputed from th_list when this is empty).
  CTable cos_th_list;

  std::size_t num_entries() const { return r.size(); }
  std::size_t num_media() const { return d_list.size(); }
  bool detailed() const { return vw_list.rows() == num_media(); }
  static const std::vector<std::string_view>& keys();
};

// Per inner layer (layer 1 first): empty, or a change of thickness in metres.
using WidthDifferentials = std::vector<std::optional<double>>;
// Per medium (medium 0 first): empty, or an alternative row of indices.
using NListDifferentials = std::vector<std::optional<std::vector<cd>>>;

// n_list: medium x N (row 0 the incidence medium); d_list: per medium, both
// ends infinite; th_0 and lam_vac: per entry.
CohTmmResult coh_tmm(std::string_view pol, const CTable& n_list, std::span<const double> d_list,
                     std::span<const cd> th_0, std::span<const double> lam_vac, bool detailed = true,
                     const WidthDifferentials& width_differentials = {}, const NListDifferentials& n_list_diff = {},
                     int num_threads = 0);

// The reversed stack lit from the exit medium at the angle that the incidence
// angle th_0 corresponds to there.
CohTmmResult coh_tmm_reverse(std::string_view pol, const CTable& n_list, std::span<const double> d_list,
                             std::span<const cd> th_0, std::span<const double> lam_vac, int num_threads = 0);

struct EllipsResult {
  std::vector<double> psi, Delta;
  static const std::vector<std::string_view>& keys();
};
EllipsResult ellips(const CTable& n_list, std::span<const double> d_list, std::span<const cd> th_0,
                    std::span<const double> lam_vac, int num_threads = 0);

struct UnpolarizedRT {
  std::vector<double> R, T;
  static const std::vector<std::string_view>& keys();
};
UnpolarizedRT unpolarized_RT(const CTable& n_list, std::span<const double> d_list, std::span<const cd> th_0,
                             std::span<const double> lam_vac, int num_threads = 0);

// Poynting vector (normal component) and absorbed power density at given
// depths within given media, entry x position. Needs a detailed result.
struct PositionResolved {
  RTable poyn, absor;
  static const std::vector<std::string_view>& keys();
};
PositionResolved position_resolved(std::span<const std::size_t> layer, std::span<const double> dist,
                                   const CohTmmResult& result, int num_threads = 0);
PositionResolved position_resolved(std::size_t layer, double dist, const CohTmmResult& result, int num_threads = 0);

// Medium number and depth within it of distances measured from the front of
// layer 1. find_in_structure takes the finite thicknesses only; distances
// beyond the last layer fall in the exit medium (number = count + 1), negative
// distances in the incidence medium (number 0, depth = the signed distance).
struct StructurePosition {
  std::vector<std::size_t> layer;
  std::vector<double> dist;
};
StructurePosition find_in_structure(std::span<const double> thicknesses, std::span<const double> dist);
StructurePosition find_in_structure_with_inf(std::span<const double> d_list, std::span<const double> dist);
// Start of every medium from the front of layer 1 (-inf for medium 0).
std::vector<double> layer_starts(std::span<const double> d_list);

// Fraction of the incident power absorbed in every medium, medium x entry:
// row 0 holds the reflected power, the last row the transmitted power.
RTable absorp_in_each_layer(const CohTmmResult& result, int num_threads = 0);

// Absorbed power density as an analytic function of the depth z within a
// layer (z = 0 at its front face):
//   a(z) = A1 e^(a1 z) + A2 e^(-a1 z) + A3 e^(i a3 z) + conj(A3) e^(-i a3 z).
// Each field has one row per layer filled and one column per entry; d holds
// the thickness of each row's layer.
struct AbsorpAnalyticFn {
  RTable A1, A2;
  CTable A3;
  RTable a1, a3;
  std::vector<double> d;

  AbsorpAnalyticFn& fill_in(const CohTmmResult& result, std::size_t layer);
  AbsorpAnalyticFn& fill_in(const CohTmmResult& result, std::span<const std::size_t> layers);
  AbsorpAnalyticFn copy() const { return *this; }
  // a(z) of one row, entry x depth; the A1 term is dropped where A1 < 1e-100.
  RTable run(std::span<const double> z, std::size_t row = 0) const;
  std::vector<double> run(double z, std::size_t row = 0) const;
  // a(z) -> a(d - z).
  AbsorpAnalyticFn& flip();
  // A1, A2, A3 times a per-entry factor; NaN products become 0.
  AbsorpAnalyticFn& scale(std::span<const double> factor);
  // Sum of two profiles with the same exponents.
  AbsorpAnalyticFn& add(const AbsorpAnalyticFn& other);

  std::size_t num_rows() const { return d.size(); }
  std::size_t num_entries() const { return A1.cols(); }
  static const std::vector<std::string_view>& keys();
};

// ------------------------------------------------------------ incoherent stacks

// Grouping of a partly incoherent stack into coherent stacks. Optional
// values are the "not applicable" (NaN) entries.
struct IncGroups {
  std::vector<std::vector<double>> stack_d_list;  // per stack: inf, its thicknesses, inf
  std::vector<CTable> stack_n_list;               // per stack: medium x entry
  std::vector<std::size_t> all_from_inc;          // per incoherent number: medium number
  std::vector<std::optional<std::size_t>> inc_from_all;  // per medium
  std::vector<std::vector<std::size_t>> all_from_stack;  // per stack: medium numbers
  std::vector<std::optional<std::array<std::size_t, 2>>> stack_from_all;  // per medium: [stack, number within]
  std::vector<std::size_t> inc_from_stack;        // per stack: incoherent number of the medium before it
  std::vector<std::optional<std::size_t>> stack_from_inc;  // per incoherent number: stack ending just before it
  std::size_t num_stacks = 0, num_inc_layers = 0, num_layers = 0;

  static const std::vector<std::string_view>& keys();
};

using CoherencyList = std::vector<std::string>;

IncGroups inc_group_layers(const CTable& n_list, std::span<const double> d_list, std::span<const std::string> c_list);

struct IncTmmResult : IncGroups {
  std::vector<double> T, R;                        // per entry
  Table<std::array<double, 2>> VW_list;            // entry x incoherent medium: V, W (NaN for medium 0)
  std::vector<CohTmmResult> coh_tmm_data_list;     // per stack, lit from the front
  std::vector<CohTmmResult> coh_tmm_bdata_list;    // per stack, reversed
  Table<std::array<double, 2>> stackFB_list;       // entry x stack: F, B
  RTable power_entering_list;                      // entry x incoherent medium
  Pol pol = Pol::s;

  std::size_t num_entries() const { return T.size(); }
  static const std::vector<std::string_view>& keys();
};

IncTmmResult inc_tmm(std::string_view pol, const CTable& n_list, std::span<const double> d_list,
                     std::span<const std::string> c_list, std::span<const cd> th_0, std::span<const double> lam_vac,
                     int num_threads = 0);

// Absorbed fraction per medium, medium x entry (row 0 the reflected power,
// the last row the transmitted power).
RTable inc_absorp_in_each_layer(const IncTmmResult& data, int num_threads = 0);

// Fraction of the incident power reaching each medium (1 minus what media
// 0 .. m-1 took, medium 0's share being the reflected power), medium x entry,
// from the absorbed fractions of inc_absorp_in_each_layer.
RTable inc_fraction_reaching(const RTable& absorbed);

// Profile of a coherent layer inside a partly incoherent stack.
AbsorpAnalyticFn inc_find_absorp_analytic_fn(std::size_t layer, const IncTmmResult& data);

// Single-pass Beer-Lambert profile of an incoherent layer as an analytic
// function: a1 = alpha (per length unit), A2 = alpha x the fraction of the
// incident power reaching the layer, A1 = A3 = a3 = 0. absorbed is the result
// of inc_absorp_in_each_layer, d the layer's thickness.
AbsorpAnalyticFn inc_beer_lambert_fn(std::size_t layer, const RTable& absorbed, std::span<const double> alpha,
                                     double d);

// Absorbed power density (per length unit) at depths within media, entry x
// position; alphas: absorption coefficient 4 pi Im(n) / lam_vac, medium x entry.
RTable inc_position_resolved(std::span<const std::size_t> layer, std::span<const double> dist,
                             const IncTmmResult& data, std::span<const std::string> c_list, const RTable& alphas,
                             double zero_threshold = 1e-6);

// Beer-Lambert density, entry x position, normalised so that its integral over
// [0, max(dist)] is A_total: alphas per metre, dist in metres, result per nm.
RTable beer_lambert(std::span<const double> alphas, std::span<const double> fraction, std::span<const double> dist,
                    std::span<const double> A_total);

}  // namespace lumivar::tmm
