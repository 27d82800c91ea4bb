// Solves a saved circuit and prints its I-V curve.
//
//   solve_circuit CIRCUIT.json [--V volts | --I amperes] [--bounds]
//
// Loads the circuit (a saved artifact), builds its curve, optionally sets an
// operating point at the given voltage or current and refines the curve around
// it, optionally computes the upper and lower bound curves, and prints the curve
// as two columns V and I (four more columns with --bounds: V_upper, I_upper,
// V_lower, I_lower; the bound curves share the curve's grid).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "Quarnel/artifact.hpp"
#include "Quarnel/circuit_model.hpp"
#include "Quarnel/device.hpp"
#include "core/errors.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: solve_circuit CIRCUIT.json [--V volts | --I amperes] [--bounds]\n");
  return 2;
}

std::optional<double> number_arg(const char* text) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0') return std::nullopt;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  std::optional<double> V, I;
  bool bounds = false;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if ((arg == "--V" || arg == "--I") && k + 1 < argc) {
      const std::optional<double> v = number_arg(argv[++k]);
      if (!v) return usage();
      (arg == "--V" ? V : I) = v;
    } else if (arg == "--bounds") {
      bounds = true;
    } else if (path.empty() && arg.rfind("--", 0) != 0) {
      path = arg;
    } else {
      return usage();
    }
  }
  if (path.empty() || (V && I)) return usage();

  try {
    quarnel::load_circuit_model();
    quarnel::load_device();  // saved cells and modules name the device classes
    const core::Value loaded = quarnel::Artifact::load(path);
    auto circuit = loaded.is_object()
                       ? std::dynamic_pointer_cast<quarnel::CircuitComponent>(loaded.as_object())
                       : nullptr;
    if (!circuit) throw core::TypeError(path + " does not hold a circuit component");

    circuit->build_IV();
    if (V || I) {
      if (auto group = std::dynamic_pointer_cast<quarnel::CircuitGroup>(circuit)) {
        group->set_operating_point(V, I, true);
      } else {
        circuit->set_operating_point(V, I);
        circuit->refine_IV();
      }
      const auto op = circuit->operating_point();
      if (op && op->V && op->I)
        std::fprintf(stderr, "operating point: V = %.9g V, I = %.9g A\n", *op->V, *op->I);
    }
    if (bounds) circuit->calc_uncertainty();

    const auto& curve = circuit->curve(quarnel::CurveKind::IV);
    if (!curve) throw core::RuntimeError("the circuit has no curve");
    const auto& upper = circuit->curve(quarnel::CurveKind::upper);
    const auto& lower = circuit->curve(quarnel::CurveKind::lower);
    const bool with_bounds = bounds && upper && lower && upper->size() == curve->size() &&
                             lower->size() == curve->size();
    if (bounds && !with_bounds) std::fprintf(stderr, "no bound curves for this circuit\n");
    std::printf(with_bounds ? "V I V_upper I_upper V_lower I_lower\n" : "V I\n");
    for (std::size_t k = 0; k < curve->size(); ++k) {
      std::printf("%.12g %.12g", curve->V[k], curve->I[k]);
      if (with_bounds)
        std::printf(" %.12g %.12g %.12g %.12g", upper->V[k], upper->I[k], lower->V[k], lower->I[k]);
      std::printf("\n");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "solve_circuit: %s\n", e.what());
    return 1;
  }
  return 0;
}
