/*
 * Turns the values of a client's statement into a layered optical structure, simulates light from
 * the front, the rear or both, and tabulates the outcome as comma-separated text.
 * add_optical_run_names wraps the work as statement functions; run_simulation has build_structure
 * assemble the stack, then calculates each enabled side and writes its table if a path was given.
 * The structure and the two index lists that locate its bulks and interfaces stay together in
 * ServerState, so a later run can skip the rebuild and still label its columns. The first run must
 * therefore build. Wrong argument types throw before the stored structure is replaced.
 */
#include "server/optical_run.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/files.hpp"
#include "lumivar_lite/matrix_formalism/process_structure.hpp"
#include "lumivar_lite/state.hpp"
#include "lumivar_lite/textures/standard_rt_textures.hpp"
#include "lumivar_lite/transfer_matrix_method/lookup_table.hpp"
#include "lumivar_lite/utilities.hpp"

namespace server {

using core::Value;
using lumivar::BulkLayer;
using lumivar::Interface;
using lumivar::Layer;
using lumivar::RATResult;
using lumivar::Roughness;
using lumivar::SimpleMaterial;
using lumivar::Structure;

namespace {

// Backslash separators become forward slashes: data\si_n.txt is stored as data/si_n.txt.
std::string slashed(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The pointer borrows the value's own storage, so it is good only while that list or tuple lives
// and is not resized. Null means the value is neither.
const std::vector<Value>* sequence_of(const Value& v) {
  if (v.is_list()) return &v.as_list()->items;
  if (v.is_tuple()) return &v.as_tuple()->items;
  return nullptr;
}

// A coating: a list of Layer objects, top to bottom.
std::vector<std::shared_ptr<Layer>> layer_list(const Value& v, const char* what) {
  // An empty list is valid and gives an uncoated face; None is refused. One wrong item rejects the
  // whole list.
  const std::vector<Value>* items = sequence_of(v);
  if (!items) throw core::TypeError(std::string(what) + " must be a list of Layer, got " + v.type_name());
  std::vector<std::shared_ptr<Layer>> out;
  for (const Value& item : *items) {
    auto layer = item.object_as<Layer>();
    if (!layer) throw core::TypeError(std::string(what) + " must hold only Layer objects, got " + item.type_name());
    out.push_back(std::move(layer));
  }
  return out;
}

// Builds a new list on each call, so the interface never holds the list object the client passed
// in and may still change.
Value layers_value(const std::vector<std::shared_ptr<Layer>>& layers) {
  auto list = core::make_list();
  for (const auto& l : layers) list->items.emplace_back(l);
  return list;
}

// Throws instead of returning null, so callers can use the result without a test.
std::shared_ptr<BulkLayer> bulk_of(const Value& v, const char* what) {
  auto b = v.object_as<BulkLayer>();
  if (!b) throw core::TypeError(std::string(what) + " must be a BulkLayer, got " + v.type_name());
  return b;
}

// None gives a null pointer, which build_structure reads as "this cover is absent"; any other
// wrong type still throws.
std::shared_ptr<BulkLayer> optional_bulk(const Value& v, const char* what) {
  return v.is_none() ? nullptr : bulk_of(v, what);
}

// As with the covers, null stands for "no roughness" and leaves the element out of the stack.
std::shared_ptr<Roughness> optional_roughness(const Value& v, const char* what) {
  if (v.is_none()) return nullptr;
  auto r = v.object_as<Roughness>();
  if (!r) throw core::TypeError(std::string(what) + " must be a Roughness or None, got " + v.type_name());
  return r;
}

// Only checks the type. The caller passes the original value on to the Structure.
void require_material(const Value& v, const char* what) {
  if (!v.object_as<SimpleMaterial>())
    throw core::TypeError(std::string(what) + " must be a SimpleMaterial, got " + v.type_name());
}

// Neither the texture nor prof_layers is checked here. The cell faces' textures have been through
// method_of by then, and the cover faces use the built-in planar texture.
std::shared_ptr<Interface> make_face(const std::string& method, const std::vector<std::shared_ptr<Layer>>& layers,
                                     const Value& texture, const Value& prof_layers, const char* name) {
  lumivar::Keywords kw;
  kw.set("name", name);
  return std::make_shared<Interface>(Value(method), layers_value(layers), texture, prof_layers, true, kw);
}

// A bulk of zero thickness. It goes between a cover's inner face and the cell's face, which would
// otherwise be two interfaces in a row with no bulk between them.
std::shared_ptr<BulkLayer> make_spacer(const Value& material) {
  lumivar::Keywords kw;
  kw.set("name", kSpacerName);
  return std::make_shared<BulkLayer>(Value(0.0), material, kw);
}

// 'TMM' for a texture whose front-incidence surface is flat (two facets),
// ray tracing with lookup-table optics otherwise.
std::string method_of(const Value& texture, const char* what) {
  lumivar::TexturePair pair;
  try {
    pair = lumivar::TexturePair::from_value(texture);
  } catch (const core::Error& e) {
    // The conversion error is thrown again with the argument's name in front, so the client can
    // tell surf from surf_back.
    throw core::TypeError(std::string(what) + " must be a texture pair from planar_surface or regular_pyramids (" +
                          e.what() + ")");
  }
  // Each row of N is one facet: 2 rows select TMM, any other number selects ray tracing. Only the
  // front member of the pair decides.
  return pair.front->N().rows() == 2 ? "TMM" : "RT_analytical_TMM";
}

// A null list is reported like one that is too short, so indices that were never set give an
// IndexError and not a null access.
std::int64_t index_at(const core::ListPtr& list, std::size_t i, const char* what) {
  if (!list || i >= list->items.size())
    throw core::IndexError(std::string(what) + " has no entry " + std::to_string(i));
  return list->items[i].as_int();
}

// Sum over the leading (entry) axis and the trailing axis of an E x W x n array: one value per wavelength.
std::vector<double> per_wavelength(const core::NDArray& a, std::size_t W, const char* what) {
  // The shape is checked first because the loop below computes flat offsets without bounds checks.
  if (a.ndim() != 3 || a.shape()[1] != W)
    throw core::ValueError(std::string(what) + " does not hold one row per wavelength");
  const std::size_t E = a.shape()[0], n = a.shape()[2];
  // f64() is read only after the data is known to be Float64; other element types are converted
  // into a new array.
  const core::NDArray f = a.dtype() == core::DType::Float64 ? a : a.astype(core::DType::Float64);
  const std::vector<double>& d = f.f64();
  std::vector<double> out(W, 0.0);
  // Row-major offsets: with E=2, W=3, n=4 the last element (1, 2, 3) lies at (1*3+2)*4+3 = 23 of
  // 24. Each out[w] adds up E*n values, here 8.
  for (std::size_t e = 0; e < E; ++e)
    for (std::size_t w = 0; w < W; ++w)
      for (std::size_t j = 0; j < n; ++j) out[w] += d[(e * W + w) * n + j];
  return out;
}

// Returns the elements flattened in storage order, as a vector of its own, so it stays valid after
// a converted temporary is gone.
std::vector<double> f64_of(const core::NDArray& a) {
  return a.dtype() == core::DType::Float64 ? a.f64() : a.astype(core::DType::Float64).f64();
}

// get_wavelength is given a copy of the options, and the wavelengths are read back from that copy
// instead of from the options of the run.
std::vector<double> simulated_wavelengths(const lumivar::State& options) {
  lumivar::State copy(options);
  lumivar::get_wavelength(copy);
  return lumivar::to_double_vector(copy.get_attr("wavelength"), "wavelength");
}

// None means no path. Text and path values are both accepted and returned as text.
std::optional<std::string> optional_path(const Value& v, const char* what) {
  if (v.is_none()) return std::nullopt;
  if (!v.is_str() && !v.is_path())
    throw core::TypeError(std::string(what) + " must be a path text or None, got " + v.type_name());
  std::string path = v.is_str() ? v.as_str() : v.as_path().text;
  // The statement functions convert their paths before the work starts, so a path refused here
  // costs no simulation time.
  core::files::check_path(path);
  return path;
}

// For paths that must be present: the same conversion, with None refused.
std::string path_text(const Value& v, const char* what) {
  std::optional<std::string> p = optional_path(v, what);
  if (!p) throw core::TypeError(std::string(what) + " must be a path text, got None");
  return *p;
}

// Keeps the order of the results; a side that was not simulated gives an empty list.
core::ListPtr results_value(const std::vector<RATResult>& results) {
  auto list = core::make_list();
  for (const RATResult& r : results) list->items.push_back(r.to_value());
  return list;
}

// Never returns null, so callers may dereference the result directly.
std::shared_ptr<Structure> structure_of(const Value& v) {
  auto sc = v.object_as<Structure>();
  if (!sc) throw core::TypeError("expected a Structure, got " + v.type_name());
  return sc;
}

}  // namespace

// Without a sink the text is dropped silently. The flush puts the line out before the long step it
// announces instead of after it.
void progress_line(const ServerState& state, const std::string& text) {
  if (!state.output_file) return;
  state.output_file->write(text + "\n");
  state.output_file->flush();
}

// ------------------------------------------------------------ materials and layers

std::shared_ptr<SimpleMaterial> create_new_material(const std::string& name, const std::string& n_file_path,
                                                    const std::optional<std::string>& k_file_path) {
  auto m = std::make_shared<SimpleMaterial>();
  // The load calls take no arguments, so the paths have to be in the fields before they run.
  m->fields().set("name", name);
  m->fields().set("n_path", slashed(n_file_path));
  if (k_file_path) {
    m->fields().set("k_path", slashed(*k_file_path));
    m->load_n_data();
    m->load_k_data();
  } else {
    // With no separate k file, the one file named by n_path has to supply both n and k.
    m->load_nk_data();
  }
  return m;
}

std::shared_ptr<Layer> create_new_layer(const std::string& name, double thickness_nm, const std::string& n_file_path,
                                        const std::optional<std::string>& k_file_path) {
  // The data files are loaded first, so a file that fails to load means no layer is made.
  auto material = create_new_material(name, n_file_path, k_file_path);
  // The caller gives nanometres and the layer takes metres: 75 becomes 7.5e-8.
  return std::make_shared<Layer>(Value(thickness_nm * 1e-9), Value(material));
}

// ------------------------------------------------------------ result table

ResultTable make_result_table(const RATResult& result, int side, const std::vector<double>& wavelengths,
                              const core::ListPtr& bulk_indices, const core::ListPtr& active_interface) {
  // Columns come in a fixed order: wavelength, first reflectance, reflectance, transmittance, the
  // layers of each interface present, then three bulks. Only the number of layer columns depends
  // on the structure. Rows follow the order of `wavelengths`.
  const std::size_t W = wavelengths.size();
  const auto& rpp = result.results_per_pass;
  // front() and back() are called on these vectors below, which is undefined for an empty vector.
  if (rpp.r.empty() || rpp.t.empty()) throw core::ValueError("the result has no bulk layers");

  ResultTable table;
  const auto add = [&](std::string name, std::vector<double> column) {
    // Every column enters through here, so all have exactly W rows; write_result_table takes its
    // row count from the first column and relies on that.
    if (column.size() != W)
      throw core::ValueError("the result table needs one value per wavelength for column '" + name + "': the run has " +
                             std::to_string(W) + " wavelengths, the result " + std::to_string(column.size()));
    table.names.push_back(std::move(name));
    table.columns.push_back(std::move(column));
  };

  std::vector<double> nm(W);
  // Metres to nanometres: 3e-7 is listed as 300.
  for (std::size_t w = 0; w < W; ++w) nm[w] = wavelengths[w] * 1000000000.0;
  add("Wavelength(nm)", std::move(nm));
  add("First Reflectance", f64_of(*result.RAT["Rfirst"].data()));
  // These two name directions in the stack, not roles: `up` is light going out at the top through
  // the first bulk, `down` is light going out at the bottom through the last.
  const std::vector<double> up = per_wavelength(rpp.r.front(), W, "the light leaving the first bulk");
  const std::vector<double> down = per_wavelength(rpp.t.back(), W, "the light leaving the last bulk");
  // Light from the front (side 1) is reflected at the top and transmitted at the bottom. From the
  // rear the roles swap, so the same two sums change columns.
  add("Reflectance", side == 1 ? up : down);
  add("Transmittance", side == 1 ? down : up);

  // The slots are fixed places from top to bottom: 0 and 1 are the faces of the top cover, 2 and 3
  // the front and back of the cell, 4 and 5 the faces of the bottom cover. A slot with -1 is not
  // in the structure and gets no columns.
  for (std::size_t slot = 0; slot < 6; ++slot) {
    const std::int64_t idx = index_at(active_interface, slot, "active_interface");
    if (idx < 0) continue;
    if (static_cast<std::size_t>(idx) >= rpp.a.size())
      throw core::IndexError("active_interface names interface " + std::to_string(idx) + ", the result has " +
                             std::to_string(rpp.a.size()));
    const core::NDArray& a = rpp.a[static_cast<std::size_t>(idx)];
    // Checked before the flat offsets below are used, as in per_wavelength.
    if (a.ndim() != 3 || a.shape()[1] != W)
      throw core::ValueError("the layer absorption of interface " + std::to_string(idx) +
                             " does not hold one row per wavelength");
    const std::size_t E = a.shape()[0], L = a.shape()[2];
    const std::vector<double> d = f64_of(a);
    for (std::size_t c = 0; c < L; ++c) {
      // Here the trailing axis is kept, one column per layer, and only the entries are summed.
      // With E=2, W=3, L=2, layer 1 at the first wavelength is d[1] + d[7].
      std::vector<double> col(W, 0.0);
      for (std::size_t e = 0; e < E; ++e)
        for (std::size_t w = 0; w < W; ++w) col[w] += d[(e * W + w) * L + c];
      // The name carries the slot, not the interface number, so it means the same in every
      // structure: for a cell without covers the front face is interface 0, yet its columns are
      // A2-0, A2-1 and so on.
      add("A" + std::to_string(slot) + "-" + std::to_string(c), std::move(col));
    }
  }

  const lumivar::DataArray& a_bulk = result.RAT["A_bulk"];
  const std::vector<double> ab = f64_of(*a_bulk.data());
  if (a_bulk.ndim() != 2 || a_bulk.shape()[1] != W)
    throw core::ValueError("the bulk absorption does not hold one row per wavelength");
  const std::size_t NB = a_bulk.shape()[0];
  // Order is top cover, cell, bottom cover. Unlike a missing interface, a missing bulk (-1) keeps
  // its column, filled with zeros, so Abulk-0 to Abulk-2 are there for every structure.
  for (std::size_t k = 0; k < 3; ++k) {
    const std::int64_t b = index_at(bulk_indices, k, "bulk_indices");
    std::vector<double> col(W, 0.0);
    if (b >= 0) {
      if (static_cast<std::size_t>(b) >= NB)
        throw core::IndexError("bulk_indices names bulk " + std::to_string(b) + ", the result has " +
                               std::to_string(NB));
      // Row b of the bulk-by-wavelength array starts at b*W: with W=3, bulk 1 is elements 3 to 5.
      std::copy_n(ab.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(b) * W), W, col.begin());
    }
    add("Abulk-" + std::to_string(k), std::move(col));
  }
  return table;
}

// An existing file at the path is replaced. Rows are gathered in memory and written in one call.
void write_result_table(const std::string& path, const ResultTable& table) {
  core::files::check_path(path);
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw core::FileError("cannot write the result table " + path + ": " + std::strerror(errno));
  std::string text;
  for (std::size_t i = 0; i < table.names.size(); ++i) text += (i ? "," : "") + table.names[i];
  text += "\n";
  // A table without columns gives just an empty header line.
  const std::size_t rows = table.columns.empty() ? 0 : table.columns.front().size();
  char buf[64];
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
      // Nineteen significant digits, more than the 17 a double needs to be read back unchanged;
      // 0.5 is written as 5.000000000000000000e-01. The text is far shorter than the buffer.
      std::snprintf(buf, sizeof buf, "%.18e", table.columns[c].at(r));
      if (c) text += ",";
      text += buf;
    }
    text += "\n";
  }
  // Buffered data may only reach the disk at the close, so that result counts as well. Both calls
  // are made before the test, so a short write still closes the file.
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) throw core::FileError("cannot write the result table " + path);
}

