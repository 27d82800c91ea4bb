/*
 * Turns progress text into whole lines and sends buffered text over the client's socket.
 * FilteredWriter hands finished lines to the ConnectionWriter, whose text leaves only at a flush;
 * once a send has failed, that writer refuses every later flush.
 */
#include "server/connection.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/errors.hpp"
#include "server/text_lines.hpp"

namespace server {

void ConnectionWriter::flush() {
  if (broken_) {
    pending_.clear();
    throw core::ConnectionError("connection already failed");
  }
  std::size_t sent = 0;
  while (sent < pending_.size()) {
    const ssize_t n = ::send(fd_, pending_.data() + sent, pending_.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so EPIPE stands in for it.
    if (n <= 0) {
      const int err = n < 0 ? errno : EPIPE;
      broken_ = true;
      pending_.clear();
      throw core::ConnectionError(std::strerror(err));
    }
    sent += static_cast<std::size_t>(n);
  }
  pending_.clear();
}

ConnectionWriter& FilteredWriter::target() const {
  const std::shared_ptr<ConnectionWriter> target = _target.lock();
  if (!target) throw core::ConnectionError("connection closed");
  return *target;  // the connection outlives every call made while it is served
}

std::size_t FilteredWriter::write(std::string_view text) {
  if (text.empty()) return 0;
  _buf.append(text);
  // A CR LF pair becomes two breaks with a blank piece between them, which is dropped below.
  for (char& c : _buf) {
    if (c == '\r') c = '\n';
  }
  ConnectionWriter& out = target();
  std::size_t written = 0;
  std::size_t start = 0;
  for (std::size_t lf = _buf.find('\n'); lf != std::string::npos; lf = _buf.find('\n', start)) {
    const std::string_view piece(_buf.data() + start, lf - start);
    if (!is_blank(piece)) {
      out.write(piece);
      out.write("\n");
      written += count_chars(piece) + 1;
    }
    start = lf + 1;
  }
  _buf.erase(0, start);
  return written;
}

void FilteredWriter::flush() {
  ConnectionWriter& out = target();
  if (!is_blank(_buf)) {
    out.write(_buf);
    out.write("\n");
  }
  // Cleared before the flush, which may throw, so the text is not queued twice.
  _buf.clear();
  out.flush();
}

}  // namespace server
