// Read-only tables of the kernel: the band-gap-narrowing table of silicon and the elementary
// charge. They are filled once, while the library loads, before any kernel call; the worker
// threads of a batch only read them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarnel::kernel {

enum class TableInitResult : int32_t {
  ok = 0,             // filled now, or already filled by an earlier call
  empty = 1,          // the table has no rows; nothing stored
  out_of_memory = 2,  // storage could not be allocated; nothing stored
};

// Copies the two columns of the narrowing table (excess carrier densities in cm-3, ascending,
// and narrowing energies in eV). Does nothing once the tables are ready.
TableInitResult init_bgn_tables(const double* densities, const double* energies, std::size_t rows);

// Stores the elementary charge in coulombs. Does nothing once the charge is ready.
void init_kernel_q(double q);

bool tables_ready();
bool q_ready();

// Views of the stored tables (empty until filled).
const double* bgn_densities();
const double* bgn_energies();
int32_t bgn_rows();
double kernel_q();

// Stores value into row[slot] and reports 1 when it is finite. A NaN or an infinity (every
// value whose exponent bits are all ones) is not stored and reports 0, as does a slot outside
// the row of PARAMS_LEN entries or a missing row.
int32_t store_finite_param(double* row, int32_t slot, double value);

}  // namespace quarnel::kernel
