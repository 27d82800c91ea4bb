// The block protocol as a client sees it, against the server run in a forked
// child with a scripted statement executor (see server_harness.hpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "server_harness.hpp"

namespace {

using Lines = std::vector<std::string>;
using test::Client;
using test::ServerProcess;

// The port comes from the client's own socket, because the server sees that number as its peer
// port. The client must therefore still hold its socket when this is called.
std::string accepted_line(const Client& client) {
  return "ACCEPTED: ('127.0.0.1', " + std::to_string(client.local_port()) + ")";
}

// Everything the server printed after accepting the connection.
Lines stdout_after_accept(ServerProcess& server, const Client& client) {
  // These reads consume the two startup lines in order, so nothing else may read the server's
  // output first. The first line shows port 0 because in_process sets config.port to 0 and the
  // system picks the real one.
  EXPECT_EQ(server.stdout_line(), "Starting server on 127.0.0.1:0");
  EXPECT_EQ(server.stdout_line(), accepted_line(client));
  // Ends when the child closes its standard output. If the session is still open, this waits out
  // the line limit and returns what has come so far.
  return server.stdout_rest();
}

// The run must appear as neighbouring lines in the same order, so a stray line between them makes
// this false.
bool contains_run(const Lines& lines, const Lines& run) {
  return std::search(lines.begin(), lines.end(), run.begin(), run.end()) != lines.end();
}

// The size of `replies` is also the number of lines read back. A surplus reply is therefore not
// seen in its own exchange but shifts the comparison of the next one on the same connection.
struct Exchange {
  const char* name;
  std::string send;
  Lines replies;
};

// The exchanges share one connection and run in table order, which is how the row after the failed
// block shows that a failure ends its block but not the session.
TEST(BlockProtocol, AnswersStatementsCommandsAndFailuresBlockByBlock) {
  // `\\n` in a literal reaches the server as a backslash and an n, and the script executor turns
  // the pair into LF. So "fail two\\nlines" stays one statement on the wire, while its message
  // fills two reply lines, "-1:: Error: two" and "lines".
  const Exchange exchanges[] = {
      {"statement runs", "a::ok\nEND\n", {"a:: received", "a:: executed", "FINISHED"}},
      {"identifier keeps its blanks before ::", "  17 ::  ok\nEND\n",
       {"17 :: received", "17 :: executed", "FINISHED"}},
      {"failure ends the block", "a::ok\nb::fail boom\nc::ok\nEND\n",
       {"a:: received", "a:: executed", "b:: received", "-1:: Error: boom", "FAILED"}},
      {"the block after a failed one is served", "d::ok\nEND\n", {"d:: received", "d:: executed", "FINISHED"}},
      {"empty message", "e::fail\nEND\n", {"e:: received", "-1:: Error: ", "FAILED"}},
      {"message of two lines", "f::fail two\\nlines\nEND\n", {"f:: received", "-1:: Error: two", "lines", "FAILED"}},
      {"blank lines are skipped", "\n   \n\tg::ok\n\nEND\n", {"g:: received", "g:: executed", "FINISHED"}},
      {"empty block", "\nEND\n", {"FINISHED"}},
      {"unknown commands, the block goes on", "hello world\nquit\nh::ok\nEND\n",
       {"Unknown command: hello", "Unknown command: quit", "h:: received", "h:: executed", "FINISHED"}},
      {"command words are shell-quoted", "'two words' x\nEND\n", {"Unknown command: two words", "FINISHED"}},
      {"a command line that cannot be split fails", "say 'open\ni::ok\nEND\n",
       {"-1:: Error: No closing quotation", "FAILED"}},
  };
  auto server = test::script_server();
  ASSERT_GT(server->port(), 0);
  Client client(server->port());
  ASSERT_TRUE(client.connected());
  for (const Exchange& e : exchanges) {
    client.send(e.send);
    EXPECT_EQ(client.read_lines(e.replies.size()), e.replies) << e.name;
  }
  // Half-closing lets the server see the end of input while the client can still read. The empty
  // rest then shows that no reply was left over from the last exchange.
  client.shutdown_write();
  EXPECT_THAT(client.read_to_end(), testing::IsEmpty());

  // Read only after the session has ended, since the helper collects output up to the child's
  // exit.
  const Lines out = stdout_after_accept(*server, client);
  // Statements are printed before they run; each error reply is printed with an empty line after it.
  EXPECT_TRUE(contains_run(out, {"ok", "fail boom", "-1:: Error: boom", ""}));
  EXPECT_THAT(out, testing::Not(testing::Contains("c::ok")));
  EXPECT_EQ(out.back(), "Connection closed. Exiting.");
  EXPECT_EQ(server->wait(), 0);
}

struct EndCase {
  const char* name;
  Lines chunks;  // sent one after the other, with a pause between them
  // Sends each chunk through send_bytewise, so the server can meet END in pieces instead of in one
  // read.
  bool bytewise;
  Lines replies;  // everything the client receives before the server closes
};

// The client's bytes are followed by a half-close, so input that does not
// complete a block runs as it stands when the peer closes: an END line then
// shows up as "Unknown command: END".
TEST(BlockProtocol, EndLineRules) {
  // Shared by the rows that differ only in line breaks or in how the bytes are cut up, and so must
  // give the same answer.
  const Lines two_ok = {"a:: received", "a:: executed", "b:: received", "b:: executed", "FINISHED"};
  const Lines one_ok = {"a:: received", "a:: executed", "FINISHED"};
  // For "a::ok\n end \nb::ok\nEND\n" the upper-case END completes the input, but the first block
  // is cut at " end ". What remains, "b::ok\nEND\n", is complete in itself and gives the second
  // FINISHED. "END\n" alone has no line break before it, so it waits for the half-close and then
  // runs as a command word.
  const EndCase cases[] = {
      {"split across reads", {"a::o", "k\nEN", "D\n"}, false, one_ok},
      {"one byte per send", {"a::ok\nb::ok\nEND\n"}, true, two_ok},
      {"LF client", {"a::ok\nb::ok\nEND\n"}, false, two_ok},
      {"CR client", {"a::ok\rb::ok\rEND\r"}, false, two_ok},
      {"CR LF client", {"a::ok\r\nb::ok\r\nEND\r\n"}, false, two_ok},
      {"LF END CR LF", {"a::ok\nEND\r\n"}, false, one_ok},
      {"END as the very first bytes does not complete", {"END\n"}, false, {"Unknown command: END", "FINISHED"}},
      {"CR END LF does not complete", {"a::ok\rEND\n"}, false,
       {"a:: received", "a:: executed", "Unknown command: END", "FINISHED"}},
      {"lower-case end alone does not complete", {"a::ok\nend\nb::ok\n"}, false,
       {"a:: received", "a:: executed", "Unknown command: end", "b:: received", "b:: executed", "FINISHED"}},
      {"the block ends at the first end once END completes it", {"a::ok\n end \nb::ok\nEND\n"}, false,
       {"a:: received", "a:: executed", "FINISHED", "b:: received", "b:: executed", "FINISHED"}},
      {"half-close after END without line break", {"a::ok\nEND"}, false,
       {"a:: received", "a:: executed", "Unknown command: END", "FINISHED"}},
      {"a second block in the same read is served", {"a::ok\nEND\nb::ok\nEND\n"}, false,
       {"a:: received", "a:: executed", "FINISHED", "b:: received", "b:: executed", "FINISHED"}},
      {"a second block in a later read is served", {"a::ok\nEND\n", "b::ok\nEND\n"}, false,
       {"a:: received", "a:: executed", "FINISHED", "b:: received", "b:: executed", "FINISHED"}},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The half-close ends the server program, so each case needs its own process.
    auto server = test::script_server();
    ASSERT_GT(server->port(), 0);
    {
      // The inner scope closes the client's socket before the server's output is read to its end.
      Client client(server->port());
      ASSERT_TRUE(client.connected());
      for (const std::string& chunk : c.chunks) {
        if (c.bytewise) client.send_bytewise(chunk); else client.send(chunk);
        // Gives the server time to read this chunk before the next one arrives; without the pause
        // the kernel could hand over several chunks in one read.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      client.shutdown_write();
      EXPECT_EQ(client.read_to_end(), c.replies);
    }
    // The startup lines are still in here, which does no harm because only the last line is
    // compared.
    const Lines out = server->stdout_rest();
    // back() on an empty vector is undefined, so a server that printed nothing has to stop the
    // test here.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "Connection closed. Exiting.");
    EXPECT_EQ(server->wait(), 0);
  }
}

TEST(BlockProtocol, DecodesInvalidUtf8AndSplitsAtEveryLineSeparator) {
  auto server = test::script_server();
  Client client(server->port());
  ASSERT_TRUE(client.connected());
  // The message decodes piece by piece: \xff can start no character and gives one U+FFFD, \xc3
  // lacks its second byte and gives another, "(" is kept, and the cut-off pair \xe2\x82 gives a
  // single one before "y".
  client.send("a::fail x\xff\xc3(\xe2\x82y\nEND\n");
  EXPECT_EQ(client.read_lines(3),
            (Lines{"a:: received", "-1:: Error: x\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbdy", "FAILED"}));

  // NEL, LS and PS are written as their UTF-8 bytes, since separators are recognised in the
  // decoded text.
  const std::pair<const char*, std::string> separators[] = {
      {"VT", "\x0b"},          {"FF", "\x0c"},          {"U+001C", "\x1c"}, {"U+001D", "\x1d"},
      {"U+001E", "\x1e"},      {"NEL", "\xc2\x85"},     {"LS", "\xe2\x80\xa8"}, {"PS", "\xe2\x80\xa9"},
  };
  for (const auto& [name, sep] : separators) {
    // Joining the separator at run time keeps it out of the following literal: in "\x1cb::ok" the
    // b would be read as a further hex digit. A separator that did not split would leave one
    // statement, and the five lines would not come.
    client.send("a::ok" + sep + "b::ok\nEND\n");
    EXPECT_EQ(client.read_lines(5), (Lines{"a:: received", "a:: executed", "b:: received", "b:: executed", "FINISHED"}))
        << name;
  }
}

TEST(BlockProtocol, ProgressSinkFiltersLines) {
  // In the joining row "ab" has no line end and stays in the sink, "c\nd" completes it to "abc"
  // and leaves "d" open, and the flush sends "d". Completed lines arrive before the "executed"
  // line of the statement that completed them. The last two rows depend on each other and must
  // stay in this order.
  const Exchange exchanges[] = {
      {"CR and LF both end lines", "a::progress abc\\rdef\\n\nEND\n",
       {"a:: received", "abc", "def", "a:: executed", "FINISHED"}},
      {"blank lines are dropped", "a::progress x\\r\\n\\n\nEND\n", {"a:: received", "x", "a:: executed", "FINISHED"}},
      {"an open line arrives only at a flush", "a::progress tail\nb::flush\nEND\n",
       {"a:: received", "a:: executed", "b:: received", "tail", "b:: executed", "FINISHED"}},
      {"writes join into one line", "a::progress ab\nb::progress c\\nd\nc::flush\nEND\n",
       {"a:: received", "a:: executed", "b:: received", "abc", "b:: executed", "c:: received", "d", "c:: executed",
        "FINISHED"}},
      // Each block has its own sink: an open line of an earlier block is lost.
      {"open line of the last block", "a::progress lost\nEND\n", {"a:: received", "a:: executed", "FINISHED"}},
      {"is not flushed by the next", "b::flush\nEND\n", {"b:: received", "b:: executed", "FINISHED"}},
  };
  auto server = test::script_server();
  Client client(server->port());
  ASSERT_TRUE(client.connected());
  for (const Exchange& e : exchanges) {
    client.send(e.send);
    EXPECT_EQ(client.read_lines(e.replies.size()), e.replies) << e.name;
  }
}

// Unlike Exchange, both lists must match completely, because these programs end by themselves and
// their output can be read to the end.
struct EndOfProgram {
  const char* name;
  std::string send;
  Lines replies;     // everything the client receives
  Lines out;         // standard output after the ACCEPTED line
};

TEST(BlockProtocol, EndsOfTheProgramInsideABlock) {
  // The script executor has no word "exit" and would fail on it, so its "executed" reply shows
  // that the server handles it before the executor. A connection failure is printed on standard
  // output but not sent as an error, and the block still answers FINISHED.
  const EndOfProgram cases[] = {
      {"statement exit", "a::ok\nb::exit\nc::ok\nEND\n",
       {"a:: received", "a:: executed", "b:: received", "b:: executed", "FINISHED"}, {"ok"}},
      {"QUIT", "a::ok\nQUIT\nc::ok\nEND\n", {"a:: received", "a:: executed", "FINISHED"}, {"ok"}},
      {"connection failure inside a statement", "a::connfail\nb::ok\nEND\n", {"a:: received", "FINISHED"},
       {"connfail", "-1:: Error: client gone", ""}},
      // The statement is never interrupted: the block runs to its end and is
      // answered, then the stop takes effect.
      {"interrupt during a statement", "a::sigint\nb::ok\nEND\nc::ok\nEND\n",
       {"a:: received", "a:: executed", "b:: received", "b:: executed", "FINISHED"},
       {"sigint", "ok", "Server stopped."}},
  };
  for (const EndOfProgram& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = test::script_server();
    ASSERT_GT(server->port(), 0);
    Client client(server->port());
    ASSERT_TRUE(client.connected());
    client.send(c.send);
    // There is no half-close here: the input ends only because the server closes the connection,
    // so a server that went on serving would be noticed by its extra replies or exit status.
    EXPECT_EQ(client.read_to_end(), c.replies);
    EXPECT_EQ(stdout_after_accept(*server, client), c.out);
    EXPECT_EQ(server->wait(), 0);
  }
}

TEST(BlockProtocol, PeerVanishingMidBlockEndsTheProgramCleanly) {
  auto server = test::script_server();
  {
    Client client(server->port());
    ASSERT_TRUE(client.connected());
    std::string block;
    // 200 statements call for 400 reply lines and a FINISHED, enough work that the server is
    // likely still writing when the reset arrives.
    for (int i = 0; i < 200; ++i) block += "a::ok\n";
    client.send(block + "END\n");
    client.reset();
  }
  // Replies now go to a reset connection: no SIGPIPE, a normal end.
  EXPECT_EQ(server->wait(), 0);
}

TEST(BlockProtocol, SecondClientIsRefusedOnceTheFirstIsAccepted) {
  auto server = test::script_server();
  Client first(server->port());
  ASSERT_TRUE(first.connected());
  // A full exchange proves that the first client has been accepted before the second attempt is
  // made; connecting alone would only prove that the port was listening.
  first.send("a::ok\nEND\n");
  EXPECT_EQ(first.read_lines(3), (Lines{"a:: received", "a:: executed", "FINISHED"}));
  EXPECT_FALSE(test::can_connect(server->port()));
  // The refused attempt must leave the first session usable.
  first.send("b::ok\nEND\n");
  EXPECT_EQ(first.read_lines(3), (Lines{"b:: received", "b:: executed", "FINISHED"}));
}

TEST(MainLoop, EndsWhenNoClientConnectsInTime) {
  // Two seconds stays well below the 10 second line limit of the reader, so the second line
  // arrives before stdout_rest would give up.
  auto server = test::script_server(std::chrono::seconds(2));
  EXPECT_EQ(server->stdout_rest(),
            (Lines{"Starting server on 127.0.0.1:0", "No connection within 2 seconds. Exiting."}));
  EXPECT_EQ(server->wait(), 0);
}

}  // namespace
