// The block protocol from bytes to replies: the input is everything a client
// sends over one connection (then it shuts its sending side). Blocks are read
// with the server's block reader from a socket pair and run by the block
// handler with the server's statement evaluator and fitting commands, until
// the connection ends, exactly as the main loop serves them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/errors.hpp"
#include "server/fitting_commands.hpp"
#include "server/main_loop.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

// The fitting commands; MAKESTARTINGGUESS, which reads a measurement folder
// and runs a whole fit, is answered as done unless the harness runs with
// --real-work (its words are fuzzed by the command-word harness).
class Commands : public server::CommandHandler {
 public:
  explicit Commands(std::shared_ptr<server::StatementEvaluator> evaluator) : real_(std::move(evaluator)) {}
  server::BlockResult run(const std::vector<std::string>& words, server::BlockContext& block) override {
    if (words.at(0) == "MAKESTARTINGGUESS" && !fuzz::flag("real-work")) return server::BlockResult::FINISHED;
    return real_.run(words, block);
  }

 private:
  server::FittingCommandHandler real_;
};

// The statement evaluator, collecting what every statement leaves reachable
// for the clean-up of cycles at the end of the input (see fuzz_support.hpp).
class Statements : public server::StatementExecutor {
 public:
  explicit Statements(std::shared_ptr<server::StatementEvaluator> evaluator) : real_(std::move(evaluator)) {}
  void execute(const std::string& statement, server::BlockContext& block) override {
    struct Collect {
      Statements& s;
      ~Collect() { s.cycles_.collect(fuzz::reachable_values(*s.real_)); }
    } collect{*this};
    real_->execute(statement, block);
  }

 private:
  std::shared_ptr<server::StatementEvaluator> real_;
  fuzz::CycleBreaker cycles_;
};

}  // namespace

const fuzz::Needs fuzz::harness_needs = {true, true};  // program, fixtures

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::WorkFolder work;
  const auto evaluator = fuzz::make_evaluator();
  Statements statements(evaluator);
  Commands commands(evaluator);
  std::ostringstream out;
  {
    fuzz::FakeClient client(std::string(reinterpret_cast<const char*>(data), size));
    server::Connection connection(::dup(client.server_fd()));
    const auto writer = std::make_shared<server::ConnectionWriter>(connection.fd());
    server::Session session{statements, commands, writer, out, nullptr};
    while (true) {
      const std::optional<std::vector<std::string>> block = server::read_block_sock(connection);
      if (!block) break;
      const server::BlockResult result = server::handle_block(*block, session);
      if (result == server::BlockResult::BYE) break;
      writer->write(result == server::BlockResult::FINISHED ? "FINISHED\n" : "FAILED\n");
      try {
        writer->flush();
      } catch (const core::ConnectionError&) {
        break;
      }
    }
  }
  return 0;
}
