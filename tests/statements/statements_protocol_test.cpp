// Statements as a client sends them: the real evaluator behind the block
// protocol, served by server::run in a forked child.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/statements.hpp"
#include "server_harness.hpp"

namespace {

using Lines = std::vector<std::string>;

// Sends blocks of labelled statement lines to a server process over a socket and compares the
// reply lines, so both their wording and their order are fixed. A line is answered by "received",
// then by any progress text, then by "executed" or a "-1:: Error:" line; FINISHED or FAILED closes
// the block. Bindings stay in the server between blocks, so the exchanges of a test build on one
// another and cannot be reordered freely. Each test ends the server through an exit statement or
// QUIT and checks that its process returns 0.
TEST(StatementProtocol, StatementsAreAnsweredAndFailuresEndTheBlock) {
  auto server = test::statement_server();
  ASSERT_GT(server->port(), 0);
  test::Client client(server->port());
  ASSERT_TRUE(client.connected());

  struct Exchange {
    const char* name;
    std::string send;
    Lines replies;
  };
  // Later entries use what earlier ones left behind: x becomes the float 0.001 in statement 4,
  // which is why 13 fails on subscripting a float. Error positions count from 1, so the ';' of "x
  // = 1; y = 2" is at position 6. In statement 9 the empty line is dropped and the unfinished
  // "step" is held back until the flush of statement 10 sends it.
  const Exchange exchanges[] = {
      {"a material-free object is built and changed",
       "1::opts = default_options()\n2::opts.I_thresh = 0.001\n3::options['I_thresh'] = opts.I_thresh\nEND\n",
       {"1:: received", "1:: executed", "2:: received", "2:: executed", "3:: received", "3:: executed",
        "FINISHED"}},
      {"bindings last across blocks; a failure ends the block",
       "4::x = options.I_thresh\n5::y = undefined_name\n6::z = 1\nEND\n",
       {"4:: received", "4:: executed", "5:: received", "-1:: Error: name 'undefined_name' is not defined",
        "FAILED"}},
      {"the line after a failure did not run", "7::z\nEND\n",
       {"7:: received", "-1:: Error: name 'z' is not defined", "FAILED"}},
      {"two statements joined by ';'", "8::x = 1; y = 2\nEND\n",
       {"8:: received", "-1:: Error: Invalid statement: unexpected character ';' at position 6", "FAILED"}},
      {"progress lines travel before the confirmation",
       "9::output_file.write('step one\\n\\nstep')\n10::output_file.flush()\nEND\n",
       {"9:: received", "step one", "9:: executed", "10:: received", "step", "10:: executed", "FINISHED"}},
      {"invalid UTF-8 arrives as U+FFFD", "11::t = '\xFF'\n12::\xFF\nEND\n",
       {"11:: received", "11:: executed", "12:: received",
        "-1:: Error: Invalid statement: unexpected character U+FFFD at position 1", "FAILED"}},
      {"the failure of an operation passes on unchanged", "13::x[0]\nEND\n",
       {"13:: received", "-1:: Error: 'float' object is not subscriptable", "FAILED"}},
  };
  for (const Exchange& e : exchanges) {
    client.send(e.send);
    // Exactly as many lines are read as expected, so a surplus reply would turn up in the next
    // exchange rather than in this one.
    EXPECT_EQ(client.read_lines(e.replies.size()), e.replies) << e.name;
  }
  // Even the statement that ends the server is confirmed and its block closed before the
  // connection ends.
  client.send("14::exit\nEND\n");
  EXPECT_EQ(client.read_to_end(), (Lines{"14:: received", "14:: executed", "FINISHED"}));
  EXPECT_EQ(server->wait(), 0);
}

TEST(StatementProtocol, TheProgramRunsStatements) {
  const int port = test::free_port();
  auto program = test::ServerProcess::program({std::to_string(port)});
  test::Client client(port);
  ASSERT_TRUE(client.connected());
  // Labels are echoed as they come and need not be numbers. The name main is not reachable from a
  // statement although a whole program is running here.
  client.send("a::tex = planar_surface()\nb::front, rear = tex\nc::main()\nEND\n");
  EXPECT_EQ(client.read_lines(6), (Lines{"a:: received", "a:: executed", "b:: received", "b:: executed",
                                         "c:: received", "-1:: Error: name 'main' is not defined"}));
  EXPECT_EQ(client.read_line(), "FAILED");
  // QUIT is no statement: it has no label and gets no "received" line, just the closing FINISHED.
  client.send("QUIT\nEND\n");
  EXPECT_EQ(client.read_to_end(), Lines{"FINISHED"});
  EXPECT_EQ(program->wait(), 0);
}

TEST(StatementProtocol, ValuesThatHoldThemselvesGetErrorReplies) {
  auto server = test::statement_server();
  test::Client client(server->port());
  ASSERT_TRUE(client.connected());
  // After the second statement the list is its own first item, so writing it out in full would
  // never end.
  client.send("1::l = [1]\n2::l[0] = l\nEND\n");
  ASSERT_EQ(client.read_answer().back(), "FINISHED");
  struct Exchange {
    const char* statement;
    const char* error;
  };
  // Each of these errors quotes the list, as a missing key or as an unknown method. The text cuts
  // the inner occurrence short, giving [[...]].
  const Exchange exchanges[] = {
      {"{'a': 1}[l]", "[[...]]"},
      {"options[l]", "[[...]]"},
      {"Interface(l)", "Unknown method [[...]]. Please use one of the following: ['RT_Fresnel', 'RT_TMM', "
                       "'RT_analytical_TMM', 'RCWA', 'TMM', 'Mirror', 'Lambertian']."},
  };
  for (const Exchange& e : exchanges) {
    client.send(std::string("3::") + e.statement + "\nEND\n");
    EXPECT_EQ(client.read_answer(), (Lines{"3:: received", std::string("-1:: Error: ") + e.error, "FAILED"}))
        << e.statement;
  }
  client.send("4::exit\nEND\n");
  EXPECT_EQ(client.read_to_end(), (Lines{"4:: received", "4:: executed", "FINISHED"}));
  EXPECT_EQ(server->wait(), 0);
}

TEST(StatementProtocol, ADeepChainGivesAnErrorReplyAndIsFreedAtTheEnd) {
  auto server = test::statement_server(true);
  test::Client client(server->port());
  ASSERT_TRUE(client.connected());
  // 200,000 statements deep = [deep], in blocks of 10,000.
  client.send("0::deep = None\nEND\n");
  ASSERT_EQ(client.read_answer().back(), "FINISHED");
  // The same block serves every round, since each line wraps whatever deep holds by then in one
  // more list.
  std::string block;
  for (int i = 0; i < 10000; ++i) block += std::to_string(i) + "::deep = [deep]\n";
  block += "END\n";
  for (int round = 0; round < 20; ++round) {
    client.send(block);
    const Lines answer = client.read_answer();
    // Two replies for each of the 10,000 statements plus the closing FINISHED make 20,001 lines.
    ASSERT_EQ(answer.size(), 20001u);
    ASSERT_EQ(answer.back(), "FINISHED");
  }
  client.send("a::{'a': 1}[deep]\nEND\n");
  EXPECT_EQ(client.read_answer(),
            (Lines{"a:: received", "-1:: Error: maximum recursion depth exceeded while getting the repr of an object",
                   "FAILED"}));
  // The failed repr leaves the server usable, and the deep value can still be bound into a new
  // list.
  client.send("b::x = [deep, 1]\nEND\n");
  EXPECT_EQ(client.read_answer(), (Lines{"b:: received", "b:: executed", "FINISHED"}));
  // The program ends normally, freeing the chain with its namespace.
  client.send("c::exit\nEND\n");
  EXPECT_EQ(client.read_to_end(), (Lines{"c:: received", "c:: executed", "FINISHED"}));
  EXPECT_EQ(server->wait(), 0);
}

TEST(StatementProtocol, ManyKeywordArgumentsParseInLinearTime) {
  // 300,000 keywords take about two seconds, or a quarter of a minute on a crowded machine; a
  // quadratic parse takes more than a minute and misses the client's wait for the reply.
  auto server = test::statement_server(true);
  test::Client client(server->port());
  ASSERT_TRUE(client.connected());
  client.set_wait(std::chrono::seconds(60));
  std::string call = "1::t = planar_surface(";
  for (int i = 0; i < 300000; ++i) call += (i ? ", k" : "k") + std::to_string(i) + "=" + std::to_string(i);
  // The second call shows that repeats are still caught: in "t = planar_surface(a=1, a=2)" the
  // second a is the 25th character.
  client.send(call + ")\n2::t = planar_surface(a=1, a=2)\nEND\n");
  EXPECT_EQ(client.read_answer(),
            (Lines{"1:: received", "1:: executed", "2:: received",
                   "-1:: Error: Invalid statement: keyword argument 'a' repeated at position 25", "FAILED"}));
  client.send("3::exit\nEND\n");
  client.read_to_end();
  EXPECT_EQ(server->wait(), 0);
}

}  // namespace
