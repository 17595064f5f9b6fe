/*
 * Rewrites the change records a client sent into records of one fixed shape, as JSON text, without
 * building a tree of the whole input. Reader goes through the text once, keeps the wanted members
 * as views into it, and writes them out with defaults for those left out. The reading methods
 * return false only for text that is not JSON; a well-formed record of the wrong shape carries an
 * error while reading goes on. Broken JSON anywhere therefore takes precedence over an unreadable
 * record. The input must outlive the Reader because of the views.
 */
#include "onebox/conduit/change_records.h"

#include <cstdint>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <utility>

#include "onebox/conduit/json_scan.h"
#include "onebox/conduit/params.h"

namespace onebox::conduit {
namespace {

// A member of a sent record or hunk as its JSON text; empty when absent.
// A later member of the same name replaces an earlier one, as decoding the
// object would.
struct Sent {
  // A view into the input, not a copy. The tests below judge the kind by the first character,
  // which is enough only because the scanner has accepted the value and the view starts right at
  // it.
  std::string_view raw;

  bool absent_or_null() const { return raw.empty() || raw == "null"; }
  bool is_string() const { return !raw.empty() && raw[0] == '"'; }
  bool is_number() const {
    return !raw.empty() && (raw[0] == '-' || (raw[0] >= '0' && raw[0] <= '9'));
  }
};

// A number as nlohmann writes it: a short plain integer is already that.
std::string NumberText(std::string_view raw) {
  // Up to 18 digits fit in 64 bits, so parsing and writing them would give the same digits back:
  // 42 is copied as it is. Anything else takes the slow way, as 1e2, which comes out as 100.0. The
  // text must not be empty, since its first character is read.
  bool plain = raw.size() <= 18 && raw[0] != '-';
  for (char c : raw) plain = plain && c >= '0' && c <= '9';
  if (plain) return std::string(raw);
  return Json::parse(raw).dump();
}

// A member as text: strings as sent, numbers as written; otherwise
// `fallback`.
std::string PlainText(const Sent& value, const std::string& fallback = "") {
  if (value.is_string()) return DecodeJsonString(value.raw);
  if (value.is_number()) return NumberText(value.raw);
  return fallback;
}

// PlainText as a JSON string, with `fallback` already one.
void AppendText(std::string& out, const Sent& value,
                std::string_view fallback) {
  // A string is copied with its quotes and escapes, which saves decoding and escaping it again. A
  // number is put in quotes, so 3 becomes "3"; null, booleans, lists and maps give the fallback.
  if (value.is_string()) {
    out += value.raw;
  } else if (value.is_number()) {
    out += '"';
    out += NumberText(value.raw);
    out += '"';
  } else {
    out += fallback;
  }
}

// The value keeps the type it was sent with; only an absent or null one is replaced.
void AppendMember(std::string& out, const Sent& value,
                  std::string_view fallback) {
  out += value.absent_or_null() ? fallback : value.raw;
}

// PHP sends an empty map as []; answers always carry a map.
void AppendProperties(std::string& out, const Sent& value) {
  if (!value.absent_or_null() && value.raw[0] == '[') {
    // A list that does not close at once is not an empty map and is copied as sent.
    JsonScanner inner(value.raw.substr(1));
    if (inner.Take(']')) {
      out += "{}";
      return;
    }
  }
  AppendMember(out, value, "{}");
}

// Takes 12 and "12" alike. Text that is not a whole number adds 0 to the sum, although AppendText
// still writes that text into the hunk.
int64_t Count(const Sent& value) {
  return ParseWholeNumber(PlainText(value, "0")).value_or(0);
}

// The members of a record or hunk that are read, by name.
template <size_t N>
struct Members {
  const char* const (&names)[N];
  Sent values[N];

