// Absorption-depth profiles after an optical run: how the power absorbed in
// the cell's bulk, or in one thin layer of a coated face, is spread over
// depth. Both read the server's `SC`, `bulk_indices` and `active_interface`
// as the last optical run left them, and the first result of one side's
// results (the list `run_simulation` or `calculate_RAT` gives a statement).
//
// Profiles are W x N arrays (wavelengths x depths) of absorbed fraction of
// the incident power per centimetre; a row times the depth weights w sums to
// the absorbed fraction at that wavelength. The front part is light that
// enters the element from above, the rear part light from below, with the
// rear depth measured from the grid's last point.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ndarray.hpp"
#include "core/value.hpp"
#include "server/vocabulary.hpp"

namespace server {

struct AbsorptionProfile {
  core::NDArray front, rear;  // W x N
  std::vector<double> w;      // N depth weights in centimetres
  // The statement form: (front, rear, w) as arrays.
  core::Value to_value() const;
};

// Half differences of neighbouring depths times `to_cm` (1e-4 for
// micrometres, 1e-7 for nanometres). ValueError for fewer than 2 depths, or
// depths that are not finite and strictly ascending.
std::vector<double> depth_weights(const std::vector<double>& z, double to_cm);

// The bulk profile of the cell bulk (`bulk_indices`[1]); z in micrometres.
AbsorptionProfile bulk_profile(const ServerState& state, const core::Value& results, const std::vector<double>& z,
                               const std::optional<std::string>& out_path = {});

// The profile of layer `which_layer` (from 0) of the face in slot
// `which_interface` (0 to 5, the slots of `active_interface`); z in
// nanometres. Nothing, and no file, when the slot is absent or the layer's
// profile was not asked for (its number is not in the face's prof_layers).
std::optional<AbsorptionProfile> layer_profile(const ServerState& state, const core::Value& results,
                                               const std::vector<double>& z, std::int64_t which_interface,
                                               std::int64_t which_layer,
                                               const std::optional<std::string>& out_path = {});

// No header; one line per wavelength of front + rear, values as %e joined by ",".
void write_profile_table(const std::string& path, const core::NDArray& front, const core::NDArray& rear);

// Adds bulk_profile and layer_profile.
void add_absorption_profile_names(ServerNames& names, const std::shared_ptr<ServerState>& state);

}  // namespace server
