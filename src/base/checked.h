// Checked arithmetic for counters and sizes: an overflow is an error that names the
// counter, "<counter> overflowed", of kind internal_failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::base {

inline RuntimeError overflow_error(std::string_view counter) {
  std::string message(counter);
  message += " overflowed";
  return make_error(ErrorKind::InternalFailure, std::move(message));
}

template <class T>
Result<T> checked_add(T a, T b, std::string_view counter) {
  T out;
  if (__builtin_add_overflow(a, b, &out)) return fail(overflow_error(counter));
  return out;
}

template <class T>
Result<T> checked_sub(T a, T b, std::string_view counter) {
  T out;
  if (__builtin_sub_overflow(a, b, &out)) return fail(overflow_error(counter));
  return out;
}

template <class T>
Result<T> checked_mul(T a, T b, std::string_view counter) {
  T out;
  if (__builtin_mul_overflow(a, b, &out)) return fail(overflow_error(counter));
  return out;
}

// Adds `delta` to `counter` in place, leaving it unchanged on overflow.
template <class T>
Result<> checked_increment(T& value, T delta, std::string_view counter) {
  T out;
  if (__builtin_add_overflow(value, delta, &out)) return fail(overflow_error(counter));
  value = out;
  return {};
}

}  // namespace quorvel::base
