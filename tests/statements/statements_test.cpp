// The statement language run in-process against a fresh namespace. The
// progress sink writes to one end of a socket pair, so `output_file.write`
// serves as the observable side effect that shows whether, and in which
// order, a statement ran.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/ndarray.hpp"
#include "core/object.hpp"
#include "core/value.hpp"
#include "server/connection.hpp"
#include "server/statements.hpp"

namespace {

using core::Value;
using testing::HasSubstr;

// Runs single statements through an evaluator and checks what they bind, which message they fail
// with and which bytes they send. A test calls run or run_all, then reads the namespace through
// var, repr_of and bound, or collects output with sent; failure turns an expected error into its
// text. Evaluator and block context last for the whole test, so bindings and an unfinished
// progress line carry over from one statement to the next. Most tests loop over tables of cases,
// and the tables that expect failures also serve to show that nothing was bound or sent on the
// way.
class Statements : public testing::Test {
 protected:
  // The order matters: the writer needs an open descriptor, and the block context is built from
  // that writer. The filtered writer shares it too, so flushing writer_ in sent covers what
  // statements wrote.
  Statements() {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) throw std::runtime_error("socketpair");
    writer_ = std::make_shared<server::ConnectionWriter>(fds_[0]);
    block_ = std::make_unique<server::BlockContext>(
        server::BlockContext{*writer_, std::make_shared<server::FilteredWriter>(writer_)});
  }
  ~Statements() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  void run(const std::string& statement) { ev_.execute(statement, *block_); }
  // An error from one statement leaves the loop at once, so later statements do not run and the
  // test fails with that error.
  void run_all(const std::vector<std::string>& statements) {
    for (const auto& s : statements) run(s);
  }
  // The failure's message; a test failure when the statement succeeds.
  std::string failure(const std::string& statement) {
    try {
      // Just core::Error counts as a statement's failure; any other exception passes through and
      // fails the test.
      run(statement);
    } catch (const core::Error& e) {
      return e.what();
    }
    ADD_FAILURE() << "succeeded: " << statement;
    return {};
  }
  // Looks only among the names bound by statements or set by the test, so a server name such as
  // options is not found here. An unbound name throws rather than giving None, which keeps it
  // apart from a variable that holds None.
  Value var(const std::string& name) {
    const Value* v = ev_.variables().find(name);
    if (!v) throw std::runtime_error(name + " is not bound");
    return *v;
  }
  std::string repr_of(const std::string& name) { return core::repr(var(name)); }
  bool bound(const std::string& name) const { return ev_.variables().contains(name); }

