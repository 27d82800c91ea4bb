/*
 * Computes reflection, transmission, per-layer absorption and, on request, absorption-profile
 * coefficients of a layer stack over wavelengths and angles, and packs them into a labelled
 * Dataset. The input is checked first; then a front stack and a reversed rear stack are built and
 * flat zeroed tables are allocated. A coherent run fills these from a grid callback that handles
 * both polarisations, an incoherent one from a separate stack calculation per polarisation. Both
 * paths compute the same flat indices and map rear layers and differential blocks back to the
 * front's order, so a change of layout has to reach both paths and the labels at the end. Progress
 * lines go to an optional sink before each side.
 */
#include "lumivar_lite/transfer_matrix_method/lookup_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <numbers>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "core/array_ops.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "lumivar_lite/threads.hpp"
#include "lumivar_lite/transfer_matrix_method/tmm_grid.hpp"
#include "lumivar_lite/transfer_matrix_method/tmm_structure.hpp"
#include "lumivar_lite/utilities.hpp"

namespace lumivar {

// ------------------------------------------------------------ progress sink

const core::ClassInfo& TextSink::static_class_info() {
  static const core::ClassInfo info = [] {
    core::ClassInfo c;
    c.module_path = "lumivar_lite.transfer_matrix_method.lookup_table";
    c.qualname = "TextSink";
    core::Method write;
    write.signature.params = {core::Param{"text", std::nullopt, false}};
    write.call = [](core::Object& self, core::BoundArgs& a) -> core::Value {
      const std::string text = core::str(a[0]);
      static_cast<TextSink&>(self).write(text);
      // The result is the length of the text in bytes, not in characters: a two-byte UTF-8 letter
      // counts as 2.
      return static_cast<std::int64_t>(text.size());
    };
    c.methods.set("write", std::move(write));
    core::Method flush;
    flush.call = [](core::Object& self, core::BoundArgs&) -> core::Value {
      static_cast<TextSink&>(self).flush();
      return {};
    };
    c.methods.set("flush", std::move(flush));
    return c;
  }();
  return info;
}

// The kinds are tried from the most specific to the most general: a TextSink is called directly,
// another object through its class table, and a plain function with the text as its one argument.
// A missing write method is an error, a missing flush is not, and a function is not flushed.
void write_to_sink(const core::Value& sink, const std::string& text) {
  if (auto s = sink.object_as<TextSink>()) {
    s->write(text);
    s->flush();
    return;
  }
  if (sink.is_object()) {
    const core::ObjectPtr& obj = sink.as_object();
    if (!obj->class_info().find_method("write"))
      throw core::TypeError("the progress sink '" + sink.type_name() + "' has no write method");
    core::CallArgs args;
    args.positional.emplace_back(text);
    obj->call_method("write", args);
    if (obj->class_info().find_method("flush")) obj->call_method("flush", core::CallArgs{});
    return;
  }
  if (sink.is_function()) {
    core::CallArgs args;
    args.positional.emplace_back(text);
    sink.as_function()->call(args);
    return;
  }
  throw core::TypeError("the progress sink must be an object with a write method, got " + sink.type_name());
}

// ------------------------------------------------------------ lookup table

std::vector<double> lookuptable_angle_axis(std::int64_t count) {
  if (count < 1) throw core::ValueError("lookuptable_angles must be at least 1, got " + std::to_string(count));
  // The end stays just short of grazing incidence, where the cosine would reach zero. Three angles
  // give 0, about 0.785 and about 1.570 rad, the last being roughly 89.94 degrees.
  return core::linspace(0.0, std::numbers::pi / 2 - 0.001, count);
}

namespace {

int thread_count(int requested) { return job_threads(requested); }

// A short list is filled up with empty entries at the end, so one entry for three layers becomes
// {x, none, none}. A list longer than the stack is refused rather than cut.
template <class T>
std::vector<std::optional<T>> padded(const std::vector<std::optional<T>>& list, std::size_t n, const char* what) {
  if (list.size() > n)
    throw core::ValueError(std::string(what) + " has " + std::to_string(list.size()) + " entries for " +
                           std::to_string(n) + " layers");
  std::vector<std::optional<T>> out = list;
  out.resize(n);
  return out;
}

template <class T>
std::size_t count_set(const std::vector<std::optional<T>>& list) {
  return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [](const auto& x) { return x.has_value(); }));
}