// ------------------------------------------------------------ the run

namespace {

void build_structure(ServerState& state, const OpticalRunInputs& in) {
  progress_line(state, "0:Lumivar Server: Setting up the layers");

  // Every input is converted before `state` is assigned to, so a wrong argument leaves the
  // previous structure and its index lists in place and usable.
  require_material(in.top_medium, "top_medium");
  require_material(in.bottom_medium, "bottom_medium");
  const auto front_layers = layer_list(in.front_materials, "front_materials");
  const auto back_layers = layer_list(in.back_materials, "back_materials");
  const auto front_rough = optional_roughness(in.front_roughness, "front_roughness");
  const auto rear_rough = optional_roughness(in.rear_roughness, "rear_roughness");
  const auto cell = bulk_of(in.cell_bulk, "cell_bulk");
  const auto top_cover = optional_bulk(in.top_cover_bulk, "top_cover_bulk");
  const auto bottom_cover = optional_bulk(in.bottom_cover_bulk, "bottom_cover_bulk");
  const auto top_front = layer_list(in.top_cover_front_materials, "top_cover_front_materials");
  const auto top_rear = layer_list(in.top_cover_rear_materials, "top_cover_rear_materials");
  const auto bottom_front = layer_list(in.bottom_cover_front_materials, "bottom_cover_front_materials");
  const auto bottom_rear = layer_list(in.bottom_cover_rear_materials, "bottom_cover_rear_materials");
  const std::string front_method = method_of(in.surf, "surf");
  const std::string back_method = method_of(in.surf_back, "surf_back");

  const Value flat = lumivar::planar_surface().to_value();
  // Entries follow the slot order: 0 and 1 for the top cover's faces, 2 and 3 for the cell, 4 and
  // 5 for the bottom cover's faces.
  const auto& prof = in.active_layer_indices;
  const auto top_front_face = make_face("TMM", top_front, flat, prof[0], kCoverFaceName);
  std::shared_ptr<Interface> top_rear_face, bottom_front_face;
  std::shared_ptr<BulkLayer> top_spacer, bottom_spacer;
  // Without a coating on the cover's inner side there is neither face nor spacer, and the cover
  // lies directly on the cell's front face.
  if (!top_rear.empty()) {
    top_rear_face = make_face("TMM", top_rear, flat, prof[1], kCoverFaceName);
    // The spacer takes the material of the coating layer nearest the cell: the last one here, as
    // lists run top to bottom, and the first one for the bottom cover.
    top_spacer = make_spacer(top_rear.back()->material());
  }
  if (!bottom_front.empty()) {
    bottom_front_face = make_face("TMM", bottom_front, flat, prof[4], kCoverFaceName);
    bottom_spacer = make_spacer(bottom_front.front()->material());
  }
  const auto bottom_rear_face = make_face("TMM", bottom_rear, flat, prof[5], kCoverFaceName);
  const auto cell_front = make_face(front_method, front_layers, in.surf, prof[2], kCellFrontName);
  const auto cell_back = make_face(back_method, back_layers, in.surf_back, prof[3], kCellBackName);

  // Positions among the bulks only, for top cover, cell and bottom cover; -1 means absent. The
  // start values describe a bare cell. With both covers and both inner coatings the bulks are
  // cover 0, spacer 1, cell 2, spacer 3, cover 4, so this ends as 2 for the cell and 4 for the
  // bottom cover.
  std::int64_t bulk_pos[3] = {-1, 0, -1};
  std::vector<std::int64_t> slots(6, -1);
  auto elements = core::make_list();
  std::int64_t counter = 0;
  const auto append = [&](const Value& element) { elements->items.push_back(element); };
  // Numbers the interfaces in stack order, so it must be called once for each interface appended,
  // in the same order. For a cell with only an uncoated-inside bottom cover the slots become -1,
  // -1, 0, 1, -1, 2.
  const auto register_slot = [&](std::size_t s) { slots[s] = counter++; };

  if (top_cover) {
    bulk_pos[0] = 0;
    bulk_pos[1] = 1;
    append(top_front_face);
    register_slot(0);
    append(top_cover);
    if (top_rear_face) {
      // The spacer appended below is a bulk too and moves the cell one place down.
      bulk_pos[1] += 1;
      append(top_rear_face);
      register_slot(1);
      append(top_spacer);
    }
  }
  append(cell_front);
  register_slot(2);
  // Roughness sits between a cell face and the cell itself. It is neither a bulk nor an interface
  // here, so no number changes.
  if (front_rough) append(front_rough);
  append(cell);
  if (rear_rough) append(rear_rough);
  append(cell_back);
  register_slot(3);
  if (bottom_cover) {
    bulk_pos[2] = bulk_pos[1] + 1;
    if (bottom_front_face) {
      // Mirror image of the top: the spacer comes first, next to the cell's back face, then the
      // coated face, then the cover.
      append(bottom_spacer);
      bulk_pos[2] += 1;
      append(bottom_front_face);
      register_slot(4);
    }
    append(bottom_cover);
    append(bottom_rear_face);
    register_slot(5);
  }

  // These lists describe this structure only and must change together with state.SC, because a run
  // without a rebuild reads them to label its table.
  state.bulk_indices = core::make_list({bulk_pos[0], bulk_pos[1], bulk_pos[2]});
  auto active = core::make_list();
  for (std::int64_t s : slots) active->items.emplace_back(s);
  state.active_interface = active;

  lumivar::Keywords kw;
  // The media keep their places for both directions of light; run_simulation selects the direction
  // through the incident_side option.
  kw.set("incidence", in.top_medium);
  kw.set("transmission", in.bottom_medium);
  auto SC = std::make_shared<Structure>(Value(elements), kw);
  state.SC = SC;

  progress_line(state, "0:Lumivar Server: Processing the structure");
  // The last argument is the overwrite flag. It is on here, while the process_structure statement
  // leaves it off by default.
  lumivar::process_structure(*SC, *state.options, "default", true);
}

}  // namespace

