/*
 * Builds the index and thickness lists of a layer stack, medium by medium, and hands them to the
 * transfer-matrix core for reflection, absorption, ellipsometric angles and depth profiles. Layer
 * data passes from a spectral function through a cache into complex rows, ordered incidence,
 * layers, optional absorbing back layer, exit; the widths follow the same order. Per-layer data
 * sits in parallel vectors that are edited together. The back-layer flag lives in the stack, so
 * each calculation writes it before asking for indices or widths. A depth profile works on the run
 * kept in a reflection result and makes one when none is given.
 */
#include "lumivar_lite/transfer_matrix_method/optical_stack.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <numbers>

#include "core/errors.hpp"
#include "core/object.hpp"
#include "lumivar_lite/absorption_calculator/material.hpp"
#include "lumivar_lite/structure.hpp"
#include "lumivar_lite/utilities.hpp"

namespace lumivar {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

const std::vector<core::Value>* sequence_items(const core::Value& v) {
  if (v.is_list()) return &v.as_list()->items;
  if (v.is_tuple()) return &v.as_tuple()->items;
  return nullptr;
}

SpectralFn material_fn(const core::Value& material, const char* which) {
  if (auto m = material.object_as<SimpleMaterial>()) {
    const bool is_n = which[0] == 'n';
    return [m, is_n](const std::vector<double>& wl) { return is_n ? m->n(wl) : m->k(wl); };
  }
  if (!material.is_object())
    throw core::TypeError(std::string("a material must be an object with an '") + which + "' operation, got " +
                          material.type_name());
  core::ObjectPtr obj = material.as_object();
  std::string name = which;
  return [obj, name](const std::vector<double>& wl) {
    core::CallArgs args;
    args.positional.push_back(array_value(wl));
    const core::Value v = obj->call_method(name, args);
    std::vector<double> out = to_double_vector(v, name.c_str());
    // Callers index the result by wavelength position, so a result of another length has to stop
    // here. A method that gives a single constant for 50 wavelengths is refused, not spread over
    // them.
    if (out.size() != wl.size())
      throw core::ValueError("the material's '" + name + "' gave " + std::to_string(out.size()) + " values for " +
                             std::to_string(wl.size()) + " wavelengths");
    return out;
  };
}

std::vector<double> nm_to_m(const std::vector<double>& nm) {
  std::vector<double> m(nm.size());
  for (std::size_t i = 0; i < nm.size(); ++i) m[i] = nm[i] / 1e9;
  return m;
}

std::vector<cd> complex_row(const std::vector<double>& n, const std::vector<double>& k) {
  std::vector<cd> out(n.size());
  for (std::size_t i = 0; i < n.size(); ++i) out[i] = cd(n[i], k[i]);
  return out;
}

// A layer that selects its material data through an nk parameter needs
// operations that the materials of this system do not offer.
[[noreturn]] void missing_interpolated(const core::Value& material) {
  throw core::AttributeError("'" + material.type_name() + "' object has no attribute 'n_interpolated'");
}

}  // namespace

SpectralFn material_n(const core::Value& material) { return material_fn(material, "n"); }
SpectralFn material_k(const core::Value& material) { return material_fn(material, "k"); }

// ------------------------------------------------------------ ArrayCache

ArrayCache::ArrayCache(SpectralFn fn, std::size_t maxsize) : fn_(std::move(fn)), maxsize_(maxsize) {}

std::size_t ArrayCache::KeyHash::operator()(const std::vector<double>& k) const {
  std::size_t h = 1469598103934665603ull ^ k.size();
  for (double x : k) {
    if (x == 0.0) x = 0.0;  // -0.0 and 0.0 are the same key
    h ^= std::bit_cast<std::uint64_t>(x) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  }
  return h;
}

bool ArrayCache::KeyEq::operator()(const std::vector<double>& a, const std::vector<double>& b) const {
  if (a.size() != b.size()) return false;
  // Two NaNs count as equal here, although == says otherwise; without this a key holding NaN could
  // never match itself.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i]) && !(std::isnan(a[i]) && std::isnan(b[i]))) return false;
  return true;
}

double ArrayCache::operator()(double x) const {
  const std::vector<double> r = fn_({x});
  if (r.size() != 1) throw core::ValueError("a spectral function gave no single value for a single wavelength");
  return r[0];
}

