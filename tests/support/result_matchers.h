// Matchers for Result<T>: tests assert the exact error kind and message, never a
// generic "is error".
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/result.h"

namespace quorvel::testing {

// EXPECT_THAT(result, IsOk());
MATCHER(IsOk, "succeeds") {
  if (arg) return true;
  *result_listener << "failed with " << base::to_string(arg.error());
  return false;
}

// EXPECT_THAT(result, FailsWith(ErrorKind::Integrity, "message"));
MATCHER_P2(FailsWith, kind, message, "fails with the given kind and message") {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  const auto& error = arg.error();
  if (error.kind == kind && error.message == message) return true;
  *result_listener << "failed with " << base::to_string(error);
  return false;
}

}  // namespace quorvel::testing

#define QV_ASSERT_OK_AND_ASSIGN(lhs, expr)                                      \
  auto QV_CONCAT(qv_test_result_, __LINE__) = (expr);                           \
  ASSERT_TRUE(QV_CONCAT(qv_test_result_, __LINE__))                             \
      << ::quorvel::base::to_string(QV_CONCAT(qv_test_result_, __LINE__).error()); \
  lhs = std::move(*QV_CONCAT(qv_test_result_, __LINE__))
