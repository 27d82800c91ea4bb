// The fitting commands: number words, SIMULATEANDCOMPARE on bound models,
// the quiet cases of MAKESTARTINGGUESS, and fits over a socket against the
// small measurement folders of known cells.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../support/temp_folder.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "fit_fixture.hpp"
#include "server/fitting_commands.hpp"
#include "server/statements.hpp"
#include "server_harness.hpp"

namespace {

using core::Value;
using Lines = std::vector<std::string>;
using server::BlockResult;

// The fixture behind all the tests here. GoogleTest builds a fresh one and calls SetUp for each
// test, so load_all runs many times in one process and has to bear repeated calls; in return a
// test can be run alone or in another order.
class FittingCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { fit_test::load_all(); }
};

// A word has to match from its first character to its last. That is stricter than strtod, which
// would skip the blank of " 1", read "0x10" as 16 and take the 1 out of "1e" or "1,5"; here all
// four give nullopt. Digits may be missing on one side of the point but not on both, and an
// exponent needs at least one digit.
TEST_F(FittingCommandsTest, NumberWords) {
  const struct {
    const char* word;
    std::optional<double> value;
  } cases[] = {
      {"2.5", 2.5},   {"-3", -3.0},     {"+.5", 0.5},    {"1e-14", 1e-14}, {"7.E+2", 700.0},
      {"Inf", INFINITY}, {"-infinity", -INFINITY}, {"0x10", std::nullopt}, {"1e", std::nullopt},
      {"", std::nullopt}, {"1,5", std::nullopt}, {" 1", std::nullopt}, {"infin", std::nullopt},
      {".", std::nullopt}, {"-", std::nullopt}, {"5.", 5.0}, {"1e+", std::nullopt}, {"1.5e3x", std::nullopt},
      {"..5", std::nullopt}, {"1e5.0", std::nullopt}, {"+-1", std::nullopt},
  };
  // The comparison is between optionals, so a refused word has to give nullopt and not 0. The
  // quotes in the message keep the empty word and the leading blank visible.
  for (const auto& c : cases) EXPECT_EQ(server::parse_number_word(c.word), c.value) << "'" << c.word << "'";
  // NaN is unequal to itself, so it cannot sit in the table above and is checked with isnan.
  const auto nan = server::parse_number_word("-NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

// A client may send a word of any length; a 200 000-digit word once overflowed
// the stack of the pattern matcher that read number words.
TEST_F(FittingCommandsTest, NumberWordsOfAnyLength) {
  // Out of range is not the same as malformed: 200 000 ones are about 1e199999, far above the
  // largest double (about 1.8e308), and must read as infinity, not as nullopt.
  EXPECT_EQ(server::parse_number_word(std::string(200000, '1')), INFINITY);
  // The other end of the range: 1e-200001 lies below the smallest subnormal double and reads as
  // zero.
  EXPECT_EQ(server::parse_number_word("0." + std::string(200000, '0') + "1"), 0.0);
  // The bad character comes last, after digits that already overflow; the overflow must not hide
  // it.
  EXPECT_EQ(server::parse_number_word(std::string(200000, '1') + "x"), std::nullopt);
}

// handle_pv_command with a writer over a socket pair, so its lines can be read back.
struct Direct {
  // fds[0] is the end the writer sends into, fds[1] the end that sent() reads from.
  int fds[2] = {-1, -1};
  std::unique_ptr<server::ConnectionWriter> writer;
  // The namespace the commands work on. It lasts as long as the Direct, so a test binds cell_model
  // here before run() and looks here afterwards for what a command left behind.
  core::OrderedMap<Value> variables;
  Direct() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    writer = std::make_unique<server::ConnectionWriter>(fds[0]);
  }
  ~Direct() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Takes words that are already split, so quoting, block framing and the final FINISHED or FAILED
  // line play no part; what comes back is the bare result.
  BlockResult run(const Lines& words) { return server::handle_pv_command(words, variables, *writer); }
  // Everything sent so far.
  std::string sent() {
    // A marker line goes out behind the command's own output. Without it, a command that sent
    // nothing would leave the read below blocking for good.
    writer->write("#\n");
    writer->flush();
    std::string text;
    char buf[4096];
    // One read may return only part of the data, so reading goes on until the marker has arrived
    // and the text ends with a newline. The bytes are consumed, so a second call would return only
    // what was sent after the first.
    while (text.empty() || text.back() != '\n' || text.find("#\n") == std::string::npos) {
      const ssize_t n = ::read(fds[1], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    // Drops the two characters of the marker: "Unknown command: quit\n#\n" becomes "Unknown
    // command: quit\n".
    return text.substr(0, text.size() - 2);
  }
};

// Numbers are applied one by one from the left, and those set before a bad or missing word stay
// set: a failed command leaves the model partly changed, not rolled back.
TEST_F(FittingCommandsTest, SimulateAndCompareWritesNumbersUntilOneDoesNotRead) {
  struct Case {
    const char* name;
    Lines words;
    BlockResult result;
    int applied;  // how many of J01, J02, shunt, series conductance were set
  };
  // The word count, command included, chooses the form. Twelve words are still read as the
  // single-cell form: the first four numbers are used and the rest, "x" among them, are not even
  // parsed.
  const Case cases[] = {
      {"four numbers", {"SIMULATEANDCOMPARE", "1e-13", "2e-8", "1e-4", "4"}, BlockResult::FINISHED, 4},
      {"the third is not a number", {"SIMULATEANDCOMPARE", "1e-13", "2e-8", "x", "4"}, BlockResult::FAILED, 2},
      {"a missing word", {"SIMULATEANDCOMPARE", "1e-13", "2e-8", "1e-4"}, BlockResult::FAILED, 3},
      {"twelve words", {"SIMULATEANDCOMPARE", "1e-13", "2e-8", "1e-4", "4", "x", "y", "z", "1", "2", "3", "4"},
       BlockResult::FINISHED, 4},
  };
  const double wanted[] = {1e-13, 2e-8, 1e-4, 4};
  for (const Case& c : cases) {
    Direct d;
    // A new cell for each case, so values set by one case cannot pass for the result of the next.
    // The test keeps its own handle to the cell it binds as cell_model and reads the command's
    // changes through it.
    auto cell = fit_test::known_cell();
    const double before[] = {cell->J01(), cell->J02(), cell->specific_shunt_cond(), cell->specific_Rs_cond()};
    d.variables.set("cell_model", Value(cell));
    EXPECT_EQ(d.run(c.words), c.result) << c.name;
    const double after[] = {cell->J01(), cell->J02(), cell->specific_shunt_cond(), cell->specific_Rs_cond()};
    // With applied = 2, indexes 0 and 1 must hold the wanted numbers and indexes 2 and 3 the
    // values from before the command.
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(after[i], i < c.applied ? wanted[i] : before[i]) << c.name << " " << i;
    // The handler reports failure through its result alone; it writes no line, even for the
    // failing cases.
    EXPECT_EQ(d.sent(), "") << c.name;
  }
}

TEST_F(FittingCommandsTest, SimulateAndCompareNeedsTheOperationsItsWordCountCallsFor) {
  Direct d;
  // With no cell_model bound there is nothing to set, and the command still counts as finished.
  EXPECT_EQ(d.run({"SIMULATEANDCOMPARE", "1", "2", "3", "4"}), BlockResult::FINISHED) << "no model yet";

  d.variables.set("cell_model", Value(fit_test::known_cell()));
  // Nine words select the tandem form, whatever model is bound. A single cell lacks the operations
  // that form calls, which shows as AttributeError and not as a FAILED result.
  EXPECT_THROW(d.run({"SIMULATEANDCOMPARE", "1e-13", "2e-8", "1e-4", "1e-20", "1e-11", "1e-21", "1e-5", "3"}),
               core::AttributeError);

  auto tandem = fit_test::known_tandem();
  d.variables.set("cell_model", Value(tandem));
  // The reverse mismatch: five words select the single-cell form, which a tandem cannot serve.
  EXPECT_THROW(d.run({"SIMULATEANDCOMPARE", "1e-13", "2e-8", "1e-4", "3"}), core::AttributeError);
  EXPECT_EQ(d.run({"SIMULATEANDCOMPARE", "1e-13", "2e-8", "1e-4", "1e-20", "1e-11", "1e-21", "1e-5", "3"}),
            BlockResult::FINISHED);
  // The eight numbers go to cells[0] (J01, J02, shunt), then cells[1] (J01, J02, PC_J01, shunt),
  // and the last to the series conductance of the tandem as a whole.
  const auto& cells = tandem->cells();
  EXPECT_DOUBLE_EQ(cells[0]->J01(), 1e-13);
  EXPECT_DOUBLE_EQ(cells[0]->J02(), 2e-8);
  EXPECT_DOUBLE_EQ(cells[0]->specific_shunt_cond(), 1e-4);
  EXPECT_DOUBLE_EQ(cells[1]->J01(), 1e-20);
  EXPECT_DOUBLE_EQ(cells[1]->J02(), 1e-11);
  EXPECT_DOUBLE_EQ(cells[1]->PC_J01(), 1e-21);
  EXPECT_DOUBLE_EQ(cells[1]->specific_shunt_cond(), 1e-5);
  EXPECT_DOUBLE_EQ(tandem->specific_Rs_cond(), 3);
}

TEST_F(FittingCommandsTest, QuietCasesOfMakeStartingGuessAndOtherWords) {
  const std::string folder = fit_test::kDataDir + "/single";
  struct Case {
    const char* name;
    Lines words;
    BlockResult result;
    std::string sent;
  };
  // Too few words, or an area or thickness that does not read as a number, end the command without
  // an error line and still as FINISHED. Command words are case-sensitive: "quit" is unknown, and
  // only "QUIT" gives BYE.
  const Case cases[] = {
      {"five words", {"MAKESTARTINGGUESS", folder, "2.0", "0.018", "1"}, BlockResult::FINISHED, ""},
      {"an area that is not a number", {"MAKESTARTINGGUESS", folder, "two", "0.018", "1", "0.04"},
       BlockResult::FINISHED, ""},
      {"a thickness that is not a number", {"MAKESTARTINGGUESS", folder, "2", "thin", "1", "0.04"},
       BlockResult::FINISHED, ""},
      {"quit in small letters", {"quit", "now"}, BlockResult::FINISHED, "Unknown command: quit\n"},
      {"QUIT", {"QUIT", "now"}, BlockResult::BYE, ""},
  };
  for (const Case& c : cases) {
    Direct d;
    EXPECT_EQ(d.run(c.words), c.result) << c.name;
    EXPECT_EQ(d.sent(), c.sent) << c.name;
    // No fit may have started, so no model may have been bound.
    EXPECT_FALSE(d.variables.contains("cell_model")) << c.name;
  }
}

// ------------------------------------------------------------------ over a socket

std::unique_ptr<test::ServerProcess> fitting_server() {
  return test::ServerProcess::in_process([] {
    server::ServerConfig config;
    // One evaluator serves both the numbered statements and the fitting commands. That shared
    // namespace is what lets "1::cell_model..." reach the model a MAKESTARTINGGUESS has fitted;
    // two evaluators would break it.
    auto evaluator = std::make_shared<server::StatementEvaluator>();
    server::add_fitting_names(evaluator->server_names());
    config.executor = evaluator;
    config.commands = std::make_shared<server::FittingCommandHandler>(evaluator);
    return config;
  });
}

// Reads a line such as "OUTPUT:[1,2]" into {1, 2}. A line of another form gives an empty vector,
// so callers check the size before they index.
std::vector<double> bracketed(const std::string& line) {
  std::vector<double> out;
  const std::string prefix = "OUTPUT:[";
  if (line.rfind(prefix, 0) != 0 || line.back() != ']') return out;
  std::string body = line.substr(prefix.size(), line.size() - prefix.size() - 1);
  std::size_t start = 0;
  // For the body "1,2", start goes 0, 2, 4: the last number has no comma, so min() takes the end
  // of the body instead, and start then passes size() and ends the loop.
  while (start <= body.size()) {
    const std::size_t comma = std::min(body.find(',', start), body.size());
    out.push_back(std::stod(body.substr(start, comma - start)));
    start = comma + 1;
  }
  return out;
}

// The ASSERT leaves only this helper, not the calling test, so callers check the number of lines
// themselves before they index further.
void expect_progress(const Lines& lines, std::size_t total) {
  ASSERT_GE(lines.size(), total);
  for (std::size_t k = 1; k <= total; ++k)
    EXPECT_EQ(lines[k - 1], "STATUS:Fitting progress: " + std::to_string(k) + " of " + std::to_string(total));
}

TEST_F(FittingCommandsTest, SingleCellFitOverTheSocket) {
  auto server = fitting_server();
  ASSERT_GT(server->port(), 0);
  test::Client client(server->port());
  ASSERT_TRUE(client.connected());

  client.send("MAKESTARTINGGUESS '" + fit_test::kDataDir + "/single' 2.0 0.018 1 0.04\nEND\n");
  const Lines lines = client.read_answer();
  // 172 progress lines, then the parameter list, the voltage and the closing FINISHED; the indexes
  // 172, 173 and 174 below rest on this.
  ASSERT_EQ(lines.size(), 172u + 3u);
  expect_progress(lines, 172);
  const std::vector<double> values = bracketed(lines[172]);
  ASSERT_EQ(values.size(), 4u) << lines[172];
  EXPECT_NEAR(values[0], fit_test::KnownCell::J01, 0.05 * fit_test::KnownCell::J01);
  EXPECT_NEAR(values[1], fit_test::KnownCell::J02, 0.05 * fit_test::KnownCell::J02);
  // The third value is a conductance, so it is compared with 1 / Rshunt, and 0.05 / Rshunt is 5 %
  // of that.
  EXPECT_NEAR(values[2], 1 / fit_test::KnownCell::Rshunt, 0.05 / fit_test::KnownCell::Rshunt);
  EXPECT_NEAR(values[3], fit_test::KnownCell::Rs, 0.05 * fit_test::KnownCell::Rs);
  ASSERT_EQ(lines[173].rfind("OUTPUT:", 0), 0u);
  // 7 is the length of "OUTPUT:".
  const double Vmp = std::stod(lines[173].substr(7));
  EXPECT_GT(Vmp, 0.5);
  EXPECT_LT(Vmp, 0.7);
  EXPECT_EQ(lines[174], "FINISHED");

  // The model stays in the namespace; the client's numbers reach it.
  client.send("SIMULATEANDCOMPARE 1e-13 2e-9 1e-4 2.0\n1::cell_model.set_J01(cell_model.J01())\nEND\n");
  // SIMULATEANDCOMPARE adds no line of its own; the two numbered lines belong to statement 1,
  // which finds cell_model still bound from the fit.
  EXPECT_EQ(client.read_answer(), (Lines{"1:: received", "1:: executed", "FINISHED"}));
  client.send("SIMULATEANDCOMPARE 1e-13 2e-9 oops 2.0\n2::never\nEND\n");
  // The failed command ends its block: statement 2 is not even acknowledged as received.
  EXPECT_EQ(client.read_answer(), (Lines{"FAILED"}));

  // QUIT in the middle of a block: the rest does not run and the program ends.
  client.send("QUIT\n3::never\nEND\n");
  EXPECT_EQ(client.read_to_end(), (Lines{"FINISHED"}));
  EXPECT_EQ(server->wait(), 0);
}

TEST_F(FittingCommandsTest, TandemFitFromTwoCurrentsOverTheSocket) {
  auto server = fitting_server();
  test::Client client(server->port());
  ASSERT_TRUE(client.connected());
  // A second light current as the seventh word asks for the tandem fit; the eighth word has no
  // effect.
  client.send("MAKESTARTINGGUESS " + fit_test::kDataDir + "/tandem 1.0 0.016 1 0.02 0.021 ignored\nEND\n");
  const Lines lines = client.read_answer();
  ASSERT_EQ(lines.size(), 172u + 3u) << (lines.empty() ? "" : lines.back());
  expect_progress(lines, 172);
  // Eight values, as many as the nine-word SIMULATEANDCOMPARE takes.
  EXPECT_EQ(bracketed(lines[172]).size(), 8u) << lines[172];
  EXPECT_EQ(lines[173].rfind("OUTPUT:", 0), 0u);
  EXPECT_EQ(lines[174], "FINISHED");
}

// ------------------------------------------------------------------ a folder made by an independent model

// The cell of tests/data/fitting_commands (make_cell_folder.py: the exact
// two-diode equation with series and shunt resistance, 0.1 % noise).
struct Truth {
  double area, JL, J01, J02, Gsh, Rs, Vmp_1sun;
  static Truth read() {
    const Value t = core::json::read_file(kIndependentDir + "/truth.json");
    auto n = [&](const char* k) { return t.as_dict()->at(Value(k)).as_double(); };
    // The values fill the fields by position, and all are doubles: reordering the fields without
    // this list would mix them up with no compile error.
    return {n("area"), n("JL"), n("J01"), n("J02"), n("Gsh"), n("Rs"), n("Vmp_1sun")};
  }
  static inline const std::string kIndependentDir = std::string(LUMIVAR_TEST_DATA) + "/fitting_commands";
};

// The answer to one MAKESTARTINGGUESS of the folder on a server of its own.
Lines fit_over_socket(const std::string& folder, const Truth& truth) {
  // A server for each fit, so no model from an earlier one can influence the answer. QUIT and
  // wait() end it before the lines are returned.
  auto server = fitting_server();
  test::Client client(server->port());
  EXPECT_TRUE(client.connected());
  client.send("MAKESTARTINGGUESS '" + folder + "' " + core::format_shortest(truth.area) + " 0.018 1 " +
              core::format_shortest(truth.JL) + "\nEND\n");
  Lines lines = client.read_answer();
  client.send("QUIT\nEND\n");
  client.read_to_end();
  EXPECT_EQ(server->wait(), 0);
  return lines;
}

TEST_F(FittingCommandsTest, FitOfAFolderMadeByAnIndependentModelRecoversTheCell) {
  const Truth truth = Truth::read();
  const std::string folder = Truth::kIndependentDir + "/cell";
  const Lines lines = fit_over_socket(folder, truth);
  ASSERT_EQ(lines.size(), 172u + 3u) << (lines.empty() ? "" : lines.back());
  expect_progress(lines, 172);
  const std::vector<double> v = bracketed(lines[172]);
  ASSERT_EQ(v.size(), 4u) << lines[172];
  // The fitted model also holds the intrinsic-silicon recombination of its
  // 180 um base, which the independent model lacks: its J01 and J02 take the
  // rest, hence the wider bounds for them.
  EXPECT_NEAR(v[0], truth.J01, 0.2 * truth.J01) << lines[172];
  EXPECT_NEAR(v[1], truth.J02, 0.2 * truth.J02) << lines[172];
  EXPECT_NEAR(v[2], truth.Gsh, 0.05 * truth.Gsh) << lines[172];
  EXPECT_NEAR(v[3], truth.Rs, 0.05 * truth.Rs) << lines[172];
  ASSERT_EQ(lines[173].rfind("OUTPUT:", 0), 0u) << lines[173];
  EXPECT_NEAR(std::stod(lines[173].substr(7)), truth.Vmp_1sun, 1e-3) << lines[173];
  EXPECT_EQ(lines[174], "FINISHED");

  // The answer does not depend on the order in which the file system lists
  // the folder: the same files created in reverse order give the same lines.
  const std::vector<std::string> sorted{"dark.json", "light_0.2sun.json", "light_0.5sun.json", "light_1sun.json",
                                        "suns_voc.json"};
  // Copies files, given as pairs of source name and new name, into a new folder in the order of
  // the list; that order of creation is what the two checks below vary.
  auto copy_as = [&](const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto to = std::make_unique<test_support::TempFolder>("cell_copy");
    for (const auto& [from, name] : pairs) std::filesystem::copy_file(std::filesystem::path(folder) / from, to->path() / name);
    return to;
  };
  std::vector<std::pair<std::string, std::string>> reversed;
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) reversed.emplace_back(*it, *it);
  const auto listed_otherwise = copy_as(reversed);
  const Lines same = fit_over_socket(listed_otherwise->path().string(), truth);
  ASSERT_EQ(same.size(), lines.size());
  // Compared as text, so the numbers must agree to the last printed digit.
  EXPECT_EQ(same[172], lines[172]);
  EXPECT_EQ(same[173], lines[173]);

  // Names that sort into another order put the residuals in another order:
  // the same values, up to the rounding of sums taken in another order.
  const auto renamed = copy_as({{"suns_voc.json", "a.json"}, {"dark.json", "b.json"}, {"light_0.2sun.json", "c.json"},
                                {"light_1sun.json", "d.json"}, {"light_0.5sun.json", "e.json"}});
  const Lines again = fit_over_socket(renamed->path().string(), truth);
  ASSERT_EQ(again.size(), lines.size());
  const std::vector<double> w = bracketed(again[172]);
  ASSERT_EQ(w.size(), 4u) << again[172];
  // The tolerance is relative because the four values differ by many orders of magnitude.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(w[i], v[i], 1e-12 * v[i]) << again[172];
  EXPECT_NEAR(std::stod(again[173].substr(7)), std::stod(lines[173].substr(7)), 1e-12) << again[173];
}

// All four failures go over one connection, so each also shows that the server still answers after
// the one before. Commands have no statement number, and their error lines carry -1.
TEST_F(FittingCommandsTest, FailingCommandsAnswerTheErrorReplyAndFailed) {
  auto server = fitting_server();
  test::Client client(server->port());
  ASSERT_TRUE(client.connected());

  // A sixth word that is not a number: a single-cell fit whose parameter line
  // goes out, then the light current cannot be set.
  client.send("MAKESTARTINGGUESS " + fit_test::kDataDir + "/single 2.0 0.018 '' none 0.02\nEND\n");
  Lines lines = client.read_answer();
  // The count equals that of a successful fit: the error line takes the place of the voltage, and
  // FAILED that of FINISHED.
  ASSERT_EQ(lines.size(), 172u + 3u);
  EXPECT_EQ(bracketed(lines[172]).size(), 4u);
  EXPECT_EQ(lines[173], "-1:: Error: the bottom-cell light current is not a number: none");
  EXPECT_EQ(lines[174], "FAILED");

  // A folder that cannot be listed.
  client.send("MAKESTARTINGGUESS " + fit_test::kDataDir + "/no_such_folder 2.0 0.018 1 0.04\nEND\n");
  lines = client.read_answer();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("-1:: Error: ", 0), 0u);
  EXPECT_EQ(lines[1], "FAILED");

  // A folder without the records a single-cell fit needs.
  client.send("MAKESTARTINGGUESS " + fit_test::kDataDir + "/tandem 2.0 0.018 1 0.04\nEND\n");
  lines = client.read_answer();
  // The missing records are noticed before any fitting, so no progress line comes first.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("-1:: Error: a single-cell analysis needs", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "FAILED");

  // A line that cannot be split.
  client.send("MAKESTARTINGGUESS 'open\nEND\n");
  EXPECT_EQ(client.read_answer(), (Lines{"-1:: Error: No closing quotation", "FAILED"}));
}

}  // namespace