ArrayCache::Result ArrayCache::operator()(const std::vector<double>& x) const {
  if (auto it = index_.find(x); it != index_.end()) {
    ++hits_;
    // A hit moves the entry to the front of the list. splice relinks the node without copying it,
    // so the iterator stored in the index stays valid.
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }
  ++misses_;
  // Runs before anything is stored, so a spectral function that throws leaves the entries as they
  // were; the miss has been counted by then.
  auto value = std::make_shared<const std::vector<double>>(fn_(x));
  if (maxsize_ == 0) return value;
  lru_.emplace_front(x, value);
  index_.emplace(x, lru_.begin());
  // At most one entry is over the limit, because one was added. The index entry goes first: its
  // key is read from the list node that pop_back destroys. With a size of 2 and calls for a, b, a,
  // c, the entry dropped is b.
  if (lru_.size() > maxsize_) {
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  return value;
}

ArrayCache::CacheInfo ArrayCache::cache_info() const { return {hits_, misses_, maxsize_, lru_.size()}; }

void ArrayCache::cache_clear() {
  index_.clear();
  lru_.clear();
  hits_ = misses_ = 0;
}

// ------------------------------------------------------------ OptiStack

OptiStack::OptiStack(const core::Value& structure, bool no_back_reflection_, core::Value substrate_,
                     core::Value incidence_)
    : substrate(std::move(substrate_)), incidence(std::move(incidence_)) {
  set_media();
  add_layers(structure);
  no_back_reflection = no_back_reflection_;
}

OptiStack::OptiStack(const std::vector<core::Value>& layers_, bool no_back_reflection_, core::Value substrate_,
                     core::Value incidence_)
    : substrate(std::move(substrate_)), incidence(std::move(incidence_)) {
  set_media();
  add_layers(layers_);
  no_back_reflection = no_back_reflection_;
}

// Leaves the functions empty for a medium that is none; get_indices tests for that and takes index
// 1. A medium that is no object throws here, so the constructor fails.
void OptiStack::set_media() {
  if (!substrate.is_none()) {
    n_sub = material_n(substrate);
    k_sub = material_k(substrate);
  }
  if (!incidence.is_none()) {
    n_sup = material_n(incidence);
    k_sup = material_k(incidence);
  }
}

void OptiStack::add_layers(const core::Value& structure) {
  if (structure.is_none()) return;
  if (structure.is_dict()) {
    add_layers(ToStructure(structure)->elements()->items);
    return;
  }
  if (const auto* items = sequence_items(structure)) {
    add_layers(*items);
    return;
  }
  throw core::TypeError("the layers of a stack must be a list, a tuple or a map, got " + structure.type_name());
}

void OptiStack::add_layers(const std::vector<core::Value>& new_layers) {
  // Checked before anything is recorded, so an unsupported entry leaves the stack as it was.
  for (const core::Value& layer : new_layers) {
    const bool is_layer = layer.is_object() && layer.type_name().find("Layer") != std::string::npos;
    if (!is_layer) {
      const auto* items = sequence_items(layer);
      if (items && items->size() >= 2 && items->at(1).type_name().find("DielectricConstantModel") != std::string::npos)
        throw core::NotImplementedError("layers described by a dielectric model are not supported");
      throw core::NotImplementedError(
          "layers given as raw data (thickness, wavelengths, n, k) are not supported; use a Layer of a material");
    }
  }
  for (const core::Value& layer : new_layers) add_layer(layer);
}

// Reads the attributes and builds both caches before the first push_back, so a layer without a
// width or with an unusable material throws while the parallel vectors still agree in length.
void OptiStack::add_layer(const core::Value& layer) {
  const core::ObjectPtr& obj = layer.as_object();
  const core::Value material = obj->get_attr("material");
  const double width_nm = obj->get_attr("width").as_double() * 1e9;
  auto n = std::make_shared<ArrayCache>(material_n(material));
  auto k = std::make_shared<ArrayCache>(material_k(material));
  layers.push_back(layer);
  widths.push_back(width_nm);
  models.emplace_back();
  n_data.push_back(std::move(n));
  k_data.push_back(std::move(k));
  ++num_layers;
}

// Raises k to at least the wavelength over 1 mm. At 500 nm that floor is 5e-7 / 0.001 = 5e-4.
// Together with the 1e6 nm thickness from get_widths, the floor gives an absorption exponent of 4
// pi k d / wavelength = 4 pi, about 12.6, whatever the wavelength, so at normal incidence about
// 3.5e-6 of the light gets through in one pass. A last layer with a larger k keeps its own.
std::vector<double> OptiStack::k_absorbing(const std::vector<double>& wavelengths_m) const {
  if (num_layers == 0) throw core::IndexError("a stack without layers has no back layer to extend");
  const auto k_last = (*k_data.back())(wavelengths_m);
  std::vector<double> out(wavelengths_m.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::max(wavelengths_m[i] / 0.001, (*k_last)[i]);
  return out;
}

std::vector<std::vector<cd>> OptiStack::get_indices(const std::vector<double>& wavelengths_nm) const {
  const std::vector<double> wl_m = nm_to_m(wavelengths_nm);
  const std::size_t W = wl_m.size();
  std::vector<std::vector<cd>> out;
  out.reserve(num_layers + 3);

  if (n_sup) {
    const std::vector<double> n = n_sup(wl_m);
    out.emplace_back(n.begin(), n.end());
  } else {
    out.emplace_back(W, cd(1.0, 0.0));
  }
  for (std::size_t i = 0; i < num_layers; ++i) {
    const core::Value nk_param = layers[i].as_object()->has_attr("nk_parameter")
                                     ? layers[i].as_object()->get_attr("nk_parameter")
                                     : core::Value();
    if (!nk_param.is_none()) missing_interpolated(layers[i].as_object()->get_attr("material"));
    out.push_back(complex_row(*(*n_data[i])(wl_m), *(*k_data[i])(wl_m)));
  }
  // The back layer copies n from the last layer, so at their boundary the index changes only by
  // the added k. Both arrays were asked for in the loop above, so the caches answer here.
  if (no_back_reflection && num_layers > 0) out.push_back(complex_row(*(*n_data.back())(wl_m), k_absorbing(wl_m)));
  if (n_sub) {
    out.push_back(complex_row(n_sub(wl_m), k_sub(wl_m)));
  } else {
    out.emplace_back(W, cd(1.0, 0.0));
  }
  return out;
}

StackIndices OptiStack::get_indices(const std::vector<double>& wavelengths_nm,
                                    const NkDifferentials& nk_differentials) const {
  StackIndices out;
  out.baseline = get_indices(wavelengths_nm);
  // The entries stand for incidence, each layer and exit, and all stay empty: a differential that
  // is set ends in an exception. A list shorter than the layers is accepted, its absent tail
  // counting as not set.
  std::vector<std::optional<std::vector<cd>>> diff;
  diff.emplace_back();
  for (std::size_t i = 0; i < num_layers; ++i) {
    if (i < nk_differentials.size() && nk_differentials[i])
      missing_interpolated(layers[i].as_object()->get_attr("material"));
    diff.emplace_back();
  }
  diff.emplace_back();
  out.diff = std::move(diff);
  return out;
}

std::vector<double> OptiStack::get_widths() const {
  std::vector<double> out;
  out.reserve(num_layers + 3);
  out.push_back(kInf);
  out.insert(out.end(), widths.begin(), widths.end());
  if (no_back_reflection) out.push_back(1e6);
  out.push_back(kInf);
  return out;
}

void OptiStack::remove_layer(std::int64_t idx) {
  // The sign is tested first, so the cast only sees values of 0 or more. For an empty stack every
  // index is refused; the message makes the count signed before taking 1 off and then prints -1,
  // not a huge number.
  if (idx < 0 || static_cast<std::size_t>(idx) >= num_layers) {
    std::cout << "Error when removing layers. idx must be: 0 <= idx <= "
              << static_cast<std::int64_t>(num_layers) - 1 << "." << std::endl;
    return;
  }
  const auto i = static_cast<std::ptrdiff_t>(idx);
  widths.erase(widths.begin() + i);
  models.erase(models.begin() + i);
  n_data.erase(n_data.begin() + i);
  k_data.erase(k_data.begin() + i);
  layers.erase(layers.begin() + i);  // kept in step with the n and k data
  --num_layers;
}

void OptiStack::swap_layers(std::int64_t idx1, std::int64_t idx2) {
  const auto bad = [&](std::int64_t i) { return i < 0 || static_cast<std::size_t>(i) >= num_layers; };
  if (bad(idx1) || bad(idx2)) {
    std::cout << "Error when removing layers. idx must be: 0 <= idx1, idx2 <= "
              << static_cast<std::int64_t>(num_layers) - 1 << "." << std::endl;
    return;
  }
  const auto a = static_cast<std::size_t>(idx1), b = static_cast<std::size_t>(idx2);
  std::swap(widths[a], widths[b]);
  std::swap(models[a], models[b]);
  std::swap(n_data[a], n_data[b]);
  std::swap(k_data[a], k_data[b]);
  std::swap(layers[a], layers[b]);  // kept in step with the n and k data
}

// Replaces only the thicknesses used for calculation. The layer objects keep the width they came
// with, and the n and k caches stay valid because they do not depend on thickness.
void OptiStack::set_widths(const std::vector<double>& widths_nm) {
  if (widths_nm.size() != num_layers)
    throw core::AssertionError("Error: The list of widths must have as many elements (now " +
                               std::to_string(widths_nm.size()) + ") as the number of layers (now " +
                               std::to_string(num_layers) + ").");
  widths = widths_nm;
}

// ------------------------------------------------------------ calculations

namespace {

// Takes the width from the first row; the other rows must have the same length, as copy writes a
// whole row without checking.
tmm::CTable to_table(const std::vector<std::vector<cd>>& rows) {
  const std::size_t W = rows.empty() ? 0 : rows.front().size();
  tmm::CTable t(rows.size(), W);
  for (std::size_t m = 0; m < rows.size(); ++m) std::copy(rows[m].begin(), rows[m].end(), t.row(m).begin());
  return t;
}

tmm::RTable mean_tables(const tmm::RTable& a, const tmm::RTable& b) {
  tmm::RTable out(a.rows(), a.cols());
  auto o = out.data();
  auto x = a.data(), y = b.data();
  for (std::size_t i = 0; i < o.size(); ++i) o[i] = 0.5 * (x[i] + y[i]);
  return out;
}

}  // namespace

tmm::CoherencyList extend_coherency_list(const std::optional<tmm::CoherencyList>& list, std::size_t num_layers,
                                         bool no_back_reflection, const char* length_message) {
  if (!list)
    throw core::Error(
        "Error: For incoherent or partly incoherent calculations you must supply the coherency_list parameter "
        "with as many elements as the number of layers in the structure");
  if (list->size() != num_layers)
    throw core::AssertionError(std::string(length_message) + std::to_string(list->size()) +
                               ") as the number of layers (now " + std::to_string(num_layers) + ").");
  // For two layers c, c the result is i, c, c, i, or i, c, c, i, i with the back layer: five
  // entries for the five rows of get_indices. Only the length is checked, not the entries.
  tmm::CoherencyList out;
  out.reserve(list->size() + 3);
  out.push_back("i");
  out.insert(out.end(), list->begin(), list->end());
  out.push_back("i");
  if (no_back_reflection) out.push_back("i");
  return out;
}

RatResult calculate_rat(const std::vector<core::Value>& layers, const std::vector<double>& wavelengths_nm,
                        const RatSettings& settings) {
  OptiStack stack(layers, settings.no_back_reflection);
  return calculate_rat(stack, wavelengths_nm, settings);
}

RatResult calculate_rat(OptiStack& stack, const std::vector<double>& wavelengths_nm, const RatSettings& settings) {
  // Set before the lists are built: the coherency list, the indices and the widths all depend on
  // it, and the core pairs them by position. The stack keeps the setting after the call.
  stack.no_back_reflection = settings.no_back_reflection;
  tmm::CoherencyList c_list;
  if (!settings.coherent)
    c_list = extend_coherency_list(
        settings.coherency_list, stack.num_layers, stack.no_back_reflection,
        "Error: The coherency list must have as many elements (now ");

  const tmm::CTable n_list = to_table(stack.get_indices(wavelengths_nm));
  const std::vector<double> d_list = stack.get_widths();
  const std::size_t W = wavelengths_nm.size();
  const std::vector<cd> th_0(W, cd(settings.angle * std::numbers::pi / 180.0, 0.0));
  const int T = settings.num_threads;

  // Runs one polarisation and fills exactly one member of the StackRun, coh or inc; the depth
  // profile later picks its method by which one is set. The power table is written only by an
  // incoherent run with a pointer given.
  auto run = [&](const char* pol, tmm::RTable& a_per_layer, StackRun& out, std::vector<double>& R,
                 std::vector<double>& Tr, tmm::RTable* power) {
    if (settings.coherent) {
      out.coh = tmm::coh_tmm(pol, n_list, d_list, th_0, wavelengths_nm, true, {}, {}, T);
      a_per_layer = tmm::absorp_in_each_layer(*out.coh, T);
      R = out.coh->R;
      Tr = out.coh->T;
    } else {
      out.inc = tmm::inc_tmm(pol, n_list, d_list, c_list, th_0, wavelengths_nm, T);
      a_per_layer = tmm::inc_absorp_in_each_layer(*out.inc, T);
      R = out.inc->R;
      Tr = out.inc->T;
      if (power) *power = out.inc->power_entering_list;
    }
  };

  RatResult res;
  // Any pol other than s or p, not just u, takes the unpolarised branch. Which of out or out_s and
  // out_p is filled tells the depth profile what kind of run it gets.
  if (settings.pol == "s" || settings.pol == "p") {
    StackRun out;
    run(settings.pol.c_str(), res.A_per_layer, out, res.R, res.T, nullptr);
    res.out = std::move(out);
  } else {
    StackRun out_p, out_s;
    std::vector<double> Rp, Tp, Rs, Ts;
    tmm::RTable power_p, power_s;
    run("p", res.A_per_layer_p, out_p, Rp, Tp, &power_p);
    run("s", res.A_per_layer_s, out_s, Rs, Ts, &power_s);
    res.R.resize(W);
    res.T.resize(W);
    for (std::size_t w = 0; w < W; ++w) {
      // Unpolarised light is half s and half p, and the intensities of the two add: 0.2 and 0.4
      // give 0.3.
      res.R[w] = 0.5 * (Rp[w] + Rs[w]);
      res.T[w] = 0.5 * (Tp[w] + Ts[w]);
    }
    res.A_per_layer = mean_tables(res.A_per_layer_p, res.A_per_layer_s);
    if (!settings.coherent) {
      res.all_p = std::move(power_p);
      res.all_s = std::move(power_s);
    }
    res.out_p = std::move(out_p);
    res.out_s = std::move(out_s);
  }
  res.A.resize(W);
  // Whatever is neither reflected nor transmitted, including light lost in the absorbing back
  // layer: 0.3 reflected and 0.1 transmitted leave 0.6.
  for (std::size_t w = 0; w < W; ++w) res.A[w] = 1.0 - res.R[w] - res.T[w];
  return res;
}

EllipsometryResult calculate_ellipsometry(OptiStack& stack, const std::vector<double>& wavelengths_nm,
                                          const std::vector<double>& angles_deg, bool no_back_reflection,
                                          int num_threads) {
  stack.no_back_reflection = no_back_reflection;
  const tmm::CTable n_list = to_table(stack.get_indices(wavelengths_nm));
  const std::vector<double> d_list = stack.get_widths();
  const std::size_t W = wavelengths_nm.size(), NA = angles_deg.size();
  EllipsometryResult out{tmm::RTable(W, NA), tmm::RTable(W, NA)};
  constexpr double deg = 180.0 / std::numbers::pi;
  // Indices and widths do not depend on the angle, so they are built once; each angle is a
  // separate run of the core that fills one column.
  for (std::size_t a = 0; a < NA; ++a) {
    const std::vector<cd> th_0(W, cd(angles_deg[a] * std::numbers::pi / 180.0, 0.0));
    const tmm::EllipsResult e = tmm::ellips(n_list, d_list, th_0, wavelengths_nm, num_threads);
    for (std::size_t w = 0; w < W; ++w) {
      out.psi(w, a) = e.psi[w] * deg;
      double d = -e.Delta[w] * deg;
      if (d > 0) d = -d;
      if (d < 180) d = 180 - d;
      out.Delta(w, a) = d;
    }
  }
  return out;
}

AbsorptionProfile calculate_absorption_profile(OptiStack& stack, const std::vector<double>& wavelengths_nm,
                                               const ProfileSettings& settings, RatResult* rat_out) {
  RatResult own;
  if (!rat_out) {
    own = calculate_rat(stack, wavelengths_nm, settings);
    rat_out = &own;
  }
  // Needed even when a result was passed in, since then calculate_rat did not set the flag and
  // get_widths would use the old one.
  stack.no_back_reflection = settings.no_back_reflection;

  AbsorptionProfile out;
  if (settings.dist) {
    out.position = *settings.dist;
  } else {
    double z_limit = 0.0;
    if (settings.z_limit) {
      z_limit = *settings.z_limit;
    } else {
      for (double w : stack.widths) z_limit += w;
    }
    // Written as a negated comparison so that a NaN step fails as well; an infinite limit would
    // give the loop below no end.
    if (!(settings.steps_size > 0) || !std::isfinite(z_limit))
      throw core::ValueError("the depth step must be positive and the depth limit finite");
    // The limit itself is left out: 100 nm in steps of 2 gives 50 depths, 0 to 98. A limit of 101
    // gives 51, the last at 100. Multiplying the index avoids the rounding that repeated addition
    // would gather.
    const double count = std::ceil(z_limit / settings.steps_size);
    for (double i = 0; i < count; ++i) out.position.push_back(i * settings.steps_size);
  }

  tmm::CoherencyList c_list;
  if (!settings.coherent)
    c_list = extend_coherency_list(settings.coherency_list, stack.num_layers, stack.no_back_reflection,
                                   "Error: The coherency list must have as many elements (now ");

  const std::vector<double> d_list = stack.get_widths();
  // Splits each depth into a medium and a distance inside it. d_list has to match the list the run
  // was made with, or the layer numbers would point at other media.
  const tmm::StructurePosition where = tmm::find_in_structure_with_inf(d_list, out.position);
  const int T = settings.num_threads;

  auto profile_of = [&](StackRun& run) -> tmm::RTable {
    if (run.coh) {
      tmm::CohTmmResult& r = *run.coh;
      // The threshold is compared with the absorbed share per medium and wavelength, for
      // unpolarised light the mean of both polarisations, so the s and p runs lose the same media.
      // The exit medium is skipped. The write goes into the caller's result and lasts after the
      // call.
      const tmm::RTable& A = rat_out->A_per_layer;
      if (!r.detailed()) throw core::ValueError("the stack calculation holds no field amplitudes");
      for (std::size_t m = 0; m + 1 < r.num_media() && m < A.rows(); ++m)
        for (std::size_t w = 0; w < r.num_entries() && w < A.cols(); ++w)
          if (A(m, w) < settings.zero_threshold) r.vw_list(m, w) = tmm::VW{0.0, 0.0};
      return tmm::position_resolved(where.layer, where.dist, r, T).absor;
    }
    const tmm::IncTmmResult& r = *run.inc;
    const tmm::CTable n_list = to_table(stack.get_indices(wavelengths_nm));
    tmm::RTable alphas(n_list.rows(), n_list.cols());
    // Absorption coefficient 4 pi k / wavelength, per nm as the wavelengths are: k = 0.05 at 500
    // nm gives about 0.00126.
    for (std::size_t m = 0; m < n_list.rows(); ++m)
      for (std::size_t w = 0; w < n_list.cols(); ++w)
        alphas(m, w) = 4 * std::numbers::pi * n_list(m, w).imag() / wavelengths_nm[w];
    return tmm::inc_position_resolved(where.layer, where.dist, r, c_list, alphas, settings.zero_threshold);
  };

  if (rat_out->out) {
    out.absorption = profile_of(*rat_out->out);
  } else {
    if (!rat_out->out_s || !rat_out->out_p) throw core::ValueError("the stack result holds no run to profile");
    out.absorption = mean_tables(profile_of(*rat_out->out_s), profile_of(*rat_out->out_p));
  }
  return out;
}

}  // namespace lumivar
