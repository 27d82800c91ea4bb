// Devices built on the circuit tree (module "Quarnel.device"): solar cells,
// modules of cells with their interconnection, bypass diodes, multi-junction
// (tandem) cells, the wafer outlines and the builders of standard cells and
// modules.
//
// Inside a Cell every element holds per-area values (A/cm2, S/cm2). The cell's
// accessors come in two forms: the per-area ones (prefix `specific_` or the
// letter J: `JL`, `J01`, `specific_Rs`) and the totals (`IL`, `I01`, `Rs`,
// `Rs_cond`), which multiply or divide by the cell's `area`. Setters act on the
// first matching element that is not tagged "defect" and reach it through the
// element's own setter, which clears the cached curves up to the root.
//
// The derived lists of a device (a cell's coupling diodes, series resistor and
// diode branch; a module's cells and interconnect resistors; a tandem cell's
// sub-cells and series resistor) are typed members, rebuilt by the compile step
// after construction, copying, loading and removal of tagged elements; they are
// never saved.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Quarnel/circuit_model.hpp"
#include "core/ndarray.hpp"
#include "core/object.hpp"
#include "core/value.hpp"

namespace quarnel {

class Cell;
class Module;
class MultiJunctionCell;
class ByPassDiode;
using CellPtr = std::shared_ptr<Cell>;
using ModulePtr = std::shared_ptr<Module>;

// Loads the device module once, after the circuit model: registers the device
// classes in the artifact class table (module "Quarnel.device", which the legacy
// paths "Quarnel.cell", "Quarnel.module" and "Quarnel.multi_junction_cell" name
// too) and attaches `set_Suns` and `get_cell_col_row` to every CircuitGroup.
// Every device constructor runs it; a program that loads saved devices before
// building any calls it at start-up.
void load_device();

// ------------------------------------------------------------------ Device

// A group standing for a physical thing; the join operators never splice it
// (class constant `_is_atomic` true).
class Device : public CircuitGroup {
 public:
  static ArtifactClass& static_class();
  const core::ClassInfo& class_info() const override { return static_class(); }
  static std::shared_ptr<Device> create(std::vector<ComponentPtr> subgroups,
                                        core::Value connection = "series",
                                        core::Value name = core::Value(),
                                        core::Value location = core::Value(), core::Value rotation = 0,
                                        core::Value x_mirror = 1, core::Value y_mirror = 1,
                                        core::Value extent = core::Value());
  // Illumination: by default `changeTemperatureAndSuns(Suns)` on every current source.
  virtual void set_Suns(const core::Value& Suns);

 protected:
  Device() = default;
  friend struct DeviceTables;
};

// `set_Suns` of any group: a device's own rule, else every current source of the tree.
void set_Suns(CircuitGroup& group, const core::Value& suns);

// ------------------------------------------------------------------ Cell

class Cell : public Device {
 public:
  static ArtifactClass& static_class();
  const core::ClassInfo& class_info() const override { return static_class(); }
  // `area` in cm2 (a positive number); `shape` none or N x 2 outline vertices in cm;
  // `temperature` in degrees Celsius. The layout extent comes from the shape.
  static CellPtr create(std::vector<ComponentPtr> subgroups, core::Value connection = "series",
                        core::Value area = 1, core::Value location = core::Value(),
                        core::Value rotation = 0, core::Value shape = core::Value(),
                        core::Value name = core::Value(), core::Value temperature = 25,
                        core::Value Suns = 1.0);

  double area() const { return number("area"); }
  core::Value shape() const { return get_attr("shape"); }
  double temperature() const { return number("temperature"); }
  double Suns() const { return number("Suns"); }

  // Derived lists.
  const std::vector<std::shared_ptr<PhotonCouplingDiode>>& photon_coupling_diodes() const {
    return photon_coupling_diodes_;
  }
  // The Resistor child of a series cell, or nullptr.
  std::shared_ptr<Resistor> series_resistor() const { return series_resistor_; }
  // The other child of a series cell, or the cell itself for any other connection;
  // nullptr for a series cell without such a child.
  ComponentPtr diode_branch() const;

  // ---- illumination and temperature
  void set_Suns(const core::Value& Suns) override;
  void set_temperature(const core::Value& temperature);

