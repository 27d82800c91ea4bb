// What every fuzzing harness shares: loading the program once, a scratch
// folder per process, running unprivileged, harness flags, a fake client
// connection, the server's evaluator, and the clean-up of values that hold
// themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/ordered_map.hpp"
#include "core/value.hpp"
#include "server/statements.hpp"

namespace fuzz {

// Loads the packages as the program does before it serves; aborts when that
// fails, since no input could then reach the code under test.
void load_program();

// Started as root, the process goes on as the user nobody: the harnesses run
// code that writes files at paths taken from the input (dump, write_file,
// result tables), which must never land outside the scratch folder's reach.
void drop_privileges();

// What a harness needs before its first input; each harness defines
// `fuzz::harness_needs`.
struct Needs {
  bool program = false;   // the packages loaded (load_program)
  bool fixtures = false;  // the read-only fixtures (install_fixtures)
};
extern const Needs harness_needs;

// The common start of every harness (its LLVMFuzzerInitialize, defined once
// in fuzz_support.cpp): reads the harness flags (words beginning "--", which
// libFuzzer leaves alone), drops privileges, makes the scratch folder, then
// provides what `harness_needs` asks for. The working folder stays
// (libFuzzer's job logs are written there).
void init(int* argc, char*** argv);

// Read-only copies of a few test fixtures, for statements that open files:
// <scratch>/data/nk.csv (n and k), n.csv, k.csv and the measurement folder
// meas/. Inputs reach them as "../data/..." from the work folder.
void install_fixtures();
// For the life of one input: <scratch>/work, emptied, is the working folder,
// so that files an input writes at relative paths stay there and do not reach
// the next input. The previous working folder comes back afterwards, where
// libFuzzer reads and writes its inputs at paths relative to it.
class WorkFolder {
 public:
  WorkFolder();
  ~WorkFolder();
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

 private:
  std::string previous_;
};

// True when the harness was started with --NAME.
bool flag(std::string_view name);

// The scratch folder of this process (ends without a slash).
const std::string& scratch();
// Writes bytes to a file, replacing it.
void write_file(const std::string& path, const std::uint8_t* data, std::size_t size);
void write_file(const std::string& path, std::string_view data);
// Removes everything inside a folder (the folder itself stays, or is made).
void empty_folder(const std::string& path);

// A client connection as the server sees it: a socket pair whose client end
// is served by a thread that sends the input, then the end of input, and reads
// and drops every reply, so neither side can fill the socket and stall.
class FakeClient {
 public:
  explicit FakeClient(std::string input = {});
  ~FakeClient();  // closes the server end, waits for the thread
  FakeClient(const FakeClient&) = delete;
  FakeClient& operator=(const FakeClient&) = delete;
  int server_fd() const { return server_fd_; }

 private:
  int server_fd_ = -1;
  int client_fd_ = -1;
  std::thread thread_;
};

// The server's statement evaluator over every server name, the fitting
// commands' names included. Unless the harness runs with --real-work, the
// names that do real optical or fit work keep their signatures, so arguments
// are bound as always, but return None without doing the work.
std::shared_ptr<server::StatementEvaluator> make_evaluator();

// Every value an input can reach through the evaluator: its variables and the
// server's optical globals.
core::OrderedMap<core::Value> reachable_values(server::StatementEvaluator& evaluator);

// The saved-artifact loader on a file holding the input (`name` gives the
// form, e.g. "artifact.bson"). What loads is then used as a program would:
// its text form, a copy, equality, and a save (dump's walk and encoder, then
// the decoder and loader again) in the same form.
void load_artifact(const std::string& name, const std::uint8_t* data, std::size_t size);

// Reference counting frees no cycle: a list or map that holds itself
// (x[0] = x) outlives every name, in the server until the program ends (see
// known_issues.md). For the life of one input, this collects every container
// and object reachable after each statement (`collect`), and empties them all
// at the end, so that cycles the input made, also those whose names were
// bound again since, are freed and not taken for leaks.
class CycleBreaker {
 public:
  CycleBreaker() = default;
  ~CycleBreaker();
  CycleBreaker(const CycleBreaker&) = delete;
  CycleBreaker& operator=(const CycleBreaker&) = delete;
  void collect(const core::OrderedMap<core::Value>& values);

 private:
  std::vector<core::Value> reached_;
  std::unordered_set<const void*> seen_;
};

}  // namespace fuzz
