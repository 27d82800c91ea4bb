// Shared pieces of the optical-run tests: a private home folder, a progress
// sink whose lines the test can read, small run settings, material files and
// CSV reading.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/value.hpp"
#include "server/connection.hpp"
#include "server/handlers.hpp"
#include "server/statements.hpp"
#include "server/vocabulary.hpp"
#include "../support/case_folder.hpp"
#include "../support/temp_folder.hpp"

namespace optical_test {

inline std::string material_file(const std::string& name) {
  return std::string(LUMIVAR_TEST_DATA) + "/materials/" + name + ".csv";
}

// A fresh folder per test that is also the home folder (the project folder of
// the optics goes there).
inline std::string temp_home() {
  const std::string home = test_support::fresh_case_folder("oprun");
  ::setenv("HOME", home.c_str(), 1);
  return home;
}

// A block's progress sink over a socket pair; a reader thread collects what
// reaches the far end.
class ProgressCapture {
 public:
  ProgressCapture() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair failed");
    write_fd_ = fds[0];
    read_fd_ = fds[1];
    connection_ = std::make_shared<server::ConnectionWriter>(write_fd_);
    sink_ = std::make_shared<server::FilteredWriter>(connection_);
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(read_fd_, buf, sizeof buf)) > 0) received_.append(buf, static_cast<std::size_t>(n));
    });
  }
  ~ProgressCapture() {
    close_writer();
    ::close(read_fd_);
  }
  server::BlockContext block() { return server::BlockContext{*connection_, sink_}; }
  const std::shared_ptr<server::FilteredWriter>& sink() const { return sink_; }

  // Everything received; the sink is unusable afterwards.
  const std::string& finish() {
    close_writer();
    return received_;
  }

 private:
  void close_writer() {
    if (write_fd_ < 0) return;
    ::shutdown(write_fd_, SHUT_WR);
    reader_.join();
    ::close(write_fd_);
    write_fd_ = -1;
  }
  int write_fd_ = -1, read_fd_ = -1;
  std::shared_ptr<server::ConnectionWriter> connection_;
  std::shared_ptr<server::FilteredWriter> sink_;
  std::thread reader_;
  std::string received_;
};

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs a statement with a progress sink of its own; its progress lines are returned.
inline std::vector<std::string> run_statement(server::StatementEvaluator& evaluator, const std::string& statement) {
  ProgressCapture capture;
  server::BlockContext block = capture.block();
  evaluator.execute(statement, block);
  return lines_of(capture.finish());
}

// The message of a statement that fails; nothing when it succeeds.
inline std::optional<std::string> failure_of(server::StatementEvaluator& evaluator, const std::string& statement) {
  try {
    run_statement(evaluator, statement);
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
}

using test_support::read_file;

// A CSV table: header names (when asked) and rows of numbers.
struct Csv {
  std::vector<std::string> names;
  std::vector<std::vector<double>> rows;
  double at(std::size_t row, const std::string& name) const {
    for (std::size_t c = 0; c < names.size(); ++c)
      if (names[c] == name) return rows.at(row).at(c);
    ADD_FAILURE() << "no column " << name;
    return 0;
  }
};

inline std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, ',')) out.push_back(field);
  return out;
}

inline Csv read_csv(const std::string& path, bool header) {
  Csv csv;
  const std::vector<std::string> lines = lines_of(read_file(path));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (header && i == 0) {
      csv.names = split(lines[0]);
      continue;
    }
    std::vector<double> row;
    // strtod: a subnormal number is a value here, not an error.
    for (const std::string& f : split(lines[i])) row.push_back(std::strtod(f.c_str(), nullptr));
    csv.rows.push_back(std::move(row));
  }
  return csv;
}

// Settings of a small, fast run (set as statements would set them).
inline const char* const kSmallSettings[] = {
    "options.n_rays = 60",       "options.n_theta_bins = 3", "options.lookuptable_angles = 30",
    "options.I_thresh = 1e-8",
};

}  // namespace optical_test
