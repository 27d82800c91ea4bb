// The statement language of the server: a closed set of statement forms run
// against the connection's persistent namespace.
//
// Statement forms (exactly one per statement):
//   expression                      evaluated, its value dropped
//   name = expression               binds the name in `variables`
//   name, name, ... = expression    unpacks a list or tuple of exactly that many items
//   target.field = expression       sets a field (an options key for the options record)
//   target[expression] = expression sets an item
// Expressions: None, True, False; whole and decimal numbers; texts ('...',
// "...", r'...', r"..."); lists [..]; maps {key: value, ...} with text or number
// keys; names; member access a.b; item access a[k]; calls f(positional...,
// keyword=value...). There are no operators, conditionals, loops, definitions
// or imports. Names beginning with "_" are unreachable, as names and as members.
//
// A statement is parsed whole before anything runs; every name it reads must be
// defined when it starts; it is evaluated left to right, and its binding comes
// last, so a statement that fails binds nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/object.hpp"
#include "core/ordered_map.hpp"
#include "core/value.hpp"
#include "server/handlers.hpp"
#include "server/vocabulary.hpp"

namespace server {

// Deepest nesting of brackets, calls, members and items a statement may have.
inline constexpr int kMaxStatementDepth = 100;

struct Statement;  // a parsed statement

// Parses one statement; core::ValueError "Invalid statement: ..." when it does
// not fit the forms.
std::shared_ptr<const Statement> parse_statement(const std::string& text);

// The item, member and call protocol of the evaluator.
//   items:   lists and tuples by position (0-based, negative from the end;
//            out of range fails; tuples cannot be changed); dicts by key;
//            objects through their `__getitem__` / `__setitem__` methods.
//   members: fields and methods of objects (Object::get_attr / set_attr).
//   calls:   functions (server operations and bound methods) and objects with
//            a `__call__` method; nothing else is callable.
core::Value get_item(const core::Value& container, const core::Value& key);
void set_item(const core::Value& container, const core::Value& key, const core::Value& value);
core::Value get_member(const core::Value& target, const std::string& name);
void set_member(const core::Value& target, const std::string& name, const core::Value& value);
core::Value call_value(const core::Value& callee, const core::CallArgs& args);

// The statement executor of the server: owns `variables` and the server's
// optical state, and looks names up in `variables`, then in the server names.
class StatementEvaluator : public StatementExecutor {
 public:
  // A fresh server state with every server name of today.
  StatementEvaluator();
  StatementEvaluator(std::shared_ptr<ServerState> state, ServerNames names);

  void execute(const std::string& statement, BlockContext& block) override;

  // The connection's namespace (the fitting commands bind into it).
  core::OrderedMap<core::Value>& variables() { return variables_; }
  const core::OrderedMap<core::Value>& variables() const { return variables_; }
  ServerState& state() { return *state_; }
  const std::shared_ptr<ServerState>& shared_state() const { return state_; }
  // Later operations add their names here.
  ServerNames& server_names() { return names_; }

 private:
  core::OrderedMap<core::Value> variables_;
  std::shared_ptr<ServerState> state_;
  ServerNames names_;
};

}  // namespace server
