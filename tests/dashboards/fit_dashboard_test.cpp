// Fit dashboards: what they collect, their panels as drawn, the image of a
// round, a fit followed on a dashboard, the slider ends of the interactive
// dashboard and where it cannot run.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Quarnel/circuit_model.hpp"
#include "Quarnel/data_fitting.hpp"
#include "Quarnel/data_fitting_routine.hpp"
#include "Quarnel/device.hpp"
#include "Quarnel/measurement.hpp"
#include "core/errors.hpp"
#include "drawing/fit_dashboard.hpp"
#include "Quarnel/data_fitting_tandem_cell.hpp"
#include "drawing/drawing_module.hpp"
#include "../drawing/image_support.hpp"
#include "dashboard_records.hpp"
#include "../support/real_job_heap.hpp"

#include <jpeglib.h>

namespace {

using dashboard_test::light_record;

namespace fs = std::filesystem;
using core::Value;
using drawing::Axes;
using drawing::Colour;
using drawing::Fit_Dashboard;
using drawing::Image;
using drawing::Point;
using drawing::Interactive_Fit_Dashboard;
using quarnel::Fit_Parameter;
using quarnel::Fit_Parameters;
using quarnel::FitParametersPtr;

// Stands for an open hard bound of a Fit_Parameter. The slider test passes it on one side and
// expects finite slider ends all the same.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Folder handed to the circuit model loader by SetUp. The macro comes from the build, and the
// explicit std::string makes the + a string concatenation.
const std::string kParamDir = std::string(LUMIVAR_TEST_DATA) + "/solver/parameters";

// SetUp runs before each test of this fixture. Headless mode comes first, so later loading and
// drawing happen with it in force, and one test relies on it when it expects run() to be refused.
// The drawing and tandem-fit modules are not loaded here; tests that need them load them on their
// own.
class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drawing_test::go_headless();
    test_support::load_circuit_model_with_real_heap(kParamDir);
    quarnel::load_device();
    quarnel::load_measurement();
  }
};

// A standard cell holding the records.
quarnel::CellPtr cell_with(const quarnel::MeasurementList& records) {
  auto cell = quarnel::make_solar_cell(quarnel::SolarCellOptions{});
  // The list may be empty. The bare dashboards further down are built on such a cell and then
  // report a measurement list of size 0, which differs from the "none" of a dashboard that got no
  // list at all.
  quarnel::assign_measurements(*cell, records);
  return cell;
}

// Counts the closes, so the scope guard can be seen at work.
struct CountingDashboard : Fit_Dashboard {
  using Fit_Dashboard::Fit_Dashboard;
  // Replaces the base close instead of extending it, so a call here does nothing but raise the
  // counter.
  void close() noexcept override { ++closes; }
  int closes = 0;
};

// Width, height and recorded resolution of a JPEG file.
struct JpegInfo {
  // The zero defaults matter: read_jpeg_header returns them unchanged when the file cannot be
  // opened, and the size checks then fail with a plain mismatch.
  int width = 0, height = 0, density = 0, unit = 0;
};
// Parses the markers up to the image data and decodes no pixels, which is enough for size and
// resolution. The steps follow libjpeg's order: error manager, decompressor, source, header.
JpegInfo read_jpeg_header(const std::string& path) {
  JpegInfo out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  jpeg_decompress_struct info;
  jpeg_error_mgr err;
  // Must be set before jpeg_create_decompress, since that call may already report an error through
  // it.
  info.err = jpeg_std_error(&err);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, f);
  // TRUE makes a file that holds only tables and no image an error, so the fields read next
  // describe a real image.
  jpeg_read_header(&info, TRUE);
  // Copied out before the decompressor is destroyed. The density and its unit come from the JFIF
  // header, where unit 1 means dots per inch.
  out = {static_cast<int>(info.image_width), static_cast<int>(info.image_height), info.X_density, info.density_unit};
  // Frees libjpeg's own memory but leaves the stream open, so the file still needs its own fclose.
  jpeg_destroy_decompress(&info);
  std::fclose(f);
  return out;
}

