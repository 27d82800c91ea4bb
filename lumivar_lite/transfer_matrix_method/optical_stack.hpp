// Optical stacks: a list of thin layers between an incidence and an exit
// medium, turned into the thickness and refractive-index lists of the
// transfer-matrix core; and three calculations on such a stack at one angle
// of incidence (reflection/absorption/transmission, ellipsometric angles and
// depth profiles of the absorbed light).
//
// Wavelengths given to a stack are in nm; materials are asked in metres.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/value.hpp"
#include "lumivar_lite/transfer_matrix_method/tmm_core_vec.hpp"

namespace lumivar {

using tmm::cd;

// A spectral quantity of a material: values at wavelengths in metres.
using SpectralFn = std::function<std::vector<double>(const std::vector<double>&)>;

// The material's n (or k) as a spectral function. A SimpleMaterial is asked
// directly; any other object through its `n` (`k`) method. TypeError for a
// value that is not an object.
SpectralFn material_n(const core::Value& material);
SpectralFn material_k(const core::Value& material);

// Memoised lookup of a spectral function: a call with an array of wavelengths
// looks the exact values up in a least-recently-used cache of `maxsize`
// entries and calls the function only on a miss; a single number is passed
// straight through. Results are shared and never modified. Not thread-safe:
// a cache belongs to one stack, used from one thread.
class ArrayCache {
 public:
  struct CacheInfo {
    std::size_t hits = 0, misses = 0, maxsize = 0, currsize = 0;
  };
  using Result = std::shared_ptr<const std::vector<double>>;

  explicit ArrayCache(SpectralFn fn, std::size_t maxsize = 128);

  double operator()(double x) const;
  Result operator()(const std::vector<double>& x) const;

  CacheInfo cache_info() const;
  void cache_clear();

 private:
  struct KeyHash {
    std::size_t operator()(const std::vector<double>& k) const;
  };
  struct KeyEq {
    bool operator()(const std::vector<double>& a, const std::vector<double>& b) const;
  };
  using Entry = std::pair<std::vector<double>, Result>;

  SpectralFn fn_;
  std::size_t maxsize_;
  mutable std::list<Entry> lru_;  // most recently used first
  mutable std::unordered_map<std::vector<double>, std::list<Entry>::iterator, KeyHash, KeyEq> index_;
  mutable std::size_t hits_ = 0, misses_ = 0;
};

using ArrayCachePtr = std::shared_ptr<ArrayCache>;

// Per layer: empty, or a step of the layer's nk parameter.
using NkDifferentials = std::vector<std::optional<double>>;

// Complex indices of all media over a wavelength array (media x wavelengths),
// with the differential rows when they were asked for.
struct StackIndices {
  std::vector<std::vector<cd>> baseline;
  // Present when nk differentials were given: [empty, per layer..., empty].
  std::optional<std::vector<std::optional<std::vector<cd>>>> diff;
};

class OptiStack {
 public:
  // layers: Layer objects (a map is converted to a structure first);
  // substrate and incidence: materials or none (index 1).
  explicit OptiStack(const core::Value& structure = core::make_list(), bool no_back_reflection = false,
                     core::Value substrate = {}, core::Value incidence = {});
  OptiStack(const std::vector<core::Value>& layers, bool no_back_reflection, core::Value substrate = {},
            core::Value incidence = {});

  // Appends the layers. Raw-data layers and dielectric-model layers are not
  // supported (NotImplementedError, nothing added).
  void add_layers(const core::Value& layers);
  void add_layers(const std::vector<core::Value>& layers);

  // Indices of [incidence, layers..., (absorbing back layer,) exit] at
  // wavelengths in nm. The incidence medium is always taken lossless.
  std::vector<std::vector<cd>> get_indices(const std::vector<double>& wavelengths_nm) const;
  StackIndices get_indices(const std::vector<double>& wavelengths_nm, const NkDifferentials& nk_differentials) const;
  // [inf, thicknesses..., (1e6,) inf] in nm.
  std::vector<double> get_widths() const;
  // k of the absorbing back layer at wavelengths in metres.
  std::vector<double> k_absorbing(const std::vector<double>& wavelengths_m) const;

  // Out-of-range indices print a message and leave the stack unchanged.
  void remove_layer(std::int64_t idx);
  void swap_layers(std::int64_t idx1, std::int64_t idx2);
  // AssertionError unless there is one width (nm) per layer.
  void set_widths(const std::vector<double>& widths_nm);

  std::vector<double> widths;               // nm, top to bottom
  std::vector<ArrayCachePtr> n_data, k_data;
  std::vector<core::Value> models;          // per layer; none (no dielectric models)
  std::vector<core::Value> layers;          // the layer objects, in stack order
  core::Value substrate, incidence;
  SpectralFn n_sub, k_sub, n_sup, k_sup;    // set when the media are given
  std::size_t num_layers = 0;
  bool no_back_reflection = false;

 private:
  void add_layer(const core::Value& layer);
  void set_media();
};

// ------------------------------------------------------------ calculations

// The run of one polarisation: coherent or incoherent.
struct StackRun {
  std::optional<tmm::CohTmmResult> coh;
  std::optional<tmm::IncTmmResult> inc;
};

struct RatSettings {
  double angle = 0.0;  // degrees
  std::string pol = "u";
  bool coherent = true;
  std::optional<tmm::CoherencyList> coherency_list;  // per layer
  bool no_back_reflection = true;
  int num_threads = 0;
};

struct RatResult {
  std::vector<double> R, A, T;      // per wavelength
  tmm::RTable all_p, all_s;         // unpolarised incoherent runs: power entering, wavelength x incoherent medium
  std::optional<StackRun> out, out_s, out_p;
  tmm::RTable A_per_layer_s, A_per_layer_p;
  tmm::RTable A_per_layer;          // medium x wavelength (row 0 reflected, last row transmitted)
};

// The stack is used as it comes with its no_back_reflection set to the setting.
RatResult calculate_rat(OptiStack& stack, const std::vector<double>& wavelengths_nm, const RatSettings& settings = {});
// A stack of the layers between media of index 1.
RatResult calculate_rat(const std::vector<core::Value>& layers, const std::vector<double>& wavelengths_nm,
                        const RatSettings& settings = {});

// The coherency list of a stack's media: "i" + list + "i" (+ "i" for the
// absorbing back layer). AssertionError on a wrong length, RuntimeError when absent.
tmm::CoherencyList extend_coherency_list(const std::optional<tmm::CoherencyList>& list, std::size_t num_layers,
                                         bool no_back_reflection, const char* length_message);

struct EllipsometryResult {
  tmm::RTable psi, Delta;  // wavelengths x angles, degrees
};
EllipsometryResult calculate_ellipsometry(OptiStack& stack, const std::vector<double>& wavelengths_nm,
                                          const std::vector<double>& angles_deg, bool no_back_reflection = true,
                                          int num_threads = 0);

struct ProfileSettings : RatSettings {
  std::optional<double> z_limit;          // nm; default the total thickness of the layers
  double steps_size = 2.0;                // nm
  std::optional<std::vector<double>> dist;  // nm
  double zero_threshold = 1e-6;
};

struct AbsorptionProfile {
  std::vector<double> position;  // nm
  tmm::RTable absorption;        // wavelengths x depths, per nm
};

// rat_out: a result of calculate_rat for the same stack and settings; its
// amplitudes of media that absorb less than the threshold are set to 0.
AbsorptionProfile calculate_absorption_profile(OptiStack& stack, const std::vector<double>& wavelengths_nm,
                                               const ProfileSettings& settings = {}, RatResult* rat_out = nullptr);

}  // namespace lumivar
