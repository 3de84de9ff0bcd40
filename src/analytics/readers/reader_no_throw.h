// The reader pool's entry points are called from threads the library did not start
// (DuckDB's workers), where an exception would end the process. Each runs its body
// through `without_exceptions`, which turns any exception into an internal failure.
#pragma once

#include <exception>
#include <string>
#include <type_traits>

#include "base/result.h"

namespace quorvel::analytics::detail {

template <class F>
auto without_exceptions(F&& body) noexcept -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  try {
    return body();
  } catch (const std::exception& failure) {
    return R(base::fail(base::ErrorKind::InternalFailure,
                        std::string("analytical reader operation panicked: ") + failure.what()));
  } catch (...) {
    return R(base::fail(base::ErrorKind::InternalFailure,
                        "analytical reader operation panicked: non-string panic payload"));
  }
}

}  // namespace quorvel::analytics::detail