TEST_F(DashboardTest, ARoundIsSavedAsAJpegOf1800By1500Pixels) {
  const fs::path dir = drawing_test::temp_dir() / "dashboard_images" / "deeper";
  // Removes the parent as well, so two levels of folders are absent and saving has to create both.
  // It also keeps an image of an earlier run from passing the existence check.
  fs::remove_all(dir.parent_path());
  const std::string prefix = (dir / "fit").string();
  auto history = std::make_shared<std::vector<double>>(std::vector<double>{0.5, 0.2, 0.1, 0.05});
  const quarnel::MeasurementList records{light_record(1.0, 0.7)};
  Fit_Dashboard d(3, 3, prefix, records, history);
  EXPECT_EQ(d.RMS_errors(), history) << "the history is shared, not copied";
  ASSERT_TRUE(d.measurements());
  EXPECT_EQ(d.measurements()->front(), records.front());
  EXPECT_EQ(d.figure()->window_title(), "Fit Dashboard");
  EXPECT_EQ(d.panels().size(), 9u);
  for (const Axes* a : d.panels()) EXPECT_FALSE(a->visible()) << "panels stay hidden until drawn";

  d.plot();
  // Four entries: round 3, in the folder the prefix names (made on the way).
  const std::string image = (dir / "fit_fit_round_3.jpg").string();
  ASSERT_TRUE(fs::exists(image));
  const JpegInfo info = read_jpeg_header(image);
  // 1800 by 1500 pixels at the 300 dots per inch checked below make an image of 6 by 5 inches.
  EXPECT_EQ(info.width, 1800);
  EXPECT_EQ(info.height, 1500);
  EXPECT_EQ(info.unit, 1);
  EXPECT_EQ(info.density, 300);

  // The error panel: log10 of each entry against its index, in the panel's box.
  const Axes& error = *d.panels()[0];
  EXPECT_TRUE(error.visible());
  EXPECT_EQ(error.title(), "RMS_error");
  EXPECT_EQ(error.xlabel(), "Iteration");
  EXPECT_EQ(error.ylabel(), "log10(Error)");
  const Image img = drawing_test::as_png(*d.figure(), "dashboard_round");
  for (std::size_t k = 0; k < history->size(); ++k) {
    // The second entry, for example, is 0.2 at index 1, so the line has to pass through (1,
    // -0.699) in data coordinates. to_pixel turns that into the image position where the line
    // colour is sought.
    const Point p = error.to_pixel({double(k), std::log10((*history)[k])});
    EXPECT_TRUE(img.colour_near(p.x, p.y, drawing::default_line_colour(), 1, 0.15)) << "entry " << k;
  }
  // Nothing was defined for panel 1, so plot() leaves it hidden although panel 0 was drawn.
  EXPECT_FALSE(d.panels()[1]->visible());

  // Without records or history both stay none and nothing is drawn.
  Fit_Dashboard empty(1, 2);
  EXPECT_FALSE(empty.measurements());
  EXPECT_EQ(empty.RMS_errors(), nullptr);
  EXPECT_FALSE(empty.save_file_name());
  // The error panel exists here too, but without a history it has nothing to show. It stays
  // hidden, and no image path is set.
  empty.plot();
  EXPECT_FALSE(empty.panels()[0]->visible());
  EXPECT_FALSE(empty.image_path());

  EXPECT_THROW(Fit_Dashboard(0, 3), core::ValueError);
  EXPECT_THROW(Fit_Dashboard(3, -1), core::ValueError);
  core::OrderedMap<Value> style;
  style.set("color", Value("red"));
  style.set("linestyle", Value("--"));
  style.set("s", Value(4));
  // Three entries go in and two come out: "color" and "s" suit a scatter plot, while "linestyle"
  // belongs to lines and is dropped.
  const auto kept = drawing::convert_scatter_valid_kwargs(style);
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_FALSE(kept.find("linestyle"));

  auto counted = std::make_shared<CountingDashboard>(2, 2);
  {
    // The scope reaches the dashboard through -> and closes it when the block ends. The shared
    // pointer outside keeps the object alive, so the count can be read afterwards.
    drawing::Dashboard_Scope scope(counted);
    EXPECT_EQ(scope->nrows(), 2);
  }
  EXPECT_EQ(counted->closes, 1);
}