DataArray make_array(std::vector<double> data, std::vector<std::string> dims, Shape shape, const CoordInputs& coords,
                     const std::string& name) {
  return DataArray(NDArray(std::move(data), std::move(shape)), std::move(dims), coords, name);
}

// Zero-filled tables. Those of a server-size lookup table take tens of
// megabytes of fresh memory, whose first touch costs more than the
// calculation itself. Where the system offers it, the tables' pages are asked
// to be huge pages and are faulted in by all threads at once (the kernel
// clears each page on the thread that touches it first); the zeros are then
// written into memory already in place, one table per thread.
void zeroed_tables(std::initializer_list<std::pair<std::vector<double>*, std::size_t>> tables, int threads) {
#if defined(__linux__) && defined(MADV_HUGEPAGE) && defined(MADV_POPULATE_WRITE)
  // Tables under 4 MiB (twice kHuge) skip the preparation below and are simply resized at the end.
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20, kPage = 4096;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> chunks;
  for (const auto& [table, count] : tables) {
    if (count * sizeof(double) < 2 * kHuge) continue;
    // Reserving obtains the address range without writing to it. The later resize stays within
    // this capacity and so does not reallocate, which means the pages prepared here are the ones
    // the table uses.
    table->reserve(count);
    const auto first = reinterpret_cast<std::uintptr_t>(table->data()), end = first + count * sizeof(double);
    // Rounded inwards, so that the advice covers only whole huge pages lying inside the table; hi
    // can fall at or below lo, in which case there is none.
    const std::uintptr_t lo = (first + kHuge - 1) & ~(kHuge - 1), hi = end & ~(kHuge - 1);
    if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
    // Cuts the whole small pages of the table at huge-page boundaries, so that two threads do not
    // work on the same huge page. A table starting 3 MiB into the address space would get a first
    // chunk of 1 MiB, up to 4 MiB, and chunks of 2 MiB after that. The partial pages at both ends
    // are left to the resize.
    for (std::uintptr_t c = (first + kPage - 1) & ~(kPage - 1); c < (end & ~(kPage - 1));) {
      const std::uintptr_t next = std::min((c + kHuge) & ~(kHuge - 1), end & ~(kPage - 1));
      chunks.emplace_back(c, next - c);
      c = next;
    }
  }
  // Only advice: the tables are the same whether or not it is taken.
  const auto n_chunks = static_cast<std::ptrdiff_t>(chunks.size());
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
  for (std::ptrdiff_t c = 0; c < n_chunks; ++c)
    (void)madvise(reinterpret_cast<void*>(chunks[static_cast<std::size_t>(c)].first),
                  chunks[static_cast<std::size_t>(c)].second, MADV_POPULATE_WRITE);
#endif
  // Copied to a vector because the parallel loop needs access by index.
  const std::vector<std::pair<std::vector<double>*, std::size_t>> list(tables);
  const auto n_tables = static_cast<std::ptrdiff_t>(list.size());
#pragma omp parallel for schedule(dynamic, 1) num_threads(std::min<int>(threads, static_cast<int>(list.size())))
  for (std::ptrdiff_t i = 0; i < n_tables; ++i)
    list[static_cast<std::size_t>(i)].first->resize(list[static_cast<std::size_t>(i)].second);
}

// Mean over a pol axis of length 2 at position `axis` of a row-major array.
std::vector<double> mean_over_pol(const std::vector<double>& data, const Shape& shape, std::size_t axis) {
  // With the axis removed, the data are `outer` groups, each holding a run of `inner` s values
  // followed by a run of `inner` p values. For shape {2, 2, 3, 4} and axis 1 that is 2 groups with
  // runs of 12, so s[i] pairs with the value 12 places on.
  std::size_t outer = 1, inner = 1;
  for (std::size_t i = 0; i < axis; ++i) outer *= shape[i];
  for (std::size_t i = axis + 1; i < shape.size(); ++i) inner *= shape[i];
  std::vector<double> out(outer * inner);
  for (std::size_t o = 0; o < outer; ++o) {
    const double* s = data.data() + o * 2 * inner;
    double* d = out.data() + o * inner;
    for (std::size_t i = 0; i < inner; ++i) d[i] = 0.5 * (s[i] + s[inner + i]);
  }
  return out;
}

}  // namespace

