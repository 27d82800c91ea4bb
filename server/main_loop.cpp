#include "server/main_loop.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <iostream>
#include <limits>
#include <string_view>
#include <utility>

#include "core/errors.hpp"
#include "server/shell_words.hpp"
#include "server/text_lines.hpp"

namespace server {
namespace {

constexpr int kTickMs = 1000;          // how often waits look at SHOULD_EXIT
constexpr std::size_t kReadSize = 4096;
constexpr int kBacklog = 8;

void say(std::ostream& out, std::string_view line) { out << line << '\n' << std::flush; }

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Waits up to one tick for `events` on `fd`. False on time-out or interrupt.
bool wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, kTickMs) > 0;
}

// --- reading a block -------------------------------------------------------

// The byte sequences that complete a block: an "END" line (capitals exactly)
// between the client's line breaks. "END" at the very start, or CR "END" LF,
// does not complete one. `from` skips the part of the buffer already found incomplete (less the
// overlap a sequence could straddle), so a long block costs linear time.
bool block_complete(std::string_view buffer, std::size_t from) {
  constexpr std::size_t kOverlap = 6;  // the longest sequence less one byte
  from = from > kOverlap ? from - kOverlap : 0;
  for (std::string_view end : {"\r\nEND\r\n", "\nEND\n", "\rEND\r", "\nEND\r\n"}) {
    if (buffer.find(end, from) != std::string_view::npos) return true;
  }
  return false;
}

// Takes the lines before the first END line out of the buffer, and the END
// line itself; what follows it stays as the start of the next block.
std::vector<std::string> take_block(std::string& buffer) {
  std::vector<SourceLine> lines = decode_lines(buffer);
  std::vector<std::string> block;
  for (SourceLine& line : lines) {
    if (is_end_line(line.text)) {
      buffer.erase(0, line.end);
      return block;
    }
    block.push_back(std::move(line.text));
  }
  buffer.clear();
  return block;
}

// At the peer's close: every non-blank line, END lines included.
std::vector<std::string> take_rest(std::string& buffer) {
  std::vector<std::string> block;
  for (SourceLine& line : decode_lines(buffer)) {
    if (!is_blank(line.text)) block.push_back(std::move(line.text));
  }
  buffer.clear();
  return block;
}

// --- running a block -------------------------------------------------------

// Writes and flushes; false when the connection failed.
bool _safe_write(ConnectionWriter& writer, const std::string& text) {
  try {
    writer.write(text);
    writer.flush();
    return true;
  } catch (const core::ConnectionError&) {
    return false;
  }
}

// What a failed statement or command leads to. Every failure is printed; a
// failure of the connection itself ends it, any other is answered with the
// error reply (a failed send is ignored here) and ends the block.
BlockResult on_failure(Session& s, const std::string& message, bool connection_failed) {
  say(s.out, "-1:: Error: " + message);
  say(s.out, "");
  if (connection_failed) return BlockResult::BYE;
  _safe_write(*s.writer, "-1:: Error: " + message + "\n");
  return BlockResult::FAILED;
}

// Runs `work`, turning what it throws into a block result; nullopt when it ran.
template <class Work>
std::optional<BlockResult> guarded(Session& s, Work&& work) {
  try {
    work();
    return std::nullopt;
  } catch (const core::ConnectionError& e) {
    return on_failure(s, e.what(), true);
  } catch (const std::exception& e) {
    return on_failure(s, e.what(), false);
  } catch (...) {
    return on_failure(s, "unknown error", false);
  }
}

BlockResult run_statement_line(std::string_view line, std::size_t sep, Session& s, BlockContext& block) {
  // The identifier keeps blanks before "::": only the whole line was trimmed.
  const std::string ident(line.substr(0, sep));
  const std::string statement(trim_space(line.substr(sep + 2)));
  if (!_safe_write(*s.writer, ident + ":: received\n")) return BlockResult::BYE;
  if (statement == "exit") {
    _safe_write(*s.writer, ident + ":: executed\n");
    return BlockResult::BYE;
  }
  say(s.out, statement);
  if (auto failed = guarded(s, [&] { s.executor.execute(statement, block); })) return *failed;
  if (!_safe_write(*s.writer, ident + ":: executed\n")) return BlockResult::BYE;
  return BlockResult::FINISHED;
}

BlockResult run_command_line(std::string_view line, Session& s, BlockContext& block) {
  BlockResult result = BlockResult::FINISHED;
  auto failed = guarded(s, [&] {
    const std::vector<std::string> words = split_command_line(line);
    if (!words.empty()) result = s.commands.run(words, block);
  });
  return failed ? *failed : result;
}

// --- listening -------------------------------------------------------------

UniqueFd open_listener(long long port, std::ostream& err) {
  auto fail = [&](const std::string& why) {
    err << "Failed to listen on " << kHost << ":" << port << ": " << why << std::endl;
    return UniqueFd();
  };
  if (port < 0 || port > 65535) return fail("port must be 0-65535");
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(std::strerror(errno));
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, kHost, &addr.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(std::strerror(errno));
  if (::listen(fd.get(), kBacklog) != 0) return fail(std::strerror(errno));
  // Non-blocking, so a client that vanishes between poll and accept cannot
  // stall the wait.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  return fd;
}

