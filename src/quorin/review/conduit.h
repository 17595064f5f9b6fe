#pragma once

// Calls to the Conduit API of the current team's Phabricator server. This is
// the one place such a request is built: every code-review step goes through
// a typed wrapper below, which decodes the answer and applies its method's
// error policy (a fatal end, an error line, or a question).
//
// Members whose JSON value may be of any type are kept as their JSON text
// (the `...Json` fields), so callers can pass them on unchanged.

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "quorin/review/change.h"
#include "quorin/review/change_records_text.h"
#include "quorin/util/seams.h"

namespace quorin::review {

// A call's parameters. A null (nullopt) value is not sent at all; lists and
// objects are passed as their JSON text.
using Params = std::map<std::string, std::optional<std::string>>;

// Posts one call and returns the raw answer body. Every failure (no login,
// transport, a status outside 2xx) is a fatal end.
std::string callMethod(Seams& seams, const std::string& method,
                       const Params& params);

// The envelope members every answer carries.
struct ConduitStatus {
  std::optional<std::string> error_code;  // nullopt when JSON null
  std::optional<std::string> error_info;
};

// ------------------------------------------------------- differential.query
struct DiffResult {
  std::string id, phid, title, uri, dateCreated, dateModified, authorPHID,
      status, statusName, branch, summary, testPlan, lineCount, activeDiffPHID;
  std::vector<std::string> diffs;
  std::string commitsJson = "null", reviewersJson = "null", ccsJson = "null";
  std::vector<std::vector<std::string>> hashes;  // pairs: kind, hash
  std::string projectsJson = "null";             // auxiliary
  std::string dependsOnJson = "null";            // auxiliary
  std::optional<std::string> repositoryPHID;
  std::string sourcePath;
};
std::vector<DiffResult> differentialQueryApi(Seams& seams,
                                             const Params& params);

// ------------------------------------------- differential.getcommitmessage
std::string getCommitMessageApi(Seams& seams, const Params& params);

// ----------------------------------------- differential.parsecommitmessage
struct ParsedFields {
  std::string title, summary, testPlan;
  std::string reviewerPHIDsJson = "null", ccPHIDsJson = "null";
  std::string revisionIDJson = "null";  // a JSON number when one is named
};
struct parseCommite {
  std::string errorsJson = "null";
  ParsedFields fields;
  std::string revisionIDFieldValue, revisionIDFieldValidDomain;
};
// Sends `message` up to its first "#" as the corpus.
parseCommite parseCommitMessageApi(Seams& seams, const std::string& message,
                                   const std::string& partial);

// -------------------------------------------------- differential.creatediff
struct messageDiffCreate {
  std::string diffid, phid, uri;
};
// `params` is the diff record without its "changes", which come as the
// object of change records keyed by path. "branch" and
// "sourceControlSystem" are set here.
messageDiffCreate createDiffApi(Seams& seams, Params params,
                                const nlohmann::json& changes);
// The same with the records as written by generateChanges.
messageDiffCreate createDiffApi(Seams& seams, Params params,
                                const ChangesText& changes);

// ------------------------------ differential.createrevision / updaterevision
struct RevisionFields {
  std::string title, summary, testPlan;
  std::string reviewerPHIDsJson = "null", ccPHIDsJson = "null";
  long long revisionID = 0;
};
struct RevisionResult {
  std::string revisionid, uri;
};
struct revisions {
  RevisionFields fields;
  std::string diffid;
  std::string message;  // the update comment
  RevisionResult result;
};
void createRevisionApi(Seams& seams, revisions& revision);
void UpdateRevisionApi(Seams& seams, revisions& revision,
                       const std::string& revision_number);

// ------------------------------------------------- differential.querydiffs
struct QueriedDiff {
  std::string id, revisionID, dateCreated, dateModified,
      sourceControlBaseRevision;
  std::string sourceControlPathJson = "null";
  std::string sourceControlSystem, branch;
  std::string bookmarkJson = "null";
  std::string creationMethod;
  std::string descriptionJson = "null";
  std::string unitStatus, lintStatus;
  std::vector<Change> changes;
  std::string properties = "null";  // raw JSON text
  std::string authorName, authorEmail;
};
struct diffQuery {
  std::map<std::string, QueriedDiff> result;  // keyed by diff id
  std::string error_code, error_info;
};
diffQuery differentialQueryDiffsApi(Seams& seams, const Params& params);

// --------------------------------------------- differential.setdiffproperty
void setDiffPropertyApi(Seams& seams, const std::string& name,
                        const std::string& diff_id, const std::string& data);

// ------------------------------------------------------- repository.query
struct RepoStaging {
  bool supported = false;
  std::string prefix;
  std::string uriJson = "null";
};
struct RepoInfo {
  std::string id, name, phid;
  std::optional<std::string> callsign;
  std::string monogram, vcs, uri, remoteURI;
  std::string descriptionJson = "null";
  bool isActive = false, isHosted = false, isImporting = false;
  std::string encodingJson = "null";
  RepoStaging staging;
};
std::vector<RepoInfo> repositoryQueryApi(Seams& seams, const Params& params);

// ------------------------------------------------------------ harbormaster
struct harbormasterQueryAutotargets {
  std::string lint, unit;  // build target PHIDs
};
harbormasterQueryAutotargets harbormasterQueryAutotargetsApi(
    Seams& seams, const std::string& diff_phid);

struct Buildable {
  std::string id, phid, monogram, uri, buildableStatus, buildableStatusName,
      buildablePHID, containerPHID;
  bool isManualBuildable = false;
};
struct Cursor {
  long long limit = 0;
  std::string afterJson = "null", beforeJson = "null";
};
struct queryBuildables {
  std::vector<Buildable> data;
  Cursor cursor;
};
queryBuildables harbormasterQueryBuildablesApi(
    Seams& seams, const std::string& buildable_phid);

void harbormasterSendmessageApi(Seams& seams, const Params& params);

// ----------------------------------------------------------------- file.*
struct FileAllocateData {
  bool upload = false;
  std::string filePHID;
};
FileAllocateData fileAllocateApi(Seams& seams, const Params& params);
// The file PHID; empty when the user chose to go on after a failed upload.
std::string uploadFileApi(Seams& seams, const Params& params);
// The raw answer body; the caller decodes it.
std::string fileDownloadApi(Seams& seams, const std::string& phid);

// ----------------------------------------------------------- user.query
struct PhabricatorUser {
  std::string phid, userName, realName, image, uri;
  std::vector<std::string> roles;
};
std::vector<PhabricatorUser> userQueryApi(Seams& seams, const Params& params);

// ---------------------------------------------------- diffusion.querycommits
struct queryCommits {
  std::string dataJson = "null";
  std::string identifierMapJson = "null";
  Cursor cursor;
};
queryCommits queryCommitsApi(Seams& seams, const Params& params);

}  // namespace quorin::review