TEST_F(DashboardTest, KeyParameterPanelsDrawMeasuredAgainstSimulated) {
  // Two one-sun records with an imbalance each; the second has a simulated Voc.
  auto with_imbalance = [](double Voc, double imbalance) {
    quarnel::IVMeasurementArgs a;
    a.Suns = 1.0;
    // light_record sets no such condition. It is added here because the overlap panels use it as
    // their x axis.
    a.measurement_cond_kwargs.set("I_imbalance", Value(imbalance));
    auto keys = core::make_dict();
    keys->set(Value("Voc"), Voc);
    keys->set(Value("Isc"), 0.04);
    keys->set(Value("Pmax"), 0.02);
    a.key_parameters = Value(keys);
    return quarnel::Light_IV_measurement::create(a);
  };
  auto r1 = with_imbalance(0.70, -0.1), r2 = with_imbalance(0.72, 0.1);
  // The third record must be filtered out by the Suns condition of 1.0. Its Voc of 0.6 would
  // otherwise pull the lower y limit far below the value expected further down.
  const quarnel::MeasurementList records{r1, r2, light_record(0.5, 0.6)};
  Fit_Dashboard d(2, 2, std::nullopt, records);
  // Panels 1, 2 and 3 follow one another.
  for (const char* type : {"overlap_key_parameter", "exp_vs_sim", "overlap_key_parameter"}) {
    drawing::Dashboard_Panel p;
    p.measurement_type = &quarnel::Light_IV_measurement::static_class();
    p.key_parameter = "Voc";
    p.measurement_condition.set("Suns", Value(1.0));
    p.plot_type = type;
    p.x_axis = "I_imbalance";
    p.title = "1.0 Suns IV";
    p.plot_style_parameters.set("color", Value("red"));
    // which_axs is left unset, so each definition takes the next panel. Index 0 is already held by
    // the error history, which also explains the four entries counted below for three calls.
    d.define_plot_what(p);
  }
  ASSERT_EQ(d.plot_what().size(), 4u);
  EXPECT_EQ(*d.plot_what()[1].which_axs, 1);
  EXPECT_EQ(*d.plot_what()[3].which_axs, 3);
  d.prep_plot();
  const Axes& overlap = *d.panels()[1];
  EXPECT_TRUE(overlap.visible());
  EXPECT_EQ(overlap.xlabel(), "I_imbalance");
  EXPECT_EQ(overlap.ylabel(), "Voc");
  EXPECT_EQ(overlap.title(), "1.0 Suns IV");
  // Only measured values: the y range from them alone, 5 % of the spread beyond.
  EXPECT_NEAR(overlap.ylim().first, 0.70 - 0.001, 1e-12);
  // The measured values 0.70 and 0.72 spread over 0.02, and 5 % of that is 0.001, hence limits of
  // 0.699 and 0.721.
  EXPECT_NEAR(overlap.ylim().second, 0.72 + 0.001, 1e-12);
  const Image img = drawing_test::as_png(*d.figure(), "key_parameters");
  const Colour gray{0.5, 0.5, 0.5, 1};
  const Point a = overlap.to_pixel({-0.1, 0.70}), b = overlap.to_pixel({0.1, 0.72});
  EXPECT_TRUE(img.colour_near(a.x, a.y, gray, 1, 0.1));
  EXPECT_TRUE(img.colour_near(b.x, b.y, gray, 1, 0.1));

  // Simulated values for both: red points beside the gray, and the range
  // widened to take them.
  r1->simulated_key_parameters()->set(Value("Voc"), Value(0.69));
  r2->simulated_key_parameters()->set(Value("Voc"), Value(0.73));
  d.prep_plot();
  // The values now run from 0.69 to 0.73, a spread of 0.04 with a margin of 0.002, so the lower
  // limit is 0.688. The reference was taken before the second prep_plot and still shows the new
  // limits, so the panel is redrawn in place.
  EXPECT_NEAR(overlap.ylim().first, 0.69 - 0.002, 1e-12);
  const Axes& diagonal = *d.panels()[2];
  EXPECT_EQ(diagonal.xlabel(), "Voc(exp)");
  EXPECT_EQ(diagonal.ylabel(), "Voc(sim)");
  const Image img2 = drawing_test::as_png(*d.figure(), "key_parameters_sim");
  // One point from each record: s is the simulated 0.73 of r2 over its imbalance of 0.1, and e
  // puts the measured 0.70 of r1 against its simulated 0.69. Both take the red of the panel's
  // style parameters.
  const Point s = overlap.to_pixel({0.1, 0.73}), e = diagonal.to_pixel({0.70, 0.69});
  EXPECT_TRUE(img2.colour_near(s.x, s.y, {1, 0, 0, 1}, 1, 0.1));
  EXPECT_TRUE(img2.colour_near(e.x, e.y, {1, 0, 0, 1}, 1, 0.1));

  // Records without the x-axis condition are left out of such a panel.
  Fit_Dashboard lacking(1, 2, std::nullopt, quarnel::MeasurementList{light_record(1.0, 0.7)});
  // A copy, so changing its index leaves d as it is. The 1 by 2 grid has panels 0 and 1, which
  // makes 1 the last valid index and 2 the first one refused.
  drawing::Dashboard_Panel p = d.plot_what()[1];
  p.which_axs = 1;
  lacking.define_plot_what(p);
  // A panel whose records all drop out is no error; it just stays hidden.
  EXPECT_NO_THROW(lacking.prep_plot());
  EXPECT_FALSE(lacking.panels()[1]->visible());
  // A panel outside the grid is refused.
  p.which_axs = 2;
  EXPECT_THROW(lacking.define_plot_what(p), core::ValueError);
}

