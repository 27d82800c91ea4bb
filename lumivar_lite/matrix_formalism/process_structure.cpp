/*
 * Turns a layered structure into the matrices that a later multiplication needs, and stores them
 * as attributes on the structure. The layout is checked first, then a lookup table is built for
 * each coated interface, and a second pass over the elements makes attenuation for bulks,
 * scattering for roughnesses and a matrix set per side for interfaces. The second pass reads the
 * tables of the first, so the two cannot be merged or swapped. The copied options carry the
 * current wavelengths from step to step. With a light-trapping onset, only the front of the first
 * interface is computed at every wavelength, then cut to the range shared by the rest.
 */
#include "lumivar_lite/matrix_formalism/process_structure.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/errors.hpp"
#include "lumivar_lite/absorption_calculator/material.hpp"
#include "lumivar_lite/angles.hpp"
#include "lumivar_lite/matrix_formalism/ideal_cases.hpp"
#include "lumivar_lite/matrix_formalism/ray_traced_interface.hpp"
#include "lumivar_lite/transfer_matrix_method/lookup_table.hpp"
#include "lumivar_lite/utilities.hpp"

namespace lumivar {

namespace {

using core::Value;

// ------------------------------------------------------------ reading an interface

std::vector<std::optional<double>> optional_numbers(const Value& v, const char* what) {
  // A None entry stays in the result as an empty optional instead of being dropped, so each number
  // keeps its position in the list. None in place of the whole list gives an empty result.
  std::vector<std::optional<double>> out;
  if (v.is_none()) return out;
  const std::vector<Value>* items = v.is_list() ? &v.as_list()->items : v.is_tuple() ? &v.as_tuple()->items : nullptr;
  if (!items) throw core::TypeError(std::string(what) + " must be a list");
  for (const Value& x : *items) out.push_back(x.is_none() ? std::nullopt : std::optional<double>(x.as_double()));
  return out;
}

// Gives the number of differentials that are really set. For {5, none, 2} it returns 2, and that
// decides how many row blocks the matrices hold.
std::size_t count_present(const std::vector<std::optional<double>>& v) {
  return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](const auto& x) { return x.has_value(); }));
}

// Layer numbers count from 1, so 0 and negative values are rejected before the cast to an unsigned
// type could turn them into huge numbers. None means that no layer is listed.
std::vector<std::size_t> prof_layers_of(const Interface& itf) {
  std::vector<std::size_t> out;
  const Value v = itf.get_attr("prof_layers");
  if (v.is_none()) return out;
  const std::vector<Value>* items = v.is_list() ? &v.as_list()->items : v.is_tuple() ? &v.as_tuple()->items : nullptr;
  if (!items) throw core::TypeError("prof_layers must be a list of layer numbers");
  for (const Value& x : *items) {
    const std::int64_t k = x.as_int();
    if (k < 1) throw core::ValueError("prof_layers counts layers from 1, got " + std::to_string(k));
    out.push_back(static_cast<std::size_t>(k));
  }
  return out;
}

// A coherent interface returns before its coherency_list is read, so whatever that attribute holds
// has no effect there.
std::optional<tmm::CoherencyList> coherency_of(const Interface& itf) {
  if (itf.coherent()) return std::nullopt;
  const Value v = itf.get_attr("coherency_list");
  tmm::CoherencyList out;
  if (v.is_str()) {
    // A string is split into one-character entries, so "ci" gives the same list as ["c", "i"].
    for (char c : v.as_str()) out.emplace_back(1, c);
    return out;
  }
  const std::vector<Value>* items = v.is_list() ? &v.as_list()->items : v.is_tuple() ? &v.as_tuple()->items : nullptr;
  if (!items) throw core::TypeError("coherency_list must be a list of 'c' and 'i'");
  for (const Value& x : *items) out.push_back(x.as_str());
  return out;
}

