// The windows, under a virtual X display started here: the solver-summary
// window, a shown I-V figure, the frames of the current-flow animation, the
// summary beside a figure and the interactive dashboard's sliders. What the
// screen shows is read back and looked at like the files of the other tests.
//
// Everything runs in one test, so one display serves all of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "Quarnel/data_fitting.hpp"
#include "Quarnel/device_analysis.hpp"
#include "Quarnel/measurement.hpp"
#include "drawing/fit_dashboard.hpp"
#include "drawing/iv_plot.hpp"
#include "drawing/schematic.hpp"
#include "drawing/summary_window.hpp"
#include "drawing/windows.hpp"
#include "drawing_fixture.hpp"
#include "../dashboards/dashboard_records.hpp"

namespace fs = std::filesystem;
using namespace drawing;
using core::Value;

namespace {

using dashboard_test::light_record;

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    const std::size_t end = p.find(':', start);
    const fs::path candidate = fs::path(p.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

// A virtual display on a free number, stopped when the test ends.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& program) {
    for (int n = 91; n < 190 && pid_ <= 0; ++n) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      if (fs::exists(lock) || fs::exists(socket)) continue;
      const std::string display = ":" + std::to_string(n);
      const pid_t pid = ::fork();
      if (pid == 0) {
        const int null = ::open("/dev/null", 1);
        if (null >= 0) {
          ::dup2(null, 1);
          ::dup2(null, 2);
        }
        ::execl(program.c_str(), program.c_str(), display.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                static_cast<char*>(nullptr));
        ::_exit(127);
      }
      // Ready once its socket exists; gone when it could not take the number.
      for (int i = 0; i < 100; ++i) {
        if (fs::exists(socket)) {
          pid_ = pid;
          display_ = display;
          break;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pid_ <= 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The mean difference of two pictures of one size, per channel in [0, 1].
double mean_difference(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height) return 1.0;
  double sum = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i) sum += std::abs(int(a.rgb[i]) - int(b.rgb[i]));
  return sum / 255.0 / static_cast<double>(a.rgb.size());
}

double box_difference(const Image& a, const Image& b, PixelBox box) {
  double sum = 0;
  int n = 0;
  for (int y = std::max(0, int(box.y0)); y < std::min(a.height, int(box.y1)); ++y)
    for (int x = std::max(0, int(box.x0)); x < std::min(a.width, int(box.x1)); ++x) {
      const Colour p = a.pixel(x, y), q = b.pixel(x, y);
      sum += std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b);
      ++n;
    }
  return n ? sum / n : 0.0;
}

}  // namespace

