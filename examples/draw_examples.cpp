// Writes example drawings as PNG files into a folder:
//
//   draw_examples FOLDER
//
//   schematic.png     a two-diode cell's schematic at its maximum-power point,
//                     one frame of the current flow, with its I-V panel
//   cell_map.png      a 72-cell module (three strings, two cells shaded) coloured
//                     by the cells' internal voltage, with a colour bar
//   iv_plot.png       a cell's I-V curve with its power curve and parameters
//   fit_dashboard.png one round of a fit dashboard: the RMS history, the dark
//                     curve and the light records' Voc, Isc and Pmax, measured
//                     against simulated
//
// No window opens: the figures are only written to files.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "Quarnel/circuit_model.hpp"
#include "Quarnel/device.hpp"
#include "Quarnel/device_analysis.hpp"
#include "Quarnel/measurement.hpp"
#include "core/array_ops.hpp"
#include "drawing/cell_map.hpp"
#include "drawing/drawing_module.hpp"
#include "drawing/fit_dashboard.hpp"
#include "drawing/iv_plot.hpp"
#include "drawing/schematic.hpp"
#include "drawing/windows.hpp"

namespace fs = std::filesystem;

namespace {

quarnel::CellPtr two_diode_cell(double area = 1.0, core::Value shape = core::Value()) {
  quarnel::SolarCellOptions o;
  o.Jsc = 0.042;
  o.J01 = 2e-14;
  o.J02 = 5e-9;
  o.Rshunt = 2e4;
  o.Rs = 0.5;
  o.area = area;
  o.shape = shape;
  o.Si_intrinsic_limit = false;
  return quarnel::make_solar_cell(o);
}

void write_schematic(const fs::path& out) {
  auto cell = two_diode_cell();
  quarnel::get_Pmax(*cell);  // sets the operating point the current flow shows
  drawing::SchematicOptions o;
  o.animate = true;
  o.split_screen_with_IV = true;
  o.display_value = true;
  o.title = "Two-diode cell";
  auto drawn = drawing::draw(cell, o);
  drawn->frame(0);
  drawn->figure()->save((out / "schematic.png").string());
}

void write_cell_map(const fs::path& out) {
  const quarnel::WaferShape wafer = quarnel::wafer_shape(1, 1, std::nullopt, std::nullopt, std::string("M10"), false);
  std::vector<quarnel::ComponentPtr> cells;
  for (int i = 0; i < 72; ++i) {
    auto c = two_diode_cell(wafer.area, core::Value(std::make_shared<core::NDArray>(wafer.shape)));
    c->set_attr("name", core::Value("cell " + std::to_string(i)));
    cells.push_back(c);
  }
  // Two shaded cells drive their string's bypass diode.
  quarnel::set_Suns(static_cast<quarnel::CircuitGroup&>(*cells[5]), 0.4);
  quarnel::set_Suns(static_cast<quarnel::CircuitGroup&>(*cells[40]), 0.7);
  auto module = quarnel::make_module(cells, 3, 24);
  quarnel::get_Pmax(*module);
  drawing::CellMapOptions o;
  o.colour_bar = true;
  o.title = "72-cell module";
  o.min_value = 0.4;  // the shaded cell in reverse would take the whole range
  drawing::draw_cells(*module, o);
  drawing::find_figure(o.title)->save((out / "cell_map.png").string());
}

void write_iv_plot(const fs::path& out) {
  auto cell = two_diode_cell(2.0);
  drawing::plot(*cell)->save((out / "iv_plot.png").string());
  drawing::close_figure(drawing::kIVFigureName);
}

// Light I-V records at one and half a sun and a dark record, "measured" on one
// cell and simulated on a slightly different one.
void write_fit_dashboard(const fs::path& out) {
  auto truth = two_diode_cell(2.0);
  auto model = two_diode_cell(2.0);
  model->set_J01(3e-14);
  model->set_specific_Rs(0.8);
  // The truth's curve from 0 to 0.75 V, as a measurement would sample it.
  auto sampled = [&](double suns) {
    quarnel::set_Suns(*truth, suns);
    truth->build_IV();
    const core::NDArray t = *truth->IV_table();
    const std::size_t n = t.shape()[1];
    std::vector<double> V(n), I(n), table;
    for (std::size_t i = 0; i < n; ++i) {
      V[i] = t.get_double(i);
      I[i] = t.get_double(n + i);
    }
    const std::vector<double> grid = core::linspace(0.0, 0.75, 76);
    table = grid;
    for (double v : grid) table.push_back(core::interp(v, V, I));
    return core::Value(std::make_shared<core::NDArray>(std::move(table), core::NDArray::Shape{2, grid.size()}));
  };
  quarnel::MeasurementList records;
  for (double suns : {1.0, 0.5}) {
    quarnel::IVMeasurementArgs a;
    a.Suns = suns;
    a.IV_curve = sampled(suns);
    records.push_back(quarnel::Light_IV_measurement::create(a));
  }
  quarnel::IVMeasurementArgs dark;
  dark.Suns = 0.0;
  dark.IV_curve = sampled(0.0);
  records.push_back(quarnel::Dark_IV_measurement::create(dark));
  quarnel::assign_measurements(*model, records);
  for (const auto& r : records) r->simulate();

  auto history = std::make_shared<std::vector<double>>(std::vector<double>{0.8, 0.21, 0.05, 0.012});
  drawing::Fit_Dashboard d(2, 3, std::nullopt, records, history);
  drawing::Dashboard_Panel p;
  p.measurement_type = &quarnel::Dark_IV_measurement::static_class();
  p.plot_type = "overlap_curves";
  p.title = "Dark IV";
  p.plot_style_parameters.set("color", core::Value("black"));
  d.define_plot_what(p);
  // Measured against simulated key parameters of the light records.
  for (const char* key : {"Voc", "Isc", "Pmax"}) {
    drawing::Dashboard_Panel light;
    light.measurement_type = &quarnel::Light_IV_measurement::static_class();
    light.key_parameter = key;
    light.plot_type = "exp_vs_sim";
    light.title = std::string(key) + " of the light I-V";
    light.plot_style_parameters.set("color", core::Value("blue"));
    light.plot_style_parameters.set("s", core::Value(12));
    d.define_plot_what(light);
  }
  d.prep_plot();
  d.figure()->save((out / "fit_dashboard.png").string(), 300);
  d.close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: draw_examples FOLDER\n");
    return 2;
  }
  try {
    const fs::path out = argv[1];
    fs::create_directories(out);
    quarnel::load_circuit_model();
    drawing::load_drawing();
    quarnel::load_measurement();
    drawing::set_headless(true);  // files only
    write_schematic(out);
    write_cell_map(out);
    write_iv_plot(out);
    write_fit_dashboard(out);
    for (const char* f : {"schematic.png", "cell_map.png", "iv_plot.png", "fit_dashboard.png"})
      std::printf("%s\n", (out / f).string().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "draw_examples: %s\n", e.what());
    return 1;
  }
  return 0;
}
