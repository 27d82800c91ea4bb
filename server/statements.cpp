/*
 * Turns the text of one statement into a syntax tree and runs it against a connection's variables.
 * StatementEvaluator::execute hands the text to parse_statement, where Lexer makes the whole token
 * list and Parser builds a Statement from it by recursive descent. An Evaluator then walks the
 * tree twice: check_names resolves the names first, so an undefined one stops the statement before
 * a call has run, and eval computes the values. Access to items and members and calls go through
 * get_item, set_item, get_member, set_member and call_value, which choose by the value's kind.
 * Failures leave as exceptions.
 */
#include "server/statements.hpp"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/errors.hpp"
#include "core/utf8.hpp"

namespace server {

using core::Value;

// ============================================================ syntax tree

namespace {

// Name, Member and Item are the forms that may stand left of '='; Parser::statement refuses the
// others there.
enum class ExprKind { Literal, List, Map, Name, Member, Item, Call };

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

// One tree node; kind decides which fields are filled. A node owns its children, so freeing the
// root recurses through the tree, to a depth that check_depth has bounded.
struct Expr {
  ExprKind kind;
  std::size_t offset = 0;  // byte offset in the statement, for messages
  Value literal;           // Literal
  std::string name;        // Name; Member: the member
  ExprPtr target;          // Member, Item: the container; Call: the callee
  ExprPtr key;             // Item
  std::vector<ExprPtr> items;  // List: the items; Map: the values; Call: positional arguments
  // Map: the distinct keys in first-written order, and for each written pair
  // the slot of its key (a repeated key replaces the earlier value in place).
  std::vector<Value> map_keys;
  // Runs parallel to items: {'a': 1, 'b': 2, 'a': 3} gives the keys a, b and the slots 0, 1, 0.
  std::vector<std::size_t> map_slots;
  std::vector<std::pair<std::string, ExprPtr>> keywords;  // Call

