// The solver's view of one node of a circuit tree.
//
// The job heap and the kernel bindings never see a circuit component class. They
// reach a tree through this small interface of named operations over the
// component solver fields (kind number, children, connection, element
// parameters, curves and their end flags, operating points, mesh hints), which
// the circuit package implements. The kernel itself sees none of this: the
// bindings copy what a batch needs into plain job records and write results back.
//
// Header-only: the heap and kernel libraries include it without linking the
// circuit package.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Quarnel/kernel/iv_job.hpp"
#include "core/errors.hpp"
#include "core/value.hpp"

namespace quarnel {

// A read-only array of doubles: a slice [offset, offset + length) of a buffer that
// may be shared with other curves (the kernel binding hands every component of a
// batch a slice of one buffer). Nobody writes through it; a curve is replaced as a
// whole by assigning a new CurveArray.
class CurveArray {
 public:
  using Buffer = std::shared_ptr<const std::vector<double>>;

  CurveArray() : buffer_(std::make_shared<const std::vector<double>>()) {}
  // A curve owning its own copy of the values.
  explicit CurveArray(std::vector<double> values)
      : buffer_(std::make_shared<const std::vector<double>>(std::move(values))),
        length_(buffer_->size()) {}
  // A view into a shared buffer; fails when the slice does not lie inside it.
  CurveArray(Buffer buffer, std::size_t offset, std::size_t length)
      : buffer_(std::move(buffer)), offset_(offset), length_(length) {
    if (!buffer_) throw core::ValueError("CurveArray: no buffer");
    if (offset_ > buffer_->size() || length_ > buffer_->size() - offset_)
      throw core::IndexError("CurveArray: slice [" + std::to_string(offset_) + ", " +
                             std::to_string(offset_ + length_) + ") outside a buffer of " +
                             std::to_string(buffer_->size()) + " values");
  }

  const double* data() const { return buffer_->data() + offset_; }
  std::size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  const double* begin() const { return data(); }
  const double* end() const { return data() + length_; }
  // Checked element access.
  double at(std::size_t i) const {
    if (i >= length_)
      throw core::IndexError("index " + std::to_string(i) + " is out of bounds for a curve of " +
                             std::to_string(length_) + " points");
    return data()[i];
  }
  double operator[](std::size_t i) const { return at(i); }
  double front() const { return at(0); }
  double back() const {
    if (length_ == 0) throw core::IndexError("an empty curve has no last point");
    return data()[length_ - 1];
  }
  std::vector<double> to_vector() const { return std::vector<double>(begin(), end()); }
  const Buffer& buffer() const { return buffer_; }
  std::size_t offset() const { return offset_; }

 private:
  Buffer buffer_;
  std::size_t offset_ = 0;
  std::size_t length_ = 0;
};

// A sampled I-V curve: voltages ascending, currents along them; equally long.
struct IVCurve {
  CurveArray V;
  CurveArray I;
  IVCurve() = default;
  IVCurve(CurveArray v, CurveArray i) : V(std::move(v)), I(std::move(i)) {
    if (V.size() != I.size())
      throw core::ValueError("IV curve arrays differ in length (" + std::to_string(V.size()) +
                             " voltages, " + std::to_string(I.size()) + " currents)");
  }
  std::size_t size() const { return V.size(); }
};

// Which curve of a node: its own, the two bound curves a root gets from the
// uncertainty pass, or the copy that pass keeps while it runs.
enum class CurveKind { IV, lower, upper, temp };

// The end data of a curve: index 0 the low-voltage end, index 1 the high end.
struct CurveEnds {
  std::array<bool, 2> extrapolation_allowed{false, false};
  std::array<double, 2> extrapolation_dI_dV{0.0, 0.0};
  std::array<bool, 2> has_I_domain_limit{false, false};
};

// [V, I]; while values are pushed down a tree one side may still be empty.
struct OperatingPoint {
  std::optional<double> V;
  std::optional<double> I;
};

// A diode's grid without its own current limit is sized for this current.
inline constexpr double kSolverDefaultMaxI = 0.2;

// What a curve job reads of a node itself: its kind, its mesh hints and its element
// parameter row in the kernel's layout (Quarnel/kernel/iv_job.hpp; all 0.0 for groups and
// for elements without a kernel model).
struct SolverParams {
  int type = -1;
  std::optional<double> max_I;
  std::optional<std::int64_t> max_num_points;
  double row[kernel::PARAMS_LEN] = {};
};

class SolverNode {
 public:
  virtual ~SolverNode() = default;

  // ---- structure
  // Kind number: -1 element without kernel model, 0 current source, 1 resistor,
  // 2 diode, 3 reverse diode, 4 intrinsic-silicon diode, 5 group, 6 cell.
  virtual int type_number() const = 0;
  // Children in order (groups, kind 5 and above); empty for elements.
  virtual std::vector<std::shared_ptr<SolverNode>> solver_children() const = 0;
  // "series" or "parallel" for groups (anything but "series" combines in
  // parallel); empty text for elements.
  virtual std::string solver_connection() const = 0;
  // The group that holds this node, or nullptr at the root.
  virtual std::shared_ptr<SolverNode> solver_parent() const = 0;
  // The node's `area` field (the cell area for kind 6), or none.
  virtual std::optional<double> solver_area() const = 0;
  // A cell's photon-coupling diodes in order; empty for every other node.
  virtual std::vector<std::shared_ptr<SolverNode>> solver_photon_coupling_diodes() const = 0;

