// Interface matrices of a textured, coated interface: the analytical tracer
// run for every incoming bin, gathered over the stacked wavelength axis.
#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>

#include <omp.h>

#include "core/errors.hpp"
#include "lumivar_lite/ray_tracing/ray_tracing.hpp"
#include "lumivar_lite/ray_tracing/rt_internal.hpp"
#include "lumivar_lite/threads.hpp"
#include "lumivar_lite/transfer_matrix_method/optical_stack.hpp"
#include "lumivar_lite/utilities.hpp"

namespace lumivar {

namespace {

// Takes a list or a tuple alike; any other value ends in a TypeError that names the argument
// through what.
const std::vector<core::Value>& sequence(const core::Value& v, const char* what) {
  if (v.is_list()) return v.as_list()->items;
  if (v.is_tuple()) return v.as_tuple()->items;
  throw core::TypeError(std::string(what) + " must be a list, got " + v.type_name());
}

// Complex indices n + ik of a medium at wavelengths in metres; none is vacuum.
std::vector<cplx> medium_index(const core::Value& medium, const std::vector<double>& wavelengths) {
  std::vector<cplx> out(wavelengths.size(), cplx(1.0, 0.0));
  if (medium.is_none()) return out;
  const std::vector<double> n = material_n(medium)(wavelengths);
  const std::vector<double> k = material_k(medium)(wavelengths);
  // Both callables must return one number per wavelength, since the loop below indexes n and k up
  // to wavelengths.size().
  if (n.size() != wavelengths.size() || k.size() != wavelengths.size())
    throw core::ValueError("a medium gave the wrong number of refractive indices");
  for (std::size_t w = 0; w < out.size(); ++w) out[w] = cplx(n[w], k[w]);
  return out;
}

// Table variable of one side and polarisation as a dense array (KeyError
// "label ... not found" for a missing side or pol).
NDArray side_pol(const TMMLookupTable& table, const char* var, std::int64_t side, const char* pol) {
  // Fixing side and pol by label leaves wavelengths x angles for R and T, with a further layer
  // axis for Alayer. RT relies on this layout when it indexes the flat data.
  return table[var].loc({{"side", core::Value(side)}, {"pol", core::Value(pol)}}).to_array(core::DType::Float64);
}

// One bin's non-zero results: (key, value) pairs with the key ascending, the
// key being wavelength row x n_mid + mid; starts[w] is where row w begins.
struct Entries {
  // A key that is absent stands for zero. Keys have 32 bits, and RT limits the problem size so
  // that they fit.
  std::vector<std::pair<std::uint32_t, double>> items;
  // Row w spans starts[w] up to starts[w + 1], so an empty row shows as two equal offsets.
  std::vector<std::size_t> starts;  // W + 1
  void begin(std::size_t W) {
    items.clear();
    starts.assign(W + 1, 0);
  }
};
// Results of one traced direction. local holds the local angle distribution, which has no
// wavelength axis.
struct BinEntries {
  Entries back, fwd, abs;
  std::vector<double> local;
};

// Turns the dense output of one trace into sparse entries. Outgoing rows below n_a_in are
// backscatter, the rest forwardscatter renumbered from 0: with n_a_in = 10, row 13 at w = 2
// becomes forward key 2 x 10 + 3 = 23.
void collect(const rt_detail::Workspace& ws, std::size_t W, std::size_t n_a_in, std::size_t L, BinEntries& e) {
  e.back.begin(W);
  e.fwd.begin(W);
  e.abs.begin(W);
  // The reached rows in ascending order, with their slots.
  std::vector<std::pair<std::int32_t, std::size_t>> rows;
  rows.reserve(ws.used_rows.size());
  // ws.out is indexed by the position in used_rows, not by the row number, so that position has to
  // travel with its row through the sort.
  for (std::size_t k = 0; k < ws.used_rows.size(); ++k) rows.emplace_back(ws.used_rows[k], k);
  std::sort(rows.begin(), rows.end());
  for (std::size_t w = 0; w < W; ++w) {
    e.back.starts[w] = e.back.items.size();
    e.fwd.starts[w] = e.fwd.items.size();
    e.abs.starts[w] = e.abs.items.size();
    for (const auto& [row, slot] : rows) {
      const double v = ws.out[slot * W + w];
      // Exact zeros are dropped to keep the storage sparse. A NaN compares unequal to zero and is
      // kept, so it stays visible in the matrix.
      if (v == 0.0) continue;
      const auto r = static_cast<std::size_t>(row);
      if (r < n_a_in)
        e.back.items.emplace_back(static_cast<std::uint32_t>(w * n_a_in + r), v);
      else
        e.fwd.items.emplace_back(static_cast<std::uint32_t>(w * n_a_in + (r - n_a_in)), v);
    }
    for (std::size_t l = 0; l < L; ++l)
      if (ws.absorption[w * L + l] != 0.0)
        e.abs.items.emplace_back(static_cast<std::uint32_t>(w * L + l), ws.absorption[w * L + l]);
  }
  // Closing offsets. Without them the last entry would keep the 0 from begin, and the length
  // assemble computes for the last row would wrap around.
  e.back.starts[W] = e.back.items.size();
  e.fwd.starts[W] = e.fwd.items.size();
  e.abs.starts[W] = e.abs.items.size();
  e.local = ws.local;
}

// A (rows, n_mid, n_in) COO from per-bin entries, its stored values in the
// row-major order of the dense array; column i takes the entries of bin
// bin_of[i]. Each wavelength row is sorted on its own, in parallel.
COO assemble(const std::vector<BinEntries>& bins, const std::vector<std::size_t>& bin_of, Entries BinEntries::*member,
             std::size_t rows, std::size_t n_mid, int threads) {
  // Works as a counting sort per wavelength row: count the entries per mid, turn the counts into
  // start positions, then place the entries. bin_of may name one bin for several columns; its
  // entries are then written once per column.
  const std::size_t n_in = bin_of.size();
  // base[w] is where row w starts in the stored arrays. With these offsets fixed up front the
  // threads write disjoint ranges and need no lock.
  std::vector<std::size_t> base(rows + 1, 0);
  for (std::size_t w = 0; w < rows; ++w) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < n_in; ++i) {
      const Entries& e = bins[bin_of[i]].*member;
      n += e.starts[w + 1] - e.starts[w];
    }
    base[w + 1] = base[w] + n;
  }
  const std::size_t nnz = base[rows];
  std::vector<std::vector<std::int64_t>> coords(3, std::vector<std::int64_t>(nnz));
  std::vector<double> data(nnz);
  const auto last = static_cast<std::int64_t>(rows);
#pragma omp parallel num_threads(threads)
  {
    std::vector<std::size_t> fill(n_mid + 1);
#pragma omp for schedule(static)
    for (std::int64_t ww = 0; ww < last; ++ww) {
      const auto w = static_cast<std::size_t>(ww);
      std::fill(fill.begin(), fill.end(), 0);
      for (std::size_t i = 0; i < n_in; ++i) {
        const Entries& e = bins[bin_of[i]].*member;
        // Counting into mid + 1 lets the running sum leave the start of mid m in fill[m]. With
        // base[w] = 10 and counts 2, 0, 3 the array goes from 10, 2, 0, 3 to 10, 12, 12, 15.
        for (std::size_t k = e.starts[w]; k < e.starts[w + 1]; ++k) ++fill[e.items[k].first - w * n_mid + 1];
      }
      fill[0] = base[w];
      for (std::size_t m = 0; m < n_mid; ++m) fill[m + 1] += fill[m];
      // Columns are visited in ascending order, so entries that share a mid end up sorted by
      // column, which completes the row-major order.
      for (std::size_t i = 0; i < n_in; ++i) {
        const Entries& e = bins[bin_of[i]].*member;
        for (std::size_t k = e.starts[w]; k < e.starts[w + 1]; ++k) {
          const std::size_t mid = e.items[k].first - w * n_mid;
          const std::size_t at = fill[mid]++;
          coords[0][at] = static_cast<std::int64_t>(w);
          coords[1][at] = static_cast<std::int64_t>(mid);
          coords[2][at] = static_cast<std::int64_t>(i);
          data[at] = e.items[k].second;
        }
      }
    }
  }
  return COO(std::move(coords), NDArray(std::move(data)), Shape{rows, n_mid, n_in});
}

}  // namespace