  // Gives nullptr for a name that is not read, whose value the caller must still scan past. A
  // repeated name gives the same slot again, so the last value wins.
  Sent* Find(const std::string& name) {
    for (size_t i = 0; i < N; ++i) {
      if (name == names[i]) return &values[i];
    }
    return nullptr;
  }
  const Sent& operator[](size_t i) const { return values[i]; }
};

// The positions are shared with HunkMember, and Hunk writes the first six names in this order, so
// a change here must be made in all three places.
constexpr const char* kHunkNames[] = {
    "oldOffset", "newOffset", "oldLength",           "newLength",
    "addLines",  "delLines",  "isMissingOldNewline", "isMissingNewNewline",
    "corpus"};
enum HunkMember {
  // Set by hand because the four names before it have no enumerator of their own. kDelLines is
  // also the last index of the loop in Hunk.
  kAddLines = 4,
  kDelLines = 5,
  kOldMissing,
  kNewMissing,
  kCorpus
};

// Has to stay in step with RecordMember, whose values index the slots filled by these names.
constexpr const char* kRecordNames[] = {
    "metadata",      "oldPath", "currentPath", "awayPaths", "oldProperties",
    "newProperties", "type",    "fileType",    "commitHash"};
enum RecordMember {
  kMetadata,
  kOldPath,
  kCurrentPath,
  kAwayPaths,
  kOldProperties,
  kNewProperties,
  kType,
  kFileType,
  kCommitHash
};

// The "hunks" of a record, normalised as they are read.
struct Hunks {
  // Both flags start out true, so a record without "hunks" is valid and gets an empty list.
  bool is_list = true;
  bool all_objects = true;
  std::string text = "[";  // the items so far, without the closing ']'
  int64_t add_lines = 0;
  int64_t del_lines = 0;
};

// One record in the order of the answer, or why it cannot be read.
struct Record {
  std::string text;
  // When this is set, text stays empty and Read refuses the whole input with this message.
  std::string error;
};

// Good for one Read: the scanner only moves forward and the records pile up in records_.
class Reader {
 public:
  explicit Reader(std::string_view text) : scan_(text) {}

  NormalChanges Read() {
    NormalChanges out;
    const char open = scan_.Peek();
    // A top-level string or number is still scanned to its end, so broken JSON is reported as such
    // before the complaint about the shape.
    bool valid = open == '{' || open == '[' ? Container(open == '{')
                                            : Skip() && scan_.AtEnd();
    if (!valid) {
      out.problem = NormalChanges::Problem::kNotJson;
      return out;
    }
    if (open != '{' && open != '[') {
      return Unreadable(
          "\"changes\" must be a map or a list of change records");
    }
    out.records.reserve(records_.size());
    for (Record& record : records_) {
      // The first unreadable record in answer order decides the message, and the records already
      // moved to out are dropped with it.
      if (!record.error.empty()) return Unreadable(std::move(record.error));
      out.records.push_back(std::move(record.text));
    }
    return out;
  }

 private:
  static NormalChanges Unreadable(std::string error) {
    NormalChanges out;
    out.problem = NormalChanges::Problem::kUnreadable;
    out.error = std::move(error);
    return out;
  }

  bool Skip() {
    std::string_view ignored;
    return scan_.Value(&ignored);
  }

  // The records of the top-level map (keyed by path) or list. In a map a
  // repeated path keeps its first place and takes its last record.
  bool Container(bool map) {
    const char close = map ? '}' : ']';
    scan_.Take(map ? '{' : '[');
    if (scan_.Take(close)) return scan_.AtEnd();
    std::unordered_map<std::string, size_t> places;
    bool more = true;
    while (more) {
      size_t place = records_.size();
      if (map) {
        std::string path;
        if (!scan_.Key(&path)) return false;
        // For the paths a, b, a the places are 0, 1, 0, so the third record overwrites the first.
        // In a list the place is always the end. The overwrite takes the error along, so a good
        // later record clears the fault of an earlier one.
        place = places.try_emplace(std::move(path), place).first->second;
      }
      Record record;
      if (!Change(&record)) return false;
      if (place == records_.size()) {
        records_.push_back(std::move(record));
      } else {
        records_[place] = std::move(record);
      }
      if (!scan_.Next(close, &more)) return false;
    }
    return scan_.AtEnd();
  }

