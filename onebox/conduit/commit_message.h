#ifndef ONEBOX_CONDUIT_COMMIT_MESSAGE_H_
#define ONEBOX_CONDUIT_COMMIT_MESSAGE_H_

#include <optional>
#include <string>
#include <vector>

#include "onebox/conduit/method.h"
#include "onebox/conduit/revision_store.h"

namespace onebox::conduit {

// Commit messages of Differential revisions, written and read the way
// Phabricator does: the title on the first line, the summary below it, then
// labelled fields ("Test Plan:", "Reviewers:", "Subscribers:",
// "Differential Revision:"), each running until the next label.

// The answer of differential.parsecommitmessage for `corpus`: {"errors",
// "fields", "revisionIDFieldInfo"}. `users` resolves reviewer and
// subscriber names; with `partial` a missing title or test plan is no
// error. `base_url` is the valid domain of revision addresses.
Json ParseCommitMessage(const std::string& corpus,
                        const std::vector<User>& users, bool partial,
                        const std::string& base_url);

// The message of a revision. With `editing` every field is shown, empty
// ones too, so the author can fill them in; otherwise empty fields are left
// out. `revision_uri` adds the "Differential Revision:" line.
std::string RenderCommitMessage(const RevisionText& text,
                                const std::vector<User>& users, bool editing,
                                const std::optional<std::string>& revision_uri);

// The revision number of a "Differential Revision:" value: "D12", "12" or
// an address whose path ends in "/D12".
std::optional<int64_t> RevisionNumberOf(const std::string& value);

}  // namespace onebox::conduit

#endif  // ONEBOX_CONDUIT_COMMIT_MESSAGE_H_
