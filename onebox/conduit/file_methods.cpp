/*
 * Stores and returns a team's binary files as rows of the files table. A client can first call
 * Allocate with a hash and length: a match gives the PHID of a stored row, otherwise the client is
 * told to send the bytes. Upload makes a new PHID, which Download later takes. Content crosses the
 * API as Base64 but is stored as raw bytes. Each query carries the caller's team_id, so one team's
 * files neither match nor open for another.
 */
#include "onebox/conduit/file_methods.h"

#include <cctype>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "onebox/conduit/dispatcher.h"
#include "onebox/conduit/params.h"
#include "onebox/conduit/phid.h"
#include "onebox/database.h"
#include "onebox/encoding.h"

namespace onebox::conduit {
namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(c));
  return text;
}

MethodResult DatabaseError(const std::string& what, const Statement& stmt) {
  return MethodResult::Error(kErrConduitCore, what + ": " + stmt.error());
}

MethodResult Allocate(const CallContext& call) {
  // SQLite compares text case-sensitively by default, so the client's hash is lowercased before it
  // is matched against sha1.
  const std::string hash =
      Lower(TextParam(call.params, "contentHash").value_or(""));
  const std::string length_text =
      TextParam(call.params, "contentLength").value_or("");
  std::optional<int64_t> length = ParseWholeNumber(length_text);
  // The length is checked before the hash, so a call with a bad length fails even when it has no
  // hash to look up.
  if (!length.has_value()) {
    return MethodResult::Error(
        kErrConduitCore,
        "contentLength must be a whole number of bytes, not \"" + length_text +
            "\".");
  }
  Json result = Json::object();
  result["upload"] = true;
  result["filePHID"] = nullptr;
  // Without a hash there is nothing to match, so the answer stays upload true with a null
  // filePHID.
  if (hash.empty()) return MethodResult::Ok(std::move(result));
  std::string error;
  std::string phid = call.state.WithDatabase([&](Database& db) {
    // Upload stores a row without looking for an equal one, so several rows may match; the lowest
    // rowid is taken to keep the answer steady.
    Statement query(db.handle(), R"sql(
        SELECT phid FROM files
        WHERE team_id = ?1 AND sha1 = ?2 AND size = ?3
        ORDER BY rowid LIMIT 1)sql");
    query.Bind(1, call.caller.team_id).Bind(2, hash).Bind(3, *length);
    std::string found = query.Step() ? query.ColumnText(0) : "";
    error = query.error();
    return found;
  });
  // An empty phid can mean no match or a failed query, so the error is looked at first; otherwise
  // a database failure would read as a request to upload.
  if (!error.empty()) {
    return MethodResult::Error(kErrConduitCore,
                               "cannot look up files: " + error);
  }
  if (!phid.empty()) {
    result["upload"] = false;
    result["filePHID"] = phid;
  }
  return MethodResult::Ok(std::move(result));
}

MethodResult Upload(const CallContext& call) {
  std::optional<std::string> encoded = TextParam(call.params, "data_base64");
  if (!encoded.has_value()) {
    return MethodResult::Error(kErrConduitCore,
                               "file.upload needs \"data_base64\".");
  }
  std::optional<std::string> data = Base64Decode(*encoded);
  if (!data.has_value()) {
    return MethodResult::Error(
        kErrConduitCore,
        "\"data_base64\" is not standard Base64 with padding.");
  }
  const std::string name = TextParam(call.params, "name").value_or("");
  const std::string phid = NewPhid("FILE");
  return call.state.WithDatabase([&](Database& db) {
    // Bound as text of the exact length and cast, so that every byte
    // (NULs included) is kept and the column holds a BLOB.
    Statement insert(db.handle(), R"sql(
        INSERT INTO files (phid, team_id, name, size, sha1, content,
                           author_phid, created_at)
        VALUES (?1, ?2, ?3, ?4, ?5, CAST(?6 AS BLOB), ?7, ?8))sql");
    insert.Bind(1, phid)
        .Bind(2, call.caller.team_id)
        .Bind(3, name)
        .Bind(4, static_cast<int64_t>(data->size()))
        .Bind(5, Sha1Hex(*data))
        .Bind(6, *data)
        .Bind(7, call.caller.phid)
        .Bind(8, static_cast<int64_t>(std::time(nullptr)));
    insert.Step();
    if (!insert.ok()) return DatabaseError("cannot store the file", insert);
    return MethodResult::Ok(phid);
  });
}

MethodResult Download(const CallContext& call) {
  const std::string phid = TextParam(call.params, "phid").value_or("");
  // Optional rather than a plain string, so that a stored file of zero bytes is still told apart
  // from a missing one.
  std::optional<std::string> content;
  std::string error;
  call.state.WithDatabase([&](Database& db) {
    Statement query(
        db.handle(),
        "SELECT content FROM files WHERE phid = ?1 AND team_id = ?2");
    query.Bind(1, phid).Bind(2, call.caller.team_id);
    if (query.Step()) content = query.ColumnText(0);
    error = query.error();
  });
  if (!error.empty()) {
    return MethodResult::Error(kErrConduitCore,
                               "cannot read the file: " + error);
  }
  if (!content.has_value()) {
    return MethodResult::Error("ERR-BAD-PHID",
                               "No such file exists: \"" + phid + "\".");
  }
  return MethodResult::Ok(Base64Encode(*content));
}

}  // namespace

std::vector<Method> FileMethods() {
  return {
      {"file.allocate", &Allocate},
      {"file.upload", &Upload},
      {"file.download", &Download},
  };
}

}  // namespace onebox::conduit
