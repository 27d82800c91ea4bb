/*
 * Drives progress bars over string streams and compares the drawn text, from the first line at
 * construction to the newline at closing. Each redraw starts with a carriage return, so the stream
 * keeps the whole history and last_line picks out what a terminal would show. Further cases cover
 * totals exceeded or absent, no stream at all, and a stream that throws.
 */
#include "core/progress.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// The last line drawn: the text after the last carriage return, trailing blanks cut.
std::string last_line(const std::string& out) {
  // Without a carriage return rfind gives npos, and npos + 1 wraps to 0, so the whole text is
  // taken.
  std::string s = out.substr(out.rfind('\r') + 1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  return s;
}

TEST(ProgressBar, DrawsOneLineInPlaceAndEndsItOnClose) {
  std::ostringstream out;
  core::ProgressBar bar(4, "Calibrating", &out);
  EXPECT_EQ(out.str(), "\rCalibrating:   0%|                    | 0/4");
  bar.update();
  // The bar is 20 cells wide, so 1 of 4 fills 5 of them.
  EXPECT_EQ(last_line(out.str()), "Calibrating:  25%|#####               | 1/4");
  bar.update(3);
  EXPECT_EQ(last_line(out.str()), "Calibrating: 100%|####################| 4/4");
  EXPECT_EQ(out.str().find('\n'), std::string::npos);
  bar.close();
  EXPECT_EQ(out.str().back(), '\n');
  const std::string closed = out.str();
  bar.update();
  bar.close();
  EXPECT_EQ(out.str(), closed);  // nothing after closing
  EXPECT_EQ(bar.n(), 4);
  EXPECT_TRUE(bar.closed());
}

TEST(ProgressBar, RedrawsOnlyWhenTheLineMoves) {
  std::ostringstream out;
  {
    core::ProgressBar bar(200000, "Simulating 1 Sun I-V", &out);
    for (int i = 0; i < 200000; ++i) bar.update();
    EXPECT_EQ(bar.n(), 200000);
  }  // closed by the destructor
  std::size_t draws = 0;
  for (char c : out.str()) draws += c == '\r';
  // 0% to 100% makes 101 different percentages; the bound leaves two draws to spare.
  EXPECT_LE(draws, 103u);  // about one per percent
  EXPECT_EQ(last_line(out.str()), "Simulating 1 Sun I-V: 100%|####################| 200000/200000");
  EXPECT_EQ(out.str().back(), '\n');
}

TEST(ProgressBar, CountsBeyondTheTotalWithoutATotalOrSilently) {
  std::ostringstream out;
  core::ProgressBar over(2, "", &out);
  over.update(5);
  EXPECT_EQ(last_line(out.str()), "100%|####################| 5/2");

  std::ostringstream counting;
  core::ProgressBar open(0, "Tweaking", &counting);
  open.update(7);
  // A total of 0 means unknown: just the count, with no percentage or bar.
  EXPECT_EQ(last_line(counting.str()), "Tweaking: 7");

  core::ProgressBar silent(10, "quiet", nullptr);
  silent.update(3);
  silent.close();
  EXPECT_EQ(silent.n(), 3);
}

// A stream whose every write fails.
struct FailingBuffer : std::streambuf {
  int overflow(int) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(ProgressBar, NeverThrowsOnAFailingStream) {
  FailingBuffer buffer;
  std::ostream broken(&buffer);
  broken.exceptions(std::ios::badbit | std::ios::failbit);  // writes now throw
  EXPECT_THROW(broken << "x", std::ios::failure);
  // Resets the error state but keeps the exception mask, so the bar's own writes throw again. The
  // block below also covers the destructor.
  broken.clear();
  EXPECT_NO_THROW({
    core::ProgressBar bar(3, "x", &broken);
    bar.update();
    bar.close();
  });
}

}  // namespace
