/*
 * Prints a group's solver summary or shows it in a Tk window, which is built and queried through
 * Tcl scripts sent to the shared TkSession. show_solver_summary picks the route: standard output,
 * a window of its own that blocks in run(), or a window beside a figure that side_windows() keeps
 * alive after the call returns. The close button, the figure window's close hook and the
 * destructor all lead to close(), so it has to stand being called again.
 */
#include "drawing/summary_window.hpp"

#include <iostream>

#include "Quarnel/device_analysis.hpp"
#include "core/errors.hpp"
#include "drawing/windows.hpp"

namespace drawing {

std::string solver_summary_text(quarnel::CircuitGroup& group) {
  quarnel::load_device_analysis();
  return quarnel::solver_summary(group);
}

namespace {

// The text area of a window at `path`.
std::string text_area_script(const std::string& path, const std::string& text) {
  // The text goes in before the state becomes disabled, because a disabled Tk text widget ignores
  // inserts from scripts too. The scrollbar is packed first so that it keeps its strip when the
  // window gets narrow.
  return "frame " + path + ".summary -background white\n"
         "text " + path + ".summary.text -wrap word -background white -foreground black -font {Consolas 11} "
         "-yscrollcommand {" + path + ".summary.scroll set}\n"
         "scrollbar " + path + ".summary.scroll -orient vertical -command {" + path + ".summary.text yview}\n"
         "pack " + path + ".summary.scroll -side right -fill y\n"
         "pack " + path + ".summary.text -side left -fill both -expand 1\n"
         "pack " + path + ".summary -fill both -expand 1 -padx 10 -pady 10\n" +
         path + ".summary.text insert 1.0 " + tcl_quote(text) + "\n" +
         path + ".summary.text configure -state disabled\n";
}

}  // namespace

SummaryWindow::SummaryWindow(const std::string& text, FigurePtr figure) : figure_(std::move(figure)) {
  if (headless()) throw core::RuntimeError("cannot open a window: this run is headless");
  TkSession& tk = TkSession::get();
  if (figure_) {
    FigureWindow& parent = figure_window(figure_);
    path_ = parent.path() + ".summary_window";
    close_cb_ = tk.callback([this] { close(); });
    parent.set_on_close([this] { close(); });
  } else {
    path_ = tk.new_window_name();
    close_cb_ = tk.callback([this] { close(); });
  }
  tk.eval("toplevel " + path_ + " -background white\nwm title " + path_ + " " + tcl_quote(kSummaryWindowTitle) +
          "\nwm geometry " + path_ + " 720x600\n" + text_area_script(path_, text) + "wm protocol " + path_ +
          " WM_DELETE_WINDOW {" + close_cb_ + "}");
  if (figure_) {
    // Bring the figure to the front at once; its stay-on-top state ends after
    // 150 ms. A toolkit error on the way is of no concern.
    const std::string fig = figure_window(figure_).path();
    tk.try_eval("after 0 {catch {raise " + fig + "; wm attributes " + fig + " -topmost 1; after 150 {catch {wm attributes " +
                fig + " -topmost 0}}; focus -force " + fig + "}}");
  }
}

SummaryWindow::~SummaryWindow() {
  try {
    close();
    TkSession::get().forget_callback(close_cb_);
  } catch (...) {
  }
}

void SummaryWindow::run() {
  TkSession& tk = TkSession::get();
  while (is_open()) tk.pump(10);
}

void SummaryWindow::close() {
  TkSession& tk = TkSession::get();
  // Moving figure_ out leaves it null, so a close() re-entered while the figure's window goes down
  // skips this branch. The window's hook is cleared before closing for the same reason.
  if (figure_) {
    // Beside a figure: close the figure, then its window.
    FigurePtr f = std::move(figure_);
    if (FigureWindow* w = find_figure_window(f)) {
      w->set_on_close(nullptr);
      w->close();
    }
    for (const char* name : {"IV"})
      if (find_figure(name) == f) close_figure(name);
  }
  // path_ stays set; Tk's destroy accepts a window that is already gone, for instance with its
  // parent.
  if (!path_.empty()) tk.try_eval("destroy " + path_);
}

bool SummaryWindow::is_open() const { return !path_.empty() && TkSession::get().exists(path_); }

std::string SummaryWindow::title() const { return TkSession::get().eval("wm title " + path_); }

std::string SummaryWindow::contents() const {
  // Tk keeps a newline of its own at the end of a text widget; stopping one character short leaves
  // it out.
  return TkSession::get().eval(path_ + ".summary.text get 1.0 {end - 1 chars}");
}

bool SummaryWindow::read_only() const {
  return TkSession::get().eval(path_ + ".summary.text cget -state") == "disabled";
}

namespace {
// The summary window beside a figure lives until it or the figure is closed.
std::vector<std::unique_ptr<SummaryWindow>>& side_windows() {
  static auto* w = new std::vector<std::unique_ptr<SummaryWindow>>();
  return *w;
}
}  // namespace

void show_solver_summary(quarnel::CircuitGroup& group, const FigurePtr& fig) {
  const std::string text = solver_summary_text(group);
  if (quarnel::load_device_analysis().IN_NOTEBOOK || headless()) {
    std::cout << text << std::endl;
    return;
  }
  if (!fig) {
    SummaryWindow window(text);
    window.run();
    return;
  }
  auto& side = side_windows();
  // Closed windows are dropped here and not in close(), which may be running from the object's own
  // callback, where deleting the object would pull it away underneath.
  std::erase_if(side, [](const auto& w) { return !w->is_open(); });
  side.push_back(std::make_unique<SummaryWindow>(text, fig));
}

}  // namespace drawing
