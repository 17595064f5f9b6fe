// The Conduit wrappers that create diffs and revisions.

#include <memory>
#include <nlohmann/json.hpp>

#include "quorin/review/change_records_text.h"
#include "quorin/review/conduit.h"
#include "quorin/review/conduit_decode.h"
#include "quorin/review/conduit_parts.h"
#include "quorin/review/git_exec.h"
#include "quorin/term/printer.h"

namespace quorin::review {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace json_fields;
using namespace conduit_decode;

// Strict: text that is not UTF-8 cannot be sent as JSON and must not be
// replaced silently.
std::string Encode(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::strict);
}

RevisionResult ReadRevisionResult(const json& r) {
  return RevisionResult{Text(r, "revisionid"), Text(r, "uri")};
}

json ListOrNull(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The answer to differential.creatediff, under its policy.
messageDiffCreate DiffAnswer(Seams& seams, const std::string& body) {
  try {
    if (!Member(json::parse(body), "error_code").is_null()) {
      term::Fatalln(seams, {"Failed to create diff"});
    }
  } catch (const std::exception&) {
    // Looked at again, and reported, by the full decoding below.
  }
  auto decoded = Decode<messageDiffCreate>(body, [](const json& r) {
    return messageDiffCreate{Text(r, "diffid"), Text(r, "phid"),
                             Text(r, "uri")};
  });
  if (decoded.Failed()) {
    term::Fatalln(seams, {"Failed to create Revision. Contact support"});
  }
  if (decoded.ServerFailed()) term::Fatalln(seams, {decoded.Info()});
  return *decoded.value;
}

// `text` with every byte that is not part of a UTF-8 character shown as
// \xNN, so that a name in a legacy encoding can be read and typed.
std::string ShowBytes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t length = 1;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0xc2 && c <= 0xf4) length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    if (length > 1 && IsUtf8(std::string_view(text).substr(i, length))) {
      out.append(text, i, length);
      i += length;
      continue;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    ++i;
  }
  return out;
}

void SetDiffFields(Seams& seams, Params& params) {
  params["branch"] = gitBranch(seams);
  params["sourceControlSystem"] = "git";
}

}  // namespace

messageDiffCreate createDiffApi(Seams& seams, Params params,
                                const nlohmann::json& changes) {
  SetDiffFields(seams, params);
  try {
    params["changes"] = Encode(changes);
  } catch (const std::exception&) {
    term::Fatalln(seams, {"failed to create diff"});
  }
  return DiffAnswer(seams,
                    callMethod(seams, "differential.creatediff", params));
}

messageDiffCreate createDiffApi(Seams& seams, Params params,
                                const ChangesText& changes) {
  SetDiffFields(seams, params);
  if (!changes.valid()) {
    // Text that is not UTF-8 cannot be sent as JSON; text that could not
    // be stored whole must not go as a cut one. The latter says why.
    if (!changes.error().empty()) {
      term::Fatalln(seams, {"failed to create diff:", changes.error()});
    }
    if (!changes.not_utf8_path().empty()) {
      term::Fatalln(seams,
                    {"failed to create diff: the file name \"" +
                     ShowBytes(changes.not_utf8_path()) +
                     "\" is not UTF-8, which Conduit cannot carry. Rename "
                     "it (git mv) to a UTF-8 name and try again."});
    }
    term::Fatalln(seams, {"failed to create diff"});
  }
  // Megabytes of records: read from their file and escaped a piece at a
  // time while the call is sent, never held whole.
  StreamedParam streamed;
  streamed.name = "changes";
  streamed.form_size = changes.FormSize();
  streamed.open_form = [&changes]() -> HttpBodySource::Reader {
    auto reader = std::make_shared<ChangesText::FormReader>(changes.OpenForm());
    return [reader](char* out, size_t capacity) {
      return reader->Read(out, capacity);
    };
  };
  return DiffAnswer(
      seams, callMethod(seams, "differential.creatediff", params, streamed));
}

void createRevisionApi(Seams& seams, revisions& revision) {
  term::Println(seams, {"Creating revision"});
  json fields = json::object();  // members in sorted order
  fields["title"] = revision.fields.title;
  fields["summary"] = revision.fields.summary;
  fields["testPlan"] = revision.fields.testPlan;
  fields["reviewerPHIDs"] = ListOrNull(revision.fields.reviewerPHIDsJson);
  fields["ccPHIDs"] = ListOrNull(revision.fields.ccPHIDsJson);
  std::string text;
  try {
    text = Encode(fields);
  } catch (const std::exception&) {
    term::Fatalln(seams, {"ERROR : Failed to create revision."});
  }
  auto decoded = Decode<RevisionResult>(
      callMethod(seams, "differential.createrevision",
                 {{"fields", text}, {"diffid", revision.diffid}}),
      &ReadRevisionResult);
  if (decoded.Failed()) {
    term::Fatalln(seams, {"ERROR : Failed to create revision"});
  }
  if (decoded.ServerFailed()) term::Fatalln(seams, {decoded.Info()});
  revision.result = *decoded.value;
}

void UpdateRevisionApi(Seams& seams, revisions& revision,
                       const std::string& revision_number) {
  term::Println(seams, {"Updating revision..."});
  ordered_json fields = ordered_json::object();
  fields["Title"] = revision.fields.title;
  fields["Summary"] = revision.fields.summary;
  fields["TestPlan"] = revision.fields.testPlan;
  fields["RevisionID"] = revision.fields.revisionID;
  std::string text;
  try {
    text = fields.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const std::exception& e) {
    term::Fatalln(seams, {"Faied to update revision", e.what()});
  }
  auto decoded =
      Decode<RevisionResult>(callMethod(seams, "differential.updaterevision",
                                        {{"fields", text},
                                         {"id", revision_number},
                                         {"diffid", revision.diffid},
                                         {"message", revision.message}}),
                             &ReadRevisionResult);
  if (decoded.Failed()) {
    term::Fatalln(seams, {"ERROR : Failed to update. contact support"});
  }
  if (!decoded.error_code.is_null()) term::Fatalln(seams, {decoded.Info()});
  revision.result = *decoded.value;
}

}  // namespace quorin::review
