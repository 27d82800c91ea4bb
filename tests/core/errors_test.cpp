/*
 * Checks the message and kind name of a caught error, and which handlers catch a connection
 * failure.
 */
#include "core/errors.hpp"

#include <gtest/gtest.h>

TEST(Errors, KindsCarryTheirMessageAndName) {
  try {
    throw core::KeyError("a");
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "a");
    EXPECT_STREQ(e.kind(), "KeyError");
  }
}

TEST(Errors, ConnectionFailureIsNotAnOrdinaryError) {
  bool caught_as_error = false;
  try {
    try {
      // Were this type derived from Error, the inner handler would catch it and set the flag.
      throw core::ConnectionError("reset");
    } catch (const core::Error&) {
      caught_as_error = true;
    }
  } catch (const core::ConnectionError&) {
  }
  EXPECT_FALSE(caught_as_error);
}