TEST_F(DashboardTest, ARecordPlotsItsMeasuredAndSimulatedCurves) {
  // SetUp does not load the drawing module, so it is loaded here before the record's plot method
  // is called.
  drawing::load_drawing();
  // A dark record from 0 to 0.3 V: its plot shows the window of 0.2 V above
  // its base point, measured in blue and simulated in red.
  quarnel::IVMeasurementArgs a;
  a.Suns = 0.0;
  // Two rows of four: the first half of the values are the voltages, the second half the currents
  // at those voltages.
  a.IV_curve = Value(std::make_shared<core::NDArray>(std::vector<double>{0, 0.1, 0.2, 0.3, 0, 1e-6, 4e-6, 9e-6},
                                                     core::NDArray::Shape{2, 4}));
  auto record = quarnel::Dark_IV_measurement::create(a);
  const auto cell = cell_with({record});
  record->simulate();
  EXPECT_TRUE(record->call_method("plot", {}).is_none());
  // The plot method returns none, so the figure it made has to be looked up by its title.
  const auto fig = drawing::find_figure("Measurement");
  ASSERT_TRUE(fig);
  const Axes& ax = *fig->axes()[0];
  ASSERT_EQ(ax.artists().size(), 2u);
  const auto* measured = dynamic_cast<const drawing::Line*>(ax.artists()[0].get());
  ASSERT_TRUE(measured);
  // With the base point at 0 V the window ends at 0.2 V, that end included, so the fourth point at
  // 0.3 V is cut.
  EXPECT_EQ(measured->x, (std::vector<double>{0, 0.1, 0.2}));
  EXPECT_EQ(measured->colour, (Colour{0, 0, 1, 1}));
  const Image img = drawing_test::as_png(*fig, "dark_record");
  const Point p = ax.to_pixel({0.1, 1e-6});
  EXPECT_TRUE(img.colour_near(p.x, p.y, {0, 0, 1, 1}, 1, 0.15));
  // The counter-check to the line above: 30 pixels away there is no blue, so the match at p comes
  // from the curve and not from a blue area around it.
  EXPECT_FALSE(img.colour_near(p.x, p.y + 30, {0, 0, 1, 1}, 1, 0.3));
  EXPECT_EQ(measured->linewidth, 1.5) << "a figure of its own, not a dashboard panel";
  EXPECT_EQ(ax.xlabel(), "Voltage (V)");
  // The y label fits on the figure: ink left of the tick labels, none at the edge.
  EXPECT_GT(img.ink_fraction({0, ax.box().y0, ax.box().x0 - 10, ax.box().y1}), 0.0);
  EXPECT_EQ(img.ink_fraction({0, 0, 2, double(img.height)}), 0.0);
  EXPECT_THROW(record->call_method("plot_func", {}), core::TypeError);
}

