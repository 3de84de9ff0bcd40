// The table of export refusals: each row calls one export in one faulty way and
// names the exact failure. expect_refusals runs every row twice, with an error
// record and with a null one, and checks what every failing export must do:
// return 1; fill the record's category, code, message and remediation exactly,
// each nonempty text in a buffer of its own that quorvel_error_release_v1 gives
// back; leave the outputs at their cleared values; and, without a record, still
// return 1 and leave no buffer registered.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "application_abi_test_support.h"

namespace quorvel::application_abi::test {

struct ExportRefusal {
  std::string export_name;  // e.g. "quorvel_remote_status_v1"
  std::string condition;    // e.g. "handle 0"
  std::function<std::uint32_t(QuorvelErrorV1*)> call;
  ErrorTexts expected;
  // Checks that the call left its outputs at their cleared values.
  std::function<void()> outputs_cleared = [] {};
};

inline void expect_refusals(const std::vector<ExportRefusal>& table) {
  for (const ExportRefusal& row : table) {
    SCOPED_TRACE(row.export_name + ": " + row.condition);
    const std::size_t buffers = registered_buffers();
    QuorvelErrorV1 error;
    std::memset(&error, 0xA5, sizeof error);  // a stale record: the call resets it first
    EXPECT_EQ(row.call(&error), 1u);
    row.outputs_cleared();
    for (const QuorvelBuffer* buffer : {&error.code, &error.message, &error.remediation}) {
      EXPECT_EQ(buffer->token != 0, buffer->length != 0);
    }
    EXPECT_EQ(take_error(error), row.expected);
    EXPECT_TRUE(is_reset(error));
    EXPECT_EQ(registered_buffers(), buffers);

    EXPECT_EQ(row.call(nullptr), 1u);
    row.outputs_cleared();
    EXPECT_EQ(registered_buffers(), buffers);
  }
}

}  // namespace quorvel::application_abi::test