  // What the progress sink has passed on so far.
  std::string sent() {
    // Has to come before the poll, which does not wait: bytes still held by the writer would be
    // missed.
    writer_->flush();
    std::string out;
    char buf[4096];
    pollfd p{fds_[1], POLLIN, 0};
    // A timeout of 0 ends the loop as soon as nothing is waiting, where a plain read would block.
    // Reading also empties the socket, so a second call returns just what was sent since the
    // first.
    while (::poll(&p, 1, 0) > 0) {
      const ssize_t n = ::read(fds_[1], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // GoogleTest builds a new fixture for each test, so no binding or changed option leaks from one
  // test into another.
  server::StatementEvaluator ev_;

 private:
  // Index 0 is the end the writer sends to, index 1 the end that sent reads from.
  int fds_[2] = {-1, -1};
  std::shared_ptr<server::ConnectionWriter> writer_;
  // Kept across run calls, so text written without a line end in one statement can be flushed by a
  // later one.
  std::unique_ptr<server::BlockContext> block_;
};

// The meaning of expected depends on the test: the text of a value, a whole failure message or a
// part of one. In the table of settings, statement holds an option key instead of a statement.
struct Case {
  std::string statement;
  std::string expected;
};

TEST_F(Statements, LiteralsFollowTheNumberAndContainerRules) {
  // The expected texts are reprs, so 5 and 5.0 stay distinct. The lowest 64-bit integer is
  // accepted together with its sign, and 1e-400 underflows to 0.0, whereas the overflowing 1e999
  // is refused in the malformed cases below. The keys 1 and 1.0 are equal, so they share one entry
  // that shows the first key and the last value.
  const Case cases[] = {
      {"5", "5"},
      {"-7", "-7"},
      {"007", "7"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.5", "1.5"},
      {"-2.5e-3", "-0.0025"},
      {"1e3", "1000.0"},
      {"1E+3", "1000.0"},
      {".5", "0.5"},
      {"5.", "5.0"},
      {"-0.0", "-0.0"},
      {"1e-400", "0.0"},
      {"None", "None"},
      {"True", "True"},
      {"False", "False"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[1, 'a', [None, -1.0]]", "[1, 'a', [None, -1.0]]"},
      {"{'a': 1, 2: 'b', -1.5: []}", "{'a': 1, 2: 'b', -1.5: []}"},
      // A repeated key keeps its first place and takes the last value.
      {"{'k': 1, 'j': 2, 'k': 3}", "{'k': 3, 'j': 2}"},
      {"{1: 'int', 1.0: 'float'}", "{1: 'float'}"},
      {"\t[ 1 ,2 ]", "[1, 2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    run("x = " + c.statement);
    EXPECT_EQ(repr_of("x"), c.expected);
  }
}

TEST_F(Statements, TextsInterpretOnlyTheirEscapesAndRawTextsNone) {
  // Inside R"(...)" the statement is exactly what stands between the parentheses; the last two
  // cases use ordinary C++ literals. In r"C:\temp\" the final backslash does not escape the quote,
  // so a raw text can end in a backslash.
  const Case cases[] = {
      {R"('a\\b')", "a\\b"},
      {R"('it\'s')", "it's"},
      {R"("say \"hi\"")", "say \"hi\""},
      {R"('\"')", "\""},
      {R"("it's")", "it's"},
      {R"('a\nb\tc')", "a\nb\tc"},
      {R"('\\n')", "\\n"},
      // Any other backslash stays with its character.
      {R"('C:\dir\x\0')", "C:\\dir\\x\\0"},
      // The same Windows path, plain and raw.
      {R"('C:\nk\glass.csv')", "C:\nk\\glass.csv"},
      {R"(r'C:\nk\glass.csv')", "C:\\nk\\glass.csv"},
      {R"(r"C:\temp\")", "C:\\temp\\"},
      {"''", ""},
      {"'\xEF\xBF\xBD caf\xC3\xA9'", "\xEF\xBF\xBD caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    run("x = " + c.statement);
    // Compares the characters themselves, because a repr would add quotes and escapes of its own.
    EXPECT_EQ(var("x").as_str(), c.expected);
  }
}

TEST_F(Statements, MalformedStatementsFailBeforeAnythingRuns) {
  // Brackets 1000 deep and a chain of 200 member accesses both exceed the limit of 100, so the
  // limit counts chained accesses as well as nested lists.
  const std::string deep_list = std::string(1000, '[') + std::string(1000, ']');
  std::string long_chain = "options";
  for (int i = 0; i < 200; ++i) long_chain += ".a";
  // Several cases put a valid write before the mistake: if parsing and running were interleaved,
  // "ran" would reach the socket. An unterminated text is reported at its opening quote, which is
  // character 28 in the fourth case. The raw byte FF is named as a byte here because no decoding
  // step comes first, unlike over the protocol, where it arrives as U+FFFD.
  const Case cases[] = {
      {"output_file.write('ran\\n'); x = 1", "unexpected character ';'"},
      {"x = 1; output_file.write('ran\\n')", "unexpected character ';'"},
      {"x = output_file.write('ran\\n') y", "unexpected name 'y' (one statement per line)"},
      {"output_file.write('ran\\n', 'abc)", "unterminated text at position 28"},
      {"x = r'abc", "unterminated text"},
      {"x = 'abc\\'", "unterminated text"},
      {"output_file.write('ran\\n', _k=1)", "keywords beginning with '_' are not accepted"},
      {"output_file._target", "members beginning with '_' are not reachable"},
      {"_x = 1", "names beginning with '_' cannot be bound"},
      {"a, _b = [1, 2]", "names beginning with '_' cannot be bound"},
      {"", "empty statement"},
      {"x = 1 + 2", "unexpected character '+'"},
      {"x = -y", "unexpected character '-'"},
      {"x = - 5", "unexpected character '-'"},
      {"x = [1, 2,]", "expected an expression, found ']'"},
      {"x = (1)", "expected an expression, found '('"},
      {"x = {y: 1}", "expected a text or number key"},
      {"SimpleMaterial(a=1, 2)", "positional argument after keyword argument"},
      {"SimpleMaterial(a=1, a=2)", "keyword argument 'a' repeated"},
      {"x = 1abc", "invalid number"},
      {"x = 1e", "invalid number"},
      {"x = 0x10", "invalid number"},
      {"x = 1_000", "invalid number"},
      {"x = 99999999999999999999", "whole number too large"},
      {"x = 1e999", "decimal number too large"},
      {"1 = 2", "cannot assign to a literal"},
      {"SimpleMaterial() = 1", "cannot assign to a call"},
      {"[a, b] = [1, 2]", "cannot assign to a list"},
      {"x = y = 1", "unexpected '='"},
      {"a, b", "expected ',' or '=', found end of statement"},
      {"a, 1 = [1, 2]", "expected a name, found number"},
      {"import os", "unexpected name 'os'"},
      {"x = 1 # note", "unexpected character '#'"},
      {"x = \xEF\xBF\xBD", "unexpected character U+FFFD at position 5"},
      {"x = \xFF", "unexpected byte 0xFF"},
      {"x = " + deep_list, "nesting deeper than 100 levels"},
      {long_chain, "nesting deeper than 100 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    const std::string message = failure(c.statement);
    // The prefix marks errors found while parsing; the name and evaluation errors in the other
    // tests are compared whole and do not carry it.
    EXPECT_THAT(message, HasSubstr("Invalid statement: "));
    EXPECT_THAT(message, HasSubstr(c.expected));
  }
  // Checked once after all cases, so a write or a binding by any one of them would show.
  EXPECT_EQ(sent(), "");
  EXPECT_TRUE(ev_.variables().empty());

  // Nesting within the bound is fine.
  run("x = " + std::string(90, '[') + std::string(90, ']'));
}

TEST_F(Statements, UndefinedAndInternalNamesFailBeforeAnythingRuns) {
  // A name of the server's internals gets the same message as a name that exists nowhere. Reading
  // a name with a leading underscore parses and then counts as undefined, while binding one is
  // already refused by the parser.
  const Case cases[] = {
      {"handle_block", "name 'handle_block' is not defined"},
      {"main()", "name 'main' is not defined"},
      {"x = read_block_sock", "name 'read_block_sock' is not defined"},
      {"_sigint(2, None)", "name '_sigint' is not defined"},
      {"x = _FilteredWriter", "name '_FilteredWriter' is not defined"},
      {"x = variables", "name 'variables' is not defined"},
      {"SHOULD_EXIT", "name 'SHOULD_EXIT' is not defined"},
      // The names of the whole statement are checked before its first call runs.
      {"output_file.write(handle_block)", "name 'handle_block' is not defined"},
      {"x = [output_file.write('ran\\n'), nowhere]", "name 'nowhere' is not defined"},
      {"options[output_file.write('ran\\n')] = missing", "name 'missing' is not defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    // The whole message is compared, which also shows that these are not reported as invalid
    // statements.
    EXPECT_EQ(failure(c.statement), c.expected);
  }
  EXPECT_EQ(sent(), "");
  EXPECT_TRUE(ev_.variables().empty());
}

TEST_F(Statements, ListItemsBindAndChangeBySharedReference) {
  // Negative indices count from the end, so lst[-3] is the first of three items. The change
  // through alias shows up in lst, as both names hold one list, while second and first keep the
  // values they took earlier.
  run_all({"lst = [10, 20, 30]", "second = lst[1]", "last = lst[-1]", "first = lst[-3]", "alias = lst",
           "alias[0] = 'a'", "lst[-1] = [1, 2]", "inner = lst[2][1]"});
  EXPECT_EQ(repr_of("second"), "20");
  EXPECT_EQ(repr_of("last"), "30");
  EXPECT_EQ(repr_of("first"), "10");
  EXPECT_EQ(repr_of("lst"), "['a', 20, [1, 2]]");
  EXPECT_EQ(repr_of("inner"), "2");

  // The list still has three items, so valid indices run from -3 to 2, and both 3 and -4 are just
  // outside. Even the whole float 1.0 is refused as an index, although a map accepts 3.0 for the
  // key 3.
  const Case failures[] = {
      {"x = lst[3]", "list index out of range"},
      {"x = lst[-4]", "list index out of range"},
      {"lst[3] = 1", "list assignment index out of range"},
      {"x = lst['a']", "list indices must be integers, not str"},
      {"x = lst[1.0]", "list indices must be integers, not float"},
      {"x = second[0]", "'int' object is not subscriptable"},
      {"x = 'text'[0]", "'str' object is not subscriptable"},
      {"second[0] = 1", "'int' object does not support item assignment"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(failure(c.statement), c.expected);
  }
  // A failed statement binds nothing, and an earlier binding stays.
  EXPECT_FALSE(bound("x"));
  // Gives second a known value, so that the failing assignment after it can be seen to leave that
  // value in place.
  run("second = 5");
  EXPECT_THAT(failure("second = lst[7]"), HasSubstr("out of range"));
  EXPECT_EQ(repr_of("second"), "5");
}

TEST_F(Statements, MapsAndTuplesByKeyAndPosition) {
  // Set from C++ because the language has no tuple literal: an opening parenthesis at the start of
  // an expression is a parse error.
  ev_.variables().set("t", core::make_tuple({1, "two"}));
  // The key 3.0 finds the entry stored under 3, since numeric keys compare by value.
  run_all({"d = {'a': 1}", "d['b'] = [2]", "d[3] = 'three'", "b = d['b']", "three = d[3.0]", "last = t[-1]"});
  EXPECT_EQ(repr_of("d"), "{'a': 1, 'b': [2], 3: 'three'}");
  EXPECT_EQ(repr_of("b"), "[2]");
  EXPECT_EQ(repr_of("three"), "'three'");
  EXPECT_EQ(repr_of("last"), "'two'");
  // The message for a missing key is nothing but the repr of that key, quotes included.
  EXPECT_EQ(failure("x = d['zz']"), "'zz'");
  EXPECT_EQ(failure("t[0] = 5"), "'tuple' object does not support item assignment");
  EXPECT_EQ(failure("x = t[2]"), "tuple index out of range");
  EXPECT_THAT(failure("d[[1]] = 2"), HasSubstr("unhashable"));
}

TEST_F(Statements, UnpackingTakesExactlyAsManyItems) {
  run("front, rear = planar_surface()");
  ASSERT_TRUE(var("front").is_object());
  EXPECT_EQ(var("front").as_object()->class_info().qualname, "RTSurface");
  // The two surfaces must be separate objects; otherwise a change to the front would also change
  // the rear.
  EXPECT_FALSE(var("front").same_as(var("rear")));
  ev_.variables().set("pair", core::make_tuple({"f", "r"}));
  run("a, b = pair");
  EXPECT_EQ(var("a").as_str(), "f");
  EXPECT_EQ(var("b").as_str(), "r");

  // The count is checked before any name is bound. For "p, q = [1, 2, 3]" there are enough items
  // for both names, yet neither may be bound, which the checks after the loop confirm.
  const Case failures[] = {
      {"p, q, r = planar_surface()", "not enough values to unpack (expected 3, got 2)"},
      {"p, q = [1, 2, 3]", "too many values to unpack (expected 2)"},
      {"p, q = 5", "cannot unpack non-sequence int"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(failure(c.statement), c.expected);
  }
  EXPECT_FALSE(bound("p"));
  EXPECT_FALSE(bound("q"));
}

TEST_F(Statements, BindingAServerNameHidesItFromStatementsOnly) {
  // A statement's own bindings are looked up before the server names, so y takes 5 and o takes
  // 'mine'.
  run_all({"SC = 5", "y = SC", "options = 'mine'", "o = options"});
  EXPECT_EQ(repr_of("y"), "5");
  EXPECT_EQ(repr_of("o"), "'mine'");
  // The server keeps its own values.
  EXPECT_TRUE(ev_.state().SC.is_none());
  EXPECT_TRUE(ev_.server_names().find("SC")->is_none());
  // Read through the state, since the name options now means a text to statements. The value is
  // still the initial 0.01.
  EXPECT_DOUBLE_EQ(ev_.state().options->get_item("I_thresh").as_double(), 0.01);
}

TEST_F(Statements, OptionsFieldAndItemReachTheServersRecord) {
  // Both spellings write the same entry, and each write is read back both ways. The cases run in
  // order, so the server's record ends at 0.002, the value checked further down.
  const Case cases[] = {
      {"options.I_thresh = 0.001", "0.001"},
      {"options['I_thresh'] = 0.002", "0.002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    run(c.statement);
    EXPECT_EQ(core::repr(ev_.state().options->get_item("I_thresh")), c.expected);
    run_all({"by_field = options.I_thresh", "by_item = options['I_thresh']"});
    EXPECT_EQ(repr_of("by_field"), c.expected);
    EXPECT_EQ(repr_of("by_item"), c.expected);
  }
  // A record of its own leaves the server's alone.
  run_all({"opts = default_options()", "opts.I_thresh = 0.5", "opts['n_rays'] = 7"});
  EXPECT_EQ(core::repr(ev_.state().options->get_item("I_thresh")), "0.002");
  EXPECT_EQ(core::repr(ev_.state().options->get_item("n_rays")), "2000");
  EXPECT_EQ(failure("x = options['no_such_key']"), "'no_such_key'");
  EXPECT_THAT(failure("x = options.no_such_key"), HasSubstr("'no_such_key'"));
  EXPECT_EQ(failure("options[1] = 2"), "option keys must be texts, got int");
}

TEST_F(Statements, ServerGlobalsStartWithTheServersSettings) {
  run_all({"w = wavelengths", "ow = options.wavelength", "b = bulk_indices", "a = active_interface", "sc = SC"});
  // The global and the option are one array, not two equal ones.
  EXPECT_TRUE(var("w").same_as(var("ow")));
  const core::NDArray& w = *var("w").as_array();
  const std::vector<double> values = w.f64();
  // Steps of 5 from 300 to 1200, both ends included: 900 / 5 + 1 = 181 values.
  ASSERT_EQ(values.size(), 181u);
  // The comparison is exact, so the expected value is written as the same product; a literal such
  // as 300e-9 could differ from it in the last bit.
  EXPECT_EQ(values.front(), 300 * 1e-9);
  EXPECT_EQ(values[1], 305 * 1e-9);
  EXPECT_EQ(values.back(), 1200 * 1e-9);
  EXPECT_EQ(repr_of("b"), "[0, 0, 0]");
  EXPECT_EQ(repr_of("a"), "[-1, -1, -1, -1, -1, -1]");
  EXPECT_TRUE(var("sc").is_none());

  // The statement field holds an option key here, and the value is read directly from the server's
  // record. The entry for phi_symmetry builds its expected text from M_PI / 2 instead of spelling
  // out the digits.
  const Case settings[] = {
      {"only_incidence_angle", "False"}, {"lookuptable_angles", "1000"},
      {"project_name", "'perovskite_Si_example'"}, {"n_rays", "2000"}, {"n_theta_bins", "30"},
      {"c_azimuth", "0.25"}, {"nx", "2"}, {"ny", "2"}, {"depth_spacing", "1e-09"},
      {"phi_symmetry", core::repr(Value(M_PI / 2))}, {"bulk_profile", "False"}, {"detailed", "True"},
      {"I_thresh", "0.01"},  // a default the server leaves alone
  };
  for (const Case& c : settings) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(core::repr(ev_.state().options->get_item(c.statement)), c.expected);
  }

  // Changes through items reach the server's lists.
  run("bulk_indices[1] = 2");
  EXPECT_EQ(core::repr(Value(ev_.state().bulk_indices)), "[0, 2, 0]");
  // A list the server puts in place of its own is what the next statement sees.
  ev_.state().active_interface = core::make_list({7});
  run("a = active_interface");
  EXPECT_EQ(repr_of("a"), "[7]");
}

TEST_F(Statements, ExpressionStatementsChangeNothing) {
  // A text snapshot of every option, compared again after the loop, catches a change to any of
  // them without naming it.
  const std::string before = core::repr(Value(ev_.state().options));
  // Naming default_options without parentheses yields the function and does not call it.
  for (const char* s : {"'text'", "42", "-1.5e3", "None", "options", "SC", "wavelengths", "[1, {'a': [2]}]",
                        "options.I_thresh", "bulk_indices[-1]", "default_options"}) {
    SCOPED_TRACE(s);
    run(s);
  }
  EXPECT_TRUE(ev_.variables().empty());
  EXPECT_EQ(core::repr(Value(ev_.state().options)), before);
  EXPECT_EQ(sent(), "");
}

TEST_F(Statements, CallsBindPositionalThenKeywordArguments) {
  // Layer takes its first two arguments by position and role by keyword. Names bound by earlier
  // statements can serve as arguments, as m does here.
  run_all({"m = SimpleMaterial()", "m.name = 'Si'", "n = m.name", "lay = Layer(1e-7, m, role='absorber')",
           "r = Roughness(stdev=0.1)", "tex = regular_pyramids(50, upright=False)"});
  EXPECT_EQ(repr_of("n"), "'Si'");
  EXPECT_EQ(var("lay").as_object()->class_info().qualname, "Layer");
  EXPECT_EQ(var("r").as_object()->class_info().qualname, "Roughness");
  EXPECT_TRUE(var("tex").is_list());

  // These calls parse and fail when the arguments are bound or the value is used. In
  // "Roughness(0.1, stdev=0.2)" the position already filled stdev, so the keyword is a second
  // value; a keyword written twice is caught earlier, by the parser. Lists offer no members at all
  // to these statements, so append is reported as missing.
  const Case failures[] = {
      {"SimpleMaterial(1)", "SimpleMaterial() takes 0 positional arguments but 1 was given"},
      {"Roughness()", "Roughness() missing required argument: 'stdev'"},
      {"Roughness(0.1, colour=1)", "Roughness() got an unexpected keyword argument 'colour'"},
      {"Roughness(0.1, stdev=0.2)", "Roughness() got multiple values for argument 'stdev'"},
      {"x = 5()", "'int' object is not callable"},
      {"x = [1]()", "'list' object is not callable"},
      {"x = m()", "'SimpleMaterial' object is not callable"},
      {"x = m[0]", "'SimpleMaterial' object is not subscriptable"},
      {"m[0] = 1", "'SimpleMaterial' object does not support item assignment"},
      {"x = m.nothing", "'SimpleMaterial' object has no attribute 'nothing'"},
      {"x = bulk_indices.append", "'list' object has no attribute 'append'"},
      {"bulk_indices.x = 1", "'list' object has no attribute 'x'"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(failure(c.statement), c.expected);
  }
  EXPECT_FALSE(bound("x"));
}

TEST_F(Statements, EvaluationRunsLeftToRightWithTheValueFirst) {
  // A write returns the number of characters it was given, which makes the order visible in the
  // values: 2 and 3 for the list, then 6 for 'value\n' stored under 4 for 'key\n'. The value is
  // evaluated before the key, so "value" is sent first. The bound method w stays tied to
  // output_file.
  run_all({"x = [output_file.write('a\\n'), output_file.write('bb\\n')]", "d = {}",
           "d[output_file.write('key\\n')] = output_file.write('value\\n')",
           "w = output_file.write", "w('bound\\rmethod\\n')", "output_file.write('tail')"});
  EXPECT_EQ(repr_of("x"), "[2, 3]");
  EXPECT_EQ(repr_of("d"), "{4: 6}");
  // \r is no escape of the language: it stays a backslash and an r.
  EXPECT_EQ(sent(), "a\nbb\nvalue\nkey\nbound\\rmethod\n");
  // Complete lines go out by themselves, but "tail" has no line end and is missing from the first
  // check. The flush sends it with a line end added.
  run("output_file.flush()");
  EXPECT_EQ(sent(), "tail\n");
}

// A small class with the item and call methods, as labelled arrays and interpolators have them.
class Probe : public core::Object {
 public:
  // The table is a function-local static, built on the first call and then kept for the rest of
  // the run, so the returned reference stays valid.
  static const core::ClassInfo& info() {
    static const core::ClassInfo c = [] {
      core::ClassInfo ci;
      ci.module_path = "test";
      ci.qualname = "Probe";
      // In a parameter entry std::nullopt means there is no default, so the argument is required.
      // The reply quotes the key by its repr, which shows that the key arrives as a text with its
      // type intact.
      ci.methods.set("__getitem__", {{{{"key", std::nullopt, false}}, false},
                                     [](core::Object&, core::BoundArgs& a) { return Value("got " + core::repr(a[0])); }});
      ci.methods.set("__setitem__",
                     {{{{"key", std::nullopt, false}, {"value", std::nullopt, false}}, false},
                      [](core::Object& o, core::BoundArgs& a) {
                        // Stores the item as a field named by the key's text, so the test can look
                        // for "k" among the fields after p['k'] = [1].
                        o.fields().set(core::str(a[0]), a[1]);
                        return Value();
                      }});
      // With scale left out the default 1 applies. Both factors are converted to double, so p(2,
      // scale=3) gives 6.0 and not 6.
      ci.methods.set("__call__", {{{{"x", std::nullopt, false}, {"scale", Value(1), false}}, false},
                                  [](core::Object&, core::BoundArgs& a) { return Value(a[0].as_double() * a[1].as_double()); }});
      return ci;
    }();
    return c;
  }
  const core::ClassInfo& class_info() const override { return info(); }
};

TEST_F(Statements, ObjectsTakePartThroughTheirItemAndCallMethods) {
  auto probe = std::make_shared<Probe>();
  ev_.variables().set("p", probe);
  run_all({"g = p['band']", "p['k'] = [1]", "y = p(2, scale=3)"});
  // The value is the text got 'band'; its repr switches to double quotes because the text contains
  // single ones.
  EXPECT_EQ(repr_of("g"), "\"got 'band'\"");
  EXPECT_EQ(core::repr(*probe->fields().find("k")), "[1]");
  EXPECT_EQ(repr_of("y"), "6.0");
  // The count covers x and scale but not the object itself, hence 2 allowed and 3 given.
  EXPECT_EQ(failure("p(1, 2, 3)"), "__call__() takes 2 positional arguments but 3 were given");
}

}  // namespace
