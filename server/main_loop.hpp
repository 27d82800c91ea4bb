// The program's main loop and block protocol: listen on the loopback
// interface, serve exactly one client connection block by block, and answer
// every block with one result line.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/connection.hpp"
#include "server/handlers.hpp"

namespace server {

inline constexpr const char* kUsageLine = "usage: lumivar_textbased_server <port>";
inline constexpr const char* kHost = "127.0.0.1";
inline constexpr long long kDefaultPort = 5007;

// Stop request: set only by the interrupt handler, never cleared; looked at
// once a second while waiting for a connection or a block, and after each block.
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag must be signal-safe");
inline std::atomic<bool> SHOULD_EXIT{false};

// The interrupt handler: only raises SHOULD_EXIT.
void _sigint(int signum);
// Installs _sigint for SIGINT. Blocking waits are not restarted, so an
// interrupt is seen at once rather than at the next one-second tick.
void install_sigint();

// The accepted client socket and the bytes received after the line that ended
// the last block (the start of the next block).
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  void close();

  std::string pending;

 private:
  int fd_;
};

// The next block: its lines before the first line that reads END (trimmed, in
// any case). At the peer's close, all non-blank lines received so far, an END
// line included. Nothing when the connection has ended (or failed) with no
// data, or when a stop was requested while waiting.
std::optional<std::vector<std::string>> read_block_sock(Connection& connection);

// Everything handle_block works with.
struct Session {
  StatementExecutor& executor;
  CommandHandler& commands;
  std::shared_ptr<ConnectionWriter> writer;   // never null
  std::ostream& out;                            // the program's standard output
  std::shared_ptr<FilteredWriter> output_file;  // progress sink of the running block
};

// Runs one block; returns FINISHED, FAILED or BYE.
BlockResult handle_block(const std::vector<std::string>& lines, Session& session);

struct ServerConfig {
  long long port = kDefaultPort;  // 0 picks a free port
  std::chrono::seconds connection_deadline{60};
  std::shared_ptr<StatementExecutor> executor;  // null: UnavailableStatementExecutor
  std::shared_ptr<CommandHandler> commands;     // null: BasicCommandHandler
  std::ostream* out = nullptr;                  // null: std::cout
  std::ostream* err = nullptr;                  // null: std::cerr
  // Called with the bound port once the server listens (for tests binding port 0).
  std::function<void(int port)> on_listening;
};

// The port given on the command line (arguments after the program name), the
// default without one, or nothing for a bad or surplus argument.
std::optional<long long> parse_command_line(const std::vector<std::string>& args);

// Listens, serves one connection and returns the exit status: 1 when listening
// fails, 0 otherwise.
int run(const ServerConfig& config);

}  // namespace server