  Expr(ExprKind k, std::size_t off) : kind(k), offset(off) {}
};

enum class StatementKind { Expression, Bind, Unpack, SetField, SetItem };

}  // namespace

// The parser sets value for every kind, and execute dereferences it without a test. The pointers
// target and key stay null in kinds that do not use them.
struct Statement {
  StatementKind kind = StatementKind::Expression;
  std::vector<std::string> names;  // Bind: one name; Unpack: two or more
  ExprPtr target;                  // SetField, SetItem: the container
  std::string field;               // SetField
  ExprPtr key;                     // SetItem
  ExprPtr value;                   // the right-hand side, or the expression
};

// ============================================================ lexer

namespace {

// There is no minus token: the sign belongs to the number. So a-1 reads as the name a followed by
// the number -1, which expect_end refuses.
enum class Tok {
  Name, Int, Float, Text, None, True, False,
  LParen, RParen, LBracket, RBracket, LBrace, RBrace, Comma, Colon, Dot, Equals, End
};

// Literals arrive with their Value already built, so the parser only copies it into the tree or
// uses it as a map key.
struct Token {
  Tok kind;
  std::size_t offset;
  std::string text;  // Name: the name; Text: the decoded text
  Value value;       // Int, Float, Text
};

// 1-based position of a byte offset, counted in characters.
std::size_t char_position(const std::string& src, std::size_t offset) {
  std::size_t pos = 1;
  // UTF-8 continuation bytes (10xxxxxx) are not counted: after a two-byte character at the start,
  // offset 2 is position 2.
  for (std::size_t i = 0; i < offset && i < src.size(); ++i)
    if ((static_cast<unsigned char>(src[i]) & 0xC0) != 0x80) ++pos;
  return pos;
}

// Takes a byte offset, not a character position; the conversion happens here, so callers pass
// token offsets unchanged.
[[noreturn]] void syntax_error(const std::string& src, std::size_t offset, const std::string& what) {
  throw core::ValueError("Invalid statement: " + what + " at position " +
                         std::to_string(char_position(src, offset)));
}

// Makes any byte printable in a message: visible ASCII as itself, other characters by code point,
// and a byte that does not decode as UTF-8 in hex.
std::string describe_character(const std::string& src, std::size_t offset) {
  const unsigned char c = static_cast<unsigned char>(src[offset]);
  char buf[32];
  if (c >= 0x21 && c <= 0x7E) {
    std::snprintf(buf, sizeof buf, "character '%c'", static_cast<char>(c));
    return buf;
  }
  std::size_t pos = offset;
  char32_t cp = 0;
  // An ASCII byte skips the decoder and leaves cp at 0, which is why the number printed is chosen
  // again below.
  if (c < 0x80 || core::utf8::decode(src, pos, cp)) {
    std::snprintf(buf, sizeof buf, "character U+%04X", c < 0x80 ? static_cast<unsigned>(c) : static_cast<unsigned>(cp));
    return buf;
  }
  std::snprintf(buf, sizeof buf, "byte 0x%02X", static_cast<unsigned>(c));
  return buf;
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

double parse_decimal(const std::string& src, std::size_t start, const std::string& text) {
  // Locale-independent: the decimal mark is always ".".
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (!c_locale) syntax_error(src, start, "decimal number cannot be read");
  errno = 0;
  char* end = nullptr;
  const double d = strtod_l(text.c_str(), &end, c_locale);
  // strtod_l stops at the first character it cannot use; anything short of the full text means the
  // number was not read whole.
  if (end != text.c_str() + text.size()) syntax_error(src, start, "invalid number");
  // Underflow reads as zero (or a subnormal); overflow is refused.
  if (std::isinf(d)) syntax_error(src, start, "decimal number too large");
  return d;
}

// Single use: run moves p_ from the start of the text to its end. It holds a reference to the
// text, which must outlive it.
class Lexer {
 public:
  explicit Lexer(const std::string& src) : src_(src) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    while (true) {
      while (p_ < src_.size() && (src_[p_] == ' ' || src_[p_] == '\t')) ++p_;
      if (p_ >= src_.size()) break;
      out.push_back(next());
    }
    // The closing End token is required: the parser clamps its lookahead to the last token and
    // would underflow on an empty list. Its offset is the text length, so "end of statement"
    // errors point just past the text.
    out.push_back({Tok::End, src_.size(), {}, {}});
    return out;
  }

 private:
  // Reads one token starting at a character that is neither space nor tab. A line break is not
  // skipped by run either, so outside a text it ends in the error below.
  Token next() {
    const std::size_t start = p_;
    const char c = src_[p_];
    // Must come before the name test, since r is also a valid name start; r followed by anything
    // but a quote is an ordinary name.
    if (c == 'r' && p_ + 1 < src_.size() && (src_[p_ + 1] == '\'' || src_[p_ + 1] == '"')) {
      ++p_;
      return text(start, true);
    }
    if (is_name_start(c)) {
      while (p_ < src_.size() && is_name_char(src_[p_])) ++p_;
      std::string name = src_.substr(start, p_ - start);
      // The three constants become their own token kinds, so they can never be bound, used as
      // keywords or looked up as names.
      if (name == "None") return {Tok::None, start, {}, Value()};
      if (name == "True") return {Tok::True, start, {}, Value(true)};
      if (name == "False") return {Tok::False, start, {}, Value(false)};
      return {Tok::Name, start, std::move(name), {}};
    }
    if (c == '\'' || c == '"') return text(start, false);
    // A point starts a number only when a digit follows: .5 is a number, while .b gives a Dot and
    // a name.
    if (is_digit(c) || c == '-' || (c == '.' && p_ + 1 < src_.size() && is_digit(src_[p_ + 1])))
      return number(start);
    ++p_;
    switch (c) {
      case '(': return {Tok::LParen, start, {}, {}};
      case ')': return {Tok::RParen, start, {}, {}};
      case '[': return {Tok::LBracket, start, {}, {}};
      case ']': return {Tok::RBracket, start, {}, {}};
      case '{': return {Tok::LBrace, start, {}, {}};
      case '}': return {Tok::RBrace, start, {}, {}};
      case ',': return {Tok::Comma, start, {}, {}};
      case ':': return {Tok::Colon, start, {}, {}};
      case '.': return {Tok::Dot, start, {}, {}};
      case '=': return {Tok::Equals, start, {}, {}};
      default: break;
    }
    syntax_error(src_, start, "unexpected " + describe_character(src_, start));
  }

  // A text after its optional r prefix; p_ is at the opening quote.
  Token text(std::size_t start, bool raw) {
    // The result holds the decoded content without quotes. Errors use start, which includes the r
    // prefix, so they point at the beginning of the text rather than its end.
    const char quote = src_[p_++];
    std::string out;
    while (true) {
      if (p_ >= src_.size()) syntax_error(src_, start, "unterminated text");
      const char c = src_[p_++];
      if (c == quote) break;
      // In a raw text a backslash is ordinary and does not protect a quote: r'a\' is complete and
      // holds a and a backslash.
      if (c != '\\' || raw) {
        out.push_back(c);
        continue;
      }
      if (p_ >= src_.size()) syntax_error(src_, start, "unterminated text");
      // e is only looked at here; p_ moves past it in the recognised cases. In the default case it
      // is left for the next pass, so '\d' yields a backslash and then d.
      const char e = src_[p_];
      switch (e) {
        case '\\': case '\'': case '"': out.push_back(e); ++p_; break;
        case 'n': out.push_back('\n'); ++p_; break;
        case 't': out.push_back('\t'); ++p_; break;
        // Any other backslash stays, with the character after it.
        default: out.push_back('\\'); break;
      }
    }
    Token t{Tok::Text, start, {}, {}};
    // The value is built before the move, because out has no dependable content afterwards.
    t.value = Value(out);
    t.text = std::move(out);
    return t;
  }

  // -?digits, optionally with a fractional part and an exponent; a decimal
  // number needs at least one digit before or after its point.
  Token number(std::size_t start) {
    if (src_[p_] == '-') ++p_;
    // Marks the place after the sign, so that has_int counts digits only and a lone '-' is refused
    // below.
    const std::size_t int_start = p_;
    while (p_ < src_.size() && is_digit(src_[p_])) ++p_;
    const bool has_int = p_ > int_start;
    bool decimal = false;
    // Without digits before it, the point counts only if one follows: 1. and -.5 are decimal
    // numbers, -. is an error.
    if (p_ < src_.size() && src_[p_] == '.' &&
        (has_int || (p_ + 1 < src_.size() && is_digit(src_[p_ + 1])))) {
      decimal = true;
      ++p_;
      while (p_ < src_.size() && is_digit(src_[p_])) ++p_;
    }
    if (!has_int && !decimal) syntax_error(src_, start, "unexpected character '-'");
    // An exponent makes the number decimal even without a point: 1e3 is the Float 1000.0, not an
    // Int. At least one digit must follow the optional sign.
    if (p_ < src_.size() && (src_[p_] == 'e' || src_[p_] == 'E')) {
      decimal = true;
      ++p_;
      if (p_ < src_.size() && (src_[p_] == '+' || src_[p_] == '-')) ++p_;
      if (p_ >= src_.size() || !is_digit(src_[p_])) syntax_error(src_, start, "invalid number");
      while (p_ < src_.size() && is_digit(src_[p_])) ++p_;
    }
    // Refuses 12abc or 1_000 as a whole instead of splitting it into a number and a name.
    if (p_ < src_.size() && is_name_char(src_[p_])) syntax_error(src_, start, "invalid number");
    const std::string text = src_.substr(start, p_ - start);
    if (decimal) return {Tok::Float, start, {}, Value(parse_decimal(src_, start, text))};
    std::int64_t i = 0;
    // from_chars accepts the leading minus itself, so the full range of std::int64_t is available,
    // including -9223372036854775808, which could not be read as a positive number and then
    // negated.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
    if (ec == std::errc::result_out_of_range) syntax_error(src_, start, "whole number too large");
    if (ec != std::errc() || end != text.data() + text.size()) syntax_error(src_, start, "invalid number");
    return {Tok::Int, start, {}, Value(i)};
  }

  const std::string& src_;
  std::size_t p_ = 0;
};

// ============================================================ parser

bool unreachable_name(const std::string& name) { return !name.empty() && name.front() == '_'; }

// Recursive descent with at most one token of extra lookahead. toks_ is not changed after
// construction, so the Token references returned by peek, advance and expect stay valid while pos_
// moves on.
class Parser {
 public:
  Parser(const std::string& src, std::vector<Token> tokens) : src_(src), toks_(std::move(tokens)) {}