TEST(Windows, EveryWindowUnderAVirtualDisplay) {
  const std::string xvfb = find_program("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs the package xvfb)";
  VirtualDisplay screen(xvfb);
  ASSERT_TRUE(screen.running()) << "no virtual display could start";
  // Windows may open here: a display, and neither CI nor the "agg" back-end.
  ::setenv("DISPLAY", screen.display().c_str(), 1);
  ::unsetenv("CI");
  ::unsetenv("MPLBACKEND");
  test_support::load_circuit_model_with_real_heap(drawing_test::kParamDir);
  drawing::load_drawing();
  quarnel::load_measurement();
  ASSERT_FALSE(headless());
  TkSession& tk = TkSession::get();

  auto cell = drawing_test::standard_cell(2.0, 0.5);
  cell->build_IV();

  {
    SCOPED_TRACE("the solver-summary window");
    const std::string text = solver_summary_text(*cell);
    SummaryWindow w(text);
    tk.pump(100);
    EXPECT_TRUE(w.is_open());
    EXPECT_EQ(w.title(), "I-V Solver Summary");
    EXPECT_EQ(w.contents(), text);
    EXPECT_TRUE(w.read_only());
    EXPECT_EQ(tk.eval("winfo width " + w.path()), "720");
    EXPECT_EQ(tk.eval("winfo height " + w.path()), "600");
    const Image shot = tk.snapshot(w.path());
    // White paper with text in its upper part.
    EXPECT_TRUE(shot.colour_near(600, 580, {1, 1, 1, 1}, 0, 0.02));
    EXPECT_GT(shot.ink_fraction({12, 12, 400, 200}), 0.02);
    w.close();
    EXPECT_FALSE(w.is_open());
    w.run();  // returns at once: the window is closed
  }

  {
    SCOPED_TRACE("a shown I-V figure");
    const FigurePtr fig = plot(*cell, true, true, "Cell in a window");
    FigureWindow& w = figure_window(fig);
    tk.pump(100);
    EXPECT_EQ(tk.eval("wm title " + w.path()), "Cell in a window");
    const Image shot = w.snapshot();
    const Image file = fig->render();
    ASSERT_EQ(shot.width, file.width);
    ASSERT_EQ(shot.height, file.height);
    EXPECT_LT(mean_difference(shot, file), 0.01) << "the window shows the figure";
    const Axes& current = *fig->axes()[0];
    const Point p = current.to_pixel({0.3, quarnel::get_Isc(*cell)});
    EXPECT_TRUE(shot.colour_near(p.x, p.y, default_line_colour(), 3, 0.2));
    // Titles come from users: they are shown as written, never run.
    for (const std::string title : {"[destroy .]", "}{ $HOME", "a\\b [exit 3] {c}"}) {
      fig->set_window_title(title);
      fig->touch();
      w.refresh();
      EXPECT_EQ(tk.eval("wm title " + w.path()), title);
    }
    // show blocks until the window is closed; a timer closes it here.
    tk.eval("after 300 {destroy " + w.path() + "}");
    show(*cell);
    EXPECT_FALSE(find_figure("IV"));
  }

  {
    SCOPED_TRACE("the summary beside a figure");
    const FigurePtr fig = plot(*cell);
    show_solver_summary(*cell, fig);
    tk.pump(300);
    FigureWindow* w = find_figure_window(fig);
    ASSERT_TRUE(w);
    const std::string side = w->path() + ".summary_window";
    EXPECT_TRUE(tk.exists(side));
    EXPECT_EQ(tk.eval("wm attributes " + w->path() + " -topmost"), "0") << "on top for 150 ms only";
    // Closing the summary closes the figure and its window as well.
    tk.eval(tk.eval("wm protocol " + side + " WM_DELETE_WINDOW"));
    tk.pump(50);
    EXPECT_FALSE(tk.exists(side));
    EXPECT_FALSE(find_figure_window(fig));
    EXPECT_FALSE(find_figure("IV"));
  }

  {
    SCOPED_TRACE("two frames of the current flow");
    cell->set_operating_point(0.5, std::nullopt, false);
    SchematicOptions o;
    o.animate = true;
    auto drawn = std::make_shared<SchematicFigure>(cell, o);
    FigureWindow& w = figure_window(drawn->figure());
    w.animate(static_cast<int>(drawn->frame_count()), 50, [drawn](int f) { drawn->frame(f); });
    tk.pump(60);
    // The toolkit's timer runs the frames.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (w.frame() < 2 && std::chrono::steady_clock::now() < until) tk.pump(10);
    ASSERT_GE(w.frame(), 2);
    // Held still, two frames one after the other.
    w.animate(1000, 100000, [drawn](int f) { drawn->frame(f); });
    const Image a = w.snapshot();
    std::vector<Point> before;
    for (const Circle* c : drawn->circles()) before.push_back(c->centre);
    w.next_frame();
    const Image b = w.snapshot();
    const Axes& ax = drawn->schematic();
    int moved = 0, still = 0;
    for (std::size_t i = 0; i < drawn->circles().size(); ++i) {
      const Circle& c = *drawn->circles()[i];
      if (c.radius < 0.02 || !c.visible) continue;
      const Point q = ax.to_pixel(c.centre);
      // Blue where the circle is now; the picture changed around it.
      EXPECT_TRUE(b.colour_near(q.x, q.y, {0, 0, 1, 1}, 1, 0.1));
      moved += box_difference(a, b, drawing_test::box_around(q, 6, 6)) > 0.01;
      ++still;
    }
    EXPECT_GT(moved, still / 2);
    // Far from every wire nothing changes.
    EXPECT_LT(box_difference(a, b, {0, 0, 30, 30}), 1e-9);
    w.close();
  }

  {
    SCOPED_TRACE("the interactive dashboard's sliders");
    auto sample = drawing_test::standard_cell();
    const auto record = light_record(1.0, 0.7);
    quarnel::assign_measurements(*sample, quarnel::MeasurementList{record});
    auto small = quarnel::Fit_Parameter::create("small", 0.01, std::nullopt, std::nullopt, -0.05, 0.05);
    auto large = quarnel::Fit_Parameter::create("large", 0.5, std::nullopt, std::nullopt, -0.1, 0.1 + 0.9);
    auto parameters = quarnel::Fit_Parameters::create({small, large});
    // The reference's panel: the record's Voc, measured against simulated.
    const auto reference = std::make_shared<Fit_Dashboard>(1, 2);
    Dashboard_Panel voc;
    voc.which_axs = 1;
    voc.measurement_type = &quarnel::Light_IV_measurement::static_class();
    voc.key_parameter = "Voc";
    voc.plot_style_parameters.set("color", Value("red"));
    voc.plot_style_parameters.set("s", Value(60));
    reference->define_plot_what(voc);
    // The "simulation": the simulated Voc follows the second parameter.
    int applied = 0;
    Interactive_Fit_Dashboard d(Value(sample), parameters, std::nullopt, std::nullopt, reference.get(),
                                [&](const quarnel::FitParametersPtr& p, const Value&, const core::DictPtr&) {
                                  ++applied;
                                  const double v = p->get_vector("value", std::nullopt, false).at(1);
                                  record->simulated_key_parameters()->set(Value("Voc"), Value(0.69 + 0.02 * v));
                                });
    d.open();
    tk.pump(100);
    EXPECT_EQ(applied, 1) << "opening plots once";
    EXPECT_EQ(tk.eval("wm title " + d.sliders_window()), "Sliders");
    FigureWindow* board = find_figure_window(d.figure());
    ASSERT_TRUE(board);
    EXPECT_EQ(tk.eval("wm title " + board->path()), "Fit Dashboard");
    const Image first = board->snapshot();
    const Axes& panel = *d.figure()->axes()[1];
    const Point at = panel.to_pixel({0.7, 0.70});
    EXPECT_TRUE(first.colour_near(at.x, at.y, {1, 0, 0, 1}, 2, 0.2)) << "simulated Voc 0.70 at value 0.5";
    // Ends -0.05 and 0.05: exponent form; -0.1 and 1.0: two decimals.
    EXPECT_EQ(d.slider_texts(0), (std::array<std::string, 3>{"-5.00e-02", "5.00e-02", "1.00e-02"}));
    EXPECT_EQ(d.slider_texts(1), (std::array<std::string, 3>{"-0.10", "1.00", "0.50"}));
    // Releasing the mouse button on a slider applies its value.
    d.set_slider_value(1, 1.0);
    tk.eval("event generate " + d.sliders_window() + ".row1.scale <ButtonRelease-1>");
    tk.pump(50);
    EXPECT_EQ(d.slider_texts(1)[2], "1.00");
    EXPECT_EQ(applied, 2);
    EXPECT_NEAR(large->get_parameter(), 1.0, 1e-3);
    const Image moved = board->snapshot();
    const Point now = panel.to_pixel({0.7, 0.71});
    EXPECT_TRUE(moved.colour_near(now.x, now.y, {1, 0, 0, 1}, 2, 0.2)) << "simulated Voc 0.71 at value 1";
    EXPECT_GT(box_difference(first, moved, drawing_test::box_around(at, 6, 6)), 0.05);
    // The Reset button puts the default value back.
    tk.eval(d.sliders_window() + ".row1.reset invoke");
    EXPECT_EQ(d.slider_texts(1)[2], "0.50");
    EXPECT_NEAR(d.slider_value(1), 0.5, 1e-3);
    EXPECT_EQ(applied, 3);
    const Image sliders = tk.snapshot(d.sliders_window());
    EXPECT_GT(sliders.ink_fraction({0, 0, double(sliders.width), double(sliders.height)},
                                   Colour{0.85, 0.85, 0.85, 1}, 0.1),
              0.01);
    // Closing the sliders window closes both.
    tk.eval(tk.eval("wm protocol " + d.sliders_window() + " WM_DELETE_WINDOW"));
    EXPECT_FALSE(d.is_open());
    EXPECT_FALSE(tk.exists(d.sliders_window()));
    EXPECT_FALSE(find_figure_window(d.figure()));
    EXPECT_THROW(d.slider_value(0), core::RuntimeError);
  }
}