// The order of the stages matters: the grid fixes the number of bins, the facet table is checked
// and repacked, then directions are traced in parallel and their sparse results merged. options is
// modified on the way, as it receives the angle grid.
InterfaceMatrixSet RT(const core::Value& group, const core::Value& incidence, const core::Value& transmission,
                      const std::string& surf_name, State& options, const std::string& structpath,
                      const RTSettings& settings) {
  const bool front = settings.front_or_rear == "front";
  const MatricesOrPaths paths = get_matrices_or_paths(structpath, surf_name, front ? "front" : "rear",
                                                      !settings.calc_profile.empty(), settings.overwrite);
  get_wavelength(options);
  if (settings.Fr_or_TMM == 1 && !settings.lookuptable) throw core::AssertionError("");

  // ------------------------------------------------------------ grid
  const double phi_sym = options.get_double("phi_symmetry");
  AngleGrid grid;
  // A stored grid is taken as it stands, so later calls with the same options share its bins. The
  // incidence direction is not written into a row in this case.
  if (options.contains("saved_angle_vector")) {
    grid = angle_grid_from_value(options.get_attr("saved_angle_vector"));
  } else {
    const std::string spacing =
        options.contains("theta_spacing") ? core::str(options.get_attr("theta_spacing")) : std::string("sin");
    grid = make_angle_vector(options.get_int("n_theta_bins"), phi_sym, options.get_double("c_azimuth"), spacing);
    if (settings.only_incidence_angle) {
      const double theta_in = options.get_double("theta_in"), phi_in = options.get_double("phi_in");
      // The bin is found with the azimuth folded into the symmetry element;
      // the row keeps the direction as given.
      const std::size_t row = grid.row_of(theta_in, fold_phi(phi_in, phi_sym), phi_sym);
      grid.angle_vector[row].theta = theta_in;
      grid.angle_vector[row].phi = phi_in;
    }
    options.set_item("saved_angle_vector", angle_grid_to_value(grid));
  }
  const std::size_t n_a_in = grid.n_a_in();

  if (settings.only_incidence_angle) {
    logger().info("Calculating matrix only for incidence theta/phi");
  } else if (options.contains("n_rays") && options.contains("nx") && options.contains("ny") &&
             options.contains("random_ray_angles")) {
    // Compares rays per cell with the number of bins: 1000 rays over 10 x 10 cells give 10 per
    // cell, too few for 50 bins. The run goes on after the warning, and zero cells skip the test.
    const double cells = options.get_double("nx") * options.get_double("ny");
    if (cells > 0 && std::ceil(options.get_double("n_rays") / cells) < static_cast<double>(n_a_in) &&
        !options.get_attr("random_ray_angles").truthy())
      logger().warning("The number of rays is not sufficient to populate the redistribution matrix!");
  }
  if (!settings.analytical_approx) throw core::AssertionError("");
  if (settings.Fr_or_TMM != 1) throw core::AssertionError("");  // Fresnel facets are not supported

  // ------------------------------------------------------------ surface and media
  const auto* holder = group.is_object() ? group.as_object().get() : nullptr;
  if (!holder) throw core::TypeError("the ray-traced group must be an RTgroup, got " + group.type_name());
  const std::vector<core::Value>& textures = sequence(holder->get_attr("textures"), "the group's textures");
  if (textures.empty()) throw core::ValueError("the ray-traced group holds no texture");
  // Only the first texture is traced. pair holds on to the surface and has to outlive the tracing,
  // because the trace input keeps a bare pointer to it.
  const TexturePair pair = TexturePair::from_value(textures.front());
  const RTSurface& surface = front ? *pair.front : *pair.rear;

  // Ordered from the side the light comes from. Only entries 0 and 1 are read below, so the medium
  // behind the surface is the first of the group's materials if there is one, else the far medium.
  std::vector<core::Value> media;
  media.push_back(front ? incidence : transmission);
  if (holder->has_attr("materials")) {
    const core::Value between = holder->get_attr("materials");
    if (!between.is_none())
      for (const auto& m : sequence(between, "the group's materials")) media.push_back(m);
  }
  media.push_back(front ? transmission : incidence);

  const std::vector<double> wavelengths = to_double_vector(options.get_attr("wavelength"), "wavelength");
  const std::size_t W0 = wavelengths.size();
  if (W0 == 0) throw core::ValueError("ray tracing needs at least one wavelength");
  const std::vector<cplx> n_i = medium_index(media[0], wavelengths);
  const std::vector<cplx> n_t = medium_index(media[1], wavelengths);

  // ------------------------------------------------------------ facet tables
  const TMMLookupTable& table = *settings.lookuptable;
  // The lookup table labels its front side 1 and its rear side -1.
  const std::int64_t side = front ? 1 : -1;
  const std::size_t L = settings.n_absorbing_layers;
  const auto count_set = [](const auto& list) {
    return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [](const auto& x) { return x.has_value(); }));
  };
  // One base block of wavelengths plus one for each differential that has a value. With 2 widths
  // and 1 nk set and 50 wavelengths, B = 4 and W = 200.
  const std::size_t B = 1 + count_set(settings.width_differentials) + count_set(settings.nk_differentials);
  const std::size_t W = B * W0;
  // The limit lies just under 2^32 = 4294967296, which keeps the keys of Entries from wrapping.
  // The product is formed in double so that the test itself cannot overflow.
  if (static_cast<double>(W) * static_cast<double>(std::max<std::size_t>({n_a_in, L, 1})) > 4.0e9)
    throw core::ValueError("too many wavelengths and bins for one interface matrix");

  const NDArray R_s = side_pol(table, "R", side, "s"), T_s = side_pol(table, "T", side, "s");
  const NDArray R_p = side_pol(table, "R", side, "p"), T_p = side_pol(table, "T", side, "p");
  const NDArray A_s = side_pol(table, "Alayer", side, "s"), A_p = side_pol(table, "Alayer", side, "p");
  FacetTables tab;
  tab.radian_table = table["R"].coords().find("angle")->data->as_doubles();
  const std::size_t A = tab.radian_table.size();
  const std::size_t table_rows = R_s.shape().empty() ? 0 : R_s.shape()[0];
  if (R_s.shape() != Shape{table_rows, A})
    throw core::ValueError("the lookup table's R must be wavelengths x angles");
  if (A_s.shape().size() != 3 || A_s.shape()[0] != table_rows || A_s.shape()[1] != A || A_s.shape()[2] != L)
    throw core::ValueError("the lookup table has " + std::to_string(A_s.shape().size() == 3 ? A_s.shape()[2] : 0) +
                           " coating layers, the interface " + std::to_string(L));
  // A block of the table may be longer than W0 but not shorter, or per_block - W0 below would wrap
  // around.
  if (table_rows % B != 0 || table_rows / B < W0)
    throw core::ValueError("the lookup table's " + std::to_string(table_rows) + " wavelength rows do not hold " +
                           std::to_string(B) + " blocks of " + std::to_string(W0) + " wavelengths");
  // The local angle axis is built from this count while local_angle_mat gets A columns, so the two
  // must agree.
  const std::int64_t n_local = options.get_int("lookuptable_angles");
  if (n_local != static_cast<std::int64_t>(A))
    throw core::ValueError("the lookup table has " + std::to_string(A) + " angles, lookuptable_angles is " +
                           std::to_string(n_local));

  // Each block keeps the last W0 rows of its block of the table.
  const std::size_t per_block = table_rows / B;
  // With B = 2, W0 = 3 and 10 table rows, per_block is 5 and the chosen rows are 2, 3, 4 and 7, 8,
  // 9.
  std::vector<std::size_t> src_row(W);
  for (std::size_t b = 0; b < B; ++b)
    for (std::size_t w = 0; w < W0; ++w) src_row[b * W0 + w] = b * per_block + (per_block - W0) + w;

  tab.W = W;
  tab.n_abs_layers = L;
  // Repacked from wavelength-first to angle-first: R_T_table runs over angle, then Rs, Ts, Rp, Tp,
  // then wavelength; A_table over angle, polarisation, wavelength, layer. The order of rt_src and
  // a_src defines the second index.
  tab.R_T_table.resize(A * 4 * W);
  tab.A_table.resize(A * 2 * W * L);
  const std::vector<double>* rt_src[4] = {&R_s.f64(), &T_s.f64(), &R_p.f64(), &T_p.f64()};
  const std::vector<double>* a_src[2] = {&A_s.f64(), &A_p.f64()};
  const int T = job_threads(settings.num_threads);
  const auto n_angles = static_cast<std::int64_t>(A);
