// The plotting layer itself: tick label formats against the texts Python's
// formatting writes (tests/data/drawing), tick positions, automatic limits,
// twin panels and files of every kind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "drawing/figure.hpp"
#include "image_support.hpp"

using namespace drawing;
namespace fs = std::filesystem;

// Each case in the JSON file is a list of three: the format, the number and the text that must
// come out.
TEST(Ticks, FormatsWriteWhatPythonsFormattingWrites) {
  const core::Value cases = core::json::read_file(std::string(LUMIVAR_TEST_DATA) + "/drawing/tick_labels.json");
  ASSERT_TRUE(cases.is_list());
  // A lower bound on the case count keeps a cut-down file from passing with a loop that hardly
  // runs.
  ASSERT_GT(cases.as_list()->items.size(), 50u);
  for (const core::Value& c : cases.as_list()->items) {
    const auto& item = c.as_list()->items;
    const auto format = tick_formatter(item[0].as_str());
    EXPECT_EQ(format(item[1].as_double()), item[2].as_str()) << item[0].as_str() << " of " << item[1].as_double();
  }
  // The throw must come while the format is being read, since no number is ever passed to the
  // formatter.
  for (const char* bad : {"{x}", "{x:.e}", "{x:.2d}", "{y:.2f}", "%.2f", "{x:.123f}"})
    EXPECT_THROW(tick_formatter(bad), core::ValueError) << bad;
}

// The target is a wish, not a count: 0 to 1 with target 5 takes steps of 0.2 and gives six ticks,
// while 0 to 0.8 with target 6 gives five. Ticks stay inside the limits, so 0 to 0.0462 ends at
// 0.04, and a range of zero width gives its single value.
TEST(Ticks, NiceStepsInsideTheRange) {
  struct Case {
    double low, high;
    int target;
    std::vector<double> want;
  } cases[] = {
      {0, 1, 5, {0, 0.2, 0.4, 0.6, 0.8, 1.0}},
      {0, 0.8, 6, {0, 0.2, 0.4, 0.6, 0.8}},
      {-0.055, 0.055, 4, {-0.05, 0, 0.05}},
      {-0.055, 0.055, 5, {-0.05, -0.025, 0, 0.025, 0.05}},
      {0, 0.0462, 5, {0, 0.01, 0.02, 0.03, 0.04}},
      {3, 3, 5, {3}},
  };
  for (const Case& c : cases) {
    const auto got = nice_ticks(c.low, c.high, c.target);
    ASSERT_EQ(got.size(), c.want.size()) << c.low << " to " << c.high;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-12);
  }
  // The labels of one axis share the decimals its finest tick needs: 0.025 needs three, so 0 is
  // written 0.000.
  EXPECT_EQ(default_tick_labels({0, 0.025, 0.05}), (std::vector<std::string>{"0.000", "0.025", "0.050"}));
  EXPECT_EQ(default_tick_labels({0, 0.5, 1.0}), (std::vector<std::string>{"0.0", "0.5", "1.0"}));
  EXPECT_EQ(default_tick_labels({0, 5, 10}), (std::vector<std::string>{"0", "5", "10"}));
  EXPECT_EQ(scientific_tick(0.5), "0.5");
  EXPECT_EQ(scientific_tick(2e-3), "2×10<sup>-3</sup>");
  EXPECT_EQ(scientific_tick(1e4), "10<sup>4</sup>");
  EXPECT_TRUE(nice_ticks(0, std::nan(""), 5).empty());
}

