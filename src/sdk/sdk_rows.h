// SdkRows: a query result as the SDK hands it to the application layer. The
// column names are held once and shared by reference count among all rows (and
// every copy of the result); the rows are an SdkRowList.
//
// SdkRowList holds its values in one of two ways: the decoded "TRR2" rows of an
// SQLite query, kept as the runtime encoded them (no value is copied out of the
// encoding: a value is read from the kept bytes when it is asked for), or owned
// SDK values (DuckDB results, results built by hand). Either way it reads as a
// list of rows of SDK values: size(), empty(), rows by index or in a range-for,
// and each row's size(), empty(), and values by index or at() (bounds-checked),
// each an owned SdkValue. The Application ABI reads a value without making an
// SdkValue through decoded() and owned().
//
// An immutable value once built; copies are independent, and a const result may
// be read from any thread. Views of text and blob bytes (DecodedValue, or the
// owned values' own storage) stay valid while the list lives unchanged, moves
// included.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/decode_rows.h"

namespace quorvel::sdk {

class SdkRowList {
 public:
  using OwnedRows = std::vector<std::vector<SdkValue>>;

  // One row of the list, read through the list it came from.
  class Row {
   public:
    std::size_t size() const { return list_->value_count(row_); }
    bool empty() const { return size() == 0; }
    // Requires column < size().
    SdkValue operator[](std::size_t column) const { return list_->value(row_, column); }
    // Throws std::out_of_range past the row's end.
    SdkValue at(std::size_t column) const;

   private:
    friend class SdkRowList;
    Row(const SdkRowList* list, std::size_t row) : list_(list), row_(row) {}
    const SdkRowList* list_;
    std::size_t row_;
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Row;

    const_iterator() = default;
    Row operator*() const { return Row(list_, row_); }
    const_iterator& operator++() {
      ++row_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++row_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return row_ == other.row_; }

   private:
    friend class SdkRowList;
    const_iterator(const SdkRowList* list, std::size_t row) : list_(list), row_(row) {}
    const SdkRowList* list_ = nullptr;
    std::size_t row_ = 0;
  };
  using iterator = const_iterator;
  using value_type = Row;
  using size_type = std::size_t;

  SdkRowList() = default;
  // Owned values, row after row.
  SdkRowList(OwnedRows rows) : owned_(std::move(rows)) {}  // NOLINT(google-explicit-constructor)
  SdkRowList(std::initializer_list<std::vector<SdkValue>> rows) : owned_(rows) {}
  // Keeps the decoded rows as they are.
  explicit SdkRowList(DecodedRows decoded) : decoded_(std::move(decoded)), is_decoded_(true) {}

  std::size_t size() const { return is_decoded_ ? decoded_.row_count() : owned_.size(); }
  bool empty() const { return size() == 0; }
  // Requires row < size().
  Row operator[](std::size_t row) const { return Row(this, row); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  // Values in row `row`; requires row < size().
  std::size_t value_count(std::size_t row) const {
    return is_decoded_ ? decoded_.value_count(row) : owned_[row].size();
  }
  // An owned copy of one value; requires row < size() and column < value_count(row).
  SdkValue value(std::size_t row, std::size_t column) const;

  // The storage, for readers that take values without an SdkValue: the decoded
  // rows (nullptr when the values are owned), and the owned values (empty when
  // decoded).
  const DecodedRows* decoded() const { return is_decoded_ ? &decoded_ : nullptr; }
  const OwnedRows& owned() const { return owned_; }

  // Every value as owned rows.
  OwnedRows to_value_rows() const;

 private:
  OwnedRows owned_;
  DecodedRows decoded_;
  bool is_decoded_ = false;
};

struct SdkRows {
  std::shared_ptr<const std::vector<std::string>> columns = std::make_shared<const std::vector<std::string>>();
  SdkRowList rows;
};

// The SdkRows of decoded "TRR2" rows: the column names, and the decoded rows kept
// whole (their values are read from the encoding, not copied).
SdkRows build_sdk_rows(DecodedRows decoded);

}  // namespace quorvel::sdk
