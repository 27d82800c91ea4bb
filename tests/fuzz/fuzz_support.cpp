/*
 * Prepares the fuzzing process once and gives the harnesses their per-input helpers. libFuzzer
 * calls LLVMFuzzerInitialize before the first input, and init then fills two function-local
 * statics, the flags and the scratch path, which the later helpers read. Per input, a harness may
 * enter a WorkFolder, talk through a FakeClient, and run statements on a fresh evaluator. What
 * those statements leave reachable goes through reachable_values into a CycleBreaker, whose
 * destructor takes the cycles apart.
 */
#include "tests/fuzz/fuzz_support.hpp"

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <unordered_set>
#include <vector>

#include "Quarnel/artifact.hpp"
#include "core/bson.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/object.hpp"
#include "server/fitting_commands.hpp"
#include "server/startup.hpp"
#include "server/vocabulary.hpp"

namespace fuzz {
namespace {

// The transparent comparator std::less<> lets flag() search with a string_view without building a
// string.
std::set<std::string, std::less<>>& flags() {
  static std::set<std::string, std::less<>> f;
  return f;
}

// Stays empty until init has made the folder, which remove_scratch takes as nothing to delete.
std::string& scratch_path() {
  static std::string path;
  return path;
}

// Runs at normal exit. The fixture folders were made unwritable, and entries cannot be deleted
// from an unwritable folder, so owner rights are put back before remove_all. Errors go to ec
// because an exception must not leave an exit handler.
void remove_scratch() {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (scratch_path().empty()) return;
  const fs::path data = fs::path(scratch_path()) / "data";
  if (fs::exists(data, ec)) {
    for (const auto& entry : fs::recursive_directory_iterator(data, ec))
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    // The recursive iterator visits only what lies below data, so the folder itself needs its own
    // call.
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(scratch_path(), ec);
}

// abort skips the exit handlers, so the scratch folder stays behind when a harness ends here.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "fuzz harness: %s\n", why.c_str());
  std::abort();
}

// Children of a value that can lead back to it.
template <class F>
void for_each_child(const core::Value& v, F&& f) {
  switch (v.kind()) {
    case core::Value::Kind::List:
      for (const auto& item : v.as_list()->items) f(item);
      break;
    // A tuple can still be a link in a cycle, for example a list that holds a tuple holding that
    // list, so its items are followed too.
    case core::Value::Kind::Tuple:
      for (const auto& item : v.as_tuple()->items) f(item);
      break;
    case core::Value::Kind::Set:
      for (const auto& item : v.as_set()->items) f(item);
      break;
    case core::Value::Kind::Dict:
      for (const auto& [key, item] : v.as_dict()->entries) {
        f(key);
        f(item);
      }
      break;
    case core::Value::Kind::Object:
      for (const auto& entry : v.as_object()->fields()) f(entry.second);
      break;
    default:
      break;
  }
}

// The address of the shared container tells two values apart even when their contents are equal.
// Null marks a kind with no children to follow.
const void* identity(const core::Value& v) {
  switch (v.kind()) {
    case core::Value::Kind::List: return v.as_list().get();
    case core::Value::Kind::Tuple: return v.as_tuple().get();
    case core::Value::Kind::Set: return v.as_set().get();
    case core::Value::Kind::Dict: return v.as_dict().get();
    case core::Value::Kind::Object: return v.as_object().get();
    default: return nullptr;
  }
}

}  // namespace

void load_program() {
  // The static's initialiser runs on the first call only, so later calls cost nothing and see the
  // same result.
  static const bool loaded = server::load_program_modules(std::cerr);
  if (!loaded) die("the program's packages did not load");
}

void drop_privileges() {
  if (::geteuid() != 0) return;
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) die("no user nobody to run as");
  // The order matters: once setuid has succeeded, the process may no longer change its groups.
  if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
    die("cannot drop root privileges");
}