  std::shared_ptr<Statement> statement() {
    auto s = std::make_shared<Statement>();
    if (peek().kind == Tok::End) syntax_error(src_, 0, "empty statement");
    // A name followed by a comma can only begin an unpacking, as no expression contains a bare
    // comma at the top level. After the comma another name is required, so there are at least two
    // names.
    if (peek().kind == Tok::Name && peek(1).kind == Tok::Comma) {
      s->kind = StatementKind::Unpack;
      while (true) {
        const Token& t = expect(Tok::Name, "a name");
        check_bindable(t);
        s->names.push_back(t.text);
        if (accept(Tok::Equals)) break;
        expect(Tok::Comma, "',' or '='");
      }
      s->value = expression(0);
      expect_end();
      return s;
    }
    // The left side is read as an ordinary expression and only judged once '=' is seen. In a.b[0]
    // = x the outermost node is an Item, so its container a.b and key 0 are taken over.
    ExprPtr e = expression(0);
    if (peek().kind != Tok::Equals) {
      expect_end();
      s->value = std::move(e);
      return s;
    }
    const Token& eq = advance();
    switch (e->kind) {
      case ExprKind::Name:
        if (unreachable_name(e->name)) syntax_error(src_, e->offset, "names beginning with '_' cannot be bound");
        s->kind = StatementKind::Bind;
        s->names.push_back(e->name);
        break;
      case ExprKind::Member:
        s->kind = StatementKind::SetField;
        s->target = std::move(e->target);
        s->field = e->name;
        break;
      case ExprKind::Item:
        s->kind = StatementKind::SetItem;
        s->target = std::move(e->target);
        s->key = std::move(e->key);
        break;
      default:
        // Reported at the '=' sign: for 1 = x that is position 3, not the literal's position 1.
        syntax_error(src_, eq.offset, std::string("cannot assign to ") + describe(e->kind));
    }
    s->value = expression(0);
    expect_end();
    return s;
  }

