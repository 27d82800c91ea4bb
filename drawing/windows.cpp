/*
 * Shows rendered figures in Tk windows driven by one Tcl interpreter. C++ functions reach Tcl as
 * numbered commands: a close button or timer runs a script holding a number, and the function
 * stored under that number is called. A figure window copies the figure's pixels into a Tk photo
 * image and compares generation counters to skip needless redraws. Windows sit in a process-wide
 * map keyed by figure address, which the blocking event loop polls to learn when to stop. The
 * headless test must pass before a figure window touches the toolkit.
 */
#include "drawing/windows.hpp"

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "Quarnel/device_analysis.hpp"
#include "core/errors.hpp"

// The toolkit's headers bring X11's macros (None, Bool, ...): they come last.
#include <tcl.h>
#include <tk.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace drawing {

namespace {

// Empty means the environment decides. A stored value is true, since set_headless(false) clears
// it, so windows cannot be forced on against the environment.
std::optional<bool> forced_headless;

std::map<int, std::function<void()>>& callbacks() {
  static std::map<int, std::function<void()>> c;
  return c;
}

// Tcl calls this with argv[1] as the callback's number. An unknown number counts as success,
// because a queued script may outlive its forgotten callback. A thrown std::exception becomes a
// Tcl error here, so that it does not unwind through Tcl's C frames.
int run_callback(ClientData, Tcl_Interp* interp, int argc, const char** argv) {
  if (argc != 2) {
    Tcl_SetResult(interp, const_cast<char*>("drawing_callback needs one number"), TCL_STATIC);
    return TCL_ERROR;
  }
  const int id = std::atoi(argv[1]);
  auto it = callbacks().find(id);
  if (it == callbacks().end()) return TCL_OK;
  // A copy: the callback may forget itself (a window that closes).
  const std::function<void()> f = it->second;
  try {
    f();
  } catch (const std::exception& e) {
    // TCL_VOLATILE makes Tcl copy the message, which dies with the exception; the literal above
    // lasts, so TCL_STATIC is enough there.
    Tcl_SetResult(interp, const_cast<char*>(e.what()), TCL_VOLATILE);
    return TCL_ERROR;
  }
  return TCL_OK;
}

// Kept for the life of the process (never destroyed at exit, when the toolkit
// may be gone already).
std::map<const Figure*, std::unique_ptr<FigureWindow>>& figure_windows() {
  static auto* w = new std::map<const Figure*, std::unique_ptr<FigureWindow>>();
  return *w;
}

}  // namespace

bool headless() {
  if (forced_headless) return *forced_headless;
  if (quarnel::load_device_analysis().headless) return true;
  const char* display = std::getenv("DISPLAY");
  return !display || !*display;
}

void set_headless(bool on) {
  if (on)
    forced_headless = true;
  else
    forced_headless.reset();
}

std::string tcl_quote(const std::string& text) {
  // Braces keep a text as it is, when its own braces balance and it has no
  // backslash; otherwise every special character is escaped in double quotes.
  bool plain = true;
  int depth = 0;
  for (char c : text) {
    if (c == '{') ++depth;
    // The depth falls on each closing brace and must not go below zero: "}{" ends at depth 0 yet
    // is unbalanced, so it takes the escaped form, as does "a{b", which ends at depth 1 and
    // becomes "a\{b" in quotes.
    if (c == '}' && --depth < 0) plain = false;
    if (c == '\\') plain = false;
  }
  if (plain && depth == 0) return "{" + text + "}";
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\' || c == '$' || c == '[' || c == ']' || c == '{' || c == '}') out += '\\';
    out += c;
  }
  return out + "\"";
}

// ================================================================== session

