/*
 * Turns a lookup table of reflection, transmission and layer absorption over angle into scattering
 * matrices for a flat interface. An angle grid supplies the incoming and outgoing direction bins;
 * the table is interpolated once per polar bin, then each incoming bin is paired with its mirror
 * direction and, per wavelength, its refracted direction. Values and directions meet in the last
 * loop, which collects the sparse entries. The grid is read from the options or stored there, so
 * calls that share the options share the bins. Shape and option checks run before the table values
 * are indexed.
 */
#include "lumivar_lite/transfer_matrix_method/planar_matrices.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/array_ops.hpp"
#include "core/errors.hpp"
#include "lumivar_lite/utilities.hpp"

namespace lumivar {

namespace {

// Takes the real index only; a medium that is none counts as index 1.
double medium_n(const core::Value& medium, double wavelength_m) {
  if (medium.is_none()) return 1.0;
  return material_n(medium)({wavelength_m}).at(0);
}

// Table variable of one side and polarisation as a dense array (KeyError
// "label ... not found" for a missing side or pol).
NDArray side_pol(const TMMLookupTable& table, const char* var, std::int64_t side, const char* pol) {
  return table[var].loc({{"side", core::Value(side)}, {"pol", core::Value(pol)}}).to_array(core::DType::Float64);
}

}  // namespace

InterfaceMatrixSet TMM(const std::vector<core::Value>& layers, const core::Value& incidence,
                       const core::Value& transmission, const std::string& surf_name, State& options,
                       const std::string& structpath, const PlanarSettings& settings) {
  const bool front = settings.front_or_rear == "front";
  get_matrices_or_paths(structpath, surf_name, front ? "front" : "rear", !settings.prof_layers.empty(),
                        settings.overwrite);
  if (!settings.lookuptable) throw core::ValueError("a planar interface needs its lookup table");
  const TMMLookupTable& table = *settings.lookuptable;

  get_wavelength(options);
  const std::vector<double> wavelengths = to_double_vector(options.get_attr("wavelength"), "wavelength");
  const std::size_t W = wavelengths.size();
  const double phi_sym = options.get_double("phi_symmetry");

  // ------------------------------------------------------------ grid
  AngleGrid grid;
  std::optional<std::size_t> replaced_row;
  // A saved grid is taken as it is: the bin count, spacing and only_incidence_angle then have no
  // effect. Otherwise the new grid, with the replaced row in it, is stored so the next call with
  // these options gets the same bins.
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
      replaced_row = row;
    }
    options.set_item("saved_angle_vector", angle_grid_to_value(grid));
  }
  const std::size_t n_a_in = grid.n_a_in();
  const std::size_t n_rows = grid.n_rows();

  // One polar centre per upper polar bin. A row whose centre was replaced by
  // the incidence direction gives its bin's centre (also when the grid comes
  // from saved_angle_vector).
  std::size_t n_upper = 0;
  while (n_upper < grid.n_polar_bins() && static_cast<std::size_t>(grid.theta_first_index[n_upper]) < n_a_in)
    ++n_upper;
  std::vector<double> thetas(n_upper);
  for (std::size_t p = 0; p < n_upper; ++p) {
    const auto first = static_cast<std::size_t>(grid.theta_first_index[p]);
    const auto count = static_cast<std::size_t>(grid.N_azimuths[p]);
    // Rows of one polar bin normally share the middle of the bin, 0.25 for edges 0.2 and 0.3, or 0
    // for the first bin. A row further than 1e-12 away is taken as a replaced one and its angle
    // stands for the whole bin; with several, the last wins. If this call made the replacement,
    // only that row is looked at.
    const double nominal = p == 0 ? 0.0 : 0.5 * (grid.theta_intv[p] + grid.theta_intv[p + 1]);
    thetas[p] = grid.angle_vector[first].theta;
    for (std::size_t r = first; r < first + count; ++r) {
      const bool odd = replaced_row ? r == *replaced_row : std::fabs(grid.angle_vector[r].theta - nominal) > 1e-12;
      if (odd) thetas[p] = grid.angle_vector[r].theta;
    }
  }

  // ------------------------------------------------------------ table
  const std::int64_t side = front ? 1 : -1;
  const std::size_t n = layers.size();
  const auto count_set = [](const auto& list) {
    return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [](const auto& x) { return x.has_value(); }));
  };
  // The baseline plus one block per differential that is set: two widths and no nk give 3 blocks,
  // so 30 wavelengths make 90 output rows.
  const std::size_t B = 1 + count_set(settings.width_differentials) + count_set(settings.nk_differentials);

  const NDArray R_s = side_pol(table, "R", side, "s"), R_p = side_pol(table, "R", side, "p");
  const NDArray T_s = side_pol(table, "T", side, "s"), T_p = side_pol(table, "T", side, "p");
  const NDArray A_s = side_pol(table, "Alayer", side, "s"), A_p = side_pol(table, "Alayer", side, "p");
  const std::vector<double> t = table["R"].coords().find("angle")->data->as_doubles();
  const std::size_t A_t = t.size();
  const std::size_t table_rows = R_s.shape()[0];
  if (A_s.shape().size() != 3 || A_s.shape()[2] != n)
    throw core::ValueError("the lookup table has " + std::to_string(A_s.shape().size() == 3 ? A_s.shape()[2] : 0) +
                           " coating layers, the interface " + std::to_string(n));
  if (table_rows % B != 0 || table_rows / B < W)
    throw core::ValueError("the lookup table's " + std::to_string(table_rows) + " wavelength rows do not hold " +
                           std::to_string(B) + " blocks of " + std::to_string(W) + " wavelengths");
  const std::int64_t loc_cols = options.get_int("lookuptable_angles");
  if (loc_cols != static_cast<std::int64_t>(A_t))
    throw core::ValueError("the lookup table has " + std::to_string(A_t) + " angles, lookuptable_angles is " +
                           std::to_string(loc_cols));
  const std::string pol = core::str(options.get_attr("pol"));
  if (pol != "u" && pol != "s" && pol != "p") throw core::ValueError("pol must be 's', 'p' or 'u', got " + pol);
  const double ws = pol == "p" ? 0.0 : (pol == "s" ? 1.0 : 0.5), wp = 1.0 - ws;

  // Table row of each output row: each block keeps the last W rows of its block.
  const std::size_t rows = B * W, per_block = table_rows / B;
  std::vector<std::size_t> src_row(rows);
  // With 80 table rows, 2 blocks and 30 wavelengths, each block has 40 rows and its first 10 are
  // skipped: output row 0 reads table row 10, output row 30 reads row 50.
  for (std::size_t b = 0; b < B; ++b)
    for (std::size_t w = 0; w < W; ++w) src_row[b * W + w] = b * per_block + (per_block - W) + w;

  // Interpolation weights per polar bin.
  struct Lerp {
    std::size_t k0, k1;
    double f0, f1;
  };
  std::vector<Lerp> lerp(n_upper);
  for (std::size_t p = 0; p < n_upper; ++p) {
    // Finds the last table angle not above the bin centre; the angles must ascend. With angles 0,
    // 0.1 and 0.2 and a centre of 0.125, k is 1 and the weights are 0.75 and 0.25. At or past the
    // last angle the last value is held, which also avoids reading beyond the table. A centre
    // below the first angle extends the line through the first two.
    const std::size_t right = core::searchsorted(t, thetas[p], core::Side::Right);
    const std::size_t k = right == 0 ? 0 : right - 1;
    if (k + 1 >= A_t) {
      lerp[p] = {A_t - 1, A_t - 1, 1.0, 0.0};
    } else {
      const double span = t[k + 1] - t[k];
      lerp[p] = {k, k + 1, (t[k + 1] - thetas[p]) / span, (thetas[p] - t[k]) / span};
    }
  }
  // R, T: rows x polar bins; absorption: rows x polar bins x layers.
  std::vector<double> R(rows * n_upper), Tr(rows * n_upper), Abs(rows * n_upper * n);
  const auto& rs = R_s.f64();
  const auto& rp = R_p.f64();
  const auto& ts = T_s.f64();
  const auto& tp = T_p.f64();
  const auto& as = A_s.f64();
  const auto& ap = A_p.f64();
  const auto pos = [](double v) { return std::max(v, 0.0); };
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t s = src_row[r];
    for (std::size_t p = 0; p < n_upper; ++p) {
      const Lerp& L = lerp[p];
      const auto at = [&](const std::vector<double>& v, std::size_t i0, std::size_t i1) {
        // Negative table values are cut to 0 before mixing, each on its own, so they cannot lower
        // the neighbour's share.
        return L.f0 * pos(v[i0]) + L.f1 * pos(v[i1]);
      };
      // The arrays are flat in row-major order, wavelength row, angle, then layer, so i0 * n + l
      // reaches layer l at the same row and angle.
      const std::size_t i0 = s * A_t + L.k0, i1 = s * A_t + L.k1;
      R[r * n_upper + p] = ws * at(rs, i0, i1) + wp * at(rp, i0, i1);
      Tr[r * n_upper + p] = ws * at(ts, i0, i1) + wp * at(tp, i0, i1);
      for (std::size_t l = 0; l < n; ++l)
        Abs[(r * n_upper + p) * n + l] = ws * at(as, i0 * n + l, i1 * n + l) + wp * at(ap, i0 * n + l, i1 * n + l);
    }
  }

  // ------------------------------------------------------------ local angles
  NDArray local(core::DType::Float64, Shape{n_a_in, A_t});
  for (std::size_t i = 0; i < n_a_in; ++i) {
    // Marks one table angle per incoming bin: the last one strictly below the row's angle, or the
    // first if there is none. With angles 0, 0.1 and 0.2, a row at 0.15 marks index 1, while a row
    // at exactly 0.1 marks index 0.
    const std::size_t below = core::searchsorted(t, grid.angle_vector[i].theta, core::Side::Left);
    const std::size_t k = std::min(below == 0 ? 0 : below - 1, A_t - 1);
    local.f64()[i * A_t + k] = 1.0;
  }

  // ------------------------------------------------------------ out directions
  // Refractive-index ratio from the medium the light comes from into the other.
  const core::Value& from = front ? incidence : transmission;
  const core::Value& into = front ? transmission : incidence;
  std::vector<double> ratio(W);
  // From index 1 into an index of 1.5 the ratio is 0.667; the other way it is 1.5 and total
  // reflection starts at about 41.8 degrees.
  for (std::size_t w = 0; w < W; ++w) ratio[w] = medium_n(from, wavelengths[w]) / medium_n(into, wavelengths[w]);

  std::vector<std::size_t> refl_col(n_a_in), polar_of(n_a_in);
  std::vector<std::int64_t> trans_col(n_a_in * W);
  for (std::size_t i = 0; i < n_a_in; ++i) {
    const AngleRow& row = grid.angle_vector[i];
    const double phi_out = fold_phi(row.phi + std::numbers::pi, phi_sym);
    polar_of[i] = static_cast<std::size_t>(row.theta_bin);
    // polar_of later indexes tables with n_upper columns, so a larger value must stop here.
    if (polar_of[i] >= n_upper) throw core::ValueError("an incoming bin lies outside the upper hemisphere");
    refl_col[i] = grid.row_of(row.theta, phi_out, phi_sym);
    if (refl_col[i] >= n_a_in) throw core::ValueError("a reflected direction lies outside the upper hemisphere");
    for (std::size_t w = 0; w < W; ++w) {
      const double x = ratio[w] * std::sin(row.theta);
      // Negated so that a NaN ratio also takes this branch and asin only sees values up to 1.
      if (!(x <= 1.0)) {
        trans_col[i * W + w] = -1;  // total internal reflection
        continue;
      }
      // Polar angles of the lower hemisphere run from pi/2 to pi. For a ratio of 0.667 and 30
      // degrees, x is 0.333, the refracted angle 19.5 degrees and the bin the one holding 160.5
      // degrees.
      const std::size_t r = grid.row_of(std::numbers::pi - std::asin(x), phi_out, phi_sym);
      if (r < n_a_in || r >= n_rows) throw core::ValueError("a transmitted direction lies outside the lower hemisphere");
      // Columns count from the first lower-hemisphere row, so n_a_in is taken off.
      trans_col[i * W + w] = static_cast<std::int64_t>(r - n_a_in);
    }
  }

  // ------------------------------------------------------------ matrices
  // Stored values grouped by wavelength row, incoming bin ascending; zeros are not stored.
  std::vector<std::vector<std::int64_t>> bc(3), fc(3), ac(3);
  std::vector<double> bd, fd, ad;
  for (std::size_t r = 0; r < rows; ++r) {
    // Each block repeats the same wavelengths, so all blocks share the directions found per
    // wavelength.
    const std::size_t w = r % W;
    for (std::size_t i = 0; i < n_a_in; ++i) {
      const std::int64_t tc = trans_col[i * W + w];
      const double tv = Tr[r * n_upper + polar_of[i]];
      // Without a refracted direction the transmittance is reflected too
      // (beyond the critical angle the table can still give some: interpolated
      // from an angle below it, or carried into an absorbing exit medium).
      const double v = R[r * n_upper + polar_of[i]] + (tc < 0 ? tv : 0.0);
      if (v != 0.0) {
        bc[0].push_back(static_cast<std::int64_t>(r));
        bc[1].push_back(static_cast<std::int64_t>(refl_col[i]));
        bc[2].push_back(static_cast<std::int64_t>(i));
        bd.push_back(v);
      }
      if (tc >= 0 && tv != 0.0) {
        fc[0].push_back(static_cast<std::int64_t>(r));
        fc[1].push_back(tc);
        fc[2].push_back(static_cast<std::int64_t>(i));
        fd.push_back(tv);
      }
    }
    // Layer outside, incoming bin inside, which keeps the entries ascending by row, layer and bin.
    for (std::size_t l = 0; l < n; ++l)
      for (std::size_t i = 0; i < n_a_in; ++i) {
        const double v = Abs[(r * n_upper + polar_of[i]) * n + l];
        if (v != 0.0) {
          ac[0].push_back(static_cast<std::int64_t>(r));
          ac[1].push_back(static_cast<std::int64_t>(l));
          ac[2].push_back(static_cast<std::int64_t>(i));
          ad.push_back(v);
        }
      }
  }
  InterfaceMatrixSet out;
  out.backscatter = COO(std::move(bc), NDArray(std::move(bd)), Shape{rows, n_a_in, n_a_in});
  out.forwardscatter = COO(std::move(fc), NDArray(std::move(fd)), Shape{rows, n_a_in, n_a_in});
  out.absorption = COO(std::move(ac), NDArray(std::move(ad)), Shape{rows, n, n_a_in});
  out.local_angle_mat = std::move(local);
  return out;
}

}  // namespace lumivar
