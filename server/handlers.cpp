/*
 * Fallback handlers: statements are refused by throwing, so the caller words the reply, while an
 * unfamiliar command is answered directly and flushed, since unflushed text is not sent.
 */
#include "server/handlers.hpp"

#include "core/errors.hpp"

namespace server {

void UnavailableStatementExecutor::execute(const std::string&, BlockContext&) {
  throw core::RuntimeError("Statements are not available yet");
}

BlockResult BasicCommandHandler::run(const std::vector<std::string>& words, BlockContext& block) {
  // Command words are compared exactly, capitals included.
  if (words.at(0) == "QUIT") return BlockResult::BYE;
  block.connection.write("Unknown command: " + words[0] + "\n");
  block.connection.flush();
  return BlockResult::FINISHED;
}

}  // namespace server