  // ---- light current
  double JL() const;
  double IL() const { return JL() * area(); }
  // On the first current source not tagged "defect": refSuns, refIL = max(0, JL)
  // and refT, then its current at the cell's temperature and Suns.
  void set_JL(double JL, const core::Value& Suns = 1.0, const core::Value& temperature = 25);
  void set_IL(double IL, const core::Value& Suns = 1.0, const core::Value& temperature = 25);

  // ---- saturation currents (plain forward diodes; coupling diodes apart)
  double J0(double n) const;
  double J01() const { return J0(1); }
  double J02() const { return J0(2); }
  double PC_J0(double n) const;
  double PC_J01() const { return PC_J0(1); }
  double I0(double n) const { return J0(n) * area(); }
  double I01() const { return I0(1); }
  double I02() const { return I0(2); }
  double PC_I0(double n) const { return PC_J0(n) * area(); }
  double PC_I01() const { return PC_I0(1); }
  void set_J0(double J0, double n, const core::Value& temperature = 25);
  void set_J01(double J0, const core::Value& temperature = 25) { set_J0(J0, 1, temperature); }
  void set_J02(double J0, const core::Value& temperature = 25) { set_J0(J0, 2, temperature); }
  void set_I0(double I0, double n, const core::Value& temperature = 25);
  void set_I01(double I0, const core::Value& temperature = 25) { set_I0(I0, 1, temperature); }
  void set_I02(double I0, const core::Value& temperature = 25) { set_I0(I0, 2, temperature); }
  void set_PC_J0(double J0, double n, const core::Value& temperature = 25);
  void set_PC_J01(double J0, const core::Value& temperature = 25) { set_PC_J0(J0, 1, temperature); }
  void set_PC_I0(double I0, double n, const core::Value& temperature = 25);
  void set_PC_I01(double I0, const core::Value& temperature = 25) { set_PC_I0(I0, 1, temperature); }

  // ---- series resistance (infinite conductance, zero resistance without a resistor)
  double specific_Rs_cond() const;
  double Rs_cond() const { return specific_Rs_cond() * area(); }
  double specific_Rs() const;
  double Rs() const;
  void set_specific_Rs_cond(double cond);
  void set_Rs_cond(double cond);
  void set_specific_Rs(double Rs);
  void set_Rs(double Rs);

  // ---- shunt (every resistor of the diode branch); zero conductance is infinite resistance
  double specific_shunt_cond() const;
  double shunt_cond() const { return specific_shunt_cond() * area(); }
  double specific_shunt_res() const;
  double shunt_res() const;
  void set_specific_shunt_cond(double cond);
  void set_shunt_cond(double cond);
  void set_specific_shunt_res(double R);
  void set_shunt_res(double R);

  // The first reverse diode of the diode branch breaks down at V (ValueError without one).
  void set_rev_breakdown_V(double V);
  // Shape and area of a wafer format; the layout extent and max_I stay, cached curves go.
  void set_shape(const core::Value& wafer_format = "M10", bool half_cut = true);
  // Temperature, Suns, the series resistor's and the diode branch's critical values.
  void copy_values(const CircuitComponent& other) override;

  void post_init() override;
  void rebuild_derived_lists() override;
  std::vector<std::shared_ptr<SolverNode>> solver_photon_coupling_diodes() const override;

 protected:
  Cell() = default;
  // The cell's compile step after the group's; `max_I_recomputed` tells whether the
  // group compile step has just set max_I (per area) from the children.
  void compile_cell(bool max_I_recomputed);
  // Elements of the diode branch of a class (ValueError without a diode branch).
  std::vector<ComponentPtr> branch_elements(const core::ClassInfo& type) const;
  std::vector<ComponentPtr> branch_children() const;

  std::vector<std::shared_ptr<PhotonCouplingDiode>> photon_coupling_diodes_;
  std::shared_ptr<Resistor> series_resistor_;
  std::weak_ptr<CircuitComponent> diode_branch_;  // may be the cell itself
  friend struct DeviceTables;
};

// ------------------------------------------------------------------ Module

class Module : public Device {
 public:
  static ArtifactClass& static_class();
  const core::ClassInfo& class_info() const override { return static_class(); }
  static ModulePtr create(std::vector<ComponentPtr> subgroups, core::Value connection = "series",
                          core::Value location = core::Value(), core::Value rotation = 0,
                          core::Value name = core::Value(), core::Value temperature = 25,
                          core::Value Suns = 1.0);