OpticalRunResults run_simulation(ServerState& state, const OpticalRunInputs& in) {
  // A reference to the connection's own options, so what is set below stays there after the run.
  lumivar::State& options = *state.options;
  // Each block has a new progress sink, so the entry is renewed on every run; one left from an
  // earlier block would point to the wrong sink. With no sink the entry is removed.
  const Value sink = state.output_file_value();
  if (sink.is_none())
    options.erase("output_file");
  else
    options.set_item("output_file", sink);

  if (in.reconstruct_SC) {
    build_structure(state, in);
  } else if (!state.SC.object_as<Structure>()) {
    // The structure and its index lists come from an earlier run, so skipping the rebuild needs
    // one to have been stored.
    throw core::ValueError("reconstruct_SC is False, but no optical run has built a structure yet");
  }
  const std::shared_ptr<Structure> SC = structure_of(state.SC);

  OpticalRunResults out;
  // One row per direction of light, so both go through the same loop. The pointers refer to `in`
  // and `out`, which outlive the table.
  struct Side {
    int incidence;
    const Value* flag;
    const Value* distribution;
    const std::optional<std::string>* path;
    const char* message;
    std::vector<RATResult>* results;
  };
  const Side sides[] = {
      {1, &in.enable_front_incidence, &in.front_angular_distribution, &in.front_out_path,
       "0:Lumivar Server: Simulating front incidence", &out.front},
      {-1, &in.enable_rear_incidence, &in.rear_angular_distribution, &in.rear_out_path,
       "0:Lumivar Server: Simulating rear incidence", &out.rear},
  };
  for (const Side& side : sides) {
    // The flag must equal 1; this is not a truth test, so 2 does not enable a side. A skipped side
    // keeps its empty result list.
    if (!(*side.flag == Value(1))) continue;
    // The calculation reads its direction, light distribution and message from the options, so
    // they are set before it for each side. After the run they hold the values of the last side
    // simulated.
    options.set_item("incident_side", side.incidence);
    options.set_item("incidence_angular_distribution", *side.distribution);
    options.set_item("message", side.message);
    progress_line(state, side.message);

    *side.results = lumivar::calculate_RAT(*SC, options);
    progress_line(state, "0:Lumivar Server: Post-processing");

    // Without a path no file is written, but the results are still returned.
    if (*side.path) {
      if (side.results->empty()) throw core::ValueError("the simulation gave no results to tabulate");
      // Only the first result is tabulated; the caller receives the full list.
      const ResultTable table = make_result_table(side.results->front(), side.incidence,
                                                  simulated_wavelengths(options), state.bulk_indices,
                                                  state.active_interface);
      // The front table is on disk before the rear simulation starts, so a failure there does not
      // lose it.
      write_result_table(**side.path, table);
    }
  }
  return out;
}