 private:
  // The default covers Name, Member and Item, which statement accepts as targets and so does not
  // describe.
  static const char* describe(ExprKind k) {
    switch (k) {
      case ExprKind::Literal: return "a literal";
      case ExprKind::List: return "a list";
      case ExprKind::Map: return "a map";
      case ExprKind::Call: return "a call";
      default: return "this expression";
    }
  }

  std::string describe(const Token& t) const {
    switch (t.kind) {
      case Tok::Name: return "name '" + t.text + "'";
      case Tok::Int: case Tok::Float: return "number";
      case Tok::Text: return "text";
      case Tok::None: return "'None'";
      case Tok::True: return "'True'";
      case Tok::False: return "'False'";
      case Tok::LParen: return "'('";
      case Tok::RParen: return "')'";
      case Tok::LBracket: return "'['";
      case Tok::RBracket: return "']'";
      case Tok::LBrace: return "'{'";
      case Tok::RBrace: return "'}'";
      case Tok::Comma: return "','";
      case Tok::Colon: return "':'";
      case Tok::Dot: return "'.'";
      case Tok::Equals: return "'='";
      case Tok::End: return "end of statement";
    }
    return "token";
  }

  // Looking past the end gives the End token again, so callers need no bounds check.
  const Token& peek(std::size_t k = 0) const {
    const std::size_t i = std::min(pos_ + k, toks_.size() - 1);
    return toks_[i];
  }
  // Stays on the End token once it is reached, so pos_ is always a valid index.
  const Token& advance() {
    const Token& t = toks_[pos_];
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  bool accept(Tok k) {
    if (peek().kind != k) return false;
    advance();
    return true;
  }
  [[noreturn]] void unexpected(const std::string& expected) const {
    const Token& t = peek();
    syntax_error(src_, t.offset, "expected " + expected + ", found " + describe(t));
  }
  const Token& expect(Tok k, const std::string& expected) {
    if (peek().kind != k) unexpected(expected);
    return advance();
  }
  // Called after the last expression of each form; leftover tokens, as in a b, would otherwise be
  // dropped silently.
  void expect_end() {
    if (peek().kind != Tok::End) {
      const Token& t = peek();
      syntax_error(src_, t.offset, "unexpected " + describe(t) + " (one statement per line)");
    }
  }
  void check_bindable(const Token& t) const {
    if (unreachable_name(t.text)) syntax_error(src_, t.offset, "names beginning with '_' cannot be bound");
  }
  // Depth 0 is the whole expression and kMaxStatementDepth itself is still allowed. The limit
  // bounds the recursion of the parser, of check_names and eval, and of freeing the tree.
  void check_depth(int depth, std::size_t offset) const {
    if (depth > kMaxStatementDepth)
      syntax_error(src_, offset, "nesting deeper than " + std::to_string(kMaxStatementDepth) + " levels");
  }

  // primary followed by any number of member accesses, item accesses and calls.
  ExprPtr expression(int depth) {
    check_depth(depth, peek().offset);
    ExprPtr e = primary(depth);
    while (true) {
      const Token& t = peek();
      if (t.kind != Tok::Dot && t.kind != Tok::LBracket && t.kind != Tok::LParen) return e;
      // A chain is parsed in a loop but nests through target, so each link adds a level: in a.b.c
      // the second link is at depth 2. Without this a long chain would escape the limit and
      // recurse deeply in eval.
      check_depth(++depth, t.offset);
      advance();
      if (t.kind == Tok::Dot) {
        const Token& m = expect(Tok::Name, "a member name");
        if (unreachable_name(m.text))
          syntax_error(src_, m.offset, "members beginning with '_' are not reachable");
        auto n = std::make_unique<Expr>(ExprKind::Member, m.offset);
        n->name = m.text;
        // The tree grown so far becomes the child of the new node, which makes chains group from
        // the left: a.b(c) calls the member b of a.
        n->target = std::move(e);
        e = std::move(n);
      } else if (t.kind == Tok::LBracket) {
        auto n = std::make_unique<Expr>(ExprKind::Item, t.offset);
        n->target = std::move(e);
        n->key = expression(depth + 1);
        expect(Tok::RBracket, "']'");
        e = std::move(n);
      } else {
        auto n = std::make_unique<Expr>(ExprKind::Call, t.offset);
        n->target = std::move(e);
        arguments(*n, depth + 1);
        e = std::move(n);
      }
    }
  }

  // Fills call with everything up to the closing parenthesis; the opening one has already been
  // consumed. A trailing comma is refused, because an expression must follow each comma.
  void arguments(Expr& call, int depth) {
    if (accept(Tok::RParen)) return;
    // The views point into the text of tokens in toks_, which outlive this set.
    std::unordered_set<std::string_view> keywords;  // a repeated keyword is found in constant time
    while (true) {
      // Two tokens are needed to tell f(x=1) from f(x); a name without '=' is the start of a
      // positional argument.
      if (peek().kind == Tok::Name && peek(1).kind == Tok::Equals) {
        const Token& k = advance();
        advance();
        if (unreachable_name(k.text))
          syntax_error(src_, k.offset, "keywords beginning with '_' are not accepted");
        if (!keywords.insert(k.text).second)
          syntax_error(src_, k.offset, "keyword argument '" + k.text + "' repeated");
        call.keywords.emplace_back(k.text, expression(depth));
      } else {
        if (!call.keywords.empty())
          syntax_error(src_, peek().offset, "positional argument after keyword argument");
        call.items.push_back(expression(depth));
      }
      if (accept(Tok::RParen)) return;
      expect(Tok::Comma, "',' or ')'");
    }
  }

  // Reads the part of an expression before any member access, item access or call. Elements inside
  // brackets and braces are read one level deeper.
  ExprPtr primary(int depth) {
    const Token& t = peek();
    switch (t.kind) {
      case Tok::Int: case Tok::Float: case Tok::Text: case Tok::None: case Tok::True: case Tok::False: {
        advance();
        auto e = std::make_unique<Expr>(ExprKind::Literal, t.offset);
        e->literal = t.value;
        return e;
      }
      case Tok::Name: {
        advance();
        auto e = std::make_unique<Expr>(ExprKind::Name, t.offset);
        e->name = t.text;
        return e;
      }
      case Tok::LBracket: {
        advance();
        auto e = std::make_unique<Expr>(ExprKind::List, t.offset);
        // Only an empty list may close here; after a comma another item is required, so [1,] is an
        // error.
        if (accept(Tok::RBracket)) return e;
        while (true) {
          e->items.push_back(expression(depth + 1));
          if (accept(Tok::RBracket)) return e;
          expect(Tok::Comma, "',' or ']'");
        }
      }
      case Tok::LBrace: {
        advance();
        auto e = std::make_unique<Expr>(ExprKind::Map, t.offset);
        if (accept(Tok::RBrace)) return e;
        // Key slots by hash, so a large map literal is read in linear time.
        std::unordered_multimap<std::size_t, std::size_t> slots;
        while (true) {
          const Token& k = peek();
          // Keys are single literal tokens, not expressions. They contain no names, which is why
          // check_names need not visit them.
          if (k.kind != Tok::Text && k.kind != Tok::Int && k.kind != Tok::Float) unexpected("a text or number key");
          advance();
          const std::size_t h = k.value.hash();
          // Starts as the slot a new key would get. If an equal key is found, it becomes that
          // key's slot and nothing is added to map_keys.
          std::size_t slot = e->map_keys.size();
          for (auto [it, end] = slots.equal_range(h); it != end; ++it)
            if (e->map_keys[it->second] == k.value) slot = it->second;
          if (slot == e->map_keys.size()) {
            e->map_keys.push_back(k.value);
            slots.emplace(h, slot);
          }
          e->map_slots.push_back(slot);
          expect(Tok::Colon, "':'");
          e->items.push_back(expression(depth + 1));
          if (accept(Tok::RBrace)) return e;
          expect(Tok::Comma, "',' or '}'");
        }
      }
      default:
        unexpected("an expression");
    }
  }

  const std::string& src_;
  std::vector<Token> toks_;
  std::size_t pos_ = 0;
};

}  // namespace

// Tokenizing finishes before parsing starts, so a bad character anywhere is reported ahead of an
// earlier grammar error. The tree copies its strings and does not refer to text afterwards.
std::shared_ptr<const Statement> parse_statement(const std::string& text) {
  Parser parser(text, Lexer(text).run());
  return parser.statement();
}

// ============================================================ item, member and call protocol

namespace {

// Turns a key into an index valid for size elements or throws, so callers can index without
// another check. Booleans are accepted as well as integers.
std::size_t position(const Value& key, std::size_t size, const char* what, bool assignment) {
  if (!key.is_int() && !key.is_bool())
    throw core::TypeError(std::string(what) + " indices must be integers, not " + key.type_name());
  std::int64_t i = key.as_int();
  const auto n = static_cast<std::int64_t>(size);
  // With 3 items, -1 becomes 2, while -4 becomes -1 and is refused by the next test.
  if (i < 0) i += n;
  if (i < 0 || i >= n)
    throw core::IndexError(std::string(what) + (assignment ? " assignment" : "") + " index out of range");
  return static_cast<std::size_t>(i);
}

std::string quoted_type(const Value& v) { return "'" + v.type_name() + "' object"; }

}  // namespace

// Kinds without item access, and objects lacking the method, leave the switch and share the
// TypeError at the end.
Value get_item(const Value& container, const Value& key) {
  switch (container.kind()) {
    case Value::Kind::List: {
      const auto& items = container.as_list()->items;
      return items[position(key, items.size(), "list", false)];
    }
    case Value::Kind::Tuple: {
      const auto& items = container.as_tuple()->items;
      return items[position(key, items.size(), "tuple", false)];
    }
    case Value::Kind::Dict:
      return container.as_dict()->at(key);
    case Value::Kind::Object: {
      const core::ObjectPtr& o = container.as_object();
      // Testing for the method first gives an object without it the "not subscriptable" error
      // instead of a failed method call.
      if (o->class_info().find_method("__getitem__")) return o->call_method("__getitem__", {{key}, {}});
      break;
    }
    default:
      break;
  }
  throw core::TypeError(quoted_type(container) + " is not subscriptable");
}

// Tuples have no case here, so assigning to one ends in the TypeError below. The container can be
// const because the write goes through the pointer it holds.
void set_item(const Value& container, const Value& key, const Value& value) {
  switch (container.kind()) {
    case Value::Kind::List: {
      auto& items = container.as_list()->items;
      items[position(key, items.size(), "list", true)] = value;
      return;
    }
    case Value::Kind::Dict:
      container.as_dict()->set(key, value);
      return;
    case Value::Kind::Object: {
      const core::ObjectPtr& o = container.as_object();
      if (o->class_info().find_method("__setitem__")) {
        o->call_method("__setitem__", {{key, value}, {}});
        return;
      }
      break;
    }
    default:
      break;
  }
  throw core::TypeError(quoted_type(container) + " does not support item assignment");
}

Value get_member(const Value& target, const std::string& name) {
  if (target.is_object()) return target.as_object()->get_attr(name);
  throw core::AttributeError(quoted_type(target) + " has no attribute '" + name + "'");
}

void set_member(const Value& target, const std::string& name, const Value& value) {
  if (target.is_object()) {
    target.as_object()->set_attr(name, value);
    return;
  }
  throw core::AttributeError(quoted_type(target) + " has no attribute '" + name + "'");
}

// A plain function is called directly; an object must have a __call__ method, which receives the
// same arguments.
Value call_value(const Value& callee, const core::CallArgs& args) {
  if (callee.is_function()) return callee.as_function()->call(args);
  if (callee.is_object()) {
    const core::ObjectPtr& o = callee.as_object();
    if (o->class_info().find_method("__call__")) return o->call_method("__call__", args);
  }
  throw core::TypeError(quoted_type(callee) + " is not callable");
}

// ============================================================ evaluation

namespace {

// Keeps references only, so it must not outlive the variables and names it was given; execute
// makes one for each statement.
class Evaluator {
 public:
  Evaluator(const core::OrderedMap<Value>& variables, const ServerNames& names)
      : variables_(variables), names_(names) {}

