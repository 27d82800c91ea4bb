/*
 * Answers the solar-cell fitting commands of a client block. MAKESTARTINGGUESS fits measurements,
 * stores the fitted model under "cell_model" in the shared variables and replies with its
 * parameters; SIMULATEANDCOMPARE later finds that model there and overwrites its parameters with
 * numbers from the client, so it does nothing until a model is bound. Numbers in both commands go
 * through parse_number_word, which rejects a word that is not a number as a whole. The handler
 * class routes these two commands here and leaves the rest to the basic handler.
 */
#include "server/fitting_commands.hpp"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string_view>

#include "Quarnel/data_fitting_routine.hpp"
#include "Quarnel/data_fitting_tandem_cell.hpp"
#include "Quarnel/device.hpp"
#include "Quarnel/device_analysis.hpp"
#include "Quarnel/measurement.hpp"
#include "core/errors.hpp"
#include "core/format.hpp"

namespace server {

using core::Value;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal notation: optional sign, digits with an optional point (or a point
// and digits), optional exponent. Scanned in one pass: a client may send a
// word of any length, which a backtracking pattern matcher would follow with
// one stack frame per character.
bool is_decimal_text(std::string_view w) {
  std::size_t i = 0;
  // Moves the shared position i past a run of digits and returns its length, so a result of 0
  // means that no digit stood there.
  auto digits = [&] {
    const std::size_t from = i;
    while (i < w.size() && is_digit(w[i])) ++i;
    return i - from;
  };
  if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
  const std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < w.size() && w[i] == '.') {
    ++i;
    fraction = digits();
  }
  // One side of the point may be empty: "5." and ".5" pass, while "." and an empty word fail.
  if (whole == 0 && fraction == 0) return false;
  if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
    ++i;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (digits() == 0) return false;
  }
  // Text left over, as in "1.5x", makes the whole word invalid.
  return i == w.size();
}

}  // namespace