  // False means broken JSON. A record of the wrong shape returns true with its error set, and the
  // scanner then stands after the record, ready for the next one.
  bool Change(Record* record) {
    if (scan_.Peek() != '{') {
      record->error = "every change must be an object";
      return Skip();
    }
    scan_.Take('{');
    Members<std::size(kRecordNames)> sent{kRecordNames, {}};
    Hunks hunks;
    if (!scan_.Take('}')) {
      bool more = true;
      while (more) {
        std::string name;
        if (!scan_.Key(&name)) return false;
        if (name == "hunks") {
          // A repeated "hunks" starts afresh, so neither the line counts nor the faults of the
          // earlier one remain.
          hunks = Hunks();
          if (!ReadHunks(&hunks)) return false;
        } else if (Sent* slot = sent.Find(name)) {
          if (!scan_.Value(&slot->raw)) return false;
        } else if (!Skip()) {
          return false;
        }
        if (!scan_.Next('}', &more)) return false;
      }
    }
    // Judged only after all members are read, because "currentPath", which the message names, may
    // come after "hunks".
    if (!hunks.is_list || !hunks.all_objects) {
      const std::string path = PlainText(sent[kCurrentPath]);
      record->error = hunks.is_list
                          ? "a hunk of " + path + " is not an object"
                          : "the hunks of " + path + " are not a list";
      return true;
    }
    std::string& out = record->text;
    // The extra 512 bytes only save reallocations; longer members still fit, as the string grows.
    out.reserve(hunks.text.size() + 512);
    out += "{\"metadata\":";
    AppendMember(out, sent[kMetadata], "null");
    out += ",\"oldPath\":";
    AppendText(out, sent[kOldPath], "\"\"");
    out += ",\"currentPath\":";
    AppendText(out, sent[kCurrentPath], "\"\"");
    out += ",\"awayPaths\":";
    AppendMember(out, sent[kAwayPaths], "[]");
    out += ",\"oldProperties\":";
    AppendProperties(out, sent[kOldProperties]);
    out += ",\"newProperties\":";
    AppendProperties(out, sent[kNewProperties]);
    out += ",\"type\":";
    AppendText(out, sent[kType], "\"\"");
    out += ",\"fileType\":";
    AppendText(out, sent[kFileType], "\"1\"");
    out += ",\"commitHash\":";
    AppendText(out, sent[kCommitHash], "\"\"");
    // The totals come from the hunks and go out as strings: hunks with addLines 2 and "3" give
    // "5". An "addLines" sent on the record itself is skipped as an unknown member.
    out += ",\"addLines\":\"" + std::to_string(hunks.add_lines);
    out += "\",\"delLines\":\"" + std::to_string(hunks.del_lines);
    out += "\",\"hunks\":";
    out += hunks.text;
    out += "]}";
    return true;
  }

  // "hunks" is a list of objects or null (no hunks); anything else is
  // kept as a fault of the record.
  bool ReadHunks(Hunks* hunks) {
    if (scan_.Peek() != '[') {
      std::string_view raw;
      if (!scan_.Value(&raw)) return false;
      hunks->is_list = raw == "null";
      return true;
    }
    scan_.Take('[');
    if (scan_.Take(']')) return true;
    bool more = true;
    while (more) {
      if (scan_.Peek() != '{') {
        // Reading goes on after the fault, so the rest of the text is still checked as JSON and
        // the scanner ends up past the list.
        hunks->all_objects = false;
        if (!Skip()) return false;
      } else if (!Hunk(hunks)) {
        return false;
      }
      if (!scan_.Next(']', &more)) return false;
    }
    return true;
  }

  bool Hunk(Hunks* hunks) {
    scan_.Take('{');
    Members<std::size(kHunkNames)> sent{kHunkNames, {}};
    if (!scan_.Take('}')) {
      bool more = true;
      while (more) {
        std::string name;
        if (!scan_.Key(&name)) return false;
        Sent* slot = sent.Find(name);
        std::string_view ignored;
        if (!scan_.Value(slot != nullptr ? &slot->raw : &ignored)) {
          return false;
        }
        if (!scan_.Next('}', &more)) return false;
      }
    }
    // After an earlier item that was not an object the record is refused anyway, so nothing more
    // is written. The return has to come after the members are scanned, or the scanner would stop
    // inside this hunk.
    if (!hunks->all_objects) return true;
    std::string& out = hunks->text;
    // The text starts as "[", so a length over 1 means a hunk is already there and needs a comma
    // after it.
    if (out.size() > 1) out += ',';
    out += '{';
    // Writes the offsets, lengths and line counts, indexes 0 to 5, all as strings with "0" for a
    // missing one.
    for (size_t i = 0; i <= kDelLines; ++i) {
      if (i > 0) out += ',';
      out += '"';
      out += kHunkNames[i];
      out += "\":";
      AppendText(out, sent[i], "\"0\"");
    }
    out += ",\"isMissingOldNewline\":";
    AppendMember(out, sent[kOldMissing], "false");
    out += ",\"isMissingNewNewline\":";
    AppendMember(out, sent[kNewMissing], "false");
    out += ",\"corpus\":";
    AppendText(out, sent[kCorpus], "\"\"");
    out += '}';
    hunks->add_lines += Count(sent[kAddLines]);
    hunks->del_lines += Count(sent[kDelLines]);
    return true;
  }

  JsonScanner scan_;
  std::vector<Record> records_;
};

}  // namespace

NormalChanges NormalizeChangesText(std::string_view text) {
  return Reader(text).Read();
}

NormalChanges NormalizeChanges(const Json& changes) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the default would throw. The dumped
  // text is a temporary that lives until the call returns, which is long enough for the views into
  // it.
  return NormalizeChangesText(
      changes.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace onebox::conduit
