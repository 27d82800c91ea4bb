// Entry of orvane: read the command line and serve.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "server/fitting_commands.hpp"
#include "server/main_loop.hpp"
#include "server/startup.hpp"
#include "server/statements.hpp"

int main(int argc, char** argv) {
  // Before anything else, so an interrupt at any later point only asks for a stop.
  server::install_sigint();
  // The packages load first: without the circuit model and its parameter files the
  // program cannot serve at all.
  if (!server::load_program_modules(std::cerr)) return 1;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::optional<long long> port = server::parse_command_line(args);
  if (!port) {
    std::cout << server::kUsageLine << std::endl;
    return 1;
  }
  server::ServerConfig config;
  config.port = *port;
  // The connection's namespace with the server names; it lives until the program ends.
  auto evaluator = std::make_shared<server::StatementEvaluator>();
  // The fitting commands bind `measurements` and `cell_model` in the same namespace.
  server::add_fitting_names(evaluator->server_names());
  config.executor = evaluator;
  config.commands = std::make_shared<server::FittingCommandHandler>(evaluator);
  return server::run(config);
}