  // Every Cell of the tree, depth-first in child order.
  const std::vector<CellPtr>& cells() const { return cells_; }
  // Every Resistor of the tree outside the cells, and their conductances at compile time.
  const std::vector<std::shared_ptr<Resistor>>& interconnect_resistors() const {
    return interconnect_resistors_;
  }
  const std::vector<double>& interconnect_conds() const { return interconnect_conds_; }

  void set_Suns(const core::Value& Suns) override;
  // Every diode and current source of the tree; the cells keep their own `temperature`.
  void set_temperature(const core::Value& temperature);
  // None: the compile-time conductances; a number: that one for all; a list: the
  // i-th for the i-th resistor (IndexError, after setting the covered ones, when short).
  void set_interconnect_resistors(const core::Value& conds = core::Value());

  void post_init() override;
  void rebuild_derived_lists() override;

 protected:
  Module() = default;
  void compile_module();
  std::vector<CellPtr> cells_;
  std::vector<std::shared_ptr<Resistor>> interconnect_resistors_;
  std::vector<double> interconnect_conds_;
  friend struct DeviceTables;
};

// ------------------------------------------------------------------ bypass diode

// A reverse diode without a current limit of its own: the group that holds it
// gives it the largest max_I of its siblings unless it is given one.
class ByPassDiode : public ReverseDiode {
 public:
  static ArtifactClass& static_class();
  const core::ClassInfo& class_info() const override { return static_class(); }
  static std::shared_ptr<ByPassDiode> create(core::Value I0 = 1e-15, core::Value n = 1,
                                             core::Value V_shift = 0, core::Value max_I = core::Value(),
                                             core::Value tag = core::Value(),
                                             core::Value temperature = 25);

 protected:
  ByPassDiode() = default;
  friend struct DeviceTables;
};

std::shared_ptr<ByPassDiode> Dbypass(core::Value I0 = 1e-15, core::Value n = 1, core::Value V_shift = 0,
                                     core::Value max_I = core::Value(), core::Value tag = core::Value(),
                                     core::Value temperature = 25);

// ------------------------------------------------------------------ MultiJunctionCell

// Stacked sub-cells (bottom first) in series with one resistor of absolute
// conductance: area of the first sub-cell / Rs. Works in totals.
class MultiJunctionCell : public Device {
 public:
  static ArtifactClass& static_class();
  const core::ClassInfo& class_info() const override { return static_class(); }
  // `Rs` in ohm cm2 (positive); `Suns` a number or one value per sub-cell.
  static std::shared_ptr<MultiJunctionCell> create(std::vector<ComponentPtr> subcells,
                                                   core::Value Rs = 0.1,
                                                   core::Value location = core::Value(),
                                                   core::Value rotation = 0,
                                                   core::Value name = core::Value(),
                                                   core::Value temperature = 25, core::Value Suns = 1.0);
  // A series group of cells and resistors only (NotImplementedError otherwise); without
  // an `Rs` option, Rs = (sum of the resistances) x the first cell's area when above 0.
  static std::shared_ptr<MultiJunctionCell> from_circuitgroup(CircuitGroup& group,
                                                              const Options& options = {});

  const std::vector<CellPtr>& cells() const { return cells_; }
  std::shared_ptr<Resistor> series_resistor() const { return series_resistor_; }
  double area() const { return number("area"); }

  // A number applies to every sub-cell, a list gives sub-cell i its i-th value
  // (ValueError when the list does not hold one value per sub-cell).
  void set_Suns(const core::Value& Suns) override;
  void set_JL(const core::Value& JL, const core::Value& Suns = 1.0, const core::Value& temperature = 25);
  void set_IL(const core::Value& IL, const core::Value& Suns = 1.0, const core::Value& temperature = 25);
  void set_temperature(const core::Value& temperature);

  double specific_Rs_cond() const;
  double Rs_cond() const { return specific_Rs_cond() * area(); }
  double specific_Rs() const;
  double Rs() const;
  void set_specific_Rs_cond(double cond);
  void set_Rs_cond(double cond);
  void set_specific_Rs(double Rs);
  void set_Rs(double Rs);