// Returns nothing for a word that is not a number. Infinities and NaN are matched first, in any
// letter case and with an optional sign, because the decimal scanner would refuse them: "-Inf"
// gives negative infinity.
std::optional<double> parse_number_word(const std::string& word) {
  std::string lower(word);
  // The parameter is unsigned char because tolower is undefined for negative values other than
  // EOF, which bytes of UTF-8 text can be.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool negative = !lower.empty() && lower[0] == '-';
  const std::string bare = !lower.empty() && (lower[0] == '-' || lower[0] == '+') ? lower.substr(1) : lower;
  if (bare == "inf" || bare == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (bare == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (!is_decimal_text(word)) return std::nullopt;
  // The scanner admits only plain decimal text, which strtod reads the same in
  // every locale this program runs in (the C locale).
  return std::strtod(word.c_str(), nullptr);
}

namespace {

std::string number_text(double v) { return core::format_shortest(v); }

void write_flushed(ConnectionWriter& writer, const std::string& line) {
  writer.write(line);
  writer.flush();
}

// Runs the fit, replies with the parameters, then sets the light currents and replies with the
// voltage at maximum power. The fitted objects stay in variables for later commands.
BlockResult make_starting_guess(const std::vector<std::string>& words, core::OrderedMap<Value>& variables,
                                ConnectionWriter& writer) {
  // Too few words, like an area or thickness that is no number further down, end the command
  // without a reply and without a failure.
  if (words.size() < 6) return BlockResult::FINISHED;
  const std::string& folder = words[1];
  const std::optional<double> area = parse_number_word(words[2]);
  const std::optional<double> thickness = parse_number_word(words[3]);
  const std::string& auger = words[4];
  const std::optional<double> JL_bottom = parse_number_word(words[5]);
  const std::optional<double> JL_top = words.size() > 6 ? parse_number_word(words[6]) : std::nullopt;
  if (!area || !thickness) return BlockResult::FINISHED;
  // Only two readable light currents ask for a tandem fit; a seventh word that is not a number
  // counts as absent.
  const bool is_tandem = JL_bottom && JL_top;

  quarnel::SampleInfo info;
  info.area = *area;
  info.bottom_cell_thickness = *thickness;
  info.enable_Auger = Value(auger);

  const quarnel::MeasurementList records = quarnel::get_measurements(folder);

  quarnel::SolarCellAnalysisOptions options;
  options.sample_info = info;
  options.use_fit_dashboard = true;
  // Both callbacks hold the writer by reference, so the stream must not be used once the writer is
  // gone.
  auto f_out = quarnel::Text_Stream::create([&writer](std::string_view text) { writer.write(text); },
                                            [&writer] { writer.flush(); });
  options.keywords.set("f_out", Value(f_out));
  options.keywords.set("is_tandem", is_tandem);
  options.keywords.set("silent_mode", true);
  options.keywords.set("parallel", true);
  const quarnel::Solar_Cell_Analysis result = quarnel::analyze_solar_cell_measurements(records, options);
  if (!result.fit || !result.fit->model) throw core::RuntimeError("the fit returned no cell model");
  const quarnel::DevicePtr model = result.fit->model;

  // Stored before the light currents are checked, so the model stays available even when a step
  // below throws.
  variables.set("measurements", Value(quarnel::to_list(records)));
  variables.set("cell_model", Value(model));

  std::vector<double> values;
  // From here on the type of the returned model decides, not is_tandem. At most one of the two
  // pointers is expected to be set, and the tandem is tried first.
  auto tandem = std::dynamic_pointer_cast<quarnel::MultiJunctionCell>(model);
  auto cell = std::dynamic_pointer_cast<quarnel::Cell>(model);
  if (tandem) {
    if (tandem->cells().size() < 2) throw core::ValueError("the fitted tandem has fewer than two sub-cells");
    const auto& bottom = tandem->cells()[0];
    const auto& top = tandem->cells()[1];
    // The reply carries no names, so the client depends on this order: three values of the bottom
    // cell, four of the top cell, then the tandem's series resistance.
    values = {bottom->J01(), bottom->J02(), bottom->specific_shunt_cond(), top->J01(),
              top->J02(),    top->PC_J01(), top->specific_shunt_cond(),    tandem->specific_Rs()};
  } else if (cell) {
    values = {cell->J01(), cell->J02(), cell->specific_shunt_cond(), cell->specific_Rs()};
  } else {
    throw core::TypeError("the fitted model is neither a Cell nor a MultiJunctionCell");
  }
  std::string line = "OUTPUT:[";
  for (std::size_t i = 0; i < values.size(); ++i) line += (i ? "," : "") + number_text(values[i]);
  // Flushed before the light currents are applied, so the client has the parameters even if that
  // step fails.
  write_flushed(writer, line + "]\n");

  if (tandem) {
    if (!JL_bottom || !JL_top) throw core::ValueError("the tandem's light currents are not both numbers");
    tandem->set_JL(Value(core::make_list({*JL_bottom, *JL_top})));
  } else {
    if (!JL_bottom) throw core::ValueError("the bottom-cell light current is not a number: " + words[5]);
    cell->set_JL(*JL_bottom);
  }
  // The cast is unchecked; it relies on the branches above having let only a Cell or a
  // MultiJunctionCell through. The light currents must be set by now, since the power point is
  // computed from the model as it stands.
  const quarnel::MaxPowerPoint mpp = quarnel::get_Pmax_point(*std::static_pointer_cast<quarnel::CircuitGroup>(model));
  // Travels with the next flushed reply.
  writer.write("OUTPUT:" + number_text(mpp.Vmp) + "\n");
  return BlockResult::FINISHED;
}

// Applies the words to the stored model in order. Each change is made at once, so after a failure
// the parameters set before it keep their new values.
BlockResult simulate_and_compare(const std::vector<std::string>& words, core::OrderedMap<Value>& variables) {
  const Value* bound = variables.find("cell_model");
  if (!bound) return BlockResult::FINISHED;
  const quarnel::DevicePtr model = bound->object_as<quarnel::Device>();
  auto tandem = std::dynamic_pointer_cast<quarnel::MultiJunctionCell>(model);
  auto cell = std::dynamic_pointer_cast<quarnel::Cell>(model);
  // Each setter finds its element when it runs, so the words before a
  // missing operation have been applied when it fails.
  auto sub = [&](std::size_t i) -> quarnel::Cell& {
    if (!tandem)
      throw core::AttributeError("cell_model has no sub-cells: 9 words of SIMULATEANDCOMPARE need a "
                                 "MultiJunctionCell, got " + bound->type_name());
    if (tandem->cells().size() <= i) throw core::IndexError("cell_model has no sub-cell " + std::to_string(i));
    return *tandem->cells()[i];
  };
  auto single = [&]() -> quarnel::Cell& {
    if (!cell)
      throw core::AttributeError("cell_model is not a single Cell: SIMULATEANDCOMPARE needs 8 numbers for a "
                                 "MultiJunctionCell, got " + bound->type_name());
    return *cell;
  };
  using Setter = std::function<void(double)>;
  std::vector<Setter> setters;
  // Nine words are the command and eight numbers for a tandem. Any other count takes the
  // single-cell path, which reads four numbers: with 4 words three setters run and the result is
  // FAILED, with 7 the last two words are ignored.
  if (words.size() == 9) {
    setters = {[&](double v) { sub(0).set_J01(v); },
               [&](double v) { sub(0).set_J02(v); },
               [&](double v) { sub(0).set_specific_shunt_cond(v); },
               [&](double v) { sub(1).set_J01(v); },
               [&](double v) { sub(1).set_J02(v); },
               [&](double v) { sub(1).set_PC_J01(v); },
               [&](double v) { sub(1).set_specific_shunt_cond(v); },
               [&](double v) {
                 // Called for its checks alone: it throws when the model is not a tandem, before
                 // the null pointer would be used on the next line.
                 sub(0);
                 tandem->set_specific_Rs_cond(v);
               }};
  } else {
    setters = {[&](double v) { single().set_J01(v); }, [&](double v) { single().set_J02(v); },
               [&](double v) { single().set_specific_shunt_cond(v); },
               [&](double v) { single().set_specific_Rs_cond(v); }};
  }
  for (std::size_t i = 0; i < setters.size(); ++i) {
    if (i + 1 >= words.size()) return BlockResult::FAILED;
    const std::optional<double> v = parse_number_word(words[i + 1]);
    if (!v) return BlockResult::FAILED;
    // Only a ValueError from a setter becomes FAILED; a wrong kind of model raises other errors,
    // which pass on to the caller.
    try {
      setters[i](*v);
    } catch (const core::ValueError&) {
      return BlockResult::FAILED;
    }
  }
  return BlockResult::FINISHED;
}

}  // namespace

// An empty command is finished at once, and an unknown one is answered with a line of text but
// still counts as finished, not failed.
BlockResult handle_pv_command(const std::vector<std::string>& words, core::OrderedMap<Value>& variables,
                              ConnectionWriter& writer) {
  if (words.empty()) return BlockResult::FINISHED;
  const std::string& command = words[0];
  if (command == "QUIT") return BlockResult::BYE;
  if (command == "MAKESTARTINGGUESS") return make_starting_guess(words, variables, writer);
  if (command == "SIMULATEANDCOMPARE") return simulate_and_compare(words, variables);
  write_flushed(writer, "Unknown command: " + command + "\n");
  return BlockResult::FINISHED;
}

FittingCommandHandler::FittingCommandHandler(std::shared_ptr<StatementEvaluator> evaluator)
    : evaluator_(std::move(evaluator)) {
  // Tests the member, since the parameter has been moved from. run() uses the pointer without a
  // test of its own.
  if (!evaluator_) throw core::ValueError("the fitting commands need the statement evaluator");
}

// Hands over the evaluator's own variables, so a fitted model is stored where the evaluator keeps
// its names.
BlockResult FittingCommandHandler::run(const std::vector<std::string>& words, BlockContext& block) {
  if (!words.empty() && (words[0] == "MAKESTARTINGGUESS" || words[0] == "SIMULATEANDCOMPARE"))
    return handle_pv_command(words, evaluator_->variables(), block.connection);
  // QUIT and unknown words as every command handler answers them.
  return BasicCommandHandler().run(words, block);
}

// Looks the functions up by name in the fitting library's tables. A name that is missing there
// raises an error during registration, not at a statement's first call.
void add_fitting_names(ServerNames& names) {
  const auto& measurement = quarnel::measurement_functions();
  const auto& fitting = quarnel::data_fitting_tandem_cell_functions();
  const core::FunctionPtr* get = measurement.find("get_measurements");
  if (!get) throw core::RuntimeError("the measurement module does not provide get_measurements");
  names.set("get_measurements", Value(*get));
  for (const char* name : {"analyze_solar_cell_measurements", "generate_differentials"}) {
    const core::FunctionPtr* f = fitting.find(name);
    if (!f) throw core::RuntimeError(std::string("the fitting module does not provide ") + name);
    names.set(name, Value(*f));
  }
}

}  // namespace server
