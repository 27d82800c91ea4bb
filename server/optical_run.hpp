// The server's optical run: materials and thin layers from material data
// files, the assembly of a cover-and-cell stack into a Structure, its
// processing and simulation from the front and the rear, and the result
// tables of each simulated side.
//
// The run keeps what it builds in the server's state: `SC`, `bulk_indices`
// (top cover, cell bulk, bottom cover among the bulk layers of `SC`, -1 when
// absent) and `active_interface` (the six coated faces among its interfaces:
// top cover front and rear, cell front and back, bottom cover front and rear,
// -1 when absent). The absorption profiles read them afterwards.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "lumivar_lite/absorption_calculator/material.hpp"
#include "lumivar_lite/matrix_formalism/multiply_matrices.hpp"
#include "lumivar_lite/structure.hpp"
#include "server/vocabulary.hpp"

namespace server {

// Names the run gives to the elements it creates.
inline constexpr const char* kCoverFaceName = "glass";
inline constexpr const char* kCellFrontName = "Perovskite_aSi_widthcorr";
inline constexpr const char* kCellBackName = "aSi_ITO_2";
inline constexpr const char* kSpacerName = "spacer";

// A material named `name` from one combined n,k data file, or from an n-only
// and a k-only file when `k_file_path` is given. Backslashes in the paths
// become slashes; the paths are otherwise used as given. File formats and
// failures are those of the material reader.
std::shared_ptr<lumivar::SimpleMaterial> create_new_material(const std::string& name, const std::string& n_file_path,
                                                             const std::optional<std::string>& k_file_path = {});

// A thin layer of `thickness_nm` nanometres (stored in metres) of such a material.
std::shared_ptr<lumivar::Layer> create_new_layer(const std::string& name, double thickness_nm,
                                                 const std::string& n_file_path,
                                                 const std::optional<std::string>& k_file_path = {});

// The inputs of an optical run, in the order a statement passes them.
struct OpticalRunInputs {
  core::Value top_medium, bottom_medium;       // SimpleMaterial
  core::Value front_materials;                 // list of Layer (cell front coating, top to bottom)
  core::Value front_roughness;                 // Roughness or none
  core::Value back_materials;                  // list of Layer (cell back coating)
  core::Value rear_roughness;                  // Roughness or none
  core::Value surf, surf_back;                 // texture pairs of the cell's front and back
  core::Value cell_bulk;                       // BulkLayer
  std::array<core::Value, 6> active_layer_indices;  // prof_layers of the six faces, slot order
  core::Value top_cover_bulk;                  // BulkLayer or none
  core::Value top_cover_front_materials, top_cover_rear_materials;
  core::Value bottom_cover_bulk;               // BulkLayer or none
  core::Value bottom_cover_front_materials, bottom_cover_rear_materials;
  core::Value enable_front_incidence;          // simulated when equal to 1
  core::Value front_angular_distribution;
  core::Value enable_rear_incidence;
  core::Value rear_angular_distribution;
  std::optional<std::string> front_out_path, rear_out_path;
  bool reconstruct_SC = true;
};

struct OpticalRunResults {
  std::vector<lumivar::RATResult> front, rear;  // empty for a side not simulated
};

// The optical run (see the file comment). Progress lines go to the state's
// current progress sink; the options record keeps `output_file` and, per
// simulated side, `incident_side`, `incidence_angular_distribution` and
// `message`. What was done before a failure stays done.
OpticalRunResults run_simulation(ServerState& state, const OpticalRunInputs& inputs);

// One side's result table: column names and one column of values per name,
// each with one value per wavelength.
struct ResultTable {
  std::vector<std::string> names;
  std::vector<std::vector<double>> columns;
};

// The table of `result` for light from the front (side 1) or the rear (-1).
// `wavelengths` (metres) are the wavelengths the run simulated.
ResultTable make_result_table(const lumivar::RATResult& result, int side, const std::vector<double>& wavelengths,
                              const core::ListPtr& bulk_indices, const core::ListPtr& active_interface);

// Header line of the names joined by ",", then one line per wavelength, each
// value as %.18e. FileError when the file cannot be written.
void write_result_table(const std::string& path, const ResultTable& table);

// Adds run_simulation, create_new_material, create_new_layer, and the
// statement forms of process_structure and calculate_RAT.
void add_optical_run_names(ServerNames& names, const std::shared_ptr<ServerState>& state);

// Writes one progress line (text and a line end) to the state's current sink
// and flushes it; nothing when no block is running.
void progress_line(const ServerState& state, const std::string& text);

}  // namespace server