TEST_F(DashboardTest, TheObjectFormShowsTheFieldsAndRefusesBadPanelArguments) {
  auto history = std::make_shared<std::vector<double>>(std::vector<double>{1.0, 0.5});
  auto d = std::make_shared<Fit_Dashboard>(2, 3, std::nullopt, std::nullopt, history);
  EXPECT_EQ(d->get_attr("ncols"), Value(3));
  EXPECT_TRUE(d->get_attr("measurements").is_none());
  EXPECT_TRUE(d->get_attr("save_file_name").is_none());
  // The object form gives the history as a list of values, unlike RMS_errors(), which hands out
  // the shared vector itself.
  const Value h = d->get_attr("RMS_errors");
  ASSERT_TRUE(h.is_list());
  EXPECT_EQ(h.as_list()->items, (std::vector<Value>{Value(1.0), Value(0.5)}));

  core::CallArgs panel;
  panel.keywords.set("plot_type", Value("overlap_curves"));
  panel.keywords.set("measurement_condition", Value(core::make_dict()));
  EXPECT_NO_THROW(d->call_method("define_plot_what", panel));
  EXPECT_EQ(d->plot_what().back().plot_type, "overlap_curves");
  // No index was given, so the panel took 1, the first one after the error history at 0.
  EXPECT_EQ(*d->plot_what().back().which_axs, 1);
  // The panel just defined wants curves, but this dashboard has no measurements. Plotting must
  // pass over it without an error.
  EXPECT_NO_THROW(d->call_method("plot", {}));
  EXPECT_NO_THROW(d->call_method("close", {}));

  core::CallArgs bad_index;
  // The first positional argument is the panel index, so a string there has the wrong type.
  bad_index.positional.emplace_back("first");
  EXPECT_THROW(d->call_method("define_plot_what", bad_index), core::TypeError);
  core::CallArgs bad_condition;
  bad_condition.keywords.set("measurement_condition", Value("Suns"));
  EXPECT_THROW(d->call_method("define_plot_what", bad_condition), core::TypeError);
}

// Measurements y = (1, 2, 3) of the model f(p) = (p0, p1, p0 + p1).
quarnel::Routine_Functions linear_problem() {
  // Held by a shared pointer that the lambda captures by value. It therefore outlives this
  // function, and copies of the comparison function work on the same baseline.
  auto baseline = std::make_shared<std::vector<double>>();
  quarnel::Routine_Functions r;
  r.comparison_function = [baseline](const FitParametersPtr& p, const Value&, const core::DictPtr&) {
    const auto params = p->parameters();
    const double p0 = params[0]->get_parameter(), p1 = params[1]->get_parameter();
    // The three values fit the model without contradiction, since 1 + 2 = 3, so the fit can reach
    // p = (1, 2) with zero error. From the start at (0.5, 1.5) the simulation is (0.5, 1.5, 2) and
    // the error (0.5, 0.5, 1).
    const std::vector<double> sim{p0, p1, p0 + p1}, y{1.0, 2.0, 3.0};
    quarnel::Comparison_Output out;
    // The baseline call has to come first, because the differential branch subtracts the values
    // stored here.
    if (!p->is_differential()) {
      *baseline = sim;
      out.error_vector = std::vector<double>{y[0] - sim[0], y[1] - sim[1], y[2] - sim[2]};
      out.baseline_vector = sim;
    } else {
      // The change caused by the displaced parameter: p0 higher by h gives (h, 0, h), and p1
      // higher by h gives (0, h, h).
      out.differential_vector =
          std::vector<double>{sim[0] - (*baseline)[0], sim[1] - (*baseline)[1], sim[2] - (*baseline)[2]};
    }
    return out;
  };
  // The parameters come in by reference, so the regression's result is written into the set the
  // fit works on.
  r.update_function = [](const Eigen::MatrixXd& M, const Eigen::VectorXd& Y, Fit_Parameters& p,
                         const core::DictPtr& aux) { quarnel::linear_regression(M, Y, p, aux); };
  return r;
}

