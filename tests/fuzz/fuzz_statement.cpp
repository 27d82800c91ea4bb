// The statement language: every line of the input is one statement, run in
// order against one fresh namespace with every server name, as a client's
// statement lines would be. A statement that fails is answered by the server
// with its message; here it only ends that statement.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "server/connection.hpp"
#include "server/handlers.hpp"
#include "server/statements.hpp"
#include "server/text_lines.hpp"
#include "tests/fuzz/fuzz_support.hpp"

const fuzz::Needs fuzz::harness_needs = {true, true};  // program, fixtures

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::WorkFolder work;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::FakeClient client;
  auto writer = std::make_shared<server::ConnectionWriter>(client.server_fd());
  server::BlockContext block{*writer, std::make_shared<server::FilteredWriter>(writer)};
  const auto evaluator = fuzz::make_evaluator();
  fuzz::CycleBreaker cycles;

  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string statement(server::trim_space(input.substr(start, end - start)));
    start = end + 1;
    if (statement.empty() || statement == "exit") continue;
    try {
      evaluator->execute(statement, block);
    } catch (const core::ConnectionError&) {
      break;  // the server would end the connection here
    } catch (const std::exception&) {
      // answered with the error reply; the next statement runs in the next block
    }
    cycles.collect(fuzz::reachable_values(*evaluator));
  }
  return 0;
}