// ------------------------------------------------------------ statement names

void add_optical_run_names(ServerNames& names, const std::shared_ptr<ServerState>& state) {
  using core::Param;
  // A parameter with no default must be given by the caller; `optional` supplies the value used
  // when it is left out.
  const auto required = [](const char* n) { return Param{n, std::nullopt, false}; };
  const auto optional = [](const char* n, Value d) { return Param{n, std::move(d), false}; };

  {
    core::Signature sig;
    sig.params = {required("name"), required("n_file_path"), optional("k_file_path", Value())};
    names.set("create_new_material",
              std::make_shared<core::Function>("create_new_material", sig, [](core::BoundArgs& a) -> Value {
                // The name is converted to text, whereas the paths are type-checked and a number
                // there is refused.
                return create_new_material(core::str(a[0]), path_text(a[1], "n_file_path"),
                                           optional_path(a[2], "k_file_path"));
              }));
  }
  {
    core::Signature sig;
    sig.params = {required("name"), required("thickness"), required("n_file_path"), optional("k_file_path", Value())};
    names.set("create_new_layer",
              std::make_shared<core::Function>("create_new_layer", sig, [](core::BoundArgs& a) -> Value {
                // The thickness is in nanometres; create_new_layer converts it.
                return create_new_layer(core::str(a[0]), a[1].as_double(), path_text(a[2], "n_file_path"),
                                        optional_path(a[3], "k_file_path"));
              }));
  }
  {
    // The order is the contract: the function below reads its arguments by position, so inserting,
    // removing or moving a name shifts every later a[i]. These 29 names fill a[0] to a[28], and
    // the three optional ones follow as a[29] to a[31].
    static const char* const kInputs[] = {"top_medium",
                                          "bottom_medium",
                                          "front_materials",
                                          "front_roughness",
                                          "back_materials",
                                          "rear_roughness",
                                          "surf",
                                          "surf_back",
                                          "cell_bulk",
                                          "active_layer_indices1",
                                          "active_layer_indices2",
                                          "active_layer_indices3",
                                          "active_layer_indices4",
                                          "active_layer_indices5",
                                          "active_layer_indices6",
                                          "top_cover_bulk",
                                          "top_cover_front_materials",
                                          "top_cover_rear_materials",
                                          "bottom_cover_bulk",
                                          "bottom_cover_front_materials",
                                          "bottom_cover_rear_materials",
                                          "bottom_cover_front_last_layer",
                                          "bottom_cover_front_last_layer_R",
                                          "bottom_cover_rear_last_layer",
                                          "bottom_cover_rear_last_layer_R",
                                          "enable_front_incidence",
                                          "front_angular_distribution",
                                          "enable_rear_incidence",
                                          "rear_angular_distribution"};
    core::Signature sig;
    for (const char* n : kInputs) sig.params.push_back(required(n));
    sig.params.push_back(optional("front_out_path", Value()));
    sig.params.push_back(optional("rear_out_path", Value()));
    sig.params.push_back(optional("reconstruct_SC", Value(true)));
    names.set("run_simulation",
              std::make_shared<core::Function>("run_simulation", sig, [state](core::BoundArgs& a) -> Value {
                OpticalRunInputs in;
                in.top_medium = a[0];
                in.bottom_medium = a[1];
                in.front_materials = a[2];
                in.front_roughness = a[3];
                in.back_materials = a[4];
                in.rear_roughness = a[5];
                in.surf = a[6];
                in.surf_back = a[7];
                in.cell_bulk = a[8];
                // active_layer_indices1 to active_layer_indices6 arrive as a[9] to a[14] and land
                // at indices 0 to 5, the slot numbers used by build_structure.
                for (std::size_t i = 0; i < 6; ++i) in.active_layer_indices[i] = a[9 + i];
                in.top_cover_bulk = a[15];
                in.top_cover_front_materials = a[16];
                in.top_cover_rear_materials = a[17];
                in.bottom_cover_bulk = a[18];
                in.bottom_cover_front_materials = a[19];
                in.bottom_cover_rear_materials = a[20];
                // a[21] to a[24] are accepted and have no effect.
                in.enable_front_incidence = a[25];
                in.front_angular_distribution = a[26];
                in.enable_rear_incidence = a[27];
                in.rear_angular_distribution = a[28];
                in.front_out_path = optional_path(a[29], "front_out_path");
                in.rear_out_path = optional_path(a[30], "rear_out_path");
                // A plain truth test, unlike the two enable flags, which run_simulation compares
                // with 1.
                in.reconstruct_SC = a[31].truthy();
                const OpticalRunResults r = run_simulation(*state, in);
                // The statement yields a pair, front then rear, whichever sides were enabled.
                return core::make_tuple({results_value(r.front), results_value(r.rear)});
              }));
  }
  {
    core::Signature sig;
    sig.params = {required("SC"), required("options"), optional("save_location", Value("default")),
                  optional("overwrite", Value(false))};
    names.set("process_structure",
              std::make_shared<core::Function>("process_structure", sig, [](core::BoundArgs& a) -> Value {
                // Works on the structure and options passed in, not on those kept in ServerState,
                // so the stored index lists are untouched.
                const auto SC = structure_of(a[0]);
                const auto options = lumivar::state_from_value(a[1]);
                lumivar::process_structure(*SC, *options, core::str(a[2]), a[3].truthy());
                return Value();
              }));
  }
  {
    core::Signature sig;
    sig.params = {required("SC"), required("options"), optional("save_location", Value("default"))};
    names.set("calculate_RAT", std::make_shared<core::Function>("calculate_RAT", sig, [](core::BoundArgs& a) -> Value {
                // Also independent of ServerState: it returns the results alone, with no table
                // written and no enable flags consulted.
                const auto SC = structure_of(a[0]);
                const auto options = lumivar::state_from_value(a[1]);
                return results_value(lumivar::calculate_RAT(*SC, *options, core::str(a[2])));
              }));
  }
}

}  // namespace server