// One interface's settings in the form the builders take, read once so that the lookup table, the
// planar matrices and the ray tracer are fed the same values.
struct InterfaceInputs {
  std::vector<Value> layers;
  Value incidence, transmission;
  std::string name;
  bool coherent = true;
  std::optional<tmm::CoherencyList> coherency_list;
  std::vector<std::size_t> prof_layers;
  tmm::WidthDifferentials width_differentials;
  NkDifferentials nk_differentials;
  std::vector<double> widths_nm;
};

// The two media come from the caller, because an interface does not know its neighbours. The
// remaining values are read from the interface itself.
InterfaceInputs inputs_of(const Interface& itf, const Value& incidence, const Value& transmission) {
  InterfaceInputs in;
  in.layers = itf.layers();
  in.incidence = incidence;
  in.transmission = transmission;
  in.name = core::str(itf.get_attr("name"));
  in.coherent = itf.coherent();
  in.coherency_list = coherency_of(itf);
  in.prof_layers = prof_layers_of(itf);
  in.width_differentials = optional_numbers(itf.get_attr("width_differentials"), "width_differentials");
  in.nk_differentials = optional_numbers(itf.get_attr("nk_parameter_differentials"), "nk_parameter_differentials");
  // Widths are held in metres and handed on in nanometres: 3e-7 becomes 300.
  for (double w : itf.widths()) in.widths_nm.push_back(w * 1e9);
  return in;
}

// ------------------------------------------------------------ layout

enum class Kind { Interface, Bulk, Roughness };

// Checks Interface, [Roughness], BulkLayer, [Roughness], Interface, ...
std::vector<Kind> check_layout(const std::vector<Value>& elements) {
  // kinds runs parallel to elements, so kinds[i] describes elements[i]. Types are settled for the
  // whole list before the order is looked at, so a foreign object is reported as a type error even
  // where the order is wrong too.
  std::vector<Kind> kinds;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Value& e = elements[i];
    if (e.is_list() || e.is_tuple())
      throw core::ValueError("element " + std::to_string(i) +
                             " is a weighted mixture of interfaces, which the matrix formalism does not support");
    if (e.object_as<Interface>())
      kinds.push_back(Kind::Interface);
    else if (e.object_as<BulkLayer>())
      kinds.push_back(Kind::Bulk);
    else if (e.object_as<Roughness>())
      kinds.push_back(Kind::Roughness);
    else
      throw core::TypeError("element " + std::to_string(i) + " of the structure is a " + e.type_name() +
                            ", not an Interface, BulkLayer or Roughness");
  }
  // Only builds the exception; the callers throw it.
  const auto bad = [](const std::string& why) {
    return core::ValueError("the structure's elements must alternate Interface, [Roughness], BulkLayer, [Roughness], "
                            "Interface, ...: " + why);
  };
  // An empty structure passes, and so does a single interface, for which the loop below has
  // nothing to visit.
  if (kinds.empty()) return kinds;
  if (kinds.front() != Kind::Interface) throw bad("the first element is not an interface");
  if (kinds.back() != Kind::Interface) throw bad("the last element is not an interface");
  // Between two consecutive interfaces: exactly one bulk, at most one roughness on either side of it.
  std::size_t i = 1;
  // Each round starts just after an interface and ends just after the next one. For Interface,
  // Roughness, BulkLayer, Interface, i goes from 1 past the roughness to 2, past the bulk to 3,
  // and past the interface to 4, where the loop stops. Two roughnesses in a row fail, because one
  // is skipped and the second is then found where a bulk must be.
  while (i < kinds.size()) {
    if (kinds[i] == Kind::Roughness) ++i;
    if (i >= kinds.size() || kinds[i] != Kind::Bulk)
      throw bad("element " + std::to_string(i) + " should be a bulk layer");
    ++i;
    if (i < kinds.size() && kinds[i] == Kind::Roughness) ++i;
    if (i >= kinds.size() || kinds[i] != Kind::Interface)
      throw bad("element " + std::to_string(i) + " should be an interface");
    ++i;
  }
  return kinds;
}

