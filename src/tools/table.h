// Rows of named values, printed as tab-separated lines under a header line,
// or as a JSON array of objects with the same names.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tools {

using Value = std::variant<std::string, int64_t, uint64_t, bool>;

struct Table {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;

  void Add(std::vector<Value> row) { rows.push_back(std::move(row)); }
  std::string Render(bool json) const;
};

// The same output row by row, for tables too long to hold: rows go to
// standard output a piece at a time.
class TableWriter {
 public:
  TableWriter(std::vector<std::string> columns, bool json);
  ~TableWriter();  // ends the table
  void Add(const std::vector<Value>& row);

 private:
  void Drain(bool all);
  std::vector<std::string> columns_;
  bool json_;
  uint64_t rows_ = 0;
  std::string out_;
};

// A byte string as a JSON string: UTF-8 passes through; a byte that is not
// part of valid UTF-8 becomes the lone surrogate U+DC00 + byte (as Python's
// surrogateescape has it), so that the exact bytes can be recovered.
std::string JsonString(const std::string& bytes);
// A byte string as one TSV field: tab, newline, carriage return and
// backslash escaped.
std::string TsvField(const std::string& bytes);

}  // namespace tools
