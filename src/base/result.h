// Result<T> is how every internal operation reports success or a RuntimeError.
// Use QV_TRY and QV_ASSIGN_OR_RETURN to propagate errors.
#pragma once

#include <expected>
#include <utility>

#include "base/error.h"

namespace quorvel::base {

template <class T = void>
using Result = std::expected<T, RuntimeError>;

inline std::unexpected<RuntimeError> fail(RuntimeError error) {
  return std::unexpected<RuntimeError>(std::move(error));
}

inline std::unexpected<RuntimeError> fail(ErrorKind kind, std::string message,
                                          ErrorDetail detail = NoDetail{}) {
  return std::unexpected<RuntimeError>(make_error(kind, std::move(message), std::move(detail)));
}

}  // namespace quorvel::base

#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)

// Evaluates `expr` (a Result<...>); returns its error from the enclosing function.
#define QV_TRY(expr)                                                   \
  do {                                                                 \
    auto&& qv_try_result_ = (expr);                                    \
    if (!qv_try_result_) {                                             \
      return ::std::unexpected(std::move(qv_try_result_).error());     \
    }                                                                  \
  } while (0)

#define QV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                       \
  auto tmp = (expr);                                                   \
  if (!tmp) {                                                          \
    return ::std::unexpected(std::move(tmp).error());                  \
  }                                                                    \
  lhs = std::move(*tmp)

// QV_ASSIGN_OR_RETURN(auto x, expr): declares x from a successful result, or
// returns the error. The unexpected's error type must convert to the caller's.
#define QV_ASSIGN_OR_RETURN(lhs, expr) \
  QV_ASSIGN_OR_RETURN_IMPL(QV_CONCAT(qv_assign_result_, __LINE__), lhs, expr)
