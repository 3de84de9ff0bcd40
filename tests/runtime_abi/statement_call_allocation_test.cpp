// Failed allocations while decoding a statement-call sequence: the list that cannot
// be reserved or grown is "statement-call sequence is too large"; a record whose SQL
// or bindings cannot be copied is the Runtime ABI's out-of-memory error.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime_abi/error_record.h"
#include "runtime_abi/statement_call_records.h"
#include "runtime_abi_test_support.h"
#include "support/allocation_faults.h"
#include "support/result_matchers.h"

namespace quorvel::runtime_abi::statement_call_allocation_test {
namespace {

using base::ErrorKind;
using ::quorvel::testing::FailingAllocation;
using ::quorvel::testing::FailsWith;
using test::bytes_of;
using test::call_of;


// Decodes the calls with one decoder under a failing Nth allocation and gives the
// error (none: the decode succeeded) and whether the fault fired.
struct Outcome {
  base::Result<> result;
  bool fired = false;
};

template <class Decode>
Outcome decode_failing(Decode decode, const std::vector<StatementCallV1>& calls, std::uint64_t nth) {
  Outcome outcome;
  FailingAllocation fault(nth);
  auto decoded = decode(calls.data(), calls.size());
  outcome.fired = fault.fired();
  fault.disarm();
  if (!decoded) outcome.result = base::fail(decoded.error());
  return outcome;
}

struct Case {
  const char* name;
  std::vector<StatementCallV1> calls;
  // Whether the Nth allocation of the decode is the list's own (its reservation or
  // its growth) rather than a record's.
  std::function<bool(std::uint64_t)> list_allocation;
  // How many failures of each kind the sweep must see at least.
  std::uint64_t min_list_failures;
  std::uint64_t min_record_failures;
};

template <class Decode>
void sweep(const Case& c, const char* decoder, Decode decode) {
  std::uint64_t list_failures = 0;
  std::uint64_t record_failures = 0;
  for (std::uint64_t n = 1;; ++n) {
    const Outcome outcome = decode_failing(decode, c.calls, n);
    if (!outcome.fired) {
      EXPECT_TRUE(outcome.result.has_value()) << c.name << ' ' << decoder << " without a fault";
      break;
    }
    if (c.list_allocation(n)) {
      ++list_failures;
      EXPECT_THAT(outcome.result,
                  FailsWith(ErrorKind::ContractViolation, "statement-call sequence is too large"))
          << c.name << ' ' << decoder << " allocation " << n;
    } else {
      ++record_failures;
      EXPECT_THAT(outcome.result, FailsWith(ErrorKind::InternalFailure, kOutOfMemoryMessage))
          << c.name << ' ' << decoder << " allocation " << n;
    }
  }
  EXPECT_GE(list_failures, c.min_list_failures) << c.name << ' ' << decoder;
  EXPECT_GE(record_failures, c.min_record_failures) << c.name << ' ' << decoder;
}

TEST(StatementCallAllocationTest, ListFailuresAreTooLargeAndRecordFailuresAreOutOfMemory) {
  if (!::quorvel::testing::allocation_faults_available()) {
    GTEST_SKIP() << "the failing-allocation sweep needs the test allocator, which sanitizer builds replace";
  }
  const auto positional = values::encode_sql_bindings(values::SqlBindings::positional(
      {values::SqlValue::integer(7), values::SqlValue::text("a text longer than a short string")}));
  const auto named = values::encode_sql_bindings(
      values::SqlBindings::named({{":a_fairly_long_parameter_name", values::SqlValue::blob({1, 2, 3})}}));
  ASSERT_TRUE(positional.has_value());
  ASSERT_TRUE(named.has_value());

  const std::vector<Case> cases = {
      // Room for both records is reserved in one allocation before either is read;
      // every later allocation copies a record's SQL or decodes its bindings.
      {"two records with SQL and bindings",
       {call_of("INSERT INTO items (id, label) VALUES (?, ?)", &*positional),
        call_of("SELECT * FROM items WHERE data = :a_fairly_long_parameter_name", &*named)},
       [](std::uint64_t n) { return n == 1; }, 1, 4},
      // Empty records allocate nothing of their own: one past the first room makes
      // the list reserve and then grow, and those are all of its allocations.
      {"records past the first room",
       std::vector<StatementCallV1>(65, call_of("")),
       [](std::uint64_t) { return true; }, 2, 0},
  };
  for (const Case& c : cases) {
    sweep(c, "decode_statement_calls", decode_statement_calls);
    sweep(c, "decode_managed_statements", decode_managed_statements);
  }
}

}  // namespace
}  // namespace quorvel::runtime_abi::statement_call_allocation_test