TMMLookupTable make_TMM_lookuptable(const std::vector<core::Value>& layers, const core::Value& incidence,
                                    const core::Value& transmission, const std::string& surf_name, State& options,
                                    const std::string& structpath, const LookupTableSettings& settings) {
  // Tables are not written to files; refuse before doing the work.
  if (settings.save) Dataset().to_netcdf((std::filesystem::path(structpath) / (surf_name + ".nc")).string());
  const std::string savepath = (std::filesystem::path(structpath) / (surf_name + ".nc")).string();
  if (core::files::exists(savepath) && !settings.overwrite) throw core::AssertionError("");

  // Has to run before the option `wavelength` is read on the next line.
  get_wavelength(options);
  const std::vector<double> wavelengths = to_double_vector(options.get_attr("wavelength"), "wavelength");
  const std::int64_t n_angles = options.get_attr("lookuptable_angles").as_int();
  const std::vector<double> angles = lookuptable_angle_axis(n_angles);
  const bool detailed = options.contains("detailed") && options.get_attr("detailed").truthy();
  // The resolved count, for the loops in this function. The optical calculations are given
  // settings.num_threads as it was asked for, 0 included.
  const int T = thread_count(settings.num_threads);

  std::vector<std::int64_t> sides = settings.sides.empty() ? std::vector<std::int64_t>{1, -1} : settings.sides;
  if (sides.size() != 2) throw core::ValueError("a lookup table is made for two sides, got " + std::to_string(sides.size()));

  const std::size_t n = layers.size();
  const std::size_t W = wavelengths.size();
  const std::size_t A_t = angles.size();

  // Profile layers of the front and of the reversed stack.
  const std::vector<std::size_t>& prof_front = settings.prof_layers;
  for (std::size_t l : prof_front)
    if (l < 1 || l > n)
      throw core::ValueError("profile layer " + std::to_string(l) + " is not a layer of the coating (1 .. " +
                             std::to_string(n) + ")");
  // Layer l of the front is layer n - l + 1 of the reversed stack. Walking backwards keeps an
  // ascending list ascending: with n = 3, {1, 2} becomes {2, 3}. Rear position p therefore belongs
  // to front position P - 1 - p, which the fill loops rely on.
  std::vector<std::size_t> prof_rear;
  for (auto it = prof_front.rbegin(); it != prof_front.rend(); ++it) prof_rear.push_back(n - *it + 1);
  const bool profile = !prof_front.empty();
  const std::size_t P = prof_front.size();

  // Differential lists in the front's order and reversed for the rear.
  const tmm::WidthDifferentials wd_front = padded(settings.width_differentials, n, "width_differentials");
  const NkDifferentials nk_front = padded(settings.nk_differentials, n, "nk_differentials");
  const tmm::WidthDifferentials wd_rear(wd_front.rbegin(), wd_front.rend());
  const NkDifferentials nk_rear(nk_front.rbegin(), nk_front.rend());
  // Each entry that is set adds one block of W wavelengths after the baseline. One width and two
  // nk differentials at 100 wavelengths give B = 4 and BW = 400 rows on the wl axis.
  const std::size_t Bw = count_set(wd_front), Bk = count_set(nk_front);
  const std::size_t B = 1 + Bw + Bk;
  const std::size_t BW = B * W;

  // Both stay empty for a coherent run, and also for an incoherent one given no list; the second
  // case goes on to build_coh_list below in that state.
  std::optional<tmm::CoherencyList> coh_front, coh_rear;
  if (!settings.coherent) {
    if (settings.coherency_list) {
      coh_front = *settings.coherency_list;
      coh_rear = tmm::CoherencyList(coh_front->rbegin(), coh_front->rend());
    }
  }

  // Light from behind meets the layers in the opposite order, so the two outer media change places
  // as well.
  std::vector<core::Value> reversed_layers(layers.rbegin(), layers.rend());
  tmm_structure front(OptiStack(layers, false, transmission, incidence), false);
  tmm_structure rear(OptiStack(reversed_layers, false, incidence, transmission), false);
  if (!settings.coherent) {
    // Checked for both sides before any calculation.
    TmmRunOptions check;
    check.coherency_list = coh_front;
    front.build_coh_list(check);
  }

  std::vector<double> R, Tt, Alayer, Aprof;
  // These sizes fix the flat layouts used below: R and Tt are (side, pol, row, angle), Alayer adds
  // the layer as its last axis, and Aprof is (pol, layer, side, row, angle, coeff). Without
  // profile layers Aprof stays empty.
  zeroed_tables({{&Aprof, profile ? 2 * P * 2 * BW * A_t * 6 : 0},
                 {&Alayer, 4 * BW * A_t * n},
                 {&R, 4 * BW * A_t},
                 {&Tt, 4 * BW * A_t}},
                T);

  // Read by the incoherent branch only; the coherent one fills a GridRequest instead. The
  // polarisation and the coherency list are set inside the loops.
  TmmRunOptions run;
  run.wavelength = wavelengths;
  run.thetas_in = angles;
  run.depth_spacing = 1e5;
  run.coherent = settings.coherent;
  run.detailed = detailed;
  run.num_threads = settings.num_threads;

  std::vector<double> wl_nm(W);
  for (std::size_t w = 0; w < W; ++w) wl_nm[w] = wavelengths[w] * 1e9;

  const bool has_sink = options.contains("output_file");
  for (std::size_t si = 0; si < 2; ++si) {
    const bool is_rear = si == 1;
    if (has_sink) {
      const std::string message = options.contains("message") ? core::str(options.get_attr("message")) : "";
      write_to_sink(options.get_attr("output_file"),
                    message + " " + (sides[si] == 1 ? "front" : "rear") + "\n");
    }
    tmm_structure& stack = is_rear ? rear : front;
    run.coherency_list = is_rear ? coh_rear : coh_front;
    // Result block -> table block: the rear run's width blocks and nk blocks
    // come in reversed layer order.
    auto block_of = [&](std::size_t b) -> std::size_t {
      if (!is_rear || b == 0) return b;
      if (b <= Bw) return Bw + 1 - b;
      return 2 * Bw + Bk + 1 - b;
    };
    if (settings.coherent) {
      // Both polarisations in one pass over the grid, written straight into
      // the table: the cosines and phases of an entry serve s and p alike.
      const NkDifferentials& nk = is_rear ? nk_rear : nk_front;
      const StackIndices indices = stack.layer_stack.get_indices(wl_nm, nk);
      const std::vector<double> d_list = stack.layer_stack.get_widths();
      const std::size_t L = indices.baseline.size();
      const tmm::detail::GridStack g{indices.baseline, d_list, angles, wl_nm};
      // Remains an empty span when the stack has no nk differentials.
      std::span<const std::optional<std::vector<cd>>> nk_rows;
      if (indices.diff) nk_rows = std::span(*indices.diff).first(std::min(indices.diff->size(), L));
      const std::vector<tmm::detail::GridBlock> blocks =
          tmm::detail::grid_blocks(g, is_rear ? wd_rear : wd_front, nk_rows);
      // L also counts the two outer media, hence the 2 taken off. If the rest does not match the
      // coating's n layers, the entries could not be assigned to them and Alayer keeps its zeros.
      const bool with_layers = (detailed || profile) && L - 2 == n;
      tmm::detail::GridRequest q;
      q.s = q.p = true;
      q.amplitudes = detailed || profile;
      q.layers = with_layers;
      if (profile) q.prof_media = is_rear ? prof_rear : prof_front;
      q.angle_fastest = true;
      q.num_threads = settings.num_threads;
      // The callback takes no lock. It depends on each combination of polarisation, block,
      // wavelength and angle having cells of its own, and since the place is computed from the
      // entry itself, the order in which entries arrive does not matter.
      tmm::detail::coh_grid(g, blocks, q, [&](const tmm::detail::GridEntry& x) {
        const std::size_t pi = x.pol == tmm::Pol::s ? 0 : 1, sp = si * 2 + pi;
        const std::size_t row = block_of(x.block) * W + x.wl, a = x.angle;
        // With BW = 3 and A_t = 4, front p light (sp = 1) at row 2 and angle 1 lands at (1 * 3 +
        // 2) * 4 + 1 = 21.
        const std::size_t dst = (sp * BW + row) * A_t + a;
        // Raises small negative rounding results to zero. The argument order matters: a NaN in the
        // first place is returned as it is, so a failed value stays visible instead of turning
        // into 0.
        R[dst] = std::max(x.R, 0.0);
        Tt[dst] = std::max(x.T, 0.0);
        if (with_layers)
          for (std::size_t l = 0; l < n; ++l) Alayer[dst * n + (is_rear ? n - 1 - l : l)] = std::max(x.A_layer[l], 0.0);
        for (std::size_t p = 0; p < P; ++p) {
          const std::size_t pt = is_rear ? P - 1 - p : p;
          // Here the polarisation leads and the side comes third, unlike in R. With P = 2, BW = 3
          // and A_t = 4, rear p light in layer position 0, row 0 and angle 0 starts at ((1 * 2 +
          // 0) * 2 + 1) * 3 * 4 * 6 = 360. The coefficients are not clamped, as they may be
          // negative.
          const std::size_t base = ((((pi * P + pt) * 2 + si) * BW + row) * A_t + a) * 6;
          for (std::size_t k = 0; k < 6; ++k) Aprof[base + k] = x.coeff[6 * p + k];
        }
      });
      continue;
    }
    for (std::size_t pi = 0; pi < 2; ++pi) {
      run.pol = pi == 0 ? "s" : "p";
      const TmmStructureResult res =
          stack.calculate(run, profile, is_rear ? prof_rear : prof_front, std::nullopt, is_rear ? wd_rear : wd_front,
                          is_rear ? nk_rear : nk_front);
      // As in the coherent branch, absorption is copied only when its shape fits the coating;
      // otherwise the zeros stay.
      const bool with_layers = res.A_per_layer.rows() == res.num_entries() && res.A_per_layer.cols() == n;
      const std::size_t sp = si * 2 + pi;
      const auto chunks = static_cast<std::ptrdiff_t>(B * A_t);
#pragma omp parallel for num_threads(T) schedule(static)
      // One pass handles one block at one angle: with A_t = 50, c = 120 is block 2, angle 20.
      // Different passes write different cells, so the threads need no locking.
      for (std::ptrdiff_t c = 0; c < chunks; ++c) {
        const std::size_t b = static_cast<std::size_t>(c) / A_t, a = static_cast<std::size_t>(c) % A_t;
        const std::size_t row0 = block_of(b) * W;
        for (std::size_t w = 0; w < W; ++w) {
          // Results run over wavelengths fastest while the tables run over angles fastest, so
          // source and destination need separate indices.
          const std::size_t e = static_cast<std::size_t>(c) * W + w;
          const std::size_t dst = (sp * BW + row0 + w) * A_t + a;
          R[dst] = std::max(res.R[e], 0.0);
          Tt[dst] = std::max(res.T[e], 0.0);
          if (with_layers)
            for (std::size_t l = 0; l < n; ++l) {
              const std::size_t lt = is_rear ? n - 1 - l : l;
              Alayer[dst * n + lt] = std::max(res.A_per_layer(e, l), 0.0);
            }
          if (profile)
            for (std::size_t p = 0; p < P; ++p) {
              const std::size_t pt = is_rear ? P - 1 - p : p;
              const std::size_t base = ((((pi * P + pt) * 2 + si) * BW + row0 + w) * A_t + a) * 6;
              for (std::size_t k = 0; k < 6; ++k) Aprof[base + k] = res.profile_coeff[k](p, e);
            }
        }
      }
    }
  }

  // Labels.
  std::vector<double> wl_labels(BW);
  // The same wavelengths are repeated for each block, so a wl label alone does not identify a row
  // once there are differentials.
  for (std::size_t b = 0; b < B; ++b)
    for (std::size_t w = 0; w < W; ++w) wl_labels[b * W + w] = wavelengths[w] * 1e9;
  std::vector<std::int64_t> layer_labels(n), prof_labels(P);
  for (std::size_t l = 0; l < n; ++l) layer_labels[l] = static_cast<std::int64_t>(l + 1);
  for (std::size_t p = 0; p < P; ++p) prof_labels[p] = static_cast<std::int64_t>(prof_front[p]);

  const LabelArray side_c(NDArray(sides, Shape{2}));
  const LabelArray wl_c(NDArray(wl_labels, Shape{BW}));
  const LabelArray angle_c(NDArray(angles, Shape{A_t}));
  const LabelArray layer_c(NDArray(layer_labels, Shape{n}));
  const LabelArray prof_c(NDArray(prof_labels, Shape{P}));
  // The order must match the index k with which the fill loops store the six coefficients.
  const LabelArray coeff_c(std::vector<std::string>{"A1", "A2", "A3_r", "A3_i", "a1", "a3"});
  const bool unpol = settings.include_unpol;
  const LabelArray pol_c(unpol ? std::vector<std::string>{"u"} : std::vector<std::string>{"s", "p"});

  core::OrderedMap<DataArray> vars;
  const CoordInputs rt_coords{{"side", side_c}, {"pol", pol_c}, {"wl", wl_c}, {"angle", angle_c}};
  const CoordInputs al_coords{{"side", side_c}, {"pol", pol_c}, {"wl", wl_c}, {"angle", angle_c}, {"layer", layer_c}};
  // Serves both branches below, because Aprof already has pol as its first axis and pol_c holds
  // either "u" or "s" and "p".
  const CoordInputs ap_coords{{"pol", pol_c},   {"layer", prof_c}, {"side", side_c},
                              {"wl", wl_c},     {"angle", angle_c}, {"coeff", coeff_c}};
  if (!unpol) {
    vars.set("R", make_array(std::move(R), {"side", "pol", "wl", "angle"}, {2, 2, BW, A_t}, rt_coords, "R"));
    vars.set("T", make_array(std::move(Tt), {"side", "pol", "wl", "angle"}, {2, 2, BW, A_t}, rt_coords, "T"));
    vars.set("Alayer", make_array(std::move(Alayer), {"side", "pol", "wl", "angle", "layer"}, {2, 2, BW, A_t, n},
                                  al_coords, "Alayer"));
    if (profile)
      vars.set("Aprof", make_array(std::move(Aprof), {"pol", "layer", "side", "wl", "angle", "coeff"},
                                   {2, P, 2, BW, A_t, 6}, ap_coords, "Aprof"));
  } else {
    // The mean over pol, on a leading pol axis labelled "u".
    const CoordInputs rt_u{{"pol", pol_c}, {"side", side_c}, {"wl", wl_c}, {"angle", angle_c}};
    const CoordInputs al_u{{"pol", pol_c}, {"side", side_c}, {"wl", wl_c}, {"angle", angle_c}, {"layer", layer_c}};
    // Averaging removes the pol axis and leaves (side, wl, angle). A leading axis of length 1 then
    // fits without moving any data, but pol now comes before side, the reverse of the polarised
    // tables, so code that reads R, T or Alayer by position must tell the two apart.
    vars.set("R", make_array(mean_over_pol(R, {2, 2, BW, A_t}, 1), {"pol", "side", "wl", "angle"}, {1, 2, BW, A_t},
                             rt_u, "R"));
    vars.set("T", make_array(mean_over_pol(Tt, {2, 2, BW, A_t}, 1), {"pol", "side", "wl", "angle"}, {1, 2, BW, A_t},
                             rt_u, "T"));
    vars.set("Alayer", make_array(mean_over_pol(Alayer, {2, 2, BW, A_t, n}, 1), {"pol", "side", "wl", "angle", "layer"},
                                  {1, 2, BW, A_t, n}, al_u, "Alayer"));
    if (profile)
      vars.set("Aprof", make_array(mean_over_pol(Aprof, {2, P, 2, BW, A_t, 6}, 0),
                                   {"pol", "layer", "side", "wl", "angle", "coeff"}, {1, P, 2, BW, A_t, 6}, ap_coords,
                                   "Aprof"));
  }
  return Dataset(std::move(vars));
}

}  // namespace lumivar
