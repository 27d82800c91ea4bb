/*
 * Spreads the absorbed power that an optical run reports over a depth grid, for the cell's bulk
 * and for one thin layer. Both calculations follow one path: they take their entries from the
 * first result, evaluate an unnormalised depth shape, integrate it with the weights of
 * depth_weights and scale it so that the weighted sum gives back the absorbed power. The run must
 * have filled the state's indices and, for a layer, its structure before. Unfit input ends in a
 * core error, while a layer without a profile gives nothing. The functions registered at the end
 * convert a statement's arguments and then call the same two calculations.
 */
#include "server/absorption_profiles.hpp"

#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "core/files.hpp"
#include "lumivar_lite/labelled_arrays.hpp"
#include "lumivar_lite/structure.hpp"
#include "lumivar_lite/utilities.hpp"
#include "server/optical_run.hpp"

namespace server {

using core::NDArray;
using core::Value;
using Shape = NDArray::Shape;

namespace {

// ------------------------------------------------------------ reading a result

// The first result of a side's results, as its map.
const core::Dict& first_result(const Value& results) {
  // A list and a tuple are read alike; any other value leaves the pointer null and is refused by
  // the next test.
  const std::vector<Value>* items = results.is_list()    ? &results.as_list()->items
                                    : results.is_tuple() ? &results.as_tuple()->items
                                                         : nullptr;
  if (!items) throw core::TypeError("results must be the list of results of an optical run, got " + results.type_name());
  if (items->empty()) throw core::ValueError("results is empty: that side was not simulated");
  const Value& first = items->front();
  // The key results_per_pass is what tells the result of a run from any other map.
  if (!first.is_dict() || !first.as_dict()->contains(Value("results_per_pass")))
    throw core::TypeError("results must hold the results of an optical run, got " + first.type_name());
  // The reference points into the dict that results holds, so results must outlive every use of
  // it.
  return *first.as_dict();
}

// Turns a missing key into a KeyError that names it, so callers need not test for null.
const Value& entry(const core::Dict& d, const char* key) {
  const Value* v = d.find(Value(key));
  if (!v) throw core::KeyError(std::string("the result has no entry '") + key + "'");
  return *v;
}

const std::vector<Value>& list_entry(const core::Dict& d, const char* key) {
  const Value& v = entry(d, key);
  if (v.is_list()) return v.as_list()->items;
  if (v.is_tuple()) return v.as_tuple()->items;
  throw core::TypeError(std::string("the result's '") + key + "' must be a list, got " + v.type_name());
}

// Item i of a list entry; IndexError naming the entry when there is none.
const Value& item(const std::vector<Value>& list, std::int64_t i, const std::string& what) {
  // The sign is tested before the cast, which would turn -1 into a huge unsigned number. Negative
  // indices do not count from the end here.
  if (i < 0 || static_cast<std::size_t>(i) >= list.size())
    throw core::IndexError(what + " has no entry " + std::to_string(i) + " (it has " + std::to_string(list.size()) +
                           ")");
  return list[static_cast<std::size_t>(i)];
}

// A real array of the given rank.
NDArray real_array(const Value& v, std::size_t ndim, const std::string& what) {
  if (!v.is_array()) throw core::TypeError(what + " must be an array, got " + v.type_name());
  const NDArray& a = *v.as_array();
  if (a.ndim() != ndim)
    throw core::ValueError(what + " must have " + std::to_string(ndim) + " dimensions, has " +
                           std::to_string(a.ndim()));
  // Callers read the data through f64(), so other real types are converted first. Complex data is
  // refused, not cut down to its real part.
  if (a.dtype() == core::DType::Float64) return a;
  if (a.dtype() == core::DType::Complex128) throw core::TypeError(what + " must be real");
  return a.astype(core::DType::Float64);
}

// A null list counts as one that is too short and gives the same IndexError.
std::int64_t index_entry(const core::ListPtr& list, std::size_t i, const char* what) {
  if (!list || i >= list->items.size())
    throw core::IndexError(std::string(what) + " has no entry " + std::to_string(i));
  return list->items[i].as_int();
}

// Infinities become the largest finite double of their sign, NaN becomes 0.
void make_finite(std::vector<double>& v) {
  for (double& x : v) {
    if (std::isnan(x))
      x = 0.0;
    else if (std::isinf(x))
      x = x > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
  }
}

// a / b, or 0 when either is zero or not a normal number.
double normal_ratio(double a, double b) {
  // isnormal is false for zero, subnormal numbers, infinities and NaN, so each of these in either
  // place gives 0: normal_ratio(0.3, 0.0) and normal_ratio(1e-310, 2.0) are both 0.
  return std::isnormal(a) && std::isnormal(b) ? a / b : 0.0;
}

// Called as the last step of both calculations, so one that fails or finds no profile leaves the
// file untouched.
void write_if_asked(const std::optional<std::string>& out_path, const AbsorptionProfile& p) {
  if (out_path) write_profile_table(*out_path, p.front, p.rear);
}

}  // namespace

core::Value AbsorptionProfile::to_value() const {
  return core::make_tuple({Value(std::make_shared<NDArray>(front)), Value(std::make_shared<NDArray>(rear)),
                           Value(std::make_shared<NDArray>(w))});
}

// These are the weights of the trapezoidal rule: the sum of f[k] * w[k] approximates the integral
// of f over the grid. For z = {0, 1, 3} and to_cm = 1 they are {0.5, 1.5, 1}, which add up to the
// full span of 3.
std::vector<double> depth_weights(const std::vector<double>& z, double to_cm) {
  const std::size_t N = z.size();
  if (N < 2) throw core::ValueError("a depth grid needs at least 2 points, got " + std::to_string(N));
  for (std::size_t k = 0; k < N; ++k) {
    // Needed beside the order test, which would let an infinite last depth through.
    if (!std::isfinite(z[k])) throw core::ValueError("the depths must be finite numbers");
    // Equal neighbours are refused too, and the negated form also fails for a NaN.
    if (k > 0 && !(z[k] > z[k - 1])) throw core::ValueError("the depths must be strictly ascending");
  }
  std::vector<double> w(N);
  w[0] = (z[1] - z[0]) / 2;
  // With two depths this loop does not run, and each end point gets half of the single interval.
  for (std::size_t k = 1; k + 1 < N; ++k) w[k] = (z[k + 1] - z[k - 1]) / 2;
  w[N - 1] = (z[N - 1] - z[N - 2]) / 2;
  for (double& x : w) x *= to_cm;
  return w;
}

void write_profile_table(const std::string& path, const NDArray& front, const NDArray& rear) {
  // Both tests come before fopen, whose mode "w" empties an existing file at once.
  if (front.shape() != rear.shape() || front.ndim() != 2)
    throw core::ValueError("the front and rear profiles must be arrays of one shape");
  core::files::check_path(path);
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw core::FileError("cannot write the profile table " + path + ": " + std::strerror(errno));
  const std::size_t W = front.shape()[0], N = front.shape()[1];
  const std::vector<double>& a = front.f64();
  const std::vector<double>& b = rear.f64();
  std::string text;
  char buf[64];
  for (std::size_t l = 0; l < W; ++l) {
    for (std::size_t k = 0; k < N; ++k) {
      // A double in this form, such as 2.500000e-01 for 0.25, takes far fewer than the 64
      // characters of the buffer.
      std::snprintf(buf, sizeof buf, "%e", a[l * N + k] + b[l * N + k]);
      if (k) text += ",";
      text += buf;
    }
    text += "\n";
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // The file is closed even after a short write, and the result of closing counts as well, because
  // buffered text may fail to reach the disk only at that point.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) throw core::FileError("cannot write the profile table " + path);
}

// ------------------------------------------------------------ bulk

AbsorptionProfile bulk_profile(const ServerState& state, const Value& results, const std::vector<double>& z,
                               const std::optional<std::string>& out_path) {
  progress_line(state, "0:Lumivar Server: Calculating profile for substrate");
  AbsorptionProfile p;
  // The factor turns micrometres into centimetres. This call also refuses grids of fewer than two
  // points, so the accesses to z[0] and z[N - 1] below have a value to read.
  p.w = depth_weights(z, 1e-4);
  const std::size_t N = z.size();

  const core::Dict& r = first_result(results);
  // The number found here picks the bulk's item from three lists of the result; a negative one
  // ends as an IndexError in item().
  const std::int64_t b = index_entry(state.bulk_indices, 1, "bulk_indices");
  const NDArray absorbed_front =
      real_array(item(list_entry(r, "bulk_absorbed_front"), b, "bulk_absorbed_front"), 2, "bulk_absorbed_front");
  const NDArray absorbed_rear =
      real_array(item(list_entry(r, "bulk_absorbed_rear"), b, "bulk_absorbed_rear"), 2, "bulk_absorbed_rear");
  const NDArray alphas = real_array(item(list_entry(r, "alphas"), b, "alphas"), 1, "alphas");
  const NDArray abscos = real_array(entry(r, "abscos"), 1, "abscos");
  const std::size_t W = absorbed_front.shape()[0], n = absorbed_front.shape()[1];
  // The loops below index all four arrays by wavelength l and angle j without further tests, so
  // their sizes must agree here.
  if (absorbed_rear.shape() != absorbed_front.shape() || alphas.size() != W || abscos.size() != n)
    throw core::ValueError("the bulk's absorbed powers, absorption coefficients and angles do not fit together");

  // The shapes are taken relative to the first depth of each grid: a constant
  // factor drops out of the normalisation, and the shape at the first depth is
  // then 1, so a strongly absorbing bulk cannot underflow the whole grid.
  std::vector<double> z_r(N);
  // Distance from the last depth, still stored in grid order: z = {0, 10, 30} gives {30, 20, 0}.
  // Point k therefore keeps its weight w[k] for the rear part too.
  for (std::size_t k = 0; k < N; ++k) z_r[k] = z[N - 1] - z[k];
  // Handles one side: each pair of wavelength and angle gets its own exponential, normalised to
  // the power absorbed at that angle, and the angles are added up in the row of the wavelength.
  const auto profile = [&](const NDArray& absorbed, const std::vector<double>& depth, double origin) {
    std::vector<double> out(W * N, 0.0), shape(N);
    const std::vector<double>& A = absorbed.f64();
    for (std::size_t l = 0; l < W; ++l) {
      const double alpha = alphas.f64()[l];
      for (std::size_t j = 0; j < n; ++j) {
        double integral = 0.0;
        for (std::size_t k = 0; k < N; ++k) {
          // The factor 1e-6 turns micrometres into metres, so alpha is taken per metre, and
          // dividing by the cosine lengthens the path of oblique light. For alpha = 1e5, a depth
          // of 10 and a cosine of 0.5 the exponent is -2.
          shape[k] = std::exp(-alpha * (depth[k] - origin) * 1e-6 / abscos.f64()[j]);
          integral += shape[k] * p.w[k];
        }
        // Makes the weighted sum of this angle's part equal to its absorbed power: 0.3 over an
        // integral of 0.006 gives a scale of 50. An angle that absorbs nothing gets the scale 0.
        const double scale = normal_ratio(A[l * n + j], integral);
        for (std::size_t k = 0; k < N; ++k) out[l * N + k] += shape[k] * scale;
      }
    }
    return NDArray(std::move(out), Shape{W, N});
  };
  // The origin is the smallest depth of each grid: z[0] for the front, and 0 for the rear, where
  // z_r ends.
  p.front = profile(absorbed_front, z, z[0]);
  p.rear = profile(absorbed_rear, z_r, 0.0);
  write_if_asked(out_path, p);
  return p;
}

// ------------------------------------------------------------ thin layer

std::optional<AbsorptionProfile> layer_profile(const ServerState& state, const Value& results,
                                               const std::vector<double>& z, std::int64_t which_interface,
                                               std::int64_t which_layer,
                                               const std::optional<std::string>& out_path) {
  // Sent before any test, so the line appears even when no profile follows. The number shown
  // counts layers from 1.
  progress_line(state, "0:Lumivar Server: Calculating profile for layer " + std::to_string(which_layer + 1));
  if (which_interface < 0 || which_interface > 5)
    throw core::IndexError("which_interface must be a slot from 0 to 5, got " + std::to_string(which_interface));
  const std::int64_t s = index_entry(state.active_interface, static_cast<std::size_t>(which_interface),
                                     "active_interface");
  // A negative entry marks a slot without an interface. Returning here means that neither the
  // structure nor the results are looked at for it.
  if (s < 0) return std::nullopt;

  const auto SC = state.SC.object_as<lumivar::Structure>();
  if (!SC) throw core::ValueError("no optical run has built a structure yet");
  std::shared_ptr<lumivar::Interface> itf;
  std::size_t element = 0;
  std::int64_t count = 0;
  // Here s counts interfaces only, while element is the position among all elements. In a
  // structure of interface, bulk, interface, s = 1 leads to element = 2.
  for (std::size_t i = 0; i < SC->size() && !itf; ++i) {
    auto candidate = SC->elements()->items[i].object_as<lumivar::Interface>();
    if (!candidate) continue;
    if (count++ == s) {
      itf = candidate;
      element = i;
    }
  }
  if (!itf)
    throw core::IndexError("active_interface names interface " + std::to_string(s) + ", the structure has " +
                           std::to_string(count));
  // The tables are looked up by element position, not by interface number. A missing or unsuitable
  // table leaves the pointer null and gives the error below.
  const Value tables = SC->get_attr("TMM_lookup_table");
  const std::vector<Value>* table_items = tables.is_list() ? &tables.as_list()->items : nullptr;
  std::shared_ptr<lumivar::Dataset> table;
  if (table_items && element < table_items->size()) table = (*table_items)[element].object_as<lumivar::Dataset>();
  if (!table || !table->data_vars().contains("Aprof"))
    throw core::ValueError("interface " + std::to_string(s) +
                           " has no profile coefficients: its lookup table was built without prof_layers");
  const lumivar::DataArray& aprof = (*table)["Aprof"];
  // Stays empty when the attribute is neither a list nor a tuple; the search below then finds no
  // row and the function returns nothing.
  std::vector<std::int64_t> prof_layers;
  {
    const Value pl = itf->get_attr("prof_layers");
    if (pl.is_list())
      for (const Value& x : pl.as_list()->items) prof_layers.push_back(x.as_int());
    else if (pl.is_tuple())
      for (const Value& x : pl.as_tuple()->items) prof_layers.push_back(x.as_int());
  }

  // The layer's overall absorptance per wavelength.
  const core::Dict& r = first_result(results);
  // The entry 'a' holds one array per interface, picked by s, with wavelength as the second axis
  // and layer as the third.
  const Value& per_pass = entry(r, "results_per_pass");
  if (!per_pass.is_dict()) throw core::TypeError("the result's 'results_per_pass' must be a map");
  const Value* a_list = per_pass.as_dict()->find(Value("a"));
  if (!a_list || !a_list->is_list()) throw core::KeyError("the result has no layer absorption 'a'");
  const NDArray a = real_array(item(a_list->as_list()->items, s, "the layer absorption"), 3, "the layer absorption");
  const std::size_t E = a.shape()[0], W = a.shape()[1], L = a.shape()[2];
  // With L = 3, the numbers 3 and -4 raise an error here, whereas -3 to -1 pass and end in the
  // empty return below.
  if (which_layer >= static_cast<std::int64_t>(L) || which_layer < -static_cast<std::int64_t>(L))
    throw core::IndexError("interface " + std::to_string(s) + " has " + std::to_string(L) + " layers, no layer " +
                           std::to_string(which_layer));
  if (which_layer < 0) return std::nullopt;  // layer numbers count from 1: none of them matches
  const auto layer = static_cast<std::size_t>(which_layer);
  // Adds up the first axis of the array, leaving one number per wavelength. The index is
  // row-major: W = 2, L = 3, e = 1, l = 0 and layer 2 give element 8.
  std::vector<double> O(W, 0.0);
  for (std::size_t e = 0; e < E; ++e)
    for (std::size_t l = 0; l < W; ++l) O[l] += a.f64()[(e * W + l) * L + layer];

  // The position of a layer's number in prof_layers is its index on the table's layer axis. With
  // prof_layers = {2, 5}, which_layer = 4 looks for 5 and finds row 1.
  std::size_t row = 0;
  while (row < prof_layers.size() && prof_layers[row] != which_layer + 1) ++row;
  if (row == prof_layers.size()) return std::nullopt;

  // The coefficients, averaged over the polarisations: (pol, layer, side, wl, angle, coeff).
  const Shape& ps = aprof.shape();
  // Guards the flat index in coeff(). The table may cover more wavelengths than the result, of
  // which the first W are used, but not fewer.
  if (ps.size() != 6 || ps[5] != 6 || row >= ps[1] || ps[3] < W)
    throw core::ValueError("the profile coefficients of interface " + std::to_string(s) + " do not fit the result");
  const std::size_t P = ps[0], NP = ps[1], S = ps[2], BW = ps[3], AT = ps[4];
  // Positions 0 and 1 apply when the table has no "side" coordinate. Otherwise they are searched
  // by the labels 1 and -1, with S standing for "not found", which the test after the search
  // refuses.
  std::size_t side_front = 0, side_rear = 1;
  if (const lumivar::Coord* sc = aprof.coords().find("side")) {
    side_front = side_rear = S;
    for (std::size_t i = 0; i < S && i < sc->data->size(); ++i) {
      if (sc->data->equals(i, Value(1))) side_front = i;
      if (sc->data->equals(i, Value(-1))) side_rear = i;
    }
  }
  if (side_front >= S || side_rear >= S)
    throw core::ValueError("the profile coefficients of interface " + std::to_string(s) + " lack a side");
  const NDArray& coeffs = *aprof.data();
  const bool complex_coeffs = coeffs.dtype() == core::DType::Complex128;
  // Averages coefficient c over the polarisations for this row. The flat index follows the axis
  // order given above, and real tables are widened to complex so that both kinds share one return
  // type.
  const auto coeff = [&](std::size_t side, std::size_t l, std::size_t ang, std::size_t c) {
    std::complex<double> sum = 0.0;
    for (std::size_t pol = 0; pol < P; ++pol) {
      const std::size_t flat = ((((pol * NP + row) * S + side) * BW + l) * AT + ang) * 6 + c;
      sum += complex_coeffs ? coeffs.get_complex(flat) : std::complex<double>(coeffs.get_double(flat), 0.0);
    }
    return sum / static_cast<double>(P);
  };

  const std::size_t N = z.size();
  AbsorptionProfile p;
  // The factor turns nanometres into centimetres; the depth grid is also checked here, before its
  // last point is read.
  p.w = depth_weights(z, 1e-7);
  std::vector<double> z_r(N);
  for (std::size_t k = 0; k < N; ++k) z_r[k] = z[N - 1] - z[k];

  // Adds up one side's angles, each weighted by its entry in the result's local angles. The
  // outcome has the right shape over depth but no meaningful scale until the loop below normalises
  // it.
  const auto profile = [&](const char* key, std::size_t side, const std::vector<double>& depth) {
    std::vector<double> out(W * N, 0.0);
    const Value& local = item(list_entry(r, key), s, key);
    // None stands for a side without light at this interface, which contributes zeros.
    if (local.is_none()) return out;
    const NDArray angles = real_array(local, 2, key);
    if (angles.shape()[0] != W || angles.shape()[1] != AT)
      throw core::ValueError(std::string(key) + " does not fit the profile coefficients");
    for (std::size_t l = 0; l < W; ++l)
      for (std::size_t ang = 0; ang < AT; ++ang) {
        const double weight = angles.f64()[l * AT + ang];
        // Of the six coefficients per angle, entries 0 and 1 are amplitudes and entry 4 is the
        // exponent that both terms share.
        const std::complex<double> A1 = coeff(side, l, ang, 0), A2 = coeff(side, l, ang, 1),
                                   a1 = coeff(side, l, ang, 4);
        for (std::size_t k = 0; k < N; ++k) {
          // Two exponentials of opposite sign. The depth goes in without a factor, so a1 is per
          // nanometre. Real tables use the same formula with real exponentials.
          const std::complex<double> v = complex_coeffs
                                             ? A1 * std::exp(a1 * depth[k]) + A2 * std::exp(-a1 * depth[k])
                                             : std::complex<double>(A1.real() * std::exp(a1.real() * depth[k]) +
                                                                    A2.real() * std::exp(-a1.real() * depth[k]));
          out[l * N + k] += weight * v.real();
        }
      }
    return out;
  };
  // The front part takes the depths as given and the rear part the distance from the last grid
  // point, so the end of the grid decides where the rear part starts.
  std::vector<double> front = profile("front_local_angles", side_front, z);
  std::vector<double> rear = profile("rear_local_angles", side_rear, z_r);

  // Front and rear share one scale per wavelength, which keeps their proportion and makes the
  // weighted sum of both equal to O[l]: 0.02 over an integral of 4 gives 0.005.
  for (std::size_t l = 0; l < W; ++l) {
    double integral = 0.0;
    for (std::size_t k = 0; k < N; ++k) integral += (front[l * N + k] + rear[l * N + k]) * p.w[k];
    // A layer that absorbs nothing, or so little that the absorptance or the
    // integral is not a normal number, has a zero row: the ratio of two
    // underflowed numbers is noise, or infinite.
    const double scale = normal_ratio(O[l], integral);
    for (std::size_t k = 0; k < N; ++k) {
      front[l * N + k] *= scale;
      rear[l * N + k] *= scale;
    }
  }
  // Must follow the scaling: an exponential that overflowed makes the integral infinite and the
  // scale 0, and infinity times 0 is NaN, which becomes 0 here.
  make_finite(front);
  make_finite(rear);
  p.front = NDArray(std::move(front), Shape{W, N});
  p.rear = NDArray(std::move(rear), Shape{W, N});
  write_if_asked(out_path, p);
  return p;
}

// ------------------------------------------------------------ statement names

namespace {

// Runs while the arguments are converted, so an unsuitable path is refused before any calculation
// starts.
std::optional<std::string> out_path_of(const Value& v) {
  if (v.is_none()) return std::nullopt;
  if (!v.is_str() && !v.is_path()) throw core::TypeError("out_path must be a path text or None, got " + v.type_name());
  std::string path = v.is_str() ? v.as_str() : v.as_path().text;
  core::files::check_path(path);
  return path;
}

}  // namespace

// Each function captures the shared pointer, which keeps the state alive as long as the function
// exists. The parameters without a default are required; out_path defaults to None, meaning no
// file.
void add_absorption_profile_names(ServerNames& names, const std::shared_ptr<ServerState>& state) {
  using core::Param;
  {
    core::Signature sig;
    sig.params = {Param{"results", std::nullopt, false}, Param{"z_front", std::nullopt, false},
                  Param{"out_path", Value(), false}};
    names.set("bulk_profile", std::make_shared<core::Function>("bulk_profile", sig, [state](core::BoundArgs& a) {
                return bulk_profile(*state, a[0], lumivar::to_double_vector(a[1], "z_front"), out_path_of(a[2]))
                    .to_value();
              }));
  }
  {
    core::Signature sig;
    sig.params = {Param{"results", std::nullopt, false}, Param{"z_front", std::nullopt, false},
                  Param{"which_interface", std::nullopt, false}, Param{"which_layer", std::nullopt, false},
                  Param{"out_path", Value(), false}};
    names.set("layer_profile", std::make_shared<core::Function>("layer_profile", sig, [state](core::BoundArgs& a) {
                const std::optional<AbsorptionProfile> p =
                    layer_profile(*state, a[0], lumivar::to_double_vector(a[1], "z_front"), a[2].as_int(),
                                  a[3].as_int(), out_path_of(a[4]));
                // A missing profile reaches the statement as None, not as an error.
                return p ? p->to_value() : Value();
              }));
  }
}

}  // namespace server