// Builds a new set at each call, because a fit changes its parameters in place. A set shared by
// two runs would start the second one from the first one's result.
FitParametersPtr start_parameters() {
  return Fit_Parameters::create(
      {Fit_Parameter::create("p0", 0.5, std::nullopt, 0.1), Fit_Parameter::create("p1", 1.5, std::nullopt, 0.1)});
}

TEST_F(DashboardTest, ANonSilentFitWithADashboardRunsAsWithoutOne) {
  const quarnel::MeasurementList records{light_record(1.0, 0.7), light_record(0.5, 0.68)};
  auto run = [&](const std::shared_ptr<Fit_Dashboard>& dashboard) {
    auto p = start_parameters();
    const auto result =
        quarnel::fit_routine(Value(cell_with(records)), p, linear_problem(), dashboard, nullptr, 3, false);
    EXPECT_TRUE(result.output.has_value());
    // Read from p and not from the result, since the fit leaves its final values in the
    // parameters.
    return p->get_vector("value", std::nullopt, false);
  };
  const std::vector<double> without = run(nullptr);
  const fs::path dir = drawing_test::temp_dir() / "linear_fit";
  // Clears images of an earlier run, which could satisfy the checks for rounds 0 to 2 or break the
  // one that round 3 is absent.
  fs::remove_all(dir);
  auto dashboard = std::make_shared<Fit_Dashboard>(3, 3, (dir / "fit").string());
  const std::vector<double> with = run(dashboard);
  // Compared without tolerance: drawing must not alter a single step of the calculation.
  EXPECT_EQ(with, without);
  EXPECT_NEAR(with[0], 1.0, 1e-6);
  EXPECT_NEAR(with[1], 2.0, 1e-6);

  // The fit handed over its history (one entry per epoch) and its records.
  ASSERT_TRUE(dashboard->RMS_errors());
  EXPECT_EQ(dashboard->RMS_errors()->size(), 3u);
  ASSERT_TRUE(dashboard->measurements());
  EXPECT_EQ(*dashboard->measurements(), records);
  // Every redraw saved the round it showed.
  for (const char* f : {"fit_fit_round_0.jpg", "fit_fit_round_1.jpg", "fit_fit_round_2.jpg"})
    EXPECT_TRUE(fs::exists(dir / f)) << f;
  // Three epochs number their rounds 0, 1 and 2, so a fourth image would mean an extra history
  // entry.
  EXPECT_FALSE(fs::exists(dir / "fit_fit_round_3.jpg"));
}

