// The typed Conduit wrappers: decode the answer, then apply the method's
// error policy.

#include "quorin/review/conduit.h"

#include <nlohmann/json.hpp>

#include "quorin/review/commit_message.h"
#include "quorin/review/conduit_decode.h"
#include "quorin/review/conduit_parts.h"
#include "quorin/review/json_fields.h"
#include "quorin/term/printer.h"
#include "quorin/term/prompt.h"

namespace quorin::review {
namespace {

using nlohmann::json;
using namespace json_fields;
using namespace conduit_decode;

// A null list gives an empty result. Any inner item that is not a list of strings throws instead
// of being skipped, so a caller never gets a partly read list. The length of an inner list is not
// checked, so code that uses an entry as a kind and hash pair must check its size first.
std::vector<std::vector<std::string>> Hashes(const json& object) {
  std::vector<std::vector<std::string>> out;
  const json& list = Array(object, "hashes");
  if (list.is_null()) return out;
  for (const json& pair : list) {
    if (!pair.is_array()) throw JsonFieldError("hashes: not a list of lists");
    std::vector<std::string> items;
    for (const json& item : pair) {
      if (!item.is_string()) throw JsonFieldError("hashes: not a string");
      items.push_back(item.get<std::string>());
    }
    out.push_back(std::move(items));
  }
  return out;
}

DiffResult ReadDiffResult(const json& r) {
  DiffResult d;
  d.id = Text(r, "id");
  d.phid = Text(r, "phid");
  d.title = Text(r, "title");
  d.uri = Text(r, "uri");
  d.dateCreated = Text(r, "dateCreated");
  d.dateModified = Text(r, "dateModified");
  d.authorPHID = Text(r, "authorPHID");
  d.status = Text(r, "status");
  d.statusName = Text(r, "statusName");
  d.branch = Text(r, "branch");
  d.summary = Text(r, "summary");
  d.testPlan = Text(r, "testPlan");
  d.lineCount = Text(r, "lineCount");
  d.activeDiffPHID = Text(r, "activeDiffPHID");
  d.diffs = TextList(r, "diffs");
  // Phabricator writes a non-empty reviewer or subscriber list as an object
  // keyed by PHID, so any JSON value is taken here.
  d.commitsJson = Raw(r, "commits");
  d.reviewersJson = Raw(r, "reviewers");
  d.ccsJson = Raw(r, "ccs");
  d.hashes = Hashes(r);
  // These two lists sit one level down, under keys that contain a colon. They are kept as JSON
  // text, and a null list dumps as "null", the same text as the field's default.
  const json& aux = Object(r, "auxiliary");
  d.projectsJson = Array(aux, "phabricator:projects").dump();
  d.dependsOnJson = Array(aux, "phabricator:depends-on").dump();
  // Only a string sets the field; null or another type leaves it nullopt, which callers can tell
  // apart from an empty PHID.
  const json& repo = Member(r, "repositoryPHID");
  if (repo.is_string()) d.repositoryPHID = repo.get<std::string>();
  d.sourcePath = Text(r, "sourcePath");
  return d;
}

// The two positions stay JSON text, so a null, a number and a string remain distinct. Both
// querybuildables and querycommits answers are read through this function.
Cursor ReadCursor(const json& c) {
  Cursor cursor;
  cursor.limit = Integer(c, "limit");
  cursor.afterJson = Raw(c, "after");
  cursor.beforeJson = Raw(c, "before");
  return cursor;
}

// Applies one record reader to a whole list, keeping the server's order. Null counts as an empty
// list. Other non-list values must be refused before the loop, since iterating a JSON object would
// walk its values and iterating a scalar would yield the scalar itself as one item. An exception
// from the reader passes through, so one bad record fails the whole list.
template <typename T>
std::vector<T> ReadList(const json& list, T (*read)(const json&)) {
  if (!list.is_null() && !list.is_array()) {
    throw JsonFieldError(std::string("cannot read ") + list.type_name() +
                         " into a list");
  }
  std::vector<T> out;
  if (list.is_null()) return out;
  for (const json& item : list) out.push_back(read(item));
  return out;
}

RepoInfo ReadRepo(const json& r) {
  RepoInfo repo;
  repo.id = Text(r, "id");
  repo.name = Text(r, "name");
  repo.phid = Text(r, "phid");
  // As with a diff's repository PHID, a value that is not a string leaves the optional unset
  // instead of throwing.
  const json& callsign = Member(r, "callsign");
  if (callsign.is_string()) repo.callsign = callsign.get<std::string>();
  repo.monogram = Text(r, "monogram");
  repo.vcs = Text(r, "vcs");
  repo.uri = Text(r, "uri");
  repo.remoteURI = Text(r, "remoteURI");
  repo.descriptionJson = Raw(r, "description");
  repo.isActive = Bool(r, "isActive");
  repo.isHosted = Bool(r, "isHosted");
  repo.isImporting = Bool(r, "isImporting");
  repo.encodingJson = Raw(r, "encoding");
  // The staging values are a nested object, so they are read from it and not from the repository
  // record.
  const json& staging = Object(r, "staging");
  repo.staging.supported = Bool(staging, "supported");
  repo.staging.prefix = Text(staging, "prefix");
  repo.staging.uriJson = Raw(staging, "uri");
  return repo;
}

Buildable ReadBuildable(const json& b) {
  Buildable out;
  out.id = Text(b, "id");
  out.phid = Text(b, "phid");
  out.monogram = Text(b, "monogram");
  out.uri = Text(b, "uri");
  out.buildableStatus = Text(b, "buildableStatus");
  out.buildableStatusName = Text(b, "buildableStatusName");
  out.buildablePHID = Text(b, "buildablePHID");
  out.containerPHID = Text(b, "containerPHID");
  out.isManualBuildable = Bool(b, "isManualBuildable");
  return out;
}

PhabricatorUser ReadUser(const json& u) {
  PhabricatorUser user;
  user.phid = Text(u, "phid");
  user.userName = Text(u, "userName");
  user.realName = Text(u, "realName");
  user.image = Text(u, "image");
  user.uri = Text(u, "uri");
  user.roles = TextList(u, "roles");
  return user;
}

QueriedDiff ReadQueriedDiff(const json& d) {
  QueriedDiff diff;
  diff.id = Text(d, "id");
  diff.revisionID = Text(d, "revisionID");
  diff.dateCreated = Text(d, "dateCreated");
  diff.dateModified = Text(d, "dateModified");
  diff.sourceControlBaseRevision = Text(d, "sourceControlBaseRevision");
  diff.sourceControlPathJson = Raw(d, "sourceControlPath");
  diff.sourceControlSystem = Text(d, "sourceControlSystem");
  diff.branch = Text(d, "branch");
  diff.bookmarkJson = Raw(d, "bookmark");
  diff.creationMethod = Text(d, "creationMethod");
  diff.descriptionJson = Raw(d, "description");
  diff.unitStatus = Text(d, "unitStatus");
  diff.lintStatus = Text(d, "lintStatus");
  const json& changes = Array(d, "changes");
  if (!changes.is_null()) {
    for (const json& item : changes) {
      // DecodeChange reports failure through its Result, while the readers here use exceptions.
      // Converting it makes one unreadable change fail the entire diff, so no diff is returned
      // with some of its changes silently left out.
      Result<Change> change = DecodeChange(item);
      if (!change.ok()) throw JsonFieldError(ErrorText(change.error()));
      diff.changes.push_back(std::move(change).value());
    }
  }
  diff.properties = Raw(d, "properties");
  diff.authorName = Text(d, "authorName");
  diff.authorEmail = Text(d, "authorEmail");
  return diff;
}

}  // namespace

std::vector<DiffResult> differentialQueryApi(Seams& seams,
                                             const Params& params) {
  // The same three steps recur in most wrappers: callMethod returns the raw body, Decode runs the
  // lambda to build the typed value, and a policy function settles the errors and supplies what is
  // returned.
  auto decoded = Decode<std::vector<DiffResult>>(
      callMethod(seams, "differential.query", params),
      [](const json& r) { return ReadList(r, &ReadDiffResult); });
  return PolicyA(seams, decoded, {"Failed to differential query", ""});
}

std::string getCommitMessageApi(Seams& seams, const Params& params) {
  auto decoded = Decode<std::string>(
      callMethod(seams, "differential.getcommitmessage", params),
      [](const json& r) {
        // Null is accepted and becomes an empty message. Any other non-string type is an error, so
        // a number or an object is not passed off as message text.
        if (!r.is_null() && !r.is_string()) {
          throw JsonFieldError("commit message is not a string");
        }
        return r.is_null() ? std::string() : r.get<std::string>();
      });
  return PolicyA(seams, decoded,
                 {"Failed to get commit message. Contact suppport"});
}

parseCommite parseCommitMessageApi(Seams& seams, const std::string& message,
                                   const std::string& partial) {
  // Comment lines left from the editor must not reach the server's parser. DropCommentLines is
  // used and not ignoreComment, because the blank lines between paragraphs have to survive:
  // "T\n\n# x\nBody" is sent as "T\n\nBody".
  const std::string corpus = DropCommentLines(message);
  auto decoded = Decode<parseCommite>(
      callMethod(seams, "differential.parsecommitmessage",
                 {{"corpus", corpus}, {"partial", partial}}),
      [](const json& r) {
        parseCommite out;
        // Kept as JSON text and not acted on here, so a message with parse errors still returns
        // normally and the caller has to look at errorsJson.
        out.errorsJson = Array(r, "errors").dump();
        const json& fields = Object(r, "fields");
        out.fields.title = Text(fields, "title");
        out.fields.summary = Text(fields, "summary");
        out.fields.testPlan = Text(fields, "testPlan");
        out.fields.reviewerPHIDsJson = Array(fields, "reviewerPHIDs").dump();
        out.fields.ccPHIDsJson = Array(fields, "ccPHIDs").dump();
        out.fields.revisionIDJson = Raw(fields, "revisionID");
        const json& info = Object(r, "revisionIDFieldInfo");
        out.revisionIDFieldValue = Text(info, "value");
        out.revisionIDFieldValidDomain = Text(info, "validDomain");
        return out;
      });
  // The dereference below needs a decoded value, so this branch relies on Fatalln not returning.
  if (decoded.Failed()) {
    term::Fatalln(seams, {"Failed to parse commite message, Contact support"});
  }
  return *decoded.value;
}

// Parses the envelope itself instead of going through Decode, because the result is an object
// keyed by diff id whose empty form is a list. The error members are stored in the returned record
// too, so a caller can still read them when only one of the two is filled.
diffQuery differentialQueryDiffsApi(Seams& seams, const Params& params) {
  std::string body = callMethod(seams, "differential.querydiffs", params);
  diffQuery out;
  try {
    json answer = json::parse(body);
    out.error_code = Text(answer, "error_code");
    out.error_info = Text(answer, "error_info");
    const json& result = Member(answer, "result");
    // An empty PHP array is how the server writes "no diffs".
    if (result.is_object()) {
      // The object's key becomes the map key; it is not compared with the id inside the diff. The
      // map sorts keys as text, so "10" comes before "9" and its last entry need not be the newest
      // diff.
      for (const auto& [id, diff] : result.items()) {
        out.result[id] = ReadQueriedDiff(diff);
      }
    } else if (!result.is_null() && !(result.is_array() && result.empty())) {
      throw JsonFieldError("diffs are not an object");
    }
  } catch (const std::exception&) {
    term::Fatalln(seams, {"Failed to diff query. Try again"});
  }
  // Both texts must be non-empty to end the run. This comes after the try block, so the server's
  // own explanation is printed and not the general retry message.
  if (!out.error_code.empty() && !out.error_info.empty()) {
    term::Fatalln(seams, {out.error_info});
  }
  return out;
}

void setDiffPropertyApi(Seams& seams, const std::string& name,
                        const std::string& diff_id, const std::string& data) {
  callMethod(seams, "differential.setdiffproperty",
             {{"name", name}, {"diff_id", diff_id}, {"data", data}});
}

std::vector<RepoInfo> repositoryQueryApi(Seams& seams, const Params& params) {
  auto decoded = Decode<std::vector<RepoInfo>>(
      callMethod(seams, "repository.query", params),
      [](const json& r) { return ReadList(r, &ReadRepo); });
  return PolicyA(seams, decoded, {"Failed to get Repository info."});
}

// Asks for the lint and unit build targets of one diff. The indexed parameter names spell out a
// list, since a parameter value is a single text, and the answer's map is read back under the same
// two key names.
harbormasterQueryAutotargets harbormasterQueryAutotargetsApi(
    Seams& seams, const std::string& diff_phid) {
  auto decoded = Decode<harbormasterQueryAutotargets>(
      callMethod(seams, "harbormaster.queryautotargets",
                 {{"objectPHID", diff_phid},
                  {"targetKeys[0]", "arcanist.lint"},
                  {"targetKeys[1]", "arcanist.unit"}}),
      [](const json& r) {
        const json& map = Object(r, "targetMap");
        return harbormasterQueryAutotargets{Text(map, "arcanist.lint"),
                                            Text(map, "arcanist.unit")};
      });
  // An unreadable answer prints an error and gives two empty PHIDs instead of a fatal end, so
  // callers must check for empty before using them.
  if (decoded.Failed()) {
    term::Errorln(seams, {"Error : HarbormasterQueryAutotargets"});
    return {};
  }
  return *decoded.value;
}

queryBuildables harbormasterQueryBuildablesApi(
    Seams& seams, const std::string& buildable_phid) {
  // The "[]" in the parameter name makes the single PHID a list of one, and the boolean is sent as
  // the text "false" because parameters hold only strings.
  auto decoded = Decode<queryBuildables>(
      callMethod(seams, "harbormaster.querybuildables",
                 {{"buildablePHIDs[]", buildable_phid},
                  {"manualBuildables", "false"}}),
      [](const json& r) {
        queryBuildables out;
        out.data = ReadList(Array(r, "data"), &ReadBuildable);
        out.cursor = ReadCursor(Object(r, "cursor"));
        return out;
      });
  return PolicyBC(seams, decoded, "Error QueryBuildables", false);
}

void harbormasterSendmessageApi(Seams& seams, const Params& params) {
  callMethod(seams, "harbormaster.sendmessage", params);
}

namespace {

// Shared by fileAllocateAnswer and plainFileAllocate, so both read a body by the same rules and
// differ only in how they treat a failure.
Decoded<FileAllocateData> DecodeFileAllocate(const std::string& body) {
  return Decode<FileAllocateData>(body, [](const json& r) {
    return FileAllocateData{Bool(r, "upload"), Text(r, "filePHID")};
  });
}

// The result is the bare PHID and not an object. A null one reads as an empty string; any other
// non-string type throws.
Decoded<std::string> DecodeFileUpload(const std::string& body) {
  return Decode<std::string>(body, [](const json& r) {
    if (!r.is_null() && !r.is_string()) {
      throw JsonFieldError("file PHID is not a string");
    }
    return r.is_null() ? std::string() : r.get<std::string>();
  });
}

}  // namespace

FileAllocateData fileAllocateApi(Seams& seams, const Params& params) {
  return fileAllocateAnswer(seams, callMethod(seams, "file.allocate", params));
}

// Split from the call itself, so a body that was already fetched gets the same handling as one
// from fileAllocateApi. Returning past the check needs a decoded value, which again relies on
// Fatalln not returning.
FileAllocateData fileAllocateAnswer(Seams& seams, const std::string& body) {
  auto decoded = DecodeFileAllocate(body);
  if (decoded.Failed()) term::Fatalln(seams, {"Failed to upload file"});
  return *decoded.value;
}

// Prints nothing and ends nothing: a body that gives no value comes back as nullopt, and the
// caller decides what to do next.
std::optional<FileAllocateData> plainFileAllocate(const std::string& body) {
  return DecodeFileAllocate(body).value;
}

std::string uploadFileApi(Seams& seams, const Params& params) {
  auto name = params.find("name");
  // The name serves only the question asked after a failed upload. A missing or null parameter
  // leaves it empty, and the upload is sent either way.
  std::string file = name != params.end() && name->second ? *name->second : "";
  return uploadFileAnswer(seams, file,
                          callMethod(seams, "file.upload", params));
}

// A yes or no check without messages or questions. It needs both a readable body and no failure
// reported by the server, the same two conditions uploadFileAnswer tests one after the other.
bool plainFileUpload(const std::string& body) {
  auto decoded = DecodeFileUpload(body);
  return !decoded.Failed() && !decoded.ServerFailed();
}

// Treats the two kinds of failure differently. An answer that cannot be read is fatal, while an
// error reported by the server lets the user choose to go on without the file. An empty return
// therefore has to be handled by the caller as "no file PHID".
std::string uploadFileAnswer(Seams& seams, const std::string& file,
                             const std::string& body) {
  auto decoded = DecodeFileUpload(body);
  if (decoded.Failed()) {
    term::Fatalln(seams, {"ERROR : Failed to upload.Try again"});
  }
  if (decoded.ServerFailed()) {
    if (!term::Ask(
            seams,
            "Failed to upload binary " + file + " Do you want to continue",
            false)) {
      // Declining ends the program with status 0, so a calling script sees a normal exit and not
      // an error.
      seams.exiter->Exit(0);
    }
    return "";
  }
  return *decoded.value;
}

// The body is not decoded, so an error the server reports inside it is not noticed here and is
// left to the caller.
std::string fileDownloadApi(Seams& seams, const std::string& phid) {
  return callMethod(seams, "file.download", {{"phid", phid}});
}

std::vector<PhabricatorUser> userQueryApi(Seams& seams, const Params& params) {
  auto decoded = Decode<std::vector<PhabricatorUser>>(
      callMethod(seams, "user.query", params),
      [](const json& r) { return ReadList(r, &ReadUser); });
  return PolicyBC(seams, decoded, "Failed to get other user", true);
}

// The commit data and identifier map stay JSON text, leaving their layout to the caller. Only the
// cursor is decoded, through the same reader that harbormasterQueryBuildablesApi uses.
queryCommits queryCommitsApi(Seams& seams, const Params& params) {
  auto decoded = Decode<queryCommits>(
      callMethod(seams, "diffusion.querycommits", params), [](const json& r) {
        queryCommits out;
        out.dataJson = Array(r, "data").dump();
        out.identifierMapJson = Raw(r, "identifierMap");
        out.cursor = ReadCursor(Object(r, "cursor"));
        return out;
      });
  return PolicyBC(seams, decoded, "ERROR : Failed to queury commits", true);
}

}  // namespace quorin::review