// The cast is not tested, so pos must be the position of a bulk layer. check_layout has to have
// accepted the elements before this is called.
Value bulk_material_at(const std::vector<Value>& elements, std::size_t pos) {
  return elements[pos].object_as<BulkLayer>()->material();
}

// ------------------------------------------------------------ light trapping

// Keeps, in each of `blocks` blocks of `W_f` rows, the last `W_l` rows.
COO keep_block_tails(const COO& m, std::size_t blocks, std::size_t W_f, std::size_t W_l) {
  // The coordinates are checked before the loop uses them to index and to compute new rows.
  m.check_coords();
  if (m.shape().empty() || m.shape()[0] != blocks * W_f)
    throw core::ValueError("a first-interface matrix does not hold " + std::to_string(blocks) + " blocks of " +
                           std::to_string(W_f) + " wavelengths");
  const std::size_t nnz = m.nnz(), nd = m.ndim();
  const NDArray data = m.data().dtype() == core::DType::Float64 ? m.data() : m.data().astype(core::DType::Float64);
  std::vector<std::vector<std::int64_t>> coords(nd);
  std::vector<double> vals;
  for (std::size_t c = 0; c < nnz; ++c) {
    // Coordinates lie axis after axis in one flat array: entry c has its row at c and its
    // coordinate on axis d at d * nnz + c.
    const auto r = static_cast<std::size_t>(m.coords()[c]);
    const std::size_t b = r / W_f, k = r % W_f;
    // The first W_f - W_l rows of a block are the wavelengths below the onset. Keeping the tail
    // matches the light-trapping wavelengths only if the wavelengths ascend.
    if (k < W_f - W_l) continue;
    // With W_f = 5 and W_l = 2, row 8 is k = 3 of block 1. It is kept, because 3 is not below 5 -
    // 2, and becomes row 1 * 2 + 3 - 3 = 2.
    coords[0].push_back(static_cast<std::int64_t>(b * W_l + k - (W_f - W_l)));
    for (std::size_t d = 1; d < nd; ++d) coords[d].push_back(m.coords()[d * nnz + c]);
    vals.push_back(data.f64()[c]);
  }
  // Only the row axis shrinks; the other axes keep their extents even if whole columns have lost
  // their entries.
  Shape shape = m.shape();
  shape[0] = blocks * W_l;
  return COO(std::move(coords), NDArray(std::move(vals)), shape);
}

// Column 0 (normal incidence) of a matrix, summed over its middle axis per row
// (sum = true) or kept (rows x middle), for rows [row0, row0 + count).
NDArray column0(const COO& m, std::size_t row0, std::size_t count, bool sum) {
  // The matrix must have three axes: rows, middle and incoming bin. The caller has already run
  // check_coords, so coordinates are used here without further tests.
  const std::size_t nnz = m.nnz(), mid = m.shape()[1];
  const NDArray data = m.data().dtype() == core::DType::Float64 ? m.data() : m.data().astype(core::DType::Float64);
  std::vector<double> out(sum ? count : count * mid, 0.0);
  for (std::size_t c = 0; c < nnz; ++c) {
    const auto r = static_cast<std::size_t>(m.coords()[c]);
    // Skips entries of other incoming bins and of other blocks. Rows are made relative to row0
    // below, so the output starts at 0 for whichever block is asked for.
    if (m.coords()[2 * nnz + c] != 0 || r < row0 || r >= row0 + count) continue;
    const auto j = static_cast<std::size_t>(m.coords()[nnz + c]);
    if (sum)
      out[r - row0] += data.f64()[c];
    else
      out[(r - row0) * mid + j] = data.f64()[c];
  }
  return sum ? NDArray(std::move(out)) : NDArray(std::move(out), Shape{count, mid});
}