  // ---- mesh hints
  virtual std::optional<double> solver_max_I() const = 0;
  virtual std::optional<std::int64_t> solver_max_num_points() const = 0;
  virtual std::int64_t solver_num_circuit_elements() const = 0;

  // ---- element parameters by name ("IL", "cond", "I0", "n", "VT", "V_shift",
  // "base_doping", "base_thickness", "ni", "base_type", ...); none when absent.
  virtual core::Value element_parameter(const std::string& name) const = 0;
  // A numeric parameter; ValueError naming it when it is absent or not a number.
  double number_parameter(const std::string& name) const {
    core::Value v = element_parameter(name);
    if (!v.is_number())
      throw core::ValueError("circuit element parameter '" + name + "' is " +
                             (v.is_none() ? std::string("missing") : "not a number"));
    return v.as_double();
  }

  // ---- the parameters of a curve job, all at once
  // Fills `out` as the named operations above give them, in this order: type_number(),
  // solver_max_I(), the element row, solver_max_num_points(). Returns false, with `out`
  // partly filled and max_num_points not read, at the first non-finite value of the row;
  // the operations' own errors pass through. A node may answer from a cache, provided the
  // values are those the operations would give at that moment.
  virtual bool solver_param_row(SolverParams& out) const { return read_solver_params(out); }
  // The parameters a successful solver_param_row filled, when the node keeps them and they
  // are still current; nullptr otherwise. Reads no parameter.
  virtual const SolverParams* solver_cached_params() const { return nullptr; }

  // solver_param_row through the named operations, without any cache.
  bool read_solver_params(SolverParams& out) const {
    namespace qk = quarnel::kernel;
    out = SolverParams{};
    out.type = type_number();
    out.max_I = solver_max_I();
    const double max_I = out.max_I.value_or(kSolverDefaultMaxI);
    double* row = out.row;
    const auto store = [row](int slot, double value) {
      if (!std::isfinite(value)) return false;
      row[slot] = value;
      return true;
    };
    bool finite = true;
    switch (out.type) {
      case qk::TYPE_CURRENT_SOURCE:
        finite = store(qk::row::IL, number_parameter("IL"));
        break;
      case qk::TYPE_RESISTOR:
        finite = store(qk::row::COND, number_parameter("cond"));
        break;
      case qk::TYPE_FORWARD_DIODE:
      case qk::TYPE_REVERSE_DIODE:
        finite = store(qk::row::I0, number_parameter("I0")) && store(qk::row::N, number_parameter("n")) &&
                 store(qk::row::VT, number_parameter("VT")) &&
                 store(qk::row::V_SHIFT, number_parameter("V_shift")) && store(qk::row::MAX_I, max_I);
        break;
      case qk::TYPE_INTRINSIC_SI:
        row[1] = 1.0;  // not read by the kernel
        finite = store(qk::row::BASE_DOPING, number_parameter("base_doping")) &&
                 store(qk::row::SI_VT, number_parameter("VT")) &&
                 store(qk::row::BASE_THICKNESS, number_parameter("base_thickness")) &&
                 store(qk::row::SI_MAX_I, max_I) && store(qk::row::NI, number_parameter("ni")) &&
                 store(qk::row::N_TYPE, solver_n_type_base() ? 1.0 : 0.0);
        break;
      default:
        break;  // groups leave their row at 0.0
    }
    if (!finite) return false;
    out.max_num_points = solver_max_num_points();
    return true;
  }

  // True when the element parameter "base_type" is the text "n".
  bool solver_n_type_base() const {
    const core::Value t = element_parameter("base_type");
    return t.is_str() && t.as_str() == "n";
  }

  // ---- curves (replaced as a whole; none while unsolved)
  virtual const std::optional<IVCurve>& curve(CurveKind kind = CurveKind::IV) const = 0;
  virtual void set_curve(CurveKind kind, std::optional<IVCurve> curve) = 0;
  virtual CurveEnds curve_ends() const = 0;
  virtual void set_curve_ends(const CurveEnds& ends) = 0;

  // ---- operating points
  virtual std::optional<OperatingPoint> solver_operating_point() const = 0;
  virtual void set_solver_operating_point(std::optional<OperatingPoint> op) = 0;
  virtual std::optional<std::pair<double, double>> bottom_up_operating_point() const = 0;
  virtual void set_bottom_up_operating_point(std::optional<std::pair<double, double>> op) = 0;
  virtual std::optional<std::pair<double, double>> normalized_operating_point() const = 0;
  virtual void set_normalized_operating_point(std::optional<std::pair<double, double>> op) = 0;
  virtual bool refined_IV() const = 0;
  virtual void set_refined_IV(bool refined) = 0;

  // ---- elements of kind -1, which the heap evaluates through these
  virtual std::vector<double> element_get_V_range() const = 0;
  virtual std::vector<double> element_calc_I(const std::vector<double>& V) const = 0;
  // Exactly one of V and I is given.
  virtual void element_set_operating_point(std::optional<double> V, std::optional<double> I) = 0;
};

}  // namespace quarnel
