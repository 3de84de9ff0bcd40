// SdkRows: a query result as the SDK hands it to the application layer. The
// column names are held once and shared by reference count among all rows (and
// every copy of the result); each row is a list of SDK values in column order.
// An immutable value once built; copies share the names and may be read from any
// thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sdk/decode_rows.h"

namespace quorvel::sdk {

struct SdkRows {
  std::shared_ptr<const std::vector<std::string>> columns = std::make_shared<const std::vector<std::string>>();
  std::vector<std::vector<SdkValue>> rows;
};

// The SdkRows of decoded "TRR2" rows: the column names and an owned copy of every
// value.
SdkRows build_sdk_rows(const DecodedRows& decoded);

}  // namespace quorvel::sdk