void init(int* argc, char*** argv) {
  for (int i = 1; argc && argv && i < *argc; ++i) {
    const std::string_view arg((*argv)[i]);
    // "--real-work" is stored as "real-work"; a bare "--" is too short and is skipped.
    if (arg.size() > 2 && arg.substr(0, 2) == "--") flags().insert(std::string(arg.substr(2)));
  }
  // Must come before mkdtemp, so that the scratch folder belongs to the user the process goes on
  // as.
  drop_privileges();
  std::string pattern = (std::filesystem::temp_directory_path() / "lumivar-fuzz-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
  if (!::mkdtemp(pattern.data())) die("cannot make a scratch folder");
  scratch_path() = pattern;
  // Registered after the path's static was constructed, so the handler runs before that string is
  // destroyed.
  std::atexit(remove_scratch);
  if (harness_needs.program) load_program();
  if (harness_needs.fixtures) install_fixtures();
}

// Needs the scratch folder, and can run only once for it: copy_file throws when the destination
// exists.
void install_fixtures() {
  namespace fs = std::filesystem;
  const fs::path source(LUMIVAR_FUZZ_DATA);
  const fs::path data = fs::path(scratch()) / "data";
  fs::create_directories(data / "meas");
  fs::copy_file(source / "optics_base/nk3.csv", data / "nk.csv");
  fs::copy_file(source / "optics_base/n_only.csv", data / "n.csv");
  fs::copy_file(source / "optics_base/k_only.csv", data / "k.csv");
  for (const char* name : {"light_iv.json", "dark_iv.json", "suns_voc.json"})
    fs::copy_file(source / "measurement" / name, data / "meas" / name);
  // Read-only for the owner too (the harness does not run as root), so no input can change them.
  const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  for (const auto& entry : fs::recursive_directory_iterator(data))
    if (entry.is_regular_file()) fs::permissions(entry.path(), read_only);
  // On a folder the execute bit permits opening entries by name. The result is mode 0555 for
  // folders against 0444 for files. Write permission goes last, after the copies are in place.
  const auto listable = read_only | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  fs::permissions(data / "meas", listable);
  fs::permissions(data, listable);
}

// The initialiser saves the old folder before the body changes it.
WorkFolder::WorkFolder() : previous_(std::filesystem::current_path().string()) {
  const std::string work = scratch() + "/work";
  empty_folder(work);
  std::filesystem::current_path(work);
}

WorkFolder::~WorkFolder() {
  // A destructor must not throw, so the error-code form is used and a failure ends the process.
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  if (ec) die("cannot go back to " + previous_);
}

bool flag(std::string_view name) { return flags().find(name) != flags().end(); }

const std::string& scratch() { return scratch_path(); }

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) die("cannot write " + path);
}

void write_file(const std::string& path, std::string_view data) {
  write_file(path, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

void empty_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) std::filesystem::remove_all(entry.path(), ec);
}

FakeClient::FakeClient(std::string input) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) die("socketpair failed");
  server_fd_ = fds[0];
  client_fd_ = fds[1];
  // The thread owns its copy of the input and the descriptor number, and touches no member of the
  // object.
  thread_ = std::thread([fd = client_fd_, input = std::move(input)] {
    std::size_t sent = 0;
    // With nothing to send, POLLOUT is never requested below, so the end of input has to be
    // signalled here.
    if (input.empty()) ::shutdown(fd, SHUT_WR);
    char buf[65536];
    while (true) {
      // POLLOUT is dropped once everything is sent; a writable socket would otherwise wake poll at
      // once, again and again.
      pollfd p{fd, static_cast<short>(POLLIN | (sent < input.size() ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, -1) < 0) continue;
      if (p.revents & POLLOUT) {
        // MSG_DONTWAIT keeps the thread free to drain replies when the server is not reading, and
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
        const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<std::size_t>(n);
        // On a real error the rest counts as sent, which stops further attempts; EAGAIN and EINTR
        // just retry.
        if (n < 0 && errno != EAGAIN && errno != EINTR) sent = input.size();
        // Only the sending side closes, so replies can still be read.
        if (sent == input.size()) ::shutdown(fd, SHUT_WR);
      }
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      }
    }
  });
}

FakeClient::~FakeClient() {
  ::shutdown(server_fd_, SHUT_RDWR);
  ::close(server_fd_);
  // The shutdown acts on the socket itself, so it reaches the thread even if a duplicate of the
  // server descriptor is open. The client descriptor is closed only after the join, while no
  // thread can be polling it.
  thread_.join();
  ::close(client_fd_);
}

