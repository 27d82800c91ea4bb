/*
 * Draws a progress line and rewrites it in place with a carriage return. Public operations take
 * the mutex and then call draw(), which gets its text from line(); neither of these locks, because
 * the mutex is not recursive. Closing draws a last time and ends the line, after which updates are
 * ignored.
 */
#include "core/progress.hpp"

#include <algorithm>

namespace core {

ProgressBar::ProgressBar(std::int64_t total, std::string title, std::ostream* out)
    : total_(total), title_(std::move(title)), out_(out) {
  std::lock_guard<std::mutex> lock(mutex_);
  draw(true);
}

ProgressBar::~ProgressBar() { close(); }

std::int64_t ProgressBar::n() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return n_;
}

bool ProgressBar::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

void ProgressBar::update(std::int64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return;
  n_ += n;
  draw(false);
}

void ProgressBar::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Lets the destructor follow an explicit close() without a second newline.
  if (closed_) return;
  closed_ = true;
  draw(true);
  if (!out_) return;
  try {
    *out_ << '\n';
    out_->flush();
  } catch (...) {
  }
}

std::string ProgressBar::line() const {
  std::string s = title_.empty() ? "" : title_ + ": ";
  if (total_ <= 0) return s + std::to_string(n_);
  // Only the bar and percentage are clamped: 5 of 4 shows 100% but still prints 5/4. With 3 of 8
  // the fraction 0.375 truncates to 37%.
  const std::int64_t shown = std::clamp<std::int64_t>(n_, 0, total_);
  const double fraction = static_cast<double>(shown) / static_cast<double>(total_);
  const int percent = static_cast<int>(fraction * 100.0);
  const int cells = static_cast<int>(fraction * kWidth);
  std::string p = std::to_string(percent);
  s += std::string(3 - std::min<std::size_t>(3, p.size()), ' ') + p + "%|";
  s += std::string(static_cast<std::size_t>(cells), '#') + std::string(static_cast<std::size_t>(kWidth - cells), ' ');
  return s + "| " + std::to_string(n_) + "/" + std::to_string(total_);
}

void ProgressBar::draw(bool force) {
  if (!out_) return;
  // With a total, the count on the line changes at every step; redraw only
  // when the percentage or the bar moves, or on demand.
  std::string text = line();
  if (!force && total_ > 0) {
    // Drops the trailing count before comparing. The search runs from the end because an empty bar
    // also starts with "| ".
    const auto cut = [](const std::string& t) { return t.substr(0, t.rfind("| ")); };
    if (cut(text) == cut(last_)) return;
  } else if (!force && text == last_) {
    return;
  }
  try {
    std::string out = "\r" + text;
    // Blank out what remains of a longer earlier line.
    if (last_.size() > text.size()) out += std::string(last_.size() - text.size(), ' ');
    *out_ << out;
    out_->flush();
  } catch (...) {
  }
  last_ = std::move(text);
}

}  // namespace core