TEST_F(DashboardTest, AnInteractiveDashboardSetsItsSliderEndsAndRecentresTheWindows) {
  auto log_p = Fit_Parameter::create("logJ01", -9.0, std::nullopt, std::nullopt, -10.0, kInf, true);
  auto free_p = Fit_Parameter::create("shift", 3.0);
  auto bounded_p = Fit_Parameter::create("ratio", 1.0, std::nullopt, std::nullopt, 0.0, 5.0);
  auto half_p = Fit_Parameter::create("offset", -2.0, std::nullopt, std::nullopt, -kInf, 1.0);
  auto parameters = Fit_Parameters::create({log_p, free_p, bounded_p, half_p});
  // A disabled parameter is still listed: its name, default value and slider ends are expected
  // below like those of the others.
  half_p->set_enabled(false);
  // Leaves the first parameter displaced on purpose, so that the constructor has something to
  // reset.
  parameters->set_differential(0);

  const auto r1 = light_record(1.0, 0.7), r2 = light_record(0.5, 0.68), r3 = light_record(1.0, 0.71);
  // Two samples, the first with two records. The dashboard is expected to join them in sample
  // order into r1, r2, r3.
  auto samples = core::make_list({Value(cell_with({r1, r2})), Value(cell_with({r3}))});
  const Fit_Dashboard reference(3, 3, std::string("prefix"));
  Interactive_Fit_Dashboard d(Value(samples), parameters, 1, 1, &reference);

  EXPECT_EQ(d.nrows(), 3) << "the reference dashboard's grid replaces the given one";
  EXPECT_EQ(d.ncols(), 3);
  EXPECT_EQ(d.aux(), nullptr);
  EXPECT_EQ(d.RMS_errors(), nullptr);
  ASSERT_TRUE(d.measurements());
  EXPECT_EQ(*d.measurements(), (quarnel::MeasurementList{r1, r2, r3}));
  EXPECT_EQ(d.parameter_names(), (std::vector<std::string>{"logJ01", "shift", "ratio", "offset"}));
  EXPECT_EQ(d.default_values(), (std::vector<double>{-9.0, 3.0, 1.0, -2.0}));

  // Every window spans two decades and no parameter stays displaced.
  EXPECT_FALSE(parameters->is_differential());
  EXPECT_FALSE(log_p->is_differential());
  // For a log parameter two decades are plus and minus 2 on its value, so -9 gives -11 to -7. The
  // linear one is multiplied instead: 3 times 100 is 300.
  EXPECT_DOUBLE_EQ(log_p->this_min(), -11.0);
  EXPECT_DOUBLE_EQ(log_p->this_max(), -7.0);
  EXPECT_DOUBLE_EQ(free_p->this_max(), 300.0);

  // A log parameter slides over its effective bounds, a linear one over its
  // hard bounds with an infinite end at twice its magnitude.
  EXPECT_EQ(d.min(), (std::vector<double>{-10.0, -6.0, 0.0, -4.0}));
  // By parameter: logJ01 has the window -11 to -7 cut at its hard minimum -10; shift is 3 without
  // bounds and gets -6 to 6; ratio keeps 0 to 5; offset is -2 with only an upper bound and gets -4
  // to 1.
  EXPECT_EQ(d.max(), (std::vector<double>{-7.0, 6.0, 5.0, 1.0}));

  // Without a reference the grid stays as given, here none.
  Interactive_Fit_Dashboard bare(Value(cell_with({})), Fit_Parameters::create({Fit_Parameter::create("x", 0.5)}));
  EXPECT_FALSE(bare.nrows());
  EXPECT_TRUE(bare.get_attr("ncols").is_none());
  EXPECT_EQ(bare.measurements()->size(), 0u);
  // The value 0.5 has no upper bound, so its slider ends at twice that, 1.0.
  EXPECT_EQ(bare.get_attr("max"), Value(core::make_list({Value(1.0)})));
}

TEST_F(DashboardTest, AnInteractiveDashboardRunsOnlyWithWindowsAndPanels) {
  int applied = 0;
  const auto reference = std::make_shared<Fit_Dashboard>(2, 2);
  // The reference is passed as a raw pointer, while the shared pointer above keeps it alive for
  // the whole test. The last argument is the apply function, which here only counts its calls.
  auto d = std::make_shared<Interactive_Fit_Dashboard>(
      Value(cell_with({light_record(1.0, 0.7)})), start_parameters(), 2, 2, reference.get(),
      [&](const FitParametersPtr&, const Value&, const core::DictPtr&) { ++applied; });
  EXPECT_EQ(d->plot_what().size(), 1u) << "the reference's panels";
  // Caught by hand because the message matters: it has to name the headless mode, which tells this
  // refusal from the one for missing panels.
  try {
    d->run();
    FAIL() << "the dashboard ran in a headless run";
  } catch (const core::RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("headless"), std::string::npos) << e.what();
  }
  EXPECT_THROW(d->call_method("run", {}), core::RuntimeError);
  // Inert: redraws and closing do nothing, so the apply function never runs.
  d->plot();
  d->on_close();
  d->close();
  EXPECT_EQ(applied, 0);
  // The sliders exist only while the dashboard runs.
  EXPECT_THROW(d->reset_slider(1), core::RuntimeError);
  EXPECT_THROW(d->sync_slider_to_entry(0), core::RuntimeError);
  // Two parameters have the indices 0 and 1. The index is checked before the running state, so a
  // wrong one gives IndexError even while no sliders exist, and -1 does not count from the end.
  EXPECT_THROW(d->reset_slider(2), core::IndexError);
  EXPECT_THROW(d->sync_slider_to_entry(-1), core::IndexError);

  // Without a reference dashboard there are no panels to run.
  Interactive_Fit_Dashboard bare(Value(cell_with({})), start_parameters());
  // This run is headless as well, yet the message must speak of the panels, so that check comes
  // before the one for the display.
  try {
    bare.run();
    FAIL() << "a dashboard without panels ran";
  } catch (const core::RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("no panels"), std::string::npos) << e.what();
  }
  // A null parameter set has the right type but no usable value, whereas an empty Value is no
  // sample at all, hence the two kinds of error.
  EXPECT_THROW(Interactive_Fit_Dashboard(Value(cell_with({})), nullptr), core::ValueError);
  EXPECT_THROW(Interactive_Fit_Dashboard(Value(), start_parameters()), core::TypeError);
}

