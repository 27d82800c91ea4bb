// The fitting commands of the server: MAKESTARTINGGUESS fits a solar-cell
// model to the measurements of a folder and reports the fitted parameters and
// the maximum-power voltage; SIMULATEANDCOMPARE writes parameter values given
// by the client into the fitted model. The model and the records stay in the
// connection's `variables` as `cell_model` and `measurements`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ordered_map.hpp"
#include "core/value.hpp"
#include "server/connection.hpp"
#include "server/handlers.hpp"
#include "server/statements.hpp"
#include "server/vocabulary.hpp"

namespace server {

// A number word: decimal notation (optional sign, digits with an optional
// point, optional exponent) or inf, infinity, nan in any letter case,
// optionally signed. Nothing for any other word.
std::optional<double> parse_number_word(const std::string& word);

// Runs one command line (split into words, at least one) against the
// connection's namespace, writing its lines to the unfiltered connection
// writer. QUIT gives BYE; unknown words are answered "Unknown command: " and
// the block goes on. A number word of SIMULATEANDCOMPARE that does not read,
// or a value its setter refuses, gives FAILED; any other failure throws, and
// the protocol answers it with the error reply.
BlockResult handle_pv_command(const std::vector<std::string>& words, core::OrderedMap<core::Value>& variables,
                              ConnectionWriter& writer);

// The command handler of the program: the fitting commands on the namespace of
// the statement evaluator.
class FittingCommandHandler : public CommandHandler {
 public:
  explicit FittingCommandHandler(std::shared_ptr<StatementEvaluator> evaluator);
  BlockResult run(const std::vector<std::string>& words, BlockContext& block) override;

 private:
  std::shared_ptr<StatementEvaluator> evaluator_;
};

// Adds get_measurements, analyze_solar_cell_measurements and
// generate_differentials to the server names.
void add_fitting_names(ServerNames& names);

}  // namespace server