std::shared_ptr<server::StatementEvaluator> make_evaluator() {
  auto state = std::make_shared<server::ServerState>();
  server::ServerNames names = server::make_server_names(state);
  server::add_fitting_names(names);
  if (!flag("real-work")) {
    for (const char* name : {"run_simulation", "process_structure", "calculate_RAT", "bulk_profile", "layer_profile",
                             "analyze_solar_cell_measurements", "generate_differentials"}) {
      const std::optional<core::Value> real = names.find(name);
      // A listed name that is missing or no function stops the harness, so a renamed operation
      // cannot slip past the stubs.
      if (!real || !real->is_function()) die(std::string("no server operation ") + name);
      names.set(name, std::make_shared<core::Function>(name, real->as_function()->signature(),
                                                       [](core::BoundArgs&) { return core::Value(); }));
    }
  }
  return std::make_shared<server::StatementEvaluator>(state, std::move(names));
}

core::OrderedMap<core::Value> reachable_values(server::StatementEvaluator& evaluator) {
  core::OrderedMap<core::Value> all;
  // The prefix keeps a variable named "SC" ("variables.SC") apart from the server's own "SC"
  // entry.
  for (const auto& [name, value] : evaluator.variables()) all.set("variables." + name, value);
  const server::ServerState& state = evaluator.state();
  all.set("options", core::Value(state.options));
  all.set("SC", state.SC);
  all.set("bulk_indices", core::Value(state.bulk_indices));
  all.set("active_interface", core::Value(state.active_interface));
  return all;
}

void load_artifact(const std::string& name, const std::uint8_t* data, std::size_t size) {
  const std::string path = scratch() + "/" + name;
  write_file(path, data, size);
  const bool bson = path.ends_with(".bson");
  core::Value loaded;
  try {
    // Only core::Error counts as a refusal; other exceptions escape and are reported by libFuzzer.
    loaded = quarnel::Artifact::load(path);
  } catch (const core::Error&) {
    return;  // refused with a clear error
  }
  constexpr std::size_t depth = quarnel::Artifact::max_nesting_depth;
  try {
    (void)core::repr(loaded);
    // The comparison's result is dropped: it is run for its own sake, and inequality is not a
    // failure.
    const core::Value copy = quarnel::clone_or_package(loaded, quarnel::CloneMode::Clone);
    (void)(copy == loaded);
    const core::Value saved = quarnel::clone_or_package(loaded, bson ? quarnel::CloneMode::Bson : quarnel::CloneMode::Json);
    const core::Value read = bson ? core::bson::parse(core::bson::write(saved), depth)
                                  : core::json::parse(core::json::write(saved), depth);
    (void)quarnel::clone_or_package(read, quarnel::CloneMode::Unpack);
  } catch (const core::Error&) {
    // a loaded tree may still hold values that cannot be saved again
  }
}

// Uses an explicit stack instead of recursion, so deeply nested values cannot exhaust the call
// stack.
void CycleBreaker::collect(const core::OrderedMap<core::Value>& values) {
  std::vector<core::Value> todo;
  for (const auto& entry : values) todo.push_back(entry.second);
  while (!todo.empty()) {
    core::Value v = std::move(todo.back());
    todo.pop_back();
    const void* id = identity(v);
    // Ends the walk on cycles: for a list holding itself, the second visit finds its address
    // already in seen_ and stops.
    if (!id || !seen_.insert(id).second) continue;
    for_each_child(v, [&](const core::Value& c) { todo.push_back(c); });
    // Keeping the value alive also keeps its address from being reused, so an entry in seen_
    // cannot come to mean a newer container.
    reached_.push_back(std::move(v));
  }
}

CycleBreaker::~CycleBreaker() {
  // Everything was collected first and is held here, so emptying one
  // container cannot free another that is still to be emptied.
  for (core::Value& v : reached_) {
    switch (v.kind()) {
      // For a list holding only itself, clearing drops the inner reference, and releasing reached_
      // afterwards drops the last one held here.
      case core::Value::Kind::List: v.as_list()->items.clear(); break;
      case core::Value::Kind::Set: v.as_set()->items.clear(); break;
      case core::Value::Kind::Dict: v.as_dict()->entries.clear(); break;
      case core::Value::Kind::Object: v.as_object()->fields().clear(); break;
      default: break;  // tuples cannot hold themselves: they are made whole
    }
  }
}

}  // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::init(argc, argv);
  return 0;
}