TkSession::TkSession() {
  static std::once_flag once;
  // Tcl wants this call before an interpreter is created; the flag keeps it to one run even when a
  // failed start is tried again.
  std::call_once(once, [] { Tcl_FindExecutable(nullptr); });
  interp_ = Tcl_CreateInterp();
  auto fail = [&](const char* step) {
    // The reason is copied before the interpreter that owns the text is deleted.
    std::string why = Tcl_GetStringResult(interp_);
    if (why.empty()) why = std::string(step) + " failed";
    Tcl_DeleteInterp(interp_);
    interp_ = nullptr;
    throw core::RuntimeError("cannot open a window: " + why);
  };
  if (Tcl_Init(interp_) != TCL_OK) fail("starting Tcl");
  if (Tk_Init(interp_) != TCL_OK) fail("starting Tk");
  Tcl_CreateCommand(interp_, "drawing_callback", &run_callback, nullptr, nullptr);
  // The toolkit's own main window stays hidden; every window is a toplevel.
  Tcl_Eval(interp_, "wm withdraw .");
}

TkSession& TkSession::get() {
  // One session for the life of the process; a failed start is tried again
  // at the next window.
  static TkSession* session = nullptr;
  if (!session) session = new TkSession();
  return *session;
}

std::string TkSession::eval(const std::string& script) {
  if (Tcl_Eval(interp_, script.c_str()) != TCL_OK) throw core::RuntimeError(std::string("window: ") + Tcl_GetStringResult(interp_));
  return Tcl_GetStringResult(interp_);
}

bool TkSession::try_eval(const std::string& script) { return Tcl_Eval(interp_, script.c_str()) == TCL_OK; }

std::string TkSession::callback(std::function<void()> f) {
  static int next = 0;
  // Numbers rise with each registration and are not handed out again after a forget, so a stale
  // script cannot reach a newer function.
  const int id = ++next;
  callbacks()[id] = std::move(f);
  return "drawing_callback " + std::to_string(id);
}

void TkSession::forget_callback(const std::string& command) {
  const auto space = command.rfind(' ');
  // An empty command, such as a timer callback that was not made, has no space and is ignored.
  if (space == std::string::npos) return;
  callbacks().erase(std::atoi(command.c_str() + space + 1));
}

std::string TkSession::new_window_name() { return ".w" + std::to_string(++next_window_); }

void TkSession::pump(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The body runs once even for ms = 0, which drains the queue and returns. With a positive ms,
  // the short sleep keeps the wait from spinning.
  do {
    while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
    }
    if (ms > 0) Tcl_Sleep(2);
  } while (std::chrono::steady_clock::now() < end);
}

bool TkSession::exists(const std::string& path) {
  return eval("winfo exists " + path) == "1";
}

Image TkSession::snapshot(const std::string& path) {
  // Pending layout and redraw work must finish first, or the size and pixels read below would be
  // stale.
  eval("update");
  Tk_Window win = Tk_NameToWindow(interp_, path.c_str(), Tk_MainWindow(interp_));
  if (!win) throw core::RuntimeError("no window " + path);
  Tk_MakeWindowExist(win);
  const int w = Tk_Width(win), h = Tk_Height(win);
  XImage* xi = XGetImage(Tk_Display(win), Tk_WindowId(win), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h),
                         AllPlanes, ZPixmap);
  if (!xi) throw core::RuntimeError("cannot read the picture of window " + path);
  Image img;
  img.width = w;
  img.height = h;
  img.rgb.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  // Moves a colour's mask down to bit 0 and scales the value to 0..255. For mask 0x07E0 the shift
  // is 5 and the mask becomes 63, so a value of 32 gives 32 * 255 / 63 = 129. A zero mask gives 0.
  auto channel = [](unsigned long pixel, unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
      mask >>= 1;
      ++shift;
    }
    const unsigned long v = (pixel >> shift) & mask;
    return static_cast<std::uint8_t>(mask ? v * 255 / mask : 0);
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const unsigned long p = XGetPixel(xi, x, y);
      const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 3;
      img.rgb[i] = channel(p, xi->red_mask);
      img.rgb[i + 1] = channel(p, xi->green_mask);
      img.rgb[i + 2] = channel(p, xi->blue_mask);
    }
  XDestroyImage(xi);
  return img;
}

