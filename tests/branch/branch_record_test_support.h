// Helpers shared by the tests of the branch's names and records: the wire-result
// matchers, digests made of one repeated character, small recipes and commits.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "values/domain.h"
#include "values/recipe.h"
#include "support/wire_matchers.h"
#include "values/wire_error.h"

namespace quorvel::branch::testing {

using quorvel::testing::FailsWithWire;
using quorvel::testing::RefusedWith;
using quorvel::testing::WireOk;

// One past the largest integer a record's wire form carries.
inline constexpr std::uint64_t kWireLimit = std::uint64_t{1} << 63;

// 64 copies of one hexadecimal character.
inline std::string hex64(char c) { return std::string(64, c); }
inline values::Digest digest_of(char c) { return values::parse_digest(hex64(c)).value(); }

inline values::TransactionId txn(std::string text) {
  return values::parse_transaction_id(std::move(text)).value();
}

inline std::string text_of(const base::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}
inline base::ByteView view(const std::string& text) { return base::as_bytes(text); }

// One statement "INSERT INTO t VALUES(1)" without bindings.
inline values::Recipe plain_recipe(std::string id) {
  return values::new_recipe(std::move(id), {values::RecipeStatement{"INSERT INTO t VALUES(1)", {}}})
      .value();
}
// Its recipe object as written.
inline std::string plain_recipe_text(const std::string& id) {
  return "{\"statements\":[{\"params\":\"\",\"sql\":\"INSERT INTO t VALUES(1)\"}],"
         "\"transaction_id\":\"" +
         id + "\"}";
}

// A plain recipe of the given statements.
inline values::Recipe plain_recipe(std::string id, std::vector<values::RecipeStatement> statements) {
  return values::new_recipe(std::move(id), std::move(statements)).value();
}

// One statement "COMMIT" whose outcome is the physical commit.
inline values::Recipe checked_recipe(std::string id) {
  return values::new_checked_recipe(
             std::move(id), {values::RecipeStatement{"COMMIT", {}}},
             {values::StatementPredicate{values::StatementPredicate::PhysicalCommit{}}},
             std::nullopt)
      .value();
}
inline std::string checked_recipe_text(const std::string& id) {
  return "{\"context\":null,\"format\":2,\"statements\":[{\"outcome\":{\"tag\":"
         "\"physical_commit\"},\"params\":\"\",\"sql\":\"COMMIT\"}],\"transaction_id\":\"" +
         id + "\"}";
}

// A record object with the given members (name to JSON value text), in name order.
inline std::string record_text(const std::map<std::string, std::string>& fields) {
  std::string text = "{";
  for (const auto& [key, value] : fields) {
    if (text.size() > 1) text += ",";
    text += "\"" + key + "\":" + value;
  }
  return text + "}";
}

// A valid commit of `id` with a plain recipe.
inline values::LocalCommit make_commit(
    std::uint64_t sequence, const std::string& id, std::uint64_t previous_piece_count,
    std::uint64_t piece_count, std::vector<values::AfterImage> after_images,
    values::CommitProfile profile = values::CommitProfile::Rollback) {
  return values::new_local_commit(sequence, txn(id), profile, previous_piece_count, piece_count,
                                  plain_recipe(id), std::move(after_images))
      .value();
}

}  // namespace quorvel::branch::testing

// QV_ASSERT_OK_AND_ASSIGN for a WireResult.
#define QV_ASSERT_WIRE_OK_AND_ASSIGN(lhs, expr)                  \
  auto QV_CONCAT(qv_wire_result_, __LINE__) = (expr);            \
  ASSERT_TRUE(QV_CONCAT(qv_wire_result_, __LINE__))              \
      << QV_CONCAT(qv_wire_result_, __LINE__).error().display(); \
  lhs = std::move(*QV_CONCAT(qv_wire_result_, __LINE__))
