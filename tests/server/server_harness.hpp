// Runs the server in a child process (the program itself, or server::run in a
// forked copy of the test) and talks to it over loopback sockets. Every wait
// has a generous limit, so a faulty server fails a test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/handlers.hpp"
#include "server/main_loop.hpp"

namespace test {

inline constexpr std::chrono::seconds kWait{10};

// Line-wise reading of a file descriptor with a time limit per line.
class LineReader {
 public:
  explicit LineReader(int fd = -1) : fd_(fd) {}
  // The next line without its LF; nothing at end of input or after the wait (kWait by default).
  std::optional<std::string> read_line();
  void set_wait(std::chrono::seconds wait) { wait_ = wait; }
  // Every remaining line up to end of input.
  std::vector<std::string> read_to_end();
  bool timed_out() const { return timed_out_; }

 private:
  int fd_;
  std::chrono::seconds wait_ = kWait;
  std::string buffer_;
  bool eof_ = false;
  bool timed_out_ = false;
};

class ServerProcess {
 public:
  // Forks; the child installs the interrupt handler and runs server::run with
  // the config from `make_config` on a free port. port() is known on return.
  // With `quiet_stdout` the child's standard output goes to /dev/null (for
  // exchanges too long to leave in a pipe nobody reads).
  static std::unique_ptr<ServerProcess> in_process(std::function<server::ServerConfig()> make_config,
                                                   bool quiet_stdout = false);
  // Starts the program with these arguments.
  static std::unique_ptr<ServerProcess> program(const std::vector<std::string>& args);
  ~ServerProcess();

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  void set_port(int port) { port_ = port; }
  void interrupt() const;  // SIGINT
  // Waits until the process sleeps in a blocking call (Linux /proc). After the
  // ACCEPTED line the only such call is the wait for the next block.
  bool wait_until_blocked() const;

  std::optional<std::string> stdout_line() { return out_.read_line(); }
  std::vector<std::string> stdout_rest() { return out_.read_to_end(); }
  std::string stderr_text();
  // The exit status; -1 when the process did not end normally within the limit.
  int wait();

 private:
  ServerProcess() = default;
  pid_t pid_ = -1;
  int port_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  LineReader out_;
  bool reaped_ = false;
  int status_ = -1;
};

class Client {
 public:
  // Connects to 127.0.0.1:port, retrying while the server is starting up.
  explicit Client(int port);
  ~Client();
  bool connected() const { return fd_ >= 0; }
  int local_port() const;

  void send(std::string_view bytes);
  void send_bytewise(std::string_view bytes);  // one send() per byte
  void shutdown_write();
  void reset();  // abortive close (RST)

  std::optional<std::string> read_line() { return in_.read_line(); }
  std::vector<std::string> read_lines(std::size_t n);
  // The lines of one block's answer, up to and including its result line
  // (FINISHED or FAILED); fewer when the input ends or a line does not come.
  std::vector<std::string> read_answer();
  std::vector<std::string> read_to_end() { return in_.read_to_end(); }
  // How long a line is waited for (kWait unless set).
  void set_wait(std::chrono::seconds wait) { in_.set_wait(wait); }

 private:
  int fd_ = -1;
  LineReader in_;
};

// A port nobody listens on right now.
int free_port();
// Tries one connection; true when the server accepted the handshake.
bool can_connect(int port);

// A statement executor with a tiny vocabulary for driving the protocol:
//   ok                 succeeds
//   fail <message>     fails with the message (\n, \r, \\ escapes)
//   progress <text>    writes the text (escapes as above) to the progress sink
//   flush              flushes the progress sink
//   connfail           fails as a broken client connection
//   sigint             sends SIGINT to its own process, then succeeds
// Anything else fails.
class ScriptExecutor : public server::StatementExecutor {
 public:
  void execute(const std::string& statement, server::BlockContext& block) override;
};

// The in-process server with the script executor and the shipped commands.
std::unique_ptr<ServerProcess> script_server(std::chrono::seconds deadline = std::chrono::seconds(60));

// The in-process server with the real statement evaluator.
std::unique_ptr<ServerProcess> statement_server(bool quiet_stdout = false);

}  // namespace test
