// The two seams of the block protocol: the statement executor, which runs the
// statement lines of a block in the connection's namespace, and the command
// handler, which runs its command lines. The protocol owns receipts,
// confirmations, error replies and block results; the handlers own the work.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/connection.hpp"

namespace server {

// "FINISHED", "FAILED", or the internal end-of-connection result BYE (the
// client receives "FINISHED" in its place and the program ends).
enum class BlockResult { FINISHED, FAILED, BYE };

// What a statement or command of the running block can reach.
struct BlockContext {
  // The unfiltered connection writer: command output lines, fitting progress
  // lines. Nothing is sent before it is flushed.
  ConnectionWriter& connection;
  // The progress sink (`output_file`) of this block; a new one per block. It is
  // shared so the options record may keep it; once the connection has ended,
  // writing to it throws core::ConnectionError.
  std::shared_ptr<FilteredWriter> output_file;
};

class StatementExecutor {
 public:
  virtual ~StatementExecutor() = default;
  // Runs one statement (already trimmed; never "exit", which the protocol
  // handles) in the connection's namespace `variables`, which the executor
  // owns. Throws on failure: core::ConnectionError when the client connection
  // failed, any other exception (its what() is the message sent to the client)
  // otherwise. Bindings made before a failure stay.
  virtual void execute(const std::string& statement, BlockContext& block) = 0;
};

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // Runs a command line split into words (at least one). Returns FINISHED to
  // go on with the block, FAILED to end it without an error reply, BYE to end
  // the connection. Throwing core::ConnectionError ends the connection; any
  // other exception is answered with the error reply and FAILED.
  virtual BlockResult run(const std::vector<std::string>& words, BlockContext& block) = 0;
};

// The executor of a build without the statement language: every statement is
// answered with an error.
class UnavailableStatementExecutor : public StatementExecutor {
 public:
  void execute(const std::string& statement, BlockContext& block) override;
};

// QUIT ends the connection; any other word is answered "Unknown command: "
// with the word and the block goes on. Command handlers with more commands
// can fall back on it for the words they do not know.
class BasicCommandHandler : public CommandHandler {
 public:
  BlockResult run(const std::vector<std::string>& words, BlockContext& block) override;
};

}  // namespace server