  // Every name the statement reads must be defined before anything runs.
  void check_names(const Expr& e) const {
    // Reads each name through the same lookup as eval and drops the result. Member and keyword
    // names are not visited, since they are not variables.
    if (e.kind == ExprKind::Name) {
      (void)lookup(e.name);
      return;
    }
    if (e.target) check_names(*e.target);
    if (e.key) check_names(*e.key);
    for (const auto& item : e.items) check_names(*item);
    for (const auto& kw : e.keywords) check_names(*kw.second);
  }

  // Variables come first, so a bound name hides a server name of the same spelling. Names
  // beginning with '_' are reported as undefined even if such an entry exists.
  Value lookup(const std::string& name) const {
    if (!unreachable_name(name)) {
      if (const Value* v = variables_.find(name)) return *v;
      if (std::optional<Value> v = names_.find(name)) return *std::move(v);
    }
    throw core::KeyError("name '" + name + "' is not defined");
  }

  // Computes children before the node that uses them, from left to right. Calls may have effects,
  // and those remain if a later part of the statement fails.
  Value eval(const Expr& e) const {
    switch (e.kind) {
      case ExprKind::Literal:
        return e.literal;
      case ExprKind::Name:
        return lookup(e.name);
      case ExprKind::List: {
        std::vector<Value> items;
        items.reserve(e.items.size());
        for (const auto& item : e.items) items.push_back(eval(*item));
        return core::make_list(std::move(items));
      }
      case ExprKind::Map: {
        auto d = core::make_dict();
        d->entries.reserve(e.map_keys.size());
        // The parser has made the keys distinct, so entries are laid out first and values put in
        // by slot. For {'a': 1, 'b': 2, 'a': 3} all three values are evaluated and the result is
        // a: 3, b: 2.
        for (const Value& k : e.map_keys) d->entries.emplace_back(k, Value());
        for (std::size_t i = 0; i < e.items.size(); ++i) d->entries[e.map_slots[i]].second = eval(*e.items[i]);
        return d;
      }
      case ExprKind::Member:
        return get_member(eval(*e.target), e.name);
      case ExprKind::Item: {
        // Held in a local because C++ does not fix the order in which function arguments are
        // evaluated; the container must come before its key.
        Value container = eval(*e.target);
        return get_item(container, eval(*e.key));
      }
      case ExprKind::Call: {
        // The callee comes first, then positional arguments, then keywords, matching the written
        // order, as the parser refuses a positional argument after a keyword.
        Value callee = eval(*e.target);
        core::CallArgs args;
        args.positional.reserve(e.items.size());
        for (const auto& a : e.items) args.positional.push_back(eval(*a));
        for (const auto& [name, a] : e.keywords) args.keywords.set(name, eval(*a));
        return call_value(callee, args);
      }
    }
    throw core::RuntimeError("unknown expression");
  }