// Takes the first-pass results out of the full matrices and then shrinks them in place. The order
// matters: after the cut, the rows below the onset are gone and RAT1st could no longer be filled
// for them.
void light_trapping_cut(Structure& SC, InterfaceMatrixSet& set, std::size_t blocks, const std::vector<double>& first_wl,
                        std::size_t W_l) {
  const std::size_t W_f = first_wl.size();
  set.backscatter.check_coords();
  set.forwardscatter.check_coords();
  set.absorption.check_coords();
  auto wl = core::make_list(), R = core::make_list(), A = core::make_list(), T = core::make_list();
  // Rows are stacked in blocks of W_f wavelengths, block b starting at row b * W_f. Each list gets
  // one entry per block, and the wavelengths are repeated so that the four lists can be read with
  // the same index.
  for (std::size_t b = 0; b < blocks; ++b) {
    wl->items.push_back(array_value(first_wl));
    R->items.emplace_back(std::make_shared<NDArray>(column0(set.backscatter, b * W_f, W_f, true)));
    T->items.emplace_back(std::make_shared<NDArray>(column0(set.forwardscatter, b * W_f, W_f, true)));
    // Absorption keeps its middle axis, giving wavelengths by middle index, whereas reflection and
    // transmission are summed to one number per wavelength.
    A->items.emplace_back(std::make_shared<NDArray>(column0(set.absorption, b * W_f, W_f, false)));
  }
  auto rat1st = core::make_dict();
  rat1st->set("wl", Value(wl));
  rat1st->set("R", Value(R));
  rat1st->set("A", Value(A));
  rat1st->set("T", Value(T));
  SC.set_attr("RAT1st", Value(rat1st));
  set.backscatter = keep_block_tails(set.backscatter, blocks, W_f, W_l);
  set.forwardscatter = keep_block_tails(set.forwardscatter, blocks, W_f, W_l);
  set.absorption = keep_block_tails(set.absorption, blocks, W_f, W_l);
}

// Does nothing unless the options name an output, so runs without one need no special handling by
// the caller.
void progress(const State& options, const std::string& text) {
  if (!options.contains("output_file")) return;
  write_to_sink(options.get_item("output_file"), text + "\n");
}

}  // namespace

// ------------------------------------------------------------ public helpers

DiagStack make_D(const std::vector<double>& alphas, double thick, const std::vector<double>& thetas) {
  const std::size_t W = alphas.size(), n = thetas.size();
  std::vector<double> d(W * n, 1.0);
  // The array starts at 1, full transmission, and zero thickness leaves it so without evaluating
  // the exponent. For alpha = 1e4, thick = 1e-4 and theta = 60 degrees, the slanted path doubles
  // the exponent: exp(-1 / 0.5) = exp(-2), about 0.135. The absolute value lets bins with a
  // negative cosine attenuate in the same way.
  if (thick != 0)
    for (std::size_t w = 0; w < W; ++w)
      for (std::size_t b = 0; b < n; ++b) d[w * n + b] = std::exp(-alphas[w] * thick / std::fabs(std::cos(thetas[b])));
  return DiagStack(NDArray(std::move(d), Shape{W, n}));
}

// The order of the four items is the contract with interface_set_from_value, which tells them
// apart by position alone.
Value interface_set_to_value(const InterfaceMatrixSet& set) {
  return core::make_list({Value(std::make_shared<COO>(set.backscatter)), Value(std::make_shared<COO>(set.forwardscatter)),
                          Value(std::make_shared<COO>(set.absorption)),
                          Value(std::make_shared<NDArray>(set.local_angle_mat))});
}

InterfaceMatrixSet interface_set_from_value(const Value& value) {
  const std::vector<Value>* items =
      value.is_list() ? &value.as_list()->items : value.is_tuple() ? &value.as_tuple()->items : nullptr;
  // A tuple is taken as well as a list, but the length must be exactly four, because the code
  // below indexes items 0 to 3 directly.
  if (!items || items->size() != 4)
    throw core::ValueError("an interface's matrices must be a list of backscatter, forwardscatter, absorption and "
                           "local-angle matrices");
  InterfaceMatrixSet set;
  // The pointers follow the storage order, so item k lands in the member it was saved from.
  COO* mats[3] = {&set.backscatter, &set.forwardscatter, &set.absorption};
  for (std::size_t k = 0; k < 3; ++k) {
    auto m = (*items)[k].object_as<COO>();
    if (!m) throw core::ValueError("an interface's redistribution matrices must be sparse (COO) matrices");
    *mats[k] = *m;
  }
  if (!(*items)[3].is_array()) throw core::ValueError("an interface's local-angle matrix must be an array");
  set.local_angle_mat = *(*items)[3].as_array();
  return set;
}

