// SdkRows and its row list: the same rows read the same whether the list owns its
// values or keeps an SQLite result's decoded "TRR2" encoding, through every
// reading form (indexes, at(), range-for, the storage accessors), and copies and
// moves keep reading their own values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/decode_rows.h"
#include "sdk/sdk_rows.h"
#include "values/sql_codec.h"

namespace quorvel::sdk {
namespace {

using ::testing::ElementsAre;

const SdkRowList::OwnedRows kValues = {
    {SdkValue::integer(-5), SdkValue::text("h\xc3\xa9llo")},
    {SdkValue::null(), SdkValue::boolean(true), SdkValue::real(-0.5)},
    {},
    {SdkValue::blob({0, 255, 7})},
};

SdkRows decoded_rows() {
  values::SqlRows rows;
  rows.columns = {"id", "name"};
  rows.rows = kValues;
  auto encoded = values::encode_sql_rows(rows);
  EXPECT_TRUE(encoded.has_value());
  if (!encoded) return {};
  auto decoded = decode_sql_rows(std::move(*encoded));
  EXPECT_TRUE(decoded.has_value());
  if (!decoded) return {};
  return build_sdk_rows(std::move(*decoded));
}

SdkRows owned_rows() {
  SdkRows rows;
  rows.columns = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"id", "name"});
  rows.rows = kValues;
  return rows;
}

// Every reading form gives kValues.
void expect_sample(const SdkRowList& list) {
  ASSERT_EQ(list.size(), kValues.size());
  EXPECT_FALSE(list.empty());
  for (std::size_t row = 0; row < kValues.size(); ++row) {
    SCOPED_TRACE(row);
    ASSERT_EQ(list[row].size(), kValues[row].size());
    EXPECT_EQ(list[row].empty(), kValues[row].empty());
    EXPECT_EQ(list.value_count(row), kValues[row].size());
    for (std::size_t column = 0; column < kValues[row].size(); ++column) {
      EXPECT_EQ(list[row][column], kValues[row][column]);
      EXPECT_EQ(list[row].at(column), kValues[row][column]);
      EXPECT_EQ(list.value(row, column), kValues[row][column]);
    }
    EXPECT_THROW((void)list[row].at(kValues[row].size()), std::out_of_range);
  }
  std::size_t seen = 0;
  for (const auto& row : list) {
    EXPECT_EQ(row.size(), kValues[seen].size());
    ++seen;
  }
  EXPECT_EQ(seen, kValues.size());
  EXPECT_EQ(list.to_value_rows(), kValues);
}

TEST(SdkRows, DecodedAndOwnedRowsReadAlike) {
  const SdkRows decoded = decoded_rows();
  const SdkRows owned = owned_rows();
  EXPECT_THAT(*decoded.columns, ElementsAre("id", "name"));
  {
    SCOPED_TRACE("decoded");
    expect_sample(decoded.rows);
  }
  {
    SCOPED_TRACE("owned");
    expect_sample(owned.rows);
  }
  // The storage accessors: one of the two holds the values.
  ASSERT_NE(decoded.rows.decoded(), nullptr);
  EXPECT_TRUE(decoded.rows.owned().empty());
  EXPECT_EQ(decoded.rows.decoded()->value(0, 1).text(), "h\xc3\xa9llo");
  EXPECT_EQ(owned.rows.decoded(), nullptr);
  EXPECT_EQ(owned.rows.owned(), kValues);
}

TEST(SdkRows, CopiesAndMovesReadTheirOwnValues) {
  SdkRows original = decoded_rows();
  const std::string_view viewed = original.rows.decoded()->value(0, 1).text();
  SdkRows copy = original;
  SdkRows moved = std::move(original);
  expect_sample(copy.rows);
  expect_sample(moved.rows);
  // A move keeps the encoding where it was, so views taken before stay valid.
  EXPECT_EQ(moved.rows.decoded()->value(0, 1).text().data(), viewed.data());
  EXPECT_NE(copy.rows.decoded()->value(0, 1).text().data(), viewed.data());
}

TEST(SdkRows, EmptyListsOfEitherStorage) {
  const SdkRows nothing;
  EXPECT_TRUE(nothing.rows.empty());
  EXPECT_TRUE(nothing.rows.begin() == nothing.rows.end());
  values::SqlRows none;
  none.columns = {"x"};
  auto encoded = values::encode_sql_rows(none);
  ASSERT_TRUE(encoded.has_value());
  auto decoded = decode_sql_rows(std::move(*encoded));
  ASSERT_TRUE(decoded.has_value());
  const SdkRows rows = build_sdk_rows(std::move(*decoded));
  EXPECT_TRUE(rows.rows.empty());
  EXPECT_EQ(rows.rows.size(), 0u);
  EXPECT_THAT(*rows.columns, ElementsAre("x"));
}

}  // namespace
}  // namespace quorvel::sdk