#pragma omp parallel for num_threads(T) schedule(static)
  for (std::int64_t kk = 0; kk < n_angles; ++kk)
    for (std::size_t w = 0; w < W; ++w) {
      const auto k = static_cast<std::size_t>(kk);
      const std::size_t s = src_row[w];
      // Negative values are lifted to 0.0. A NaN passes through, because std::max returns its
      // first argument when the comparison is false.
      for (std::size_t q = 0; q < 4; ++q) tab.R_T_table[(k * 4 + q) * W + w] = std::max((*rt_src[q])[s * A + k], 0.0);
      for (std::size_t pol = 0; pol < 2; ++pol)
        for (std::size_t l = 0; l < L; ++l)
          tab.A_table[((k * 2 + pol) * W + w) * L + l] = std::max((*a_src[pol])[(s * A + k) * L + l], 0.0);
    }

  // The struct stores the addresses of surface, grid and tab, so these must stay in place until
  // tracing ends.
  rt_detail::TraceInput in;
  in.surface = &surface;
  in.grid = &grid;
  in.phi_sym = phi_sym;
  in.tables = &tab;
  in.max_interactions = settings.max_interactions;
  // Has W0 entries, not W, and uses the real parts of the indices alone. An index of 1.0 against
  // 3.5 gives about 0.286.
  in.n_ratio.resize(W0);
  for (std::size_t w = 0; w < W0; ++w) in.n_ratio[w] = n_i[w].real() / n_t[w].real();
  in.local_axis = tab.radian_table.empty() ? std::vector<double>{} : lookuptable_angle_axis(n_local);
  rt_detail::check_input(in);

  // ------------------------------------------------------------ tracing
  std::vector<BinEntries> bins;
  std::vector<std::size_t> bin_of(n_a_in);
  if (settings.only_incidence_angle) {
    // One trace serves the whole matrix: each incoming column points to bin 0, which keeps the
    // full width. The direction comes from options, so a stored grid that lacks it works too.
    rt_detail::Workspace ws;
    rt_detail::trace_direction(in, options.get_double("theta_in"), options.get_double("phi_in"), ws);
    bins.resize(1);
    collect(ws, W, n_a_in, L, bins[0]);
    std::fill(bin_of.begin(), bin_of.end(), 0);
  } else {
    // Sized before the threads start, so that a thread can fill bins[i] without the vector being
    // reallocated.
    bins.resize(n_a_in);
    for (std::size_t i = 0; i < n_a_in; ++i) bin_of[i] = i;
    // Progress lines fall before the bins where i / n_a_in reaches the next mark.
    std::vector<std::pair<std::size_t, long long>> lines;
    // A bin yields at most one line, so few bins leave marks unused: 3 bins give 0%, 10% and 20%
    // before bins 0, 1 and 2.
    double mark = 0.0;
    for (std::size_t i = 0; i < n_a_in; ++i)
      if (static_cast<double>(i) / static_cast<double>(n_a_in) >= mark) {
        lines.emplace_back(i, std::llround(mark * 100));
        mark += 0.1;
      }
    const bool has_sink = options.contains("output_file");
    // One workspace per thread, reused from bin to bin; collect copies the results out before the
    // next trace on that thread.
    std::vector<rt_detail::Workspace> spaces(static_cast<std::size_t>(T));
    // An exception must not leave an OpenMP region, so it is parked under its bin and rethrown
    // after the loop. If several bins of a stretch fail, the lowest one is reported.
    std::vector<std::exception_ptr> failure(n_a_in);
    std::size_t begin = 0;
    // Bins are traced in stretches between progress marks, so the sink is written while no
    // parallel loop runs. The first mark sits at bin 0 and gives an empty stretch; the extra pass
    // after the last mark covers the remaining bins.
    for (std::size_t seg = 0; seg <= lines.size() && begin < n_a_in; ++seg) {
      const std::size_t end = seg < lines.size() ? lines[seg].first : n_a_in;
      if (end > begin) {
        const auto first = static_cast<std::int64_t>(begin), last = static_cast<std::int64_t>(end);
#pragma omp parallel for num_threads(T) schedule(dynamic, 1)
        for (std::int64_t ii = first; ii < last; ++ii) {
          const auto i = static_cast<std::size_t>(ii);
          try {
            rt_detail::Workspace& ws = spaces[static_cast<std::size_t>(omp_get_thread_num())];
            rt_detail::trace_direction(in, grid.angle_vector[i].theta, grid.angle_vector[i].phi, ws);
            collect(ws, W, n_a_in, L, bins[i]);
          } catch (...) {
            failure[i] = std::current_exception();
          }
        }
        for (std::size_t i = begin; i < end; ++i)
          if (failure[i]) std::rethrow_exception(failure[i]);
      }
      if (seg < lines.size()) {
        if (has_sink) {
          const std::string message = core::str(options.get_attr("message"));
          write_to_sink(options.get_attr("output_file"),
                        message + " " + settings.front_or_rear + ": " + std::to_string(lines[seg].second) + "%\n");
        }
        begin = end;
      }
    }
  }

  // ------------------------------------------------------------ matrices
  InterfaceMatrixSet out;
  // The middle axis has n_a_in entries for scattering but L for absorption, matching the
  // multiplier that collect used in the keys.
  out.backscatter = assemble(bins, bin_of, &BinEntries::back, W, n_a_in, T);
  out.forwardscatter = assemble(bins, bin_of, &BinEntries::fwd, W, n_a_in, T);
  out.absorption = assemble(bins, bin_of, &BinEntries::abs, W, L, T);
  out.local_angle_mat = NDArray(core::DType::Float64, Shape{n_a_in, A});
  for (std::size_t i = 0; i < n_a_in; ++i)
    std::copy(bins[bin_of[i]].local.begin(), bins[bin_of[i]].local.end(), out.local_angle_mat.f64().begin() + i * A);

  // Just the absorption matrix is written to disk here; the other results are handed back in
  // memory.
  if (settings.save) save_npz(paths.paths.at(1), out.absorption);
  return out;
}

}  // namespace lumivar