  void post_init() override;
  void rebuild_derived_lists() override;

 protected:
  MultiJunctionCell() = default;
  void compile_mjc();
  std::vector<CellPtr> cells_;
  std::shared_ptr<Resistor> series_resistor_;
  friend struct DeviceTables;
};

// ------------------------------------------------------------------ wafer outlines

struct WaferShape {
  core::NDArray shape;  // N x 2 vertices in cm, counter-clockwise, first vertex not repeated
  double area = 0.0;    // cm2 (shoelace formula of the vertices)
  // {"shape": ..., "area": ...}: the options `shape` and `area` of a cell.
  core::Value to_value() const;
};

// The outline of a wafer or half-cell: the rectangle W x L centred on the origin,
// cut by the ingot circle (a regular 720-edge polygon) when both the centre and the
// diameter are given. A `format` of "wafer_formats" sets both from its size and
// diagonal (a half cell being the upper half, re-centred); an unknown format is
// ignored. Shapes that only touch stop with an AssertionError.
WaferShape wafer_shape(double L = 1, double W = 1,
                       std::optional<std::array<double, 2>> ingot_center = std::nullopt,
                       std::optional<double> ingot_diameter = std::nullopt,
                       std::optional<std::string> format = std::nullopt, bool half_cut = true);

// ------------------------------------------------------------------ builders

struct SolarCellOptions {
  double Jsc = 0.042;     // A/cm2
  double J01 = 1e-14;     // A/cm2
  double J02 = 2e-9;      // A/cm2
  double Rshunt = 1e6;    // ohm cm2
  double Rs = 0.0;        // ohm cm2; exactly 0 gives a parallel cell without series resistor
  double area = 1.0;      // cm2
  core::Value shape;      // none or N x 2
  double breakdown_V = -10;
  double J0_rev = 1e-13;  // A/cm2
  double J01_photon_coupling = 0.0;
  bool Si_intrinsic_limit = true;
  // Of the further options only these reach the intrinsic-silicon diode.
  std::optional<double> thickness;  // cm
  std::optional<std::string> base_type;
  std::optional<double> base_doping;  // cm-3
};

// The standard cell: light current, J01 and J02 diodes, optional photon-coupling and
// intrinsic-silicon diodes, reverse-breakdown diode and shunt, with a series resistor
// when Rs is not 0; at 25 degrees and one sun.
CellPtr make_solar_cell(const SolarCellOptions& options = {});

// Strings of half-strings of the given cells (the objects themselves, in order),
// each string with a bypass diode, laid out on the plane. Without `butterfly` a string
// has one half-string and the half-string resistance is halved.
ModulePtr make_module(const std::vector<ComponentPtr>& cells, std::int64_t num_strings = 3,
                      std::int64_t num_cells_per_halfstring = 24, double halfstring_resistor = 0.02,
                      double I0_rev = 1e-12, bool butterfly = false);
ModulePtr make_butterfly_module(const std::vector<ComponentPtr>& cells, std::int64_t num_strings = 3,
                                std::int64_t num_cells_per_halfstring = 24,
                                double halfstring_resistor = 0.02, double I0_rev = 1e-12);

// ------------------------------------------------------------------ grid positions

struct CellGrid {
  std::vector<std::array<std::int64_t, 2>> col_row;  // per cell (column, row), row 0 at the top
  std::vector<std::int64_t> map;                     // per cell: its place in the numbering
  std::vector<std::int64_t> inverse_map;             // per place: the cell's index
  // (N x 2 integers, N integers, N integers)
  core::Value to_value() const;
};

// Numbers the cells of a laid-out group down each column from the top, column after
// column from the left; cell centres are snapped to multiples of `fuzz_distance`.
// Every (column, row) must hold exactly one cell (ValueError otherwise).
CellGrid get_cell_col_row(const CircuitGroup& group, double fuzz_distance = 0.2);

// Free operations of the module as callable values: the device constructors,
// Dbypass, wafer_shape, make_solar_cell, make_module, make_butterfly_module,
// get_cell_col_row and set_Suns.
const core::OrderedMap<core::FunctionPtr>& device_functions();

}  // namespace quarnel
