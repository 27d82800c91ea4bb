// The shipped program: its command line, its ends while waiting, and the
// handlers it ships with, and what happens when its packages cannot load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server_harness.hpp"
#include "../support/temp_folder.hpp"

namespace {

using Lines = std::vector<std::string>;
using test::Client;
using test::ServerProcess;

// Takes an int rather than a port type, so it can also build the line expected for numbers that
// are not valid ports, such as 70000 or -1.
std::string starting(int port) { return "Starting server on 127.0.0.1:" + std::to_string(port); }

TEST(Program, BadCommandLinePrintsUsage) {
  // The last case has two well-formed numbers, so it is the count that is refused there. Numbers
  // that parse but cannot be listened on, such as 70000, get past this check and are covered by
  // the next test.
  const std::vector<Lines> arguments = {{"abc"}, {""}, {"1.5"}, {"0x10"}, {"12", "13"}};
  for (const Lines& args : arguments) {
    auto program = ServerProcess::program(args);
    EXPECT_EQ(program->stdout_rest(), Lines{"usage: lumivar_textbased_server <port>"}) << args[0];
    EXPECT_EQ(program->wait(), 1) << args[0];
  }
}

TEST(Program, FailureToListenEndsWithStatusOne) {
  // A port another socket is listening on.
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // The port in addr is still zero here, so the system picks a free one; getsockname then reads
  // back which. The socket stays open until the loop is done, which keeps that port taken.
  ASSERT_EQ(::bind(busy, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
  const int busy_port = ntohs(addr.sin_port);

  const std::pair<std::string, std::string> cases[] = {
      {std::to_string(busy_port), starting(busy_port)},
      {"70000", starting(70000)},
      {"-1", starting(-1)},
  };
  // The starting line is expected even though listening fails, because it is printed before the
  // attempt. The reason goes to stderr and is only checked for being present.
  for (const auto& [arg, first_line] : cases) {
    auto program = ServerProcess::program({arg});
    EXPECT_EQ(program->stdout_rest(), Lines{first_line}) << arg;
    EXPECT_NE(program->stderr_text(), "") << arg;
    EXPECT_EQ(program->wait(), 1) << arg;
  }
  ::close(busy);
}

TEST(Program, InterruptWhileWaitingForAConnection) {
  const int port = test::free_port();
  // Spaces around the number are accepted, and the starting line shows the parsed number without
  // them.
  auto program = ServerProcess::program({" " + std::to_string(port) + " "});
  EXPECT_EQ(program->stdout_line(), starting(port));
  program->interrupt();
  EXPECT_EQ(program->stdout_rest(), Lines{"Server stopped."});
  EXPECT_EQ(program->wait(), 0);
}

TEST(Program, InterruptWhileWaitingForABlock) {
  const int port = test::free_port();
  auto program = ServerProcess::program({std::to_string(port)});
  Client client(port);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(program->stdout_line(), starting(port));
  EXPECT_EQ(program->stdout_line(), "ACCEPTED: ('127.0.0.1', " + std::to_string(client.local_port()) + ")");
  // A stop before the first read would end with "Server stopped.": wait until
  // the program is blocked waiting for the block.
  ASSERT_TRUE(program->wait_until_blocked());
  program->interrupt();
  EXPECT_EQ(program->stdout_rest(), Lines{"Connection closed. Exiting."});
  EXPECT_EQ(client.read_to_end(), Lines{});
  EXPECT_EQ(program->wait(), 0);
}

TEST(Program, ShippedHandlersRunStatementsAndAnswerUnknownCommands) {
  const int port = test::free_port();
  auto program = ServerProcess::program({std::to_string(port)});
  Client client(port);
  ASSERT_TRUE(client.connected());
  // END closes a block. Each statement is reported as received before it runs and as executed only
  // if it succeeds, so b gets no executed line. Its error carries the label -1 instead of b, and
  // FAILED ends the reply.
  client.send("a::x = 1\nb::never\nEND\n");
  EXPECT_EQ(client.read_lines(5), (Lines{"a:: received", "a:: executed", "b:: received",
                                         "-1:: Error: name 'never' is not defined", "FAILED"}));
  // The connection survives a failed block, and an unknown command is answered without failing its
  // own block.
  client.send("FROBNICATE now\nEND\n");
  EXPECT_EQ(client.read_lines(2), (Lines{"Unknown command: FROBNICATE", "FINISHED"}));
  client.send("MAKESTARTINGGUESS folder 1 2 x 0.04\nEND\n");
  EXPECT_EQ(client.read_lines(2),
            (Lines{"-1:: Error: [Errno 2] No such file or directory: 'folder'", "FAILED"}));
  // The exit statement still gets its full reply before the connection closes and the program ends
  // with status 0.
  client.send("c::exit\nEND\n");
  EXPECT_EQ(client.read_to_end(), (Lines{"c:: received", "c:: executed", "FINISHED"}));
  EXPECT_EQ(program->wait(), 0);
}

TEST(Program, QuitEndsTheProgram) {
  const int port = test::free_port();
  auto program = ServerProcess::program({std::to_string(port)});
  Client client(port);
  ASSERT_TRUE(client.connected());
  client.send("QUIT\nEND\n");
  EXPECT_EQ(client.read_to_end(), Lines{"FINISHED"});
  const Lines out = program->stdout_rest();
  ASSERT_EQ(out.size(), 2u);  // the starting and ACCEPTED lines, nothing after them
  EXPECT_EQ(program->wait(), 0);
}

}  // namespace

namespace {

// A copy of the installed program (binary, libraries, parameter files) in a
// fresh folder, so a test can break its parameter files.
std::filesystem::path copy_of_installation() {
  namespace fs = std::filesystem;
  const fs::path build(LUMIVAR_BUILD_DIR);
  const fs::path dir = fs::temp_directory_path() / ("orvane_install_" + std::to_string(::getpid()));
  // Both tests below use the same folder name within one process, and copy_file refuses to
  // overwrite, so leftovers must go first.
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char* name : {"orvane", "libcore.so", "libtarvik.so", "libbrannoc.so"})
    fs::copy_file(build / name, dir / name);
  // Without the recursive option, subfolders of parameters would be skipped.
  fs::copy(build / "parameters", dir / "parameters", fs::copy_options::recursive);
  return dir;
}

// Blocks until the program ends, leaving its output in out.txt and err.txt inside dir. The paths
// are quoted for the shell, but args is not, so the shell splits it into words.
int run_program(const std::filesystem::path& dir, const std::string& args) {
  const std::string command = "'" + (dir / "orvane").string() + "' " + args + " > '" +
                              (dir / "out.txt").string() + "' 2> '" + (dir / "err.txt").string() + "'";
  const int status = std::system(command.c_str());
  // std::system returns an encoded wait status, so an exit code of 1 has to be unpacked before it
  // can be compared.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using test_support::read_file;

}  // namespace

TEST(Program, CannotStartWithoutItsConstants) {
  const auto dir = copy_of_installation();
  std::filesystem::remove(dir / "parameters" / "constants.json");
  // The argument 1 is a well-formed port, so the run gets past the usage check.
  EXPECT_EQ(run_program(dir, "1"), 1);
  EXPECT_NE(read_file(dir / "out.txt").find("[ParameterSet Warning] Failed to load "), std::string::npos);
  EXPECT_NE(read_file(dir / "err.txt").find("Error: "), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(Program, CannotStartWithoutTheBandGapTable) {
  const auto dir = copy_of_installation();
  // constants.json stays in place, so this reaches a different failure from the test above.
  std::filesystem::remove(dir / "parameters" / "silicon_constants.json");
  EXPECT_EQ(run_program(dir, "1"), 1);
  const std::string err = read_file(dir / "err.txt");
  EXPECT_NE(err.find("Failed to import the compiled extension 'Quarnel.brannoc'."), std::string::npos) << err;
  EXPECT_NE(err.find("bandgap_narrowing_RT"), std::string::npos) << err;
  std::filesystem::remove_all(dir);
}
