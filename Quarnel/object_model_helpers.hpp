// Helpers the package's source files share for the object model: parameters
// and signatures, methods and fields of class tables, function tables, and the
// readers of arguments with the package's usual error texts.
//
// A source file takes them with `using namespace object_model;` inside namespace
// quarnel and keeps no local helpers of the same names (those would make calls
// from namespace scope ambiguous).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/ndarray.hpp"
#include "core/object.hpp"
#include "core/value.hpp"

namespace quarnel::object_model {

// The names a class table or a function table is written in.
using core::BoundArgs;
using core::Object;
using core::Param;
using core::Signature;
using core::Value;
using Kind = core::Value::Kind;

// ------------------------------------------------------------------ parameters and signatures

inline Param req(std::string name) { return Param{std::move(name), std::nullopt, false}; }
inline Param opt(std::string name, Value def) { return Param{std::move(name), std::move(def), false}; }

inline Signature signature(std::vector<Param> params, bool any_keywords = false) {
  Signature s;
  s.params = std::move(params);
  s.any_keywords = any_keywords;
  return s;
}

// ------------------------------------------------------------------ class tables

inline void add_method(core::ClassInfo& cls, const std::string& name, std::vector<Param> params,
                       std::function<Value(Object&, BoundArgs&)> body, bool any_keywords = false) {
  core::Method m;
  m.signature = signature(std::move(params), any_keywords);
  m.call = std::move(body);
  cls.methods.set(name, std::move(m));
}

// A declared field; read-only without a setter.
inline void add_field(core::ClassInfo& cls, const std::string& name, std::function<Value(const Object&)> get,
                      std::function<void(Object&, const Value&)> set = nullptr) {
  cls.fields.set(name, core::Field{std::move(get), std::move(set)});
}

// The object a method or field of class T is called on.
template <class T>
T& as(Object& o) {
  return dynamic_cast<T&>(o);
}
template <class T>
const T& as(const Object& o) {
  return dynamic_cast<const T&>(o);
}

// `add(name, signature, body)` for the free operations of a module's function table.
inline auto function_adder(core::OrderedMap<core::FunctionPtr>& table) {
  return [&table](const std::string& name, Signature s, std::function<Value(BoundArgs&)> body) {
    table.set(name, std::make_shared<core::Function>(name, std::move(s), std::move(body)));
  };
}

// ------------------------------------------------------------------ arguments

// A number; TypeError naming it otherwise.
inline double to_number(const Value& v, const std::string& what) {
  if (!v.is_number()) throw core::TypeError(what + " must be a number, got " + v.type_name());
  return v.as_double();
}

// None, or a number as to_number reads it.
inline std::optional<double> optional_number(const Value& v, const std::string& what) {
  if (v.is_none()) return std::nullopt;
  return to_number(v, what);
}

// An integer (a bool counts as 0 or 1); TypeError otherwise.
inline std::int64_t integer_arg(const Value& v, const std::string& what) {
  if (!v.is_int() && !v.is_bool()) throw core::TypeError(what + " must be an integer, got " + v.type_name());
  return v.as_int();
}

// A text; TypeError otherwise.
inline std::string text_arg(const Value& v, const std::string& what) {
  if (!v.is_str()) throw core::TypeError(what + " must be a text, got " + v.type_name());
  return v.as_str();
}

// ------------------------------------------------------------------ values

inline core::ListPtr doubles_list(const std::vector<double>& xs) {
  auto l = core::make_list();
  l->items.reserve(xs.size());
  for (double x : xs) l->items.emplace_back(x);
  return l;
}

// A list of the objects, in their order.
template <class T>
Value list_of(const std::vector<std::shared_ptr<T>>& xs) {
  auto l = core::make_list();
  for (const auto& x : xs) l->items.emplace_back(x);
  return l;
}

// Element i (flat, row-major) of an array as a value of its own kind.
inline Value array_element(const core::NDArray& a, std::size_t i) {
  switch (a.dtype()) {
    case core::DType::Float64: return a.f64()[i];
    case core::DType::Complex128: return a.c128()[i];
    case core::DType::Int64: return a.i64()[i];
    case core::DType::Bool: return a.b8()[i] != 0;
  }
  return Value();
}

// The elements of an array from flat index `flat` on as nested lists, one level per
// dimension from `dim` on (dimension ndim gives the element itself).
inline Value nested_list(const core::NDArray& a, std::size_t dim, std::size_t& flat) {
  if (dim == a.ndim()) return array_element(a, flat++);
  auto list = core::make_list();
  list->items.reserve(a.shape()[dim]);
  for (std::size_t k = 0; k < a.shape()[dim]; ++k) list->items.push_back(nested_list(a, dim + 1, flat));
  return list;
}

// The array form of a function of one temperature: f of every element, as doubles
// of the same shape. A complex array is refused ("<name> requires real temperatures").
template <class F>
core::NDArray map_temperatures(const core::NDArray& temperature, const char* name, F f) {
  if (temperature.dtype() == core::DType::Complex128)
    throw core::TypeError(std::string(name) + " requires real temperatures");
  core::NDArray out(core::DType::Float64, temperature.shape());
  std::vector<double>& o = out.f64();
  for (std::size_t i = 0; i < o.size(); ++i) o[i] = f(temperature.get_double(i));
  return out;
}

// ------------------------------------------------------------------ texts

inline bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

inline bool contains_name(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace quarnel::object_model