// ------------------------------------------------------------ process_structure

void process_structure(Structure& SC, const State& options_in, const std::string& save_location, bool overwrite) {
  State options(options_in);
  // This has to run before the read of `wavelength` on the next line, since the option may have
  // been given under its older name.
  get_wavelength(options);
  const Value first_pass_value = options.get_attr("wavelength");
  const std::vector<double> first_wl = to_double_vector(first_pass_value, "wavelength");

  std::vector<double> lt_wl = first_wl;
  const Value onset = SC.get_attr("light_trapping_onset_wavelength");
  // Without an onset both wavelength lists are the same. With wavelengths 300, 600, 900, 1200 and
  // an onset of 800 in the same unit, lt_wl becomes 900, 1200; a wavelength equal to the onset is
  // kept. An empty result is refused, since nothing would be left for the later elements.
  if (!onset.is_none()) {
    const double from = onset.as_double();
    lt_wl.clear();
    for (double x : first_wl)
      if (x >= from) lt_wl.push_back(x);
    if (lt_wl.empty()) throw core::ValueError("no wavelength lies at or above the light-trapping onset");
  }
  const Value lt_value = onset.is_none() ? first_pass_value : array_value(lt_wl);

  const std::vector<Value>& elements = SC.elements()->items;
  // The check comes before the first attribute is written, so a structure with a wrong layout is
  // rejected with its earlier results still in place.
  const std::vector<Kind> kinds = check_layout(elements);
  const std::size_t n = elements.size();
  const std::string structpath = get_savepath(save_location, core::str(options.get_attr("project_name")));

  // The media around each interface.
  const Value incidence = SC.get_attr("incidence"), transmission = SC.get_attr("transmission");
  // Finds the materials above and below interface i. A roughness has no material of its own, so
  // the search steps over it: in Interface, Roughness, BulkLayer, Interface, the first interface
  // finds the bulk at 0 + 2 and the last one at 3 - 1. The outer media are used only at the two
  // ends.
  const auto media = [&](std::size_t i) {
    Value above = incidence, below = transmission;
    if (i > 0) above = bulk_material_at(elements, kinds[i - 1] == Kind::Roughness ? i - 2 : i - 1);
    if (i + 1 < n) below = bulk_material_at(elements, kinds[i + 1] == Kind::Roughness ? i + 2 : i + 1);
    return std::pair{above, below};
  };
  const auto element_text = [](std::size_t i) { return std::to_string(i) + " in structure"; };

  // Lookup tables.
  auto tables = core::make_list();
  SC.set_attr("TMM_lookup_table", Value(tables));
  // Holds a share of each table until the function returns, because the matrix builders below
  // receive plain pointers to them. Elements without a table keep a null pointer.
  std::vector<std::shared_ptr<Dataset>> table_of(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto itf = elements[i].object_as<Interface>();
    const std::string method = itf ? itf->method() : "";
    if (itf && (method == "RT_TMM" || method == "RT_analytical_TMM" || method == "TMM")) {
      if (options.contains("output_file")) {
        const std::string msg = "0:Lumivar Server: Making lookup table for struct #" + std::to_string(i + 1) + " of " +
                                std::to_string(n);
        options.set_item("message", msg);
        progress(options, msg);
      }
      logger().info("Making RT/TMM lookuptable for element " + element_text(i));
      const auto [above, below] = media(i);
      const InterfaceInputs in = inputs_of(*itf, above, below);
      LookupTableSettings s;
      s.coherent = in.coherent;
      s.coherency_list = in.coherency_list;
      s.prof_layers = in.prof_layers;
      // Both directions go into one table, since the front and the rear pass below read the same
      // table_of[i].
      s.sides = {1, -1};
      s.overwrite = overwrite;
      s.include_unpol = false;
      s.save = false;
      s.width_differentials = in.width_differentials;
      s.nk_differentials = in.nk_differentials;
      // The options still hold the full wavelength list at this point, so one table serves both
      // the first pass and the shorter light-trapping list.
      table_of[i] = std::make_shared<Dataset>(
          make_TMM_lookuptable(in.layers, in.incidence, in.transmission, in.name, options, structpath, s));
      tables->items.emplace_back(table_of[i]);
    } else {
      // An empty entry keeps the list aligned, so that the index of a table equals the index of
      // its element.
      tables->items.emplace_back();
    }
  }

  const std::string spacing = options.contains("theta_spacing") ? core::str(options.get_item("theta_spacing")) : "sin";
  const double phi_sym = options.get_double("phi_symmetry");
  const AngleGrid grid =
      make_angle_vector(options.get_int("n_theta_bins"), phi_sym, options.get_double("c_azimuth"), spacing);
  // The first n_a_in rows of the angle vector are the incoming bins, and those are the columns of
  // the bulk attenuation.
  std::vector<double> thetas;
  for (std::size_t r = 0; r < grid.n_a_in(); ++r) thetas.push_back(grid.angle_vector[r].theta);
  const bool only_incidence = options.get_attr("only_incidence_angle").truthy();

  // Each processing starts new index lists, so a structure processed again
  // describes its elements once.
  auto bulk_idx = core::make_list(), if_idx = core::make_list(), rough_idx = core::make_list();
  SC.set_attr("bulkIndices", Value(bulk_idx));
  SC.set_attr("interfaceIndices", Value(if_idx));
  SC.set_attr("roughnessIndices", Value(rough_idx));

  // Both lists are indexed by element position. Bulks and roughnesses fill the front list only,
  // while supported interfaces fill both.
  std::vector<Value> front_list, rear_list;
  for (std::size_t i = 0; i < n; ++i) {
    if (options.contains("output_file")) {
      const std::string msg =
          "0:Lumivar Server: Doing ray tracing for struct #" + std::to_string(i + 1) + " of " + std::to_string(n);
      options.set_item("message", msg);
      progress(options, msg);
    }
    const Value& e = elements[i];
    if (kinds[i] == Kind::Bulk) {
      bulk_idx->items.emplace_back(static_cast<std::int64_t>(i));
      // Bulks use the light-trapping wavelengths, so their row count agrees with the matrices that
      // follow and with the first interface after its cut.
      options.set_item("wavelength", lt_value);
      auto bulk = e.object_as<BulkLayer>();
      auto mat = bulk->material().object_as<SimpleMaterial>();
      if (!mat) throw core::TypeError("the material of a bulk layer must be a SimpleMaterial");
      front_list.resize(i);
      front_list.push_back(Value(std::make_shared<DiagStack>(make_D(mat->alpha(lt_wl), bulk->width(), thetas))));
    } else if (kinds[i] == Kind::Roughness) {
      rough_idx->items.emplace_back(static_cast<std::int64_t>(i));
      front_list.resize(i);
      front_list.push_back(Value(std::make_shared<COO>(
          make_roughness(e.object_as<Roughness>()->stdev(), phi_sym, grid, static_cast<std::int64_t>(lt_wl.size())))));
    } else {
      if_idx->items.emplace_back(static_cast<std::int64_t>(i));
      auto itf = e.object_as<Interface>();
      const std::string method = itf->method();
      const auto [above, below] = media(i);
      if (method == "TMM" || method == "RT_analytical_TMM") {
        const bool planar = method == "TMM";
        logger().info(std::string(planar ? "Making matrix for planar surface using TMM for element "
                                         : "Ray tracing with TMM lookup table for element ") +
                      element_text(i));
        const InterfaceInputs in = inputs_of(*itf, above, below);
        for (const char* side : {"front", "rear"}) {
          // Only the front of element 0 meets the incident light directly. It alone gets every
          // wavelength and may be limited to the incidence angle; the other surfaces meet light
          // that is already spread over directions.
          const bool first_front = i == 0 && std::string(side) == "front";
          options.set_item("wavelength", first_front ? first_pass_value : lt_value);
          const bool incidence_only = first_front && only_incidence;
          InterfaceMatrixSet set;
          if (planar) {
            PlanarSettings ps;
            ps.coherent = in.coherent;
            ps.coherency_list = in.coherency_list;
            ps.prof_layers = in.prof_layers;
            ps.front_or_rear = side;
            ps.save = false;
            ps.overwrite = overwrite;
            // The table is lent, not handed over: table_of keeps it alive across both sides.
            ps.lookuptable = table_of[i].get();
            ps.width_differentials = in.width_differentials;
            ps.nk_differentials = in.nk_differentials;
            ps.only_incidence_angle = incidence_only;
            set = TMM(in.layers, in.incidence, in.transmission, in.name, options, structpath, ps);
          } else {
            RayTracedInterfaceInputs rt;
            rt.texture = itf->texture();
            rt.incidence = in.incidence;
            rt.transmission = in.transmission;
            rt.surf_name = in.name;
            rt.front_or_rear = side;
            rt.n_absorbing_layers = in.layers.size();
            rt.calc_profile = in.prof_layers;
            rt.only_incidence_angle = incidence_only;
            rt.widths_nm = in.widths_nm;
            rt.overwrite = overwrite;
            rt.lookuptable = table_of[i].get();
            rt.width_differentials = in.width_differentials;
            rt.nk_differentials = in.nk_differentials;
            set = ray_traced_interface(rt, options, structpath);
          }
          if (first_front && !onset.is_none()) {
            // The first surface was computed over every wavelength: keep its
            // first-pass results and cut it to the light-trapping wavelengths.
            const std::size_t blocks = 1 + count_present(in.width_differentials) + count_present(in.nk_differentials);
            // Blocks are the base result plus one for each differential that is set. Width
            // differentials {5, none, 2} and parameter differentials {none} give 1 + 2 + 0 = 3, so
            // with 10 wavelengths the matrices must have 30 rows.
            light_trapping_cut(SC, set, blocks, first_wl, lt_wl.size());
          }
          // The side picks the list, and setting the size to i before the append puts the set at
          // the element's own index.
          std::vector<Value>& list = std::string(side) == "front" ? front_list : rear_list;
          list.resize(i);
          list.push_back(interface_set_to_value(set));
        }
      } else if (method == "RT_TMM") {
        logger().info("Ray tracing with TMM lookup table for element " + element_text(i));
        throw core::AssertionError("");
      } else if (method == "RT_Fresnel") {
        logger().info("Ray tracing with Fresnel equations for element " + element_text(i));
        throw core::AssertionError("");
      } else if (method == "Mirror") {
        throw core::ValueError("element " + std::to_string(i) +
                               ": 'Mirror' interfaces are not supported by the matrix formalism");
      } else if (method == "Lambertian") {
        lambertian_matrix(grid, core::str(itf->get_attr("name")), structpath, "front", true, overwrite);
      }
      // 'RCWA': nothing is done.
    }
    // The branches above may have left the shorter wavelength list in the options. Restoring it
    // here gives each element the same starting state, whatever came before.
    options.set_item("wavelength", first_pass_value);
    // An element that stored nothing is padded with an empty value. Both lists then have i + 1
    // entries, and later entries cannot slip to a lower index.
    front_list.resize(i + 1);
    rear_list.resize(i + 1);
  }
  SC.set_attr("stored_redistribution_matrices",
              Value(core::make_list({Value(core::make_list(std::move(front_list))),
                                     Value(core::make_list(std::move(rear_list)))})));
}

}  // namespace lumivar
