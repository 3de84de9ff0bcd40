/*
 * Reads a query result through one list interface, choosing on each call between rows kept encoded
 * and rows already owned; build_sdk_rows makes the encoded kind.
 */
#include "sdk/sdk_rows.h"

#include <stdexcept>

namespace quorvel::sdk {

SdkValue SdkRowList::Row::at(std::size_t column) const {
  if (column >= size()) throw std::out_of_range("SdkRowList::Row::at");
  return list_->value(row_, column);
}

SdkValue SdkRowList::value(std::size_t row, std::size_t column) const {
  if (is_decoded_) return decoded_.value(row, column).to_value();
  return owned_[row][column];
}

SdkRowList::OwnedRows SdkRowList::to_value_rows() const {
  if (is_decoded_) return decoded_.to_value_rows();
  return owned_;
}

SdkRows build_sdk_rows(DecodedRows decoded) {
  // The names have to be taken before the next line moves decoded away.
  auto columns = std::make_shared<const std::vector<std::string>>(decoded.columns());
  return SdkRows{.columns = std::move(columns), .rows = SdkRowList(std::move(decoded))};
}

}  // namespace quorvel::sdk
