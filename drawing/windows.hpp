// Windows of the drawings, made with the Tk GUI toolkit: one toolkit session
// per process, figure windows that show a figure as a photo image of its
// rendering (redrawn when the figure changes, advanced by the toolkit's timer
// when animated), and the event loop that blocks until they are closed.
//
// Headless runs open no window: the environment variable CI set and not
// empty, the plotting back-end variable "agg", no display (DISPLAY unset or
// empty), or set_headless(true). Figures can always be written to files.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drawing/figure.hpp"

struct Tcl_Interp;

namespace drawing {

// Whether windows may open (see above).
bool headless();
// Forces the headless mode on (or back to what the environment says).
void set_headless(bool on);

// The process's toolkit session (made on first use). RuntimeError "cannot open
// a window: <reason>" when the toolkit cannot start (no display, for one).
class TkSession {
 public:
  static TkSession& get();
  Tcl_Interp* interp() const { return interp_; }
  // Runs a script; RuntimeError with the toolkit's message on failure.
  std::string eval(const std::string& script);
  // The same, ignoring a failure (returns false then).
  bool try_eval(const std::string& script);
  // A Tcl command that calls `f` (the text to use as a -command or binding).
  std::string callback(std::function<void()> f);
  void forget_callback(const std::string& command);
  // A fresh window path name (".w<n>").
  std::string new_window_name();
  // Handles the pending events (and waits for up to `ms` milliseconds more).
  void pump(int ms = 0);
  // An RGB picture of what a window shows on the screen.
  Image snapshot(const std::string& window_path);
  // Whether the window exists.
  bool exists(const std::string& window_path);

 private:
  TkSession();
  Tcl_Interp* interp_ = nullptr;
  int next_window_ = 0;
};

// Quotes a text as one Tcl word.
std::string tcl_quote(const std::string& text);

// A figure in a window of its own.
class FigureWindow {
 public:
  // Opens a toplevel window titled with the figure's window title. `on_close`
  // runs when the user closes it (the window is then destroyed).
  explicit FigureWindow(FigurePtr figure);
  ~FigureWindow();
  FigureWindow(const FigureWindow&) = delete;
  FigureWindow& operator=(const FigureWindow&) = delete;

  const FigurePtr& figure() const { return figure_; }
  const std::string& path() const { return path_; }
  bool is_open();
  // Renders the figure again when it changed since the last rendering.
  void refresh();
  void close();
  // Runs in place of closing when the user closes the window.
  void set_on_close(std::function<void()> f) { on_close_ = std::move(f); }

  // Frames: `update`(f) runs for f = 0, 1, ... count - 1, every interval_ms,
  // repeating; the window is redrawn after each frame.
  void animate(int count, int interval_ms, std::function<void(int)> update);
  // The frame shown last (-1 before the first).
  int frame() const { return frame_; }
  // Runs the next frame at once (what the timer does).
  void next_frame();

  Image snapshot();

 private:
  void schedule();
  FigurePtr figure_;
  std::string path_, photo_, close_cb_, timer_cb_;
  std::uint64_t shown_generation_ = ~std::uint64_t{0};
  std::function<void()> on_close_;
  int frame_count_ = 0, interval_ms_ = 0, frame_ = -1;
  std::function<void(int)> update_;
};

// The open window of a figure, opened when it has none (RuntimeError when
// headless or when no window can open).
FigureWindow& figure_window(const FigurePtr& figure);
// The window of a figure when one is open, else nullptr.
FigureWindow* find_figure_window(const FigurePtr& figure);
// Closes a figure's window (nothing when it has none).
void close_figure_window(const FigurePtr& figure);
// Shows the figures' windows (opening them) and runs the event loop until
// every open figure window is closed. Headless: returns at once.
void show_and_wait(const std::vector<FigurePtr>& figures);
// The event loop until every figure window is closed.
void run_until_windows_closed();

}  // namespace drawing
