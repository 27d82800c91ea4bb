// The writers over the client connection: the connection writer that every
// reply goes through, and the filtered progress sink of a running block.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace server {

// Buffered text writer over the accepted socket. Text is UTF-8 and line ends
// are single LFs, passed on unchanged. Nothing reaches the peer before flush.
class ConnectionWriter {
 public:
  explicit ConnectionWriter(int fd) : fd_(fd) {}
  ConnectionWriter(const ConnectionWriter&) = delete;
  ConnectionWriter& operator=(const ConnectionWriter&) = delete;

  // Appends to the buffer; never fails.
  void write(std::string_view text) { pending_.append(text); }
  // Sends the whole buffer. Any send failure (peer gone, reset, socket error)
  // throws core::ConnectionError; a vanished peer never raises SIGPIPE.
  void flush();

 private:
  int fd_;
  std::string pending_;
  bool broken_ = false;
};

// The progress sink (`output_file`) of a block: carriage returns become line
// breaks, blank lines are dropped, and a line still open at a flush is sent
// as a whole line. Progress bars that redraw a line with CR thus reach the
// client as separate lines.
//
// The sink may be kept (in the options record) after its connection has gone;
// it then fails like a broken connection instead of touching a dead writer.
class FilteredWriter {
 public:
  explicit FilteredWriter(const std::shared_ptr<ConnectionWriter>& target) : _target(target) {}

  // Passes every completed non-blank line to the target (without flushing it)
  // and keeps the unfinished rest; returns the characters written, LFs included.
  std::size_t write(std::string_view text);
  // Writes the pending text as a line unless it is blank, then flushes the
  // target (which may throw core::ConnectionError).
  void flush();

 private:
  ConnectionWriter& target() const;

  std::weak_ptr<ConnectionWriter> _target;  // not owned; the connection owns it
  std::string _buf;                         // text of a line that has begun but not ended
};

}  // namespace server
