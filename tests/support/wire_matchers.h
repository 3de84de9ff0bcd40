// Matchers for WireResult<T>: a test names the exact wire error it expects.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/result.h"
#include "values/wire_error.h"

namespace quorvel::testing {

// EXPECT_THAT(result, FailsWithWire(WireError::...)): the exact variant and payload.
MATCHER_P(FailsWithWire, expected, "fails with " + expected.display()) {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  if (arg.error() == expected) return true;
  *result_listener << "failed with kind " << static_cast<int>(arg.error().kind()) << ": "
                   << arg.error().display();
  return false;
}

// EXPECT_THAT(result, RefusedWith("message")): InvalidRecord carrying the message.
MATCHER_P(RefusedWith, message, "is refused with \"" + std::string(message) + "\"") {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  if (arg.error() == values::WireError::invalid_record(std::string(message))) return true;
  *result_listener << "failed with " << arg.error().display();
  return false;
}

MATCHER(WireOk, "succeeds") {
  if (arg) return true;
  *result_listener << "failed with " << arg.error().display();
  return false;
}

}  // namespace quorvel::testing

// Declares lhs from a successful WireResult, or fails the test with the error's text.
#define QV_ASSERT_WIRE_OK_AND_ASSIGN(lhs, expr)                                  \
  auto QV_CONCAT(qv_wire_result_, __LINE__) = (expr);                            \
  ASSERT_TRUE(QV_CONCAT(qv_wire_result_, __LINE__))                              \
      << QV_CONCAT(qv_wire_result_, __LINE__).error().display();                 \
  lhs = std::move(*QV_CONCAT(qv_wire_result_, __LINE__))
