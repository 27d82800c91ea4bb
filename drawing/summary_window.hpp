// The solver summary of a circuit group in a read-only text window.
//
// The window is made with the Tk GUI toolkit: a window "I-V Solver Summary" of
// 720 x 600 pixels holding a scrolled, word-wrapped text area (white
// background, black text, font "Consolas" 11) with a margin of 10 pixels.
// Beside an I-V figure it is a child of the figure's window, and closing either
// closes both.
#pragma once

#include <memory>
#include <string>

#include "Quarnel/circuit_model.hpp"
#include "drawing/figure.hpp"

namespace drawing {

inline constexpr const char* kSummaryWindowTitle = "I-V Solver Summary";

// The text the window shows: the group's solver summary.
std::string solver_summary_text(quarnel::CircuitGroup& group);

// One open summary window. Opening builds the window and fills it; run() hands
// control to the toolkit until the window is closed.
class SummaryWindow {
 public:
  // RuntimeError "cannot open a window: <reason>" when the toolkit cannot make
  // a window (no display, for one). With a figure, the window is a child of
  // the figure's window (opened when it has none).
  explicit SummaryWindow(const std::string& text, FigurePtr figure = nullptr);
  ~SummaryWindow();
  SummaryWindow(const SummaryWindow&) = delete;
  SummaryWindow& operator=(const SummaryWindow&) = delete;

  // Runs the event loop until the window is closed.
  void run();
  // Closes the window (nothing happens when it is closed already); beside a
  // figure, closes the figure and its window too.
  void close();
  bool is_open() const;
  const std::string& path() const { return path_; }

  std::string title() const;
  // The text shown, and whether the text area refuses edits.
  std::string contents() const;
  bool read_only() const;

 private:
  std::string path_, close_cb_;
  FigurePtr figure_;
};

// `show_solver_summary` of a group. Without a figure it opens the summary window
// and blocks until the window is closed; with a figure it opens the window
// beside the figure's window, brings the figure to the front and returns (the
// figure's show runs the event loop). In an interactive notebook, or in a
// headless run, the text is printed on standard output instead.
void show_solver_summary(quarnel::CircuitGroup& group, const FigurePtr& fig = nullptr);

}  // namespace drawing
