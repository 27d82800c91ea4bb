// The message of the error a call throws, for comparing against expected texts.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace optics_base_test {

// The message when `f` throws an E; "wrong kind: ..." for any other exception,
// "no error" when it returns.
template <class E>
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong kind: ") + e.what();
  }
  return "no error";
}

}  // namespace optics_base_test
