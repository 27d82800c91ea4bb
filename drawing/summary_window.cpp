#include "drawing/summary_window.hpp"

#include <tcl.h>
#include <tk.h>

#include <iostream>
#include <mutex>

#include "Quarnel/device_analysis.hpp"
#include "core/value.hpp"

namespace drawing {

std::string solver_summary_text(quarnel::CircuitGroup& group) {
  quarnel::load_device_analysis();
  return quarnel::solver_summary(group);
}

namespace {

// The toolkit needs to know where the program lives once, before the first
// interpreter.
void init_toolkit_once() {
  static std::once_flag once;
  std::call_once(once, [] { Tcl_FindExecutable(nullptr); });
}

constexpr const char* kBuildWindow = R"tcl(
wm title . $::summary_title
wm geometry . 720x600
frame .summary
text .summary.text -wrap word -background white -foreground black -font {Consolas 11} \
    -yscrollcommand {.summary.scroll set}
scrollbar .summary.scroll -orient vertical -command {.summary.text yview}
pack .summary.scroll -side right -fill y
pack .summary.text -side left -fill both -expand 1
pack .summary -fill both -expand 1 -padx 10 -pady 10
.summary.text insert 1.0 $::summary_text
.summary.text configure -state disabled
)tcl";

}  // namespace

struct SummaryWindow::Impl {
  Tcl_Interp* interp = nullptr;

  ~Impl() {
    if (interp) Tcl_DeleteInterp(interp);
  }

  [[noreturn]] void fail(const std::string& step) const {
    std::string why = interp ? Tcl_GetStringResult(interp) : "the toolkit could not make an interpreter";
    if (why.empty()) why = step + " failed";
    throw core::RuntimeError(std::string("cannot open the \"") + kSummaryWindowTitle + "\" window: " + why);
  }

  bool open() const {
    return interp && !Tcl_InterpDeleted(interp) && Tk_MainWindow(interp) != nullptr;
  }

  std::string eval(const char* script) const {
    if (Tcl_Eval(interp, script) != TCL_OK)
      throw core::RuntimeError(std::string("summary window: ") + Tcl_GetStringResult(interp));
    return Tcl_GetStringResult(interp);
  }
};

SummaryWindow::SummaryWindow(const std::string& text) : impl_(std::make_unique<Impl>()) {
  init_toolkit_once();
  impl_->interp = Tcl_CreateInterp();
  if (!impl_->interp) impl_->fail("creating the interpreter");
  if (Tcl_Init(impl_->interp) != TCL_OK) impl_->fail("starting Tcl");
  if (Tk_Init(impl_->interp) != TCL_OK) impl_->fail("starting Tk");
  Tcl_SetVar2Ex(impl_->interp, "summary_title", nullptr, Tcl_NewStringObj(kSummaryWindowTitle, -1),
                TCL_GLOBAL_ONLY);
  Tcl_SetVar2Ex(impl_->interp, "summary_text", nullptr,
                Tcl_NewStringObj(text.data(), static_cast<int>(text.size())), TCL_GLOBAL_ONLY);
  if (Tcl_Eval(impl_->interp, kBuildWindow) != TCL_OK) impl_->fail("building the window");
}

SummaryWindow::~SummaryWindow() {
  try {
    close();
  } catch (...) {
  }
}

void SummaryWindow::run() {
  while (impl_->open()) Tcl_DoOneEvent(TCL_ALL_EVENTS);
}

void SummaryWindow::close() {
  if (impl_->open()) Tcl_Eval(impl_->interp, "destroy .");
}

bool SummaryWindow::is_open() const { return impl_->open(); }

std::string SummaryWindow::title() const { return impl_->eval("wm title ."); }

std::string SummaryWindow::contents() const { return impl_->eval(".summary.text get 1.0 {end - 1 chars}"); }

bool SummaryWindow::read_only() const { return impl_->eval(".summary.text cget -state") == "disabled"; }

void show_solver_summary(quarnel::CircuitGroup& group, Figure* fig) {
  const std::string text = solver_summary_text(group);
  if (quarnel::load_device_analysis().IN_NOTEBOOK) {
    std::cout << text << std::endl;
    return;
  }
  if (fig) plotting_unavailable("show the solver summary beside an I-V figure");
  SummaryWindow window(text);
  window.run();
}

}  // namespace drawing
