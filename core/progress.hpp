// A terminal progress bar: one line, redrawn in place with carriage returns.
//
//   Calibrating:  45%|#########           | 45/100
//
// The line is redrawn only when its text changes (the percentage, the bar or,
// without a total, the count), so a loop may call update() per element of a
// large tree cheaply. Without a stream the bar is a silent counter. Writing
// never throws; a failing stream is left alone.
#pragma once

#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>

namespace core {

class ProgressBar {
 public:
  // total <= 0: no known total; the line shows the count only.
  explicit ProgressBar(std::int64_t total, std::string title = "", std::ostream* out = &std::cerr);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  ~ProgressBar();  // closes

  // Adds n to the count and redraws when the line changes. Ignored once closed.
  void update(std::int64_t n = 1);
  // Draws the final line and ends it with a line feed; later calls do nothing.
  void close();

  std::int64_t n() const;
  std::int64_t total() const { return total_; }
  bool closed() const;

  static constexpr int kWidth = 20;  // bar cells

 private:
  std::string line() const;
  void draw(bool force);

  mutable std::mutex mutex_;
  const std::int64_t total_;
  const std::string title_;
  std::ostream* out_;
  std::int64_t n_ = 0;
  bool closed_ = false;
  std::string last_;
};

}  // namespace core