 private:
  const core::OrderedMap<Value>& variables_;
  const ServerNames& names_;
};

// Returns a copy of the items, so execute can move them out without emptying a list that a
// variable may still hold.
std::vector<Value> sequence_items(const Value& v) {
  if (v.is_list()) return v.as_list()->items;
  if (v.is_tuple()) return v.as_tuple()->items;
  throw core::TypeError("cannot unpack non-sequence " + v.type_name());
}

}  // namespace

StatementEvaluator::StatementEvaluator()
    : StatementEvaluator(std::make_shared<ServerState>(), ServerNames()) {
  // The names are built from the state, which exists only once the delegated constructor has run,
  // so the empty set passed there is replaced here.
  names_ = make_server_names(state_);
}

StatementEvaluator::StatementEvaluator(std::shared_ptr<ServerState> state, ServerNames names)
    : state_(std::move(state)), names_(std::move(names)) {}

// Throws on failure at any stage. The statement's own value is not returned; a bare expression
// matters only for its effects.
void StatementEvaluator::execute(const std::string& text, BlockContext& block) {
  // Set before parsing, so operations called by this statement see the block's output file; it
  // stays set afterwards, even if the statement fails.
  state_->output_file = block.output_file;
  const std::shared_ptr<const Statement> s = parse_statement(text);
  const Evaluator ev(variables_, names_);
  // A name on the left of a plain binding is not checked, because it is written and need not exist
  // yet.
  ev.check_names(*s->value);
  if (s->target) ev.check_names(*s->target);
  if (s->key) ev.check_names(*s->key);

  // The right-hand side first, then the target's container and key; binding last.
  Value value = ev.eval(*s->value);
  switch (s->kind) {
    case StatementKind::Expression:
      return;
    case StatementKind::Bind:
      variables_.set(s->names.front(), std::move(value));
      return;
    case StatementKind::Unpack: {
      std::vector<Value> items = sequence_items(value);
      const std::size_t want = s->names.size();
      // Both count checks come before the first binding, so a mismatch binds none of the names.
      if (items.size() < want)
        throw core::ValueError("not enough values to unpack (expected " + std::to_string(want) + ", got " +
                               std::to_string(items.size()) + ")");
      if (items.size() > want)
        throw core::ValueError("too many values to unpack (expected " + std::to_string(want) + ")");
      // Binds from left to right; with a repeated name, as in a, a = [1, 2], the last value stays.
      for (std::size_t i = 0; i < want; ++i) variables_.set(s->names[i], std::move(items[i]));
      return;
    }
    case StatementKind::SetField:
      set_member(ev.eval(*s->target), s->field, value);
      return;
    case StatementKind::SetItem: {
      // Evaluated on its own line so that the container is computed before the key.
      Value container = ev.eval(*s->target);
      set_item(container, ev.eval(*s->key), value);
      return;
    }
  }
}

}  // namespace server
