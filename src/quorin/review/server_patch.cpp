/*
 * Builds patch text from a diff in a query answer and decides where each binary content comes
 * from. gitpatch hands BuildPatch a fetch function: ids with the base-side prefix are read from
 * the local base commit, the others are downloaded through getBlob.
 */
#include "quorin/review/server_patch.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "quorin/review/blob_reader.h"
#include "quorin/review/patch_text.h"
#include "quorin/term/printer.h"
#include "quorin/util/strings.h"

namespace quorin::review {

std::string getBlob(Seams& seams, const std::string& phid,
                    const std::string& name) {
  term::Println(seams, {"Downloading Binary Data for ", name, "..."});
  std::string body = fileDownloadApi(seams, phid);
  // Stays unset on failure, which keeps an empty file that decoded well apart from a failed
  // download.
  std::optional<std::string> data;
  try {
    nlohmann::json answer = nlohmann::json::parse(body);
    // A missing "result" reads as null and fails the string test; malformed JSON throws and ends
    // in the same failure branch.
    if (answer.is_object() && answer["result"].is_string()) {
      data = util::Base64Decode(answer["result"].get<std::string>());
    }
  } catch (const std::exception&) {
  }
  if (!data) {
    term::Errorln(seams, {"Failed to Download"});
    return "";
  }
  return *data;
}

BlobFetcher ServerBlobs(Seams& seams) {
  // Holds a reference, so `seams` must outlive the returned function.
  return [&seams](const std::string& phid, const std::string& name) {
    return getBlob(seams, phid, name);
  };
}

std::string gitpatch(Seams& seams, const diffQuery& bundle,
                     const std::string& diff_id) {
  auto diff = bundle.result.find(diff_id);
  if (diff == bundle.result.end()) return "";
  // Old sides the server lacks come from the base commit of the working
  // copy, if it has that commit; else they stay empty and git apply says
  // which file it cannot patch.
  const std::string base = diff->second.sourceControlBaseRevision;
  BlobReader local(seams);
  BlobFetcher server = ServerBlobs(seams);
  BlobFetcher fetch = [&](const std::string& phid, const std::string& name) {
    const std::string_view prefix = kBaseSidePrefix;
    // What follows the prefix is passed on as the path to read.
    if (phid.compare(0, prefix.size(), prefix) == 0) {
      if (base.empty()) return std::string();
      return getFileDataAtRevision(local, phid.substr(prefix.size()), base);
    }
    return server(phid, name);
  };
  return BuildPatch(seams, diff->second.changes, fetch);
}

}  // namespace quorin::review