// The measured records of a known cell (one sun, half a sun, dark).
quarnel::MeasurementList single_cell_folder() {
  return quarnel::get_measurements(std::string(LUMIVAR_TEST_DATA) + "/fit_routine/single");
}

TEST_F(DashboardTest, ASolarCellFitOnItsDashboardFitsAsWithoutOne) {
  quarnel::load_data_fitting_tandem_cell();
  drawing::load_drawing();
  const fs::path dir = drawing_test::temp_dir() / "solar_cell_dashboard";
  fs::remove_all(dir);
  // Both runs differ only in this flag. The starting cell is built inside the lambda, so the
  // second fit does not begin at the first one's result.
  auto fit = [&](bool dashboard) {
    quarnel::SolarCellAnalysisOptions o;
    o.num_of_rounds = 2;
    o.use_fit_dashboard = dashboard;
    // Set even without a dashboard, so the missing folder checked after the first fit shows that a
    // prefix alone produces no images.
    o.prefix = (dir / "cell").string();
    o.keywords.set("is_tandem", Value(false));
    o.keywords.set("silent_mode", Value(false));
    quarnel::SolarCellOptions start;
    start.Jsc = 0.04;
    start.J01 = 1.5e-13;
    start.J02 = 2e-9;
    start.Rshunt = 1e3;
    start.Rs = 1.0;
    start.area = 2.0;
    o.starting_guess = quarnel::make_solar_cell(start);
    return quarnel::analyze_solar_cell_measurements(single_cell_folder(), o);
  };
  // This fit has to run first: the one with a dashboard creates the folder whose absence is
  // checked next.
  const auto without = fit(false);
  EXPECT_FALSE(fs::exists(dir)) << "no dashboard, no images";
  const auto with = fit(true);
  ASSERT_TRUE(without.fit && with.fit);
  // The fit result holds its model under a more general type. Both casts are checked before the
  // parameters are read through them.
  auto a = std::dynamic_pointer_cast<quarnel::Cell>(without.fit->model);
  auto b = std::dynamic_pointer_cast<quarnel::Cell>(with.fit->model);
  ASSERT_TRUE(a && b);
  // Exact equality again, here and in the lines below, for a full solar-cell fit: the dashboard
  // may not influence any fitted value.
  EXPECT_EQ(a->J01(), b->J01());
  EXPECT_EQ(a->J02(), b->J02());
  EXPECT_EQ(a->specific_shunt_cond(), b->specific_shunt_cond());
  EXPECT_EQ(a->specific_Rs_cond(), b->specific_Rs_cond());
  EXPECT_EQ(a->IL(), b->IL());

  // One image per redraw: a baseline per epoch and the best epoch's again,
  // each of the dashboard's rounds at 1800 x 1500.
  for (const char* f : {"cell_fit_round_0.jpg", "cell_fit_round_1.jpg"}) {
    ASSERT_TRUE(fs::exists(dir / f)) << f;
    const JpegInfo info = read_jpeg_header((dir / f).string());
    EXPECT_EQ(info.width, 1800);
    EXPECT_EQ(info.height, 1500);
  }
  // The interactive dashboard comes back on the model, inert, sharing the
  // fit's panels; without a dashboard there is none.
  EXPECT_FALSE(without.fit->interactive_dashboard);
  auto interactive = std::dynamic_pointer_cast<Interactive_Fit_Dashboard>(with.fit->interactive_dashboard);
  ASSERT_TRUE(interactive);
  EXPECT_EQ(interactive->nrows(), 3);
  EXPECT_EQ(interactive->plot_what().size(), 11u) << "the RMS history and ten panels of the solar-cell fit";
  EXPECT_EQ(interactive->parameter_names().size(), 8u);
  // It was handed back without being run, so no window is open.
  EXPECT_FALSE(interactive->is_open());
}

}  // namespace