int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// The peer in the form ('<address>', <port>).
std::string peer_text(const sockaddr_in& peer) {
  char address[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  return std::string("('") + address + "', " + std::to_string(ntohs(peer.sin_port)) + ")";
}

enum class WaitEnd { accepted, deadline, stopped };

WaitEnd wait_for_connection(int listener, std::chrono::seconds limit, UniqueFd& client, sockaddr_in& peer) {
  // A monotonic clock, so a change of the system time cannot stretch or cut the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!SHOULD_EXIT.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return WaitEnd::deadline;
    if (!wait_ready(listener, POLLIN)) continue;
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      client = UniqueFd(fd);
      return WaitEnd::accepted;
    }
  }
  return WaitEnd::stopped;
}

// --- serving ---------------------------------------------------------------

int serve(Connection& connection, StatementExecutor& executor, CommandHandler& commands, std::ostream& out) {
  const int one = 1;
  ::setsockopt(connection.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const auto writer = std::make_shared<ConnectionWriter>(connection.fd());
  Session session{executor, commands, writer, out, nullptr};
  while (!SHOULD_EXIT.load()) {
    std::optional<std::vector<std::string>> block = read_block_sock(connection);
    if (!block) {
      say(out, "Connection closed. Exiting.");
      return 0;
    }
    const BlockResult result = handle_block(*block, session);
    if (result == BlockResult::BYE) {
      _safe_write(*writer, "FINISHED\n");
      return 0;
    }
    if (!_safe_write(*writer, result == BlockResult::FINISHED ? "FINISHED\n" : "FAILED\n")) {
      say(out, "Connection closed. Exiting.");
      return 0;
    }
  }
  connection.close();
  say(out, "Server stopped.");
  return 0;
}

}  // namespace

void _sigint(int) { SHOULD_EXIT.store(true); }

void install_sigint() {
  struct sigaction action{};
  action.sa_handler = _sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ::sigaction(SIGINT, &action, nullptr);
}

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::vector<std::string>> read_block_sock(Connection& connection) {
  std::string& buffer = connection.pending;
  char chunk[kReadSize];
  std::size_t scanned = 0;  // bytes of the buffer known not to complete a block
  while (true) {
    if (block_complete(buffer, scanned)) return take_block(buffer);
    scanned = buffer.size();
    // An idle client is waited for without limit; only a stop request ends the wait.
    if (!wait_ready(connection.fd(), POLLIN)) {
      if (SHOULD_EXIT.load()) return std::nullopt;
      continue;
    }
    const ssize_t n = ::recv(connection.fd(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // reset or aborted: like a close without data
      buffer.clear();
      return std::nullopt;
    }
    if (n == 0) {
      if (buffer.empty()) return std::nullopt;
      return take_rest(buffer);
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

BlockResult handle_block(const std::vector<std::string>& lines, Session& session) {
  // A new progress sink per block; the previous one's pending text is dropped.
  session.output_file = std::make_shared<FilteredWriter>(session.writer);
  BlockContext block{*session.writer, session.output_file};
  for (const std::string& raw : lines) {
    const std::string_view line = trim_space(raw);
    if (line.empty()) continue;
    const std::size_t sep = line.find("::");
    const BlockResult result = sep != std::string_view::npos ? run_statement_line(line, sep, session, block)
                                                             : run_command_line(line, session, block);
    if (result != BlockResult::FINISHED) return result;
  }
  return BlockResult::FINISHED;
}

std::optional<long long> parse_command_line(const std::vector<std::string>& args) {
  if (args.empty()) return kDefaultPort;
  if (args.size() > 1) return std::nullopt;
  std::string_view text = trim_space(args[0]);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)end;
  // A valid integer too large to hold is still a port outside 0 to 65535.
  if (ec == std::errc::result_out_of_range) value = std::numeric_limits<long long>::max();
  return negative ? -value : value;
}

int run(const ServerConfig& config) {
  std::ostream& out = config.out ? *config.out : std::cout;
  std::ostream& err = config.err ? *config.err : std::cerr;
  std::shared_ptr<StatementExecutor> executor =
      config.executor ? config.executor : std::make_shared<UnavailableStatementExecutor>();
  std::shared_ptr<CommandHandler> commands = config.commands ? config.commands : std::make_shared<BasicCommandHandler>();

  say(out, std::string("Starting server on ") + kHost + ":" + std::to_string(config.port));
  UniqueFd listener = open_listener(config.port, err);
  if (listener.get() < 0) return 1;
  if (config.on_listening) config.on_listening(bound_port(listener.get()));

  UniqueFd client;
  sockaddr_in peer{};
  switch (wait_for_connection(listener.get(), config.connection_deadline, client, peer)) {
    case WaitEnd::deadline:
      say(out, "No connection within " + std::to_string(config.connection_deadline.count()) + " seconds. Exiting.");
      return 0;
    case WaitEnd::stopped:
      say(out, "Server stopped.");
      return 0;
    case WaitEnd::accepted:
      break;
  }
  // Only one connection is ever served: stop listening, so a second client is
  // refused at once instead of connecting into a backlog nobody accepts.
  listener.reset();
  say(out, "ACCEPTED: " + peer_text(peer));
  Connection connection(client.release());
  return serve(connection, *executor, *commands, out);
}

}  // namespace server
