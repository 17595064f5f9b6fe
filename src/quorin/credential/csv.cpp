/*
 * Splits CSV text into records in one pass, with a single index moving over the text and a line
 * counter kept for error messages. Each turn of the outer loop skips an empty line or reads one
 * record field by field, and the first error discards everything read so far.
 */
#include "quorin/credential/csv.h"

namespace quorin::credential {
namespace {

Error CsvError(std::size_t line, const std::string& what) {
  return MakeError("record on line " + std::to_string(line) + ": " + what);
}

}  // namespace

Result<CsvRecords> ParseCsv(const std::string& text) {
  CsvRecords records;
  std::vector<std::string> record;
  std::string field;
  std::size_t line = 1;
  std::size_t i = 0;
  const std::size_t n = text.size();

  // The end of the text also ends a record, so a final newline is optional. A lone "\r" is
  // ordinary field text.
  auto at_record_end = [&](std::size_t pos) {
    return pos >= n || text[pos] == '\n' ||
           (text[pos] == '\r' && pos + 1 < n && text[pos + 1] == '\n');
  };
  auto skip_record_end = [&]() {
    if (i < n && text[i] == '\r') ++i;
    if (i < n && text[i] == '\n') {
      ++i;
      ++line;
    }
  };

  while (i < n) {
    if (at_record_end(i) && record.empty()) {  // an empty line
      skip_record_end();
      continue;
    }
    const std::size_t record_line = line;
    for (;;) {  // one field per turn
      field.clear();
      if (i < n && text[i] == '"') {
        ++i;
        for (;;) {
          if (i >= n) return CsvError(record_line, "extraneous or missing \"");
          if (text[i] == '"') {
            // A doubled quote stands for one: "a""b" in quotes reads as a"b.
            if (i + 1 < n && text[i + 1] == '"') {
              field.push_back('"');
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          if (text[i] == '\n') ++line;
          field.push_back(text[i++]);
        }
        if (!(i >= n || text[i] == ',' || at_record_end(i))) {
          return CsvError(record_line, "extraneous or missing \"");
        }
      } else {
        while (i < n && text[i] != ',' && !at_record_end(i)) {
          if (text[i] == '"') return CsvError(line, "bare \" in field");
          field.push_back(text[i++]);
        }
      }
      record.push_back(field);
      // A comma promises another field, so "a," gives two, the second empty.
      if (i < n && text[i] == ',') {
        ++i;
        continue;
      }
      break;
    }
    skip_record_end();
    if (!records.empty() && record.size() != records.front().size()) {
      // Names the line the record starts on, which quoted line breaks can put well above the
      // current one.
      return CsvError(record_line, "wrong number of fields");
    }
    records.push_back(std::move(record));
    record.clear();
  }
  return records;
}

}  // namespace quorin::credential