// ================================================================== figure windows

FigureWindow::FigureWindow(FigurePtr figure) : figure_(std::move(figure)) {
  if (!figure_) throw core::ValueError("a figure window needs a figure");
  if (headless()) throw core::RuntimeError("cannot open a window: this run is headless");
  TkSession& tk = TkSession::get();
  path_ = tk.new_window_name();
  // Drops the leading dot: window ".w3" gets the image "photow3".
  photo_ = "photo" + path_.substr(1);
  close_cb_ = tk.callback([this] {
    // A copy: the handler may replace itself.
    if (const std::function<void()> f = on_close_)
      f();
    else
      close();
  });
  tk.eval("toplevel " + path_ + "\nwm title " + path_ + " " + tcl_quote(figure_->window_title()) +
          "\nimage create photo " + photo_ + "\nlabel " + path_ + ".canvas -image " + photo_ +
          " -borderwidth 0 -highlightthickness 0\npack " + path_ + ".canvas -fill both -expand 1\nwm protocol " +
          path_ + " WM_DELETE_WINDOW {" + close_cb_ + "}");
  // shown_generation_ starts at the largest 64-bit value, so this first call finds a difference
  // and draws.
  refresh();
}

FigureWindow::~FigureWindow() {
  // Closing comes first, since it needs timer_cb_ to find pending timers. Both callbacks capture
  // this and must be forgotten before the object goes. Errors are swallowed because a destructor
  // must not throw.
  try {
    close();
    TkSession& tk = TkSession::get();
    tk.forget_callback(close_cb_);
    if (!timer_cb_.empty()) tk.forget_callback(timer_cb_);
  } catch (...) {
  }
}

// path_ keeps its text after closing, so Tk is asked whether the window still exists.
bool FigureWindow::is_open() { return !path_.empty() && TkSession::get().exists(path_); }

void FigureWindow::refresh() {
  if (!is_open()) return;
  if (figure_->generation() == shown_generation_) return;
  TkSession& tk = TkSession::get();
  tk.eval("wm title " + path_ + " " + tcl_quote(figure_->window_title()));
  const Image img = figure_->render();
  // Widens RGB to RGBA with full opacity; the block below describes this layout, with pitch as
  // bytes per row.
  std::vector<unsigned char> rgba(static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 4);
  for (std::size_t i = 0, n = rgba.size() / 4; i < n; ++i) {
    rgba[4 * i] = img.rgb[3 * i];
    rgba[4 * i + 1] = img.rgb[3 * i + 1];
    rgba[4 * i + 2] = img.rgb[3 * i + 2];
    rgba[4 * i + 3] = 255;
  }
  Tk_PhotoHandle photo = Tk_FindPhoto(tk.interp(), photo_.c_str());
  if (!photo) throw core::RuntimeError("the picture of window " + path_ + " is gone");
  Tk_PhotoImageBlock block;
  block.pixelPtr = rgba.data();
  block.width = img.width;
  block.height = img.height;
  block.pitch = img.width * 4;
  block.pixelSize = 4;
  block.offset[0] = 0;
  block.offset[1] = 1;
  block.offset[2] = 2;
  block.offset[3] = 3;
  // Sets the exact size first, so a figure smaller than the last one leaves no old edge behind.
  Tk_PhotoSetSize(tk.interp(), photo, img.width, img.height);
  if (Tk_PhotoPutBlock(tk.interp(), photo, &block, 0, 0, img.width, img.height, TK_PHOTO_COMPOSITE_SET) != TCL_OK)
    throw core::RuntimeError(std::string("cannot show the figure: ") + Tcl_GetStringResult(tk.interp()));
  // Recorded after success, so a refresh that threw is attempted again at the next call.
  shown_generation_ = figure_->generation();
}

