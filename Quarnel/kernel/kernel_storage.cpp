/*
 * Holds the narrowing table and the charge in one process-wide Storage, which the init functions
 * fill and the accessors read. Each has its own ready flag, so they may be filled in either order.
 * No lock is taken, so filling must finish before other threads read.
 */
#include "Quarnel/kernel/kernel_storage.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "Quarnel/kernel/iv_job.hpp"

namespace quarnel::kernel {

namespace {

struct Storage {
  std::vector<double> densities;
  std::vector<double> energies;
  double q = 0.0;
  bool tables_ready = false;
  bool q_ready = false;
};

// Built on first call, so an init run from another file's static initializer finds it constructed.
Storage& storage() {
  static Storage s;
  return s;
}

}  // namespace

TableInitResult init_bgn_tables(const double* densities, const double* energies, std::size_t rows) {
  Storage& s = storage();
  if (s.tables_ready) return TableInitResult::ok;
  if (rows == 0 || densities == nullptr || energies == nullptr) return TableInitResult::empty;
  // The interpolation takes int32 counts.
  if (rows > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
    return TableInitResult::out_of_memory;
  try {
    // Both copies exist before either swap, so a throwing allocation leaves the stored columns
    // untouched.
    std::vector<double> d(densities, densities + rows);
    std::vector<double> e(energies, energies + rows);
    s.densities.swap(d);
    s.energies.swap(e);
  } catch (const std::bad_alloc&) {
    return TableInitResult::out_of_memory;
  }
  // Set only on success, so a failed call can be repeated.
  s.tables_ready = true;
  return TableInitResult::ok;
}

void init_kernel_q(double q) {
  Storage& s = storage();
  if (s.q_ready) return;
  s.q = q;
  s.q_ready = true;
}

bool tables_ready() { return storage().tables_ready; }
bool q_ready() { return storage().q_ready; }

const double* bgn_densities() { return storage().densities.data(); }
const double* bgn_energies() { return storage().energies.data(); }
// The cast cannot overflow, as init_bgn_tables refuses larger tables.
int32_t bgn_rows() { return static_cast<int32_t>(storage().densities.size()); }
double kernel_q() { return storage().q; }

int32_t store_finite_param(double* row, int32_t slot, double value) {
  // Slots 0 to 7 pass; a refusal leaves the row's old contents.
  if (row == nullptr || slot < 0 || slot >= PARAMS_LEN) return 0;
  if (!std::isfinite(value)) return 0;
  row[slot] = value;
  return 1;
}

}  // namespace quarnel::kernel
