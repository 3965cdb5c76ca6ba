/*
 * Renders tables of Value cells either as TSV under a header line or as a JSON array of objects
 * keyed by column name. Table builds the whole text at once from Head, one Row per row, and Foot.
 * TableWriter emits the same pieces as rows arrive, buffering them in out_ and writing to standard
 * output once 64 KiB builds up and again at destruction. Strings are escaped for each format by
 * JsonString and TsvField.
 */
#include "tools/table.h"

#include <cstdio>

#include "platform/process.h"

namespace tools {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Length(const std::string& s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4, while a continuation byte or 0xF8 and above gives 0. For example, "é" as C3
  // A9 gives 2.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // C0 and C1 could only encode values below 0x80 in two bytes, so they are rejected.
  if (n >= 2 && c < 0xC2) return 0;  // overlong
  for (size_t k = 1; k < n; k++)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

std::string Render(const Value& v, bool json) {
  if (const auto* s = std::get_if<std::string>(&v)) return json ? JsonString(*s) : TsvField(*s);
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  const bool b = std::get<bool>(v);
  return json ? (b ? "true" : "false") : (b ? "yes" : "no");
}

}  // namespace

std::string JsonString(const std::string& bytes) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const size_t n = Utf8Length(bytes, i);
    // Only multi-byte sequences are copied here; single bytes fall through to the escapes below.
    if (n > 1) {
      out.append(bytes, i, n);
      i += n;
      continue;
    }
    char esc[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else if (n == 0) {
      // A byte outside UTF-8 as a lone surrogate, the way Python's file
      // system decoding carries it: passed back as an argument it is the
      // same byte again.
      std::snprintf(esc, sizeof esc, "\\udc%02x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
    i++;
  }
  return out + "\"";
}

std::string TsvField(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

std::string Head(const std::vector<std::string>& columns, bool json) {
  if (json) return "[";
  std::string out;
  for (size_t c = 0; c < columns.size(); c++) {
    if (c) out += '\t';
    out += columns[c];
  }
  return out + '\n';
}

std::string Row(const std::vector<std::string>& columns, const std::vector<Value>& row, bool json, bool first) {
  std::string out;
  if (json) {
    // The first row opens right after "[" and each later row is preceded by a comma, so the array
    // never has a trailing comma.
    out = first ? "\n {" : ",\n {";
    for (size_t c = 0; c < columns.size(); c++) {
      if (c) out += ", ";
      out += JsonString(columns[c]) + ": " + Render(row[c], true);
    }
    return out + "}";
  }
  // TSV writes as many fields as the row has, while the JSON branch indexes row[c] for each
  // column, so a row needs at least as many cells as there are columns.
  for (size_t c = 0; c < row.size(); c++) {
    if (c) out += '\t';
    out += Render(row[c], false);
  }
  return out + '\n';
}

// With no rows the JSON is "[]\n"; otherwise the closing bracket goes on its own line. TSV has no
// footer, so an empty table is just its header.
std::string Foot(bool json, bool empty) { return json ? (empty ? "]\n" : "\n]\n") : ""; }

}  // namespace

std::string Table::Render(bool json) const {
  std::string out = Head(columns, json);
  for (size_t r = 0; r < rows.size(); r++) out += Row(columns, rows[r], json, r == 0);
  return out + Foot(json, rows.empty());
}

TableWriter::TableWriter(std::vector<std::string> columns, bool json)
    : columns_(std::move(columns)), json_(json), out_(Head(columns_, json)) {}

TableWriter::~TableWriter() {
  // The header was buffered in the constructor, so a table with no rows still prints its header
  // and footer here.
  out_ += Foot(json_, rows_ == 0);
  Drain(true);
}

void TableWriter::Add(const std::vector<Value>& row) {
  // rows_++ == 0 is true only for the first row, which tells Row to leave out the leading comma.
  out_ += Row(columns_, row, json_, rows_++ == 0);
  Drain(false);
}

void TableWriter::Drain(bool all) {
  // Output is held until 65536 bytes build up, so small rows go out in few writes.
  if (all || out_.size() >= 64 * 1024) {
    platform::WriteStdout(out_);
    out_.clear();
  }
}

}  // namespace tools
