// Error kinds of the system. Only the message travels to a client.
//
// Header-only: the kernel and job-heap shared libraries throw and catch these
// too, and the inline definitions give every binary one shared type identity.
#pragma once

#include <stdexcept>
#include <string>

namespace core {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  // The kind's name as a client-facing programmer would know it ("ValueError").
  virtual const char* kind() const noexcept { return "Error"; }
};

#define CORE_ERROR_KIND(Name, Text)                                   \
  class Name : public Error {                                         \
   public:                                                            \
    using Error::Error;                                               \
    const char* kind() const noexcept override { return Text; }       \
  };

CORE_ERROR_KIND(ValueError, "ValueError")
CORE_ERROR_KIND(KeyError, "KeyError")
CORE_ERROR_KIND(TypeError, "TypeError")
CORE_ERROR_KIND(IndexError, "IndexError")
CORE_ERROR_KIND(RuntimeError, "RuntimeError")
CORE_ERROR_KIND(NotImplementedError, "NotImplementedError")
CORE_ERROR_KIND(AssertionError, "AssertionError")
CORE_ERROR_KIND(ImportError, "ImportError")
CORE_ERROR_KIND(FloatingPointError, "FloatingPointError")
CORE_ERROR_KIND(FileError, "FileError")
CORE_ERROR_KIND(AttributeError, "AttributeError")
CORE_ERROR_KIND(ZeroDivisionError, "ZeroDivisionError")

#undef CORE_ERROR_KIND

// A failure of the client connection itself (peer reset, closed, any socket
// error while writing). It deliberately does not derive from Error, so no
// handler written for ordinary failures can swallow it.
class ConnectionError : public std::runtime_error {
 public:
  explicit ConnectionError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace core
