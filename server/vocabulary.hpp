// The server names of the statement namespace, and the process-wide optical
// state they expose.
//
// A statement looks a name up first in the connection's `variables`, then in
// this table. The table is fixed by the server: statements never rebind its
// names (a binding in `variables` only hides one from later statements). Some
// names hold a fixed value (the constructors and builders of the optical
// model); others are read afresh at every lookup (`SC`, `bulk_indices`,
// `active_interface`, `output_file`), so a statement always sees the value the
// server's own operations use at that moment.
//
// Later server operations add their names with `ServerNames::set` (see
// `make_server_names`, which marks the place).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ndarray.hpp"
#include "core/object.hpp"
#include "core/ordered_map.hpp"
#include "core/value.hpp"
#include "lumivar_lite/state.hpp"
#include "server/connection.hpp"

namespace server {

// The wavelength grid of the server in metres: n x 1e-9 for n = 300, 305, ..., 1200.
inline constexpr int kWavelengthCount = 181;
std::shared_ptr<core::NDArray> make_wavelengths();

// The server's options record: every default of the optics package, then the
// server's own grid and ray-tracing settings. `wavelengths` becomes the
// record's `wavelength` entry (shared, not copied).
std::shared_ptr<lumivar::State> make_server_options(const std::shared_ptr<core::NDArray>& wavelengths);

// The progress sink of a block as a statement sees it: `write` (text) returns
// the number of characters passed on; `flush` () sends what is pending. A
// failure of the client connection passes on as core::ConnectionError.
class ProgressSink : public core::Object {
 public:
  explicit ProgressSink(std::shared_ptr<FilteredWriter> writer) : writer_(std::move(writer)) {}
  static const core::ClassInfo& static_class_info();
  const core::ClassInfo& class_info() const override { return static_class_info(); }
  FilteredWriter& writer() const { return *writer_; }

 private:
  std::shared_ptr<FilteredWriter> writer_;  // never null
};

// The server's optical globals, kept for the life of the process and shared
// by every block.
struct ServerState {
  std::shared_ptr<core::NDArray> wavelengths;  // 181 values in metres
  std::shared_ptr<lumivar::State> options;     // one record for every optical call
  core::Value SC;                              // Structure of the last run, or none
  core::ListPtr bulk_indices;                  // [0, 0, 0] at start
  core::ListPtr active_interface;              // six times -1 at start
  // The progress sink of the running block; null before the first statement.
  std::shared_ptr<FilteredWriter> output_file;

  ServerState();
  // `output_file` as a statement value: a ProgressSink, or none before the first block.
  core::Value output_file_value() const;
};

// The table of server names.
class ServerNames {
 public:
  using Getter = std::function<core::Value()>;

  // A name with a fixed value.
  void set(const std::string& name, core::Value value);
  // A name whose value is read at every lookup.
  void set_live(const std::string& name, Getter get);

  bool contains(const std::string& name) const { return names_.contains(name); }
  // The value under `name`, or nothing when the server has no such name.
  std::optional<core::Value> find(const std::string& name) const;
  std::vector<std::string> names() const;

 private:
  core::OrderedMap<Getter> names_;
};

// Every server name that exists today, reading the live ones from `state`.
ServerNames make_server_names(const std::shared_ptr<ServerState>& state);

}  // namespace server
