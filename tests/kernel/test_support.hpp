// Shared helpers of the kernel tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Quarnel/kernel/iv_job.hpp"
#include "Quarnel/kernel/kernel_storage.hpp"

namespace kernel_test {

// The band-gap-narrowing table and charge of the tests (the same values as the fixture script).
inline constexpr double kBgnDensities[] = {1e14, 1e15, 1e16, 1e17, 1e18};
inline constexpr double kBgnEnergies[] = {0.0005, 0.0012, 0.0031, 0.0080, 0.0190};
inline constexpr double kQ = 1.602176634e-19;

inline void ensure_storage() {
  quarnel::kernel::init_bgn_tables(kBgnDensities, kBgnEnergies, 5);
  quarnel::kernel::init_kernel_q(kQ);
}

// Points a job's outputs at the caller's buffers: the curve (V and I sized to the
// job's capacity), its length, and per end the extrapolation flag, slope and
// current-domain limit.
inline void connect_outputs(quarnel::kernel::IVJob& job, std::vector<double>& V, std::vector<double>& I,
                            int32_t& len, uint8_t (&ea)[2], double (&slope)[2], uint8_t (&lim)[2]) {
  job.out_V = V.data();
  job.out_I = I.data();
  job.out_len = &len;
  job.out_extrapolation_allowed = ea;
  job.out_extrapolation_dI_dV = slope;
  job.out_has_I_domain_limit = lim;
}

// Rows of comma-separated numbers of a fixture file; lines starting with '#' are skipped.
inline std::vector<std::vector<double>> read_csv(const std::string& name) {
  std::vector<std::vector<double>> rows;
  std::ifstream f(std::string(LUMIVAR_TEST_DATA) + "/kernel/" + name);
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<double> r;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) r.push_back(std::stod(cell));
    rows.push_back(r);
  }
  return rows;
}

}  // namespace kernel_test