void FigureWindow::close() {
  if (path_.empty()) return;
  TkSession& tk = TkSession::get();
  // Tk lists pending timers by id; the first element of each one's info is its script, and those
  // equal to timer_cb_ are cancelled. try_eval lets a second close, or one after Tk destroyed the
  // window, pass quietly.
  if (!timer_cb_.empty()) tk.try_eval("foreach id [after info] { if {[lindex [after info $id] 0] eq {" + timer_cb_ +
                                      "}} { after cancel $id } }");
  tk.try_eval("destroy " + path_);
  tk.try_eval("image delete " + photo_);
  // Stops next_frame and schedule from carrying on after the close.
  frame_count_ = 0;
}

void FigureWindow::animate(int count, int interval_ms, std::function<void(int)> update) {
  if (count < 1 || interval_ms < 1) throw core::ValueError("an animation needs frames and a positive interval");
  frame_count_ = count;
  interval_ms_ = interval_ms;
  update_ = std::move(update);
  // The first timer tick, one interval from now, then shows frame 0.
  frame_ = -1;
  if (timer_cb_.empty()) timer_cb_ = TkSession::get().callback([this] {
      // A tick after closing ends here without arming another. If the update throws, schedule is
      // not reached and the animation stops.
      if (!is_open() || frame_count_ == 0) return;
      next_frame();
      schedule();
    });
  schedule();
}

void FigureWindow::schedule() {
  // Tcl's "after" fires once, so each frame arms the next. The real period is the interval plus
  // the time spent drawing.
  if (is_open() && frame_count_ > 0) TkSession::get().eval("after " + std::to_string(interval_ms_) + " {" + timer_cb_ + "}");
}

void FigureWindow::next_frame() {
  if (frame_count_ == 0) return;
  // With 3 frames the sequence from -1 is 0, 1, 2, 0. No timer is armed here, so frames can also
  // be stepped by hand.
  frame_ = (frame_ + 1) % frame_count_;
  update_(frame_);
  refresh();
}

Image FigureWindow::snapshot() {
  refresh();
  // Reads the label holding the picture, after refresh has brought it up to date.
  return TkSession::get().snapshot(path_ + ".canvas");
}

FigureWindow& figure_window(const FigurePtr& figure) {
  auto& all = figure_windows();
  auto it = all.find(figure.get());
  if (it != all.end() && it->second->is_open()) return *it->second;
  // A closed window's entry is removed, which destroys the old object, before a new one opens. The
  // new window is stored once built, so a failed opening leaves no entry.
  if (it != all.end()) all.erase(it);
  auto w = std::make_unique<FigureWindow>(figure);
  FigureWindow& ref = *w;
  all[figure.get()] = std::move(w);
  return ref;
}

FigureWindow* find_figure_window(const FigurePtr& figure) {
  auto& all = figure_windows();
  auto it = all.find(figure.get());
  if (it == all.end() || !it->second->is_open()) return nullptr;
  return it->second.get();
}

void close_figure_window(const FigurePtr& figure) {
  auto& all = figure_windows();
  auto it = all.find(figure.get());
  if (it == all.end()) return;
  // The entry stays in the map, so references to the window object remain valid until
  // figure_window replaces it.
  it->second->close();
}

void run_until_windows_closed() {
  if (headless()) return;
  auto any_open = [] {
    for (auto& [f, w] : figure_windows())
      if (w->is_open()) return true;
    return false;
  };
  while (any_open()) Tcl_DoOneEvent(TCL_ALL_EVENTS);
}

void show_and_wait(const std::vector<FigurePtr>& figures) {
  if (headless()) return;
  // A window that was already open may show an older state; a new one is current, and refresh
  // returns at once. The wait that follows also covers windows opened earlier for other figures.
  for (const FigurePtr& f : figures) figure_window(f).refresh();
  run_until_windows_closed();
}

}  // namespace drawing
