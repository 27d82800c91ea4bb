/*
 * Forks a child that runs the server, catches its standard output and error in pipes, and talks to
 * it over loopback sockets. in_process calls server::run in a copy of the test and gets the bound
 * port back through a third pipe; program executes the built binary and leaves the port for the
 * caller to set. Pipes and sockets are both read through LineReader, which keeps unread bytes
 * between calls. ServerProcess remembers whether its child was reaped, so that wait and the
 * destructor do not act on a process id twice. The script executor runs inside the child.
 */
#include "server_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <iostream>
#include <thread>
#include <utility>

#include "core/errors.hpp"
#include "server/statements.hpp"

namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// Stops at 0 because poll takes a negative timeout as "wait without limit".
int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Port 0 is a valid argument: free_port binds to it to let the system choose.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  return addr;
}

// A backslash before a character other than n or r yields that character, so `\\` becomes one
// backslash. A lone backslash at the very end has nothing to escape and is kept.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char c = text[++i];
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// --- LineReader ------------------------------------------------------------

std::optional<std::string> LineReader::read_line() {
  // Fixed once per call, so bytes that trickle in without an LF cannot prolong the wait.
  // read_to_end gets a fresh limit for each line.
  const auto deadline = Clock::now() + wait_;
  while (true) {
    // Buffered lines are served before the descriptor is touched, since one read may bring
    // several.
    const std::size_t lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      return line;
    }
    // A last line without LF is handed out once and the buffer emptied: "ab\ncd" gives "ab", "cd",
    // then nothing. A negative descriptor counts as end of input, so an unconnected client returns
    // at once instead of waiting.
    if (eof_ || fd_ < 0) {
      if (buffer_.empty()) return std::nullopt;
      return std::exchange(buffer_, {});
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, ms_left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // Covers a poll error as well as the time limit. A partial line stays in the buffer for a
    // later call.
    if (ready <= 0) {
      timed_out_ = true;
      return std::nullopt;
    }
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read error, such as a reset connection, is treated like end of input. Looping once more
    // delivers what is still buffered.
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Also stops when a line does not come in time; timed_out() tells that apart from a real end of
// input.
std::vector<std::string> LineReader::read_to_end() {
  std::vector<std::string> lines;
  while (auto line = read_line()) lines.push_back(*line);
  return lines;
}

// --- ServerProcess ---------------------------------------------------------

std::unique_ptr<ServerProcess> ServerProcess::in_process(std::function<server::ServerConfig()> make_config,
                                                         bool quiet_stdout) {
  int out[2], err[2], port_pipe[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0 || ::pipe(port_pipe) != 0) return nullptr;
  // Text still buffered at the fork would exist in both processes, and the child would flush its
  // copy into the pipe as if the server had printed it.
  std::cout.flush();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = quiet_stdout ? ::open("/dev/null", O_WRONLY) : -1;
    ::dup2(null_fd >= 0 ? null_fd : out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]), ::close(err[0]), ::close(port_pipe[0]), ::close(out[1]), ::close(err[1]);
    if (null_fd >= 0) ::close(null_fd);
    // Remains the exit status if an exception leaves the configuration or the server, so the
    // parent can tell that from a normal end.
    int status = 99;
    try {
      // Runs in the child, which leaves the test's own interrupt handling alone, and before the
      // port is reported, so interrupt() finds the handler in place once in_process has returned a
      // port.
      server::install_sigint();
      server::ServerConfig config = make_config();
      config.port = 0;
      const int port_fd = port_pipe[1];
      // Reporting the port from this callback also tells the parent that the server is listening.
      config.on_listening = [port_fd](int port) {
        const ssize_t written = ::write(port_fd, &port, sizeof port);
        (void)written;
        ::close(port_fd);
      };
      status = server::run(config);
    } catch (...) {
    }
    // _exit does not flush the streams, so it is done by hand. A plain exit would also run the
    // test program's own cleanup in the child.
    std::cout.flush();
    std::cerr.flush();
    ::_exit(status);
  }
  ::close(out[1]), ::close(err[1]), ::close(port_pipe[1]);
  // The parent has closed its write ends by now; otherwise its own copies would keep the pipes
  // open and readers would never see end of input.
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  p->pid_ = pid;
  p->out_fd_ = out[0];
  p->err_fd_ = err[0];
  p->out_ = LineReader(out[0]);
  pollfd wait_port{port_pipe[0], POLLIN, 0};
  int port = -1;
  // If the child dies before listening, its end of the pipe closes, poll returns and the read
  // yields no bytes. port_ then stays -1, which tests check with ASSERT_GT.
  if (::poll(&wait_port, 1, static_cast<int>(kWait.count() * 1000)) > 0 &&
      ::read(port_pipe[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port)) {
    p->port_ = port;
  }
  ::close(port_pipe[0]);
  return p;
}

std::unique_ptr<ServerProcess> ServerProcess::program(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return nullptr;
  const std::string path = LUMIVAR_BUILD_DIR "/orvane";
  // execv wants non-const pointers but does not change the strings. They point into `path` and
  // `args`, which outlive the call, and the list must end with a null pointer.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::cout.flush();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]), ::close(err[0]), ::close(out[1]), ::close(err[1]);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]), ::close(err[1]);
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  p->pid_ = pid;
  p->out_fd_ = out[0];
  p->err_fd_ = err[0];
  p->out_ = LineReader(out[0]);
  return p;
}

// The child is killed only if it has not been reaped, because afterwards the system may give its
// id to another process. Waiting after the kill keeps it from staying behind as a zombie.
ServerProcess::~ServerProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void ServerProcess::interrupt() const { ::kill(pid_, SIGINT); }

bool ServerProcess::wait_until_blocked() const {
  const auto deadline = Clock::now() + kWait;
  const std::string path = "/proc/" + std::to_string(pid_) + "/stat";
  while (Clock::now() < deadline) {
    // Opened anew in each round to get the current state. In "12 (name) S ..." the state is two
    // characters after the last ")"; searching from the end copes with a command name that
    // contains parentheses.
    std::ifstream stat(path);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t paren = text.rfind(')');  // the state follows the command name
    if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Returns when the child closes its standard error or a line is overdue. The pipe is drained, so a
// second call does not repeat the text.
std::string ServerProcess::stderr_text() {
  LineReader reader(err_fd_);
  std::string text;
  for (const std::string& line : reader.read_to_end()) text += line + "\n";
  return text;
}

// Polls without blocking for up to twice kWait, 20 seconds, then kills the child and reports -1.
// The status is kept because a process can be reaped only once; later calls return the stored
// value.
int ServerProcess::wait() {
  if (reaped_) return status_;
  const auto deadline = Clock::now() + 2 * kWait;
  int raw = 0;
  while (true) {
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) break;
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
      return status_ = -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaped_ = true;
  // A child ended by a signal has no exit status and also gives -1.
  return status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// --- Client ----------------------------------------------------------------

Client::Client(int port) {
  const auto deadline = Clock::now() + kWait;
  const sockaddr_in addr = loopback(port);
  // A port that was never learned, such as -1, skips the loop and leaves the client unconnected.
  // Each attempt takes a new socket, as one whose connect failed cannot be portably reused.
  while (port > 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      fd_ = fd;
      // Without TCP_NODELAY the kernel could hold back small sends and merge them, which would
      // defeat send_bytewise and the chunked cases.
      const int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      break;
    }
    ::close(fd);
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  in_ = LineReader(fd_);
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

int Client::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Loops because one call may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that would end the test program; the remaining bytes are then dropped
// and the test notices by the replies.
void Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Client::send_bytewise(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    send(bytes.substr(i, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // lets reads see small pieces
  }
}

void Client::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

void Client::reset() {
  // Linger switched on with zero seconds makes close drop unsent data and send a reset instead of
  // the normal close. Setting fd_ to -1 keeps the destructor from closing the number again; in_
  // still holds the old number, so nothing may be read after this.
  const linger abort_now{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
  ::close(fd_);
  fd_ = -1;
}

std::vector<std::string> Client::read_lines(std::size_t n) {
  std::vector<std::string> lines;
  while (lines.size() < n) {
    auto line = read_line();
    if (!line) break;
    lines.push_back(*line);
  }
  return lines;
}

std::vector<std::string> Client::read_answer() {
  std::vector<std::string> lines;
  while (auto line = read_line()) {
    lines.push_back(*line);
    if (*line == "FINISHED" || *line == "FAILED") break;
  }
  return lines;
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The kernel completes the handshake for a listening socket, so true does not mean that the server
// called accept. The connection is closed at once, but a waiting server could still take it for
// its client.
bool can_connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// --- ScriptExecutor --------------------------------------------------------

void ScriptExecutor::execute(const std::string& statement, server::BlockContext& block) {
  // Only the first space separates: "fail two words" gives the word "fail" and the rest "two
  // words". Without a space the whole statement is the word and the rest is empty, so "fail" alone
  // fails with an empty message.
  const std::size_t blank = statement.find(' ');
  const std::string word = statement.substr(0, blank);
  const std::string rest = blank == std::string::npos ? "" : statement.substr(blank + 1);
  if (word == "ok") return;
  if (word == "fail") throw core::ValueError(unescape(rest));
  if (word == "progress") {
    // Does not flush, so text without a line end stays in the block's sink until a later write or
    // flush.
    block.output_file->write(unescape(rest));
    return;
  }
  if (word == "flush") {
    block.output_file->flush();
    return;
  }
  if (word == "connfail") throw core::ConnectionError("client gone");
  // Returning normally after the signal lets a test check that the running block is still
  // completed and answered.
  if (word == "sigint") {
    ::kill(::getpid(), SIGINT);
    return;
  }
  throw core::KeyError("unknown test statement: " + statement);
}

std::unique_ptr<ServerProcess> script_server(std::chrono::seconds deadline) {
  // The lambda is called in the child after the fork, so the executor and its state exist only
  // there and the test cannot inspect them.
  return ServerProcess::in_process([deadline] {
    server::ServerConfig config;
    config.connection_deadline = deadline;
    config.executor = std::make_shared<ScriptExecutor>();
    return config;
  });
}

std::unique_ptr<ServerProcess> statement_server(bool quiet_stdout) {
  return ServerProcess::in_process(
      [] {
        server::ServerConfig config;
        config.executor = std::make_shared<server::StatementEvaluator>();
        return config;
      },
      quiet_stdout);
}

}  // namespace test