TEST(Panels, LimitsTwinsAndPixels) {
  Figure fig(4, 3, 100);
  Axes& ax = fig.add_subplot(1, 1, 0);
  EXPECT_EQ(ax.xlim(), (std::pair<double, double>{-0.055, 0.055})) << "without data";
  ax.plot({0, 10}, {1, 3});
  EXPECT_EQ(ax.xlim(), (std::pair<double, double>{-0.5, 10.5})) << "the data and 5 % either side";
  Axes& twin = ax.twinx();
  EXPECT_EQ(&ax.twinx(), &twin) << "one twin per panel";
  twin.plot({0, 20}, {100, 200});
  EXPECT_EQ(twin.xlim(), ax.xlim()) << "the twin shares x";
  // The twin's data count for the shared x axis: it now spans 0 to 20, and 5 % of that puts the
  // upper limit at 21.
  EXPECT_EQ(ax.xlim().second, 21.0);
  ax.set_xlim(0, 5);
  EXPECT_EQ(twin.xlim(), (std::pair<double, double>{0.0, 5.0}));
  fig.render();
  EXPECT_EQ(ax.box().x0, twin.box().x0);
  EXPECT_NEAR(ax.to_pixel({5, 0}).x, ax.box().x1, 1e-9);
  // Pixel y grows downwards, so the lower y limit lands on the box's y1.
  EXPECT_NEAR(ax.to_pixel({0, ax.ylim().first}).y, ax.box().y1, 1e-9);
  // Equal aspect: one unit as long across as up.
  Figure square(6, 3, 100);
  // The axes may fill 600 by 300 pixels; equal aspect cuts the width to 300 and centres it on x =
  // 300.
  Axes& eq = square.add_axes({0, 0, 1, 1});
  eq.set_xlim(0, 1);
  eq.set_ylim(0, 1);
  eq.set_equal_aspect();
  square.render();
  EXPECT_NEAR(eq.box().width(), eq.box().height(), 1e-9);
  EXPECT_NEAR((eq.box().x0 + eq.box().x1) / 2, 300, 1e-9) << "centred";
  EXPECT_THROW(Figure(0, 3), core::ValueError);
  // Panel indices start at 0, so a 2 by 2 grid ends at 3.
  EXPECT_THROW(fig.add_subplot(2, 2, 4), core::ValueError);
  EXPECT_THROW(ax.plot({1, 2}, {1}), core::ValueError);
}

TEST(Files, EveryKindByItsExtension) {
  Figure fig(2, 1.5, 100);
  fig.add_subplot(1, 1, 0).plot({0, 1}, {0, 1}, parse_colour("red"));
  const fs::path dir = drawing_test::temp_dir() / "figure_files";
  fs::create_directories(dir);
  // Bytes that cannot be read stay NUL, so an absent or short file fails the comparison instead of
  // matching by chance.
  auto head = [](const fs::path& p, std::size_t n) {
    std::ifstream in(p, std::ios::binary);
    std::string s(n, '\0');
    in.read(s.data(), static_cast<std::streamsize>(n));
    return s;
  };
  fig.save((dir / "a.png").string());
  EXPECT_EQ(head(dir / "a.png", 4), "\x89PNG");
  const Image png = drawing_test::read_png((dir / "a.png").string());
  // 2 by 1.5 inches at 100 dots per inch.
  EXPECT_EQ(png.width, 200);
  EXPECT_EQ(png.height, 150);
  fig.save((dir / "b.PDF").string());
  EXPECT_EQ(head(dir / "b.PDF", 5), "%PDF-");
  fig.save((dir / "c.svg").string());
  EXPECT_NE(head(dir / "c.svg", 200).find("<svg"), std::string::npos);
  fig.save((dir / "d.jpeg").string(), 300);
  EXPECT_EQ(head(dir / "d.jpeg", 3), "\xff\xd8\xff");
  EXPECT_THROW(fig.save((dir / "e.bmp").string()), core::ValueError);
  // The folder "missing" is not created here. PNG, JPEG and PDF are each tried, and each must
  // report the failed write as a FileError.
  EXPECT_THROW(fig.save((dir / "missing" / "f.png").string()), core::FileError);
  EXPECT_THROW(fig.save((dir / "missing" / "f.jpg").string()), core::FileError);
  EXPECT_THROW(fig.save((dir / "missing" / "f.pdf").string()), core::FileError);
}

TEST(Registry, FiguresAreFoundAgainByName) {
  const FigurePtr a = figure("named");
  EXPECT_EQ(figure("named"), a);
  EXPECT_EQ(find_figure("named"), a);
  // new_figure takes the name over for a fresh figure, whereas figure hands back the one already
  // registered.
  const FigurePtr b = new_figure("named");
  EXPECT_NE(b, a);
  EXPECT_EQ(find_figure("named"), b);
  close_figure("named");
  EXPECT_FALSE(find_figure("named"));
  EXPECT_THROW(parse_colour("octarine"), core::ValueError);
  EXPECT_EQ(parse_colour("#ff8000"), (Colour{1, 128 / 255.0, 0, 1}));
}
