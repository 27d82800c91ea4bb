// The pieces under the protocol: decoding client bytes, splitting command
// lines into words, and the counts of the progress sink.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "server/connection.hpp"
#include "server/shell_words.hpp"
#include "server/text_lines.hpp"

namespace {

using Lines = std::vector<std::string>;
const std::string R = "\xef\xbf\xbd";  // U+FFFD

// Keeps only the text of each line; the end offsets have their own test.
Lines texts(std::string_view bytes) {
  Lines out;
  for (const auto& line : server::decode_lines(bytes)) out.push_back(line.text);
  return out;
}

TEST(DecodeLines, ReplacesEachMaximalInvalidSequence) {
  // The number of replacements follows from where a sequence stops being possible. After \xed a
  // byte \xa0 is not allowed, so \xed, \xa0 and \x80 are each bad on their own and give three.
  // \xf0\x9f\x98 is a correct start that only lacks its last byte, so it gives one.
  const std::pair<std::string, Lines> cases[] = {
      {"a\r\nb\rc\n\nd\n", {"a", "b", "c", "", "d"}},
      {"\xe2\x82\xac " + R, {"\xe2\x82\xac " + R}},            // valid text, U+FFFD itself included
      {"x\xed\xa0\x80y", {"x" + R + R + R + "y"}},              // a surrogate is three bad bytes
      {"\xc0\xaf", {R + R}},                                    // overlong form
      {"\xf4\x90\x80\x80", {R + R + R + R}},                    // above U+10FFFF
      {"a\xf0\x9f\x98", {"a" + R}},                             // truncated at the end: one replacement
      {"\xe2\x82\nEND", {R, "END"}},                            // a bad sequence never swallows a line break
  };
  for (const auto& [bytes, lines] : cases) EXPECT_EQ(texts(bytes), lines) << bytes;
}

TEST(DecodeLines, LineEndsPointPastTheirBreak) {
  // "ab" fills offsets 0 and 1 and CR LF 2 and 3, so the next line starts at 4. END with its break
  // ends at 9, and "rest", without a break, ends at the input size, 13.
  const auto lines = server::decode_lines("ab\r\nEND\r\nrest");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].end, 4u);
  EXPECT_EQ(lines[1].end, 9u);
  EXPECT_EQ(lines[2].end, 13u);
}

TEST(EndLine, TrimsUnicodeWhiteSpaceAndIgnoresCase) {
  // The bytes around the word are a no-break space (U+00A0) and an ideographic space (U+3000),
  // which trimming limited to ASCII would leave in place.
  EXPECT_TRUE(server::is_end_line("\xc2\xa0 eNd\t\xe3\x80\x80"));
  EXPECT_FALSE(server::is_end_line("ENDE"));
  EXPECT_FALSE(server::is_end_line("E ND"));
}

TEST(SplitCommandLine, FollowsShellQuoting) {
  // Outside quotes a backslash is removed and the next character taken literally, so C:\data\cell
  // loses its backslashes unless single-quoted. Inside double quotes it escapes the quote and
  // itself, while \q keeps both characters.
  const std::pair<std::string, Lines> cases[] = {
      {"MAKESTARTINGGUESS  C:\\data\\cell\t1", {"MAKESTARTINGGUESS", "C:datacell", "1"}},
      {"'C:\\data\\cell'", {"C:\\data\\cell"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"x\\\"y\\\\z\\q\"", {"x\"y\\z\\q"}},
      {"'' x", {"", "x"}},
      {"# not a comment $HOME", {"#", "not", "a", "comment", "$HOME"}},
      {"a\\ b", {"a b"}},
  };
  for (const auto& [line, words] : cases) EXPECT_EQ(server::split_command_line(line), words) << line;

  const std::pair<std::string, std::string> failures[] = {
      {"say 'open", "No closing quotation"},
      {"say \"open", "No closing quotation"},
      {"trail\\", "No escaped character"},
  };
  for (const auto& [line, message] : failures) {
    try {
      server::split_command_line(line);
      // Reached only when the split did not throw.
      ADD_FAILURE() << line;
    } catch (const core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message) << line;
    }
  }
}

TEST(FilteredWriter, CountsWhatReachesTheTargetAndFlushesTheOpenLine) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  {
    // The sink gets the shared pointer, yet must not keep the writer alive: once the test drops
    // its own reference, a write has to fail.
    auto target = std::make_shared<server::ConnectionWriter>(fds[0]);
    server::FilteredWriter sink(target);
    EXPECT_EQ(sink.write(""), 0u);
    // The count covers what goes out, with CR turned into LF: "abc\n" and "def\n" make 8. Text
    // held back as an open line counts 0, as "tail" does below.
    EXPECT_EQ(sink.write("abc\rdef\n"), 8u);
    EXPECT_EQ(sink.write(" \t\n\n"), 0u);
    EXPECT_EQ(sink.write("\xc3\xa9\n"), 2u);  // characters, not bytes
    EXPECT_EQ(sink.write("tail"), 0u);
    sink.flush();
    EXPECT_EQ(sink.write("  "), 0u);
    sink.flush();  // white space only: nothing sent
    target.reset();
    EXPECT_THROW(sink.write("late\n"), core::ConnectionError);  // kept past its connection
  }
  ::close(fds[0]);
  std::string received;
  char chunk[256];
  // The writing end is closed by now, so the read returns 0 after the last byte instead of
  // blocking.
  for (ssize_t n; (n = ::read(fds[1], chunk, sizeof chunk)) > 0;) received.append(chunk, static_cast<std::size_t>(n));
  ::close(fds[1]);
  EXPECT_EQ(received, "abc\ndef\n\xc3\xa9\ntail\n");
}

TEST(ConnectionWriter, SendFailureIsAConnectionError) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  server::ConnectionWriter writer(fds[0]);
  // Writing only fills the buffer, so the closed peer shows up at the flush.
  writer.write("FINISHED\n");
  EXPECT_THROW(writer.flush(), core::ConnectionError);  // and no SIGPIPE
  ::close(fds[0]);
}

}  // namespace
