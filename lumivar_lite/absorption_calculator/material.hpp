// Materials with tabulated refractive index n and extinction coefficient k,
// and the reader of material data files.
//
// A material data file is UTF-8 text: line 1 is a header of any content, every
// further line holds comma-separated numbers, column 0 the wavelength in nm in
// ascending order, then n, or k, or (combined files) n and k. Blank lines are
// skipped and text after '#' is a comment. Tables are kept as 2 x N arrays:
// row 0 wavelengths in metres, row 1 values.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ndarray.hpp"
#include "core/object.hpp"
#include "core/value.hpp"

namespace lumivar {

// One tabulated quantity over wavelength (metres).
struct MaterialTable {
  std::vector<double> wavelength;
  std::vector<double> values;
  core::NDArray to_array() const;  // 2 x N
};

// The numeric rows of a data file after its header line; every row has the
// same number of columns (ValueError naming the file and line otherwise).
// FileError when the file cannot be read.
std::vector<std::vector<double>> read_numeric_rows(const std::string& path);

// An n-only or k-only file: column 0 (nm) and column 1. ValueError
// "Expected at least 2 columns in file: {path}" (also for a file without rows).
MaterialTable read_single_table(const std::string& path);

// A combined file: n in column 1, k in column 3 when there are more than 3
// columns, else column 2. ValueError "Expected at least 3 columns in nk file: {path}".
std::pair<MaterialTable, MaterialTable> read_nk_tables(const std::string& path);

class SimpleMaterial : public core::Object {
 public:
  SimpleMaterial() = default;

  static const core::ClassInfo& static_class_info();
  const core::ClassInfo& class_info() const override { return static_class_info(); }

  // `n_data` from the n-only file at `n_path`.
  void load_n_data();
  // `k_data` from the k-only file at `k_path`.
  void load_k_data();
  // Both tables from the combined file at `n_path`; with a list of
  // {parameter, path} maps, lists of tables plus `nk_parameters` and `nk_parameter`.
  void load_nk_data();

  // Linear interpolation in the table (the first of a list); wavelengths
  // outside the table take the value at the nearer end. AttributeError before
  // the table is loaded.
  double n(double wavelength) const;
  double k(double wavelength) const;
  std::vector<double> n(const std::vector<double>& wavelengths) const;
  std::vector<double> k(const std::vector<double>& wavelengths) const;
  // Absorption coefficient 4 pi k / wavelength, in 1/m.
  double alpha(double wavelength) const;
  std::vector<double> alpha(const std::vector<double>& wavelengths) const;

  // The table currently used by n or k.
  MaterialTable n_table() const { return table_of("n_data"); }
  MaterialTable k_table() const { return table_of("k_data"); }

  // "<SimpleMaterial NAME>"
  std::string repr() const override;

 private:
  MaterialTable table_of(const char* field) const;
  std::string path_of(const char* field) const;
};

using SimpleMaterialPtr = std::shared_ptr<SimpleMaterial>;

// Adds "SimpleMaterial" (a constructor without arguments) to a namespace.
void add_material_names(core::OrderedMap<core::Value>& names);

}  // namespace lumivar
