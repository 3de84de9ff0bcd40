// Row sinks; see row_sink.h.
#include "sqlite/row_sink.h"

#include "sqlite/sqlite_values.h"
#include "sqlite3.h"

namespace quorvel::sqlite {

// Turns the row a statement stands on into values or encoded output, and lets column names replace
// earlier ones only when the new list is not empty. A row that cannot be read is not appended to
// the kept values.
base::Result<> SqlRowsSink::add_row(sqlite3_stmt* statement) {
  QV_ASSIGN_OR_RETURN(std::vector<values::SqlValue> row, read_row_values(statement));
  rows_.rows.push_back(std::move(row));
  return {};
}

void SqlRowsSink::set_columns(std::vector<std::string> names) {
  if (!names.empty()) rows_.columns = std::move(names);
}

base::Result<> EncodedRowsSink::add_row(sqlite3_stmt* statement) {
  // Checked per row, but true only while the writer is empty, so later rows skip the name scan.
  if (writer_.row_count() == 0) {
    // Room for the header of this statement's names, which are almost always
    // the names the finished result carries.
    const int count = sqlite3_column_count(statement);
    std::size_t name_bytes = 0;
    for (int column = 0; column < count; ++column) {
      const char* name = sqlite3_column_name(statement, column);
      if (name != nullptr) name_bytes += std::char_traits<char>::length(name);
    }
    // A negative count is taken as 0, because the cast would otherwise make it a huge size.
    writer_.reserve_header(values::SqlRowsWriter::header_size(count < 0 ? 0 : static_cast<std::size_t>(count),
                                                              name_bytes));
  }
  return write_row_values(statement, writer_);
}

void EncodedRowsSink::set_columns(std::vector<std::string> names) {
  if (!names.empty()) writer_.set_columns(std::move(names));
}

}  // namespace quorvel::sqlite
