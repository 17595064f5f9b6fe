/*
 * Produces the message of a revision and the record sent for it. buildCommitMessage yields a
 * message parsed by the server, taken from the editor loop for a new revision or, for an update,
 * from the server's current text after the repository and ownership checks.
 * buildRevisionFromCommitMessage then turns that parse result into the record. For an update the
 * record also carries a comment the user edits, drafted from local commits and held in a JSON
 * scratch file keyed by revision number. ForgetUpdateComment drops the entry after the update, so
 * that the next one starts from a new draft.
 */
#include "quorin/review/revision_message.h"

#include <fstream>

#include "quorin/login/store.h"
#include "quorin/review/commit_message.h"
#include "quorin/review/git_exec.h"
#include "quorin/review/revision_lookup.h"
#include "quorin/term/printer.h"
#include "quorin/term/prompt.h"
#include "quorin/util/files.h"
#include "quorin/util/strings.h"
#include "quorin/util/temp_file.h"

namespace quorin::review {
namespace {

using nlohmann::json;

// Rounds of the editor before the message loop gives up.
constexpr int kMaxEditorRounds = 50;

// Closing before the check flushes the buffer, so that a late failure such as a full disk shows in
// the result instead of being lost in the destructor.
bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// Text that is not a JSON array counts as empty too: with exceptions off, a failed parse gives a
// discarded value, for which is_array() is false. Both "null" and blank text therefore read as an
// empty list.
bool IsEmptyList(const std::string& text) {
  json list = json::parse(text, nullptr, false);
  return !list.is_array() || list.empty();
}

// The parse result with the revision number taken from the query's first
// revision when there is one.
parseCommite revisionRawCorpus(Seams& seams, const std::string& message,
                               const std::string& partial,
                               const std::vector<DiffResult>& query) {
  parseCommite parsed = parseCommitMessageApi(seams, message, partial);
  // The id goes in as bare text where JSON is expected; "12" is later parsed as the integer 12.
  if (!query.empty()) parsed.fields.revisionIDJson = query[0].id;
  return parsed;
}

std::map<std::string, std::string> ReadScratch(Seams& seams,
                                               const information& info) {
  std::string text = readScratchJSONFile(seams, info, ScratchPath(info));
  std::map<std::string, std::string> map;
  // Blank text means no entries yet; parsing it would throw and be reported as an error.
  if (util::TrimSpace(text).empty()) return map;
  try {
    // Throws for malformed JSON and also for values that are not strings; either way the run goes
    // on with an empty map.
    map = json::parse(text).get<std::map<std::string, std::string>>();
  } catch (const std::exception&) {
    term::Errorln(seams, {"ERROR : update message error"});
    map.clear();
  }
  return map;
}

// The first "/<digits>/" of `text`, without the slashes; "" when none.
std::string FirstNumber(const std::string& text) {
  for (size_t slash = text.find('/'); slash != std::string::npos;
       slash = text.find('/', slash + 1)) {
    size_t end = slash + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end > slash + 1 && end < text.size() && text[end] == '/') {
      return text.substr(slash + 1, end - slash - 1);
    }
  }
  return "";
}

// Lets the user edit map[number] through a temporary file, puts the edited text back and writes
// the whole map to `path`. The map is changed in place, and the caller reads the edited comment
// from it afterwards. A failure to write either file ends the run.
void writeScratchJSONFile(Seams& seams, const std::string& path,
                          std::map<std::string, std::string>& map,
                          const std::string& number) {
  Result<util::TempFile> file =
      util::TempFile::Create("differential-update-comments_");
  if (!file.ok() || !WriteText(file.value().path(), map[number])) {
    term::Fatalln(seams, {"failed to write scratch JSON file",
                          file.ok() ? "" : ErrorText(file.error())});
  }
  map[number] = updateMessagetmp(seams, file.value().path());
  // Saved before the update is sent, so the comment can be offered again if a later step fails.
  Error error = util::WriteFileAtomic(path, json(map).dump(), 0644);
  if (error) {
    term::Fatalln(seams,
                  {"failed to write scratch JSON file", ErrorText(error)});
  }
}

}  // namespace

// Inside .git, where git does not list the file as untracked.
std::string ScratchPath(const information& info) {
  return info.Root() + "/.git/velmora/update-messages.json";
}

// Makes one server call per commit to split its message into fields, of which only the title is
// used. The map's key order decides which commit is the first. Titles "A", "B" and "C" give the
// title "\nA" and the summary "\nB\nC"; without commits the fields stay an empty object.
DefaultFields parseCommitMessagesIntoFields(
    Seams& seams,
    const std::map<std::string, std::map<std::string, std::string>>& commits) {
  DefaultFields out;
  bool first = true;
  for (const auto& [key, record] : commits) {
    std::string hash = record.count("commit") ? record.at("commit") : key;
    // A leading newline is cut before the hash is shortened, or it would take one of the 12
    // characters.
    if (!hash.empty() && hash[0] == '\n') hash.erase(0, 1);
    const std::string summary =
        record.count("summary") ? record.at("summary") : "";
    out.commit_lines.push_back(hash.substr(0, 12) + " " + summary);
    const std::string message =
        record.count("message") ? record.at("message") : "";
    parseCommite parsed = parseCommitMessageApi(seams, message, "true");
    if (first) {
      out.fields["title"] = "\n" + parsed.fields.title;
      first = false;
    } else {
      std::string summary_text = out.fields.value("summary", "");
      out.fields["summary"] = summary_text + "\n" + parsed.fields.title;
    }
  }
  return out;
}

// Fills the server's template with defaults from the commits, writes it to a temporary file and
// reopens that same file each round, so earlier edits carry over. A round returns its parse result
// when title and test plan are present, the server names no errors, and reviewers are given or
// waived. Otherwise the user is asked how to go on; refusing to edit again, or ended input, ends
// the run with status 1.
parseCommite getCommitMessageFromUser(Seams& seams, information& info) {
  if (info.BaseCommit().empty()) {
    buildBaseCommit(seams, info, info.run.symbolicBaseCommit);
  }
  DefaultFields defaults = parseCommitMessagesIntoFields(
      seams, localCommiteInformation(seams, info));
  std::string fields_text;
  try {
    // Strict dumping throws on invalid UTF-8; the error is printed and the request goes out with
    // fields_text still empty.
    fields_text =
        defaults.fields.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const std::exception& e) {
    term::Println(seams, {e.what()});
  }
  const std::string message =
      getCommitMessageApi(seams, {{"fields", fields_text}, {"edit", "create"}});
  const std::string text =
      addTemplate(message, gitBranch(seams), defaults.commit_lines);

  Result<util::TempFile> file =
      util::TempFile::Create("differential-create-comments_");
  if (!file.ok()) {
    // Without the file there is nothing to edit: the run cannot go on.
    term::Errorln(seams, {"Failed to generate tmp file. Contact support"});
    seams.exiter->Exit(1);
  }
  if (!WriteText(file.value().path(), text)) {
    term::Fatalln(seams, {"failed to write. Contact Support"});
  }
  std::string previous;
  for (int round = 1;; ++round) {
    const std::string edited = updateMessagetmp(seams, file.value().path());
    // Comment lines go (parseCommitMessageApi drops them); the blank lines
    // between a summary's paragraphs stay, as arcanist keeps them.
    parseCommite parsed = revisionRawCorpus(seams, edited, "false", {});
    std::vector<std::string> missing;
    if (parsed.fields.title.empty()) {
      term::Println(seams,
                    {"- Invalid or missing field \"Title\": You must provide a "
                     "revision title in\n\t\tthe first line of your commit "
                     "message."});
      missing.push_back("a title");
    }
    if (parsed.fields.testPlan.empty()) {
      term::Println(
          seams,
          {"- Invalid or missing field \"Test Plan\": You must provide a test "
           "plan.\n      Describe the actions you performed to verify the "
           "behavior of this\n      change."});
      missing.push_back("a test plan");
    }
    // The server's errors repeat the missing fields, or name others.
    const bool server_errors = !IsEmptyList(parsed.errorsJson);
    if (server_errors) term::Println(seams, {parsed.errorsJson});
    const bool no_reviewers = IsEmptyList(parsed.fields.reviewerPHIDsJson);
    const bool failed = !missing.empty() || server_errors;
    const std::string lack =
        !missing.empty()
            ? "The message lacks " + util::Join(missing, " and ") + "."
        : server_errors ? std::string(
                              "The server named errors in the message "
                              "(above).")
                        : "The message names no reviewers (a \"Reviewers:\" "
                          "line).";
    // Past this point either the message failed or only its reviewers are missing.
    if (!failed && !no_reviewers) return parsed;
    // Reopening the editor cannot help when it gave back what it was given
    // without anyone at a terminal to change it, nor without end.
    if ((!seams.stdin_is_terminal && round > 1 && edited == previous) ||
        round >= kMaxEditorRounds) {
      term::Errorln(seams,
                    {lack, "The editor was run " + std::to_string(round) +
                               " times; edit the message and run the "
                               "command again."});
      seams.exiter->Exit(1);
    }
    // Set only after the check above, which must compare with the text of the round before.
    previous = edited;
    if (failed) {
      std::optional<bool> again =
          term::AskAnswered(seams,
                            "You must resolve these errors to continue.\n  Do "
                            "you want to edit the message?",
                            true);
      // Ended input is kept apart from a typed no, so that the last output can say what the
      // message lacks.
      if (!again.has_value()) {
        term::Errorln(seams, {term::kInputEndedMessage, lack});
        seams.exiter->Exit(1);
      }
      if (*again) continue;
      term::Errorln(seams, {"Message has unresolved errors."});
      seams.exiter->Exit(1);
    }
    std::optional<bool> anyway = term::AskAnswered(
        seams, "You have not specified any reviewers. Continue anyway?", false);
    if (!anyway.has_value()) {
      term::Errorln(seams, {term::kInputEndedMessage, lack,
                            "Add one, or answer yes to go on without."});
      seams.exiter->Exit(1);
    }
    // A no falls through to the next round, where reviewers can be added in the editor.
    if (*anyway) return parsed;
  }
}

// Only the first revision is compared with the stored login. An empty list passes, so a caller has
// to deal with an unknown revision itself, as buildCommitMessage does beforehand.
void checkRevisionOwnership(Seams& seams,
                            const std::vector<DiffResult>& found) {
  if (found.empty()) return;
  if (found[0].authorPHID != login::GetAuthOrDie(seams).Phid) {
    term::Fatalln(
        seams,
        {"You don't own revision D" + found[0].id + " '" + found[0].title +
         "'. You can only update revisions you own. You can "
         "'Commandeer' this revision from the web interface if you "
         "want to become the owner."});
  }
}

// Any command other than "create" takes the update path. There the user may waive a repository
// mismatch but not the ownership check, and the parse result gets the id of the revision found.
parseCommite buildCommitMessage(Seams& seams, information& info,
                                const std::string& number,
                                const std::string& command) {
  if (command == "create") return getCommitMessageFromUser(seams, info);
  std::vector<DiffResult> found =
      differentialQueryApi(seams, {{"ids[]", number}});
  if (found.empty()) {
    // Nothing may be sent for a revision the server does not know.
    term::Fatalln(seams, {"ERROR : Revision D" + number + " not found."});
  }
  // A revision without a repository, or with one the server returns nothing for, skips the
  // comparison.
  if (found[0].repositoryPHID.has_value() &&
      !found[0].repositoryPHID->empty()) {
    std::vector<RepoInfo> repositories =
        repositoryQueryApi(seams, {{"phids[]", *found[0].repositoryPHID}});
    if (!repositories.empty()) {
      Result<std::string> url =
          execLocal(seams, "git ls-remote --get-url origin");
      if (!url.ok()) {
        term::Fatalln(
            seams, {"Repository not found in local", ErrorText(url.error())});
      }
      // Only the first number between slashes is compared, so one repository reached through ssh
      // and through http can still match. Declining is the user's choice and not an error, hence
      // status 0.
      if (FirstNumber(repositories[0].uri) != FirstNumber(url.value()) &&
          !term::Ask(seams,
                     "You are trying to update a diff which is not in the same "
                     "repository. Do you want to continue ?",
                     false)) {
        seams.exiter->Exit(0);
      }
    }
  }
  checkRevisionOwnership(seams, found);
  std::string message =
      getCommitMessageApi(seams, {{"revision_id", number}, {"edit", "false"}});
  return revisionRawCorpus(seams, message, "false", found);
}

// Copies the parsed fields and, when info.run.diffNumber is set, adds the update comment. A number
// without a scratch entry gets a draft made from recent commits; an entry already there is offered
// for editing again as it was left. Without a number the scratch file is not touched.
revisions buildRevisionFromCommitMessage(Seams& seams, information& info,
                                         const parseCommite& parsed) {
  revisions out;
  out.fields.title = parsed.fields.title;
  out.fields.summary = parsed.fields.summary;
  out.fields.testPlan = parsed.fields.testPlan;
  out.fields.reviewerPHIDsJson = parsed.fields.reviewerPHIDsJson;
  out.fields.ccPHIDsJson = parsed.fields.ccPHIDsJson;
  // The id may be a JSON number (12) or a string ("12"). A string that stoll cannot convert gives
  // 0, which below means there is no revision to query.
  json id = json::parse(parsed.fields.revisionIDJson, nullptr, false);
  if (id.is_number_integer()) {
    out.fields.revisionID = id.get<long long>();
  } else if (id.is_string()) {
    try {
      out.fields.revisionID = std::stoll(id.get<std::string>());
    } catch (const std::exception&) {
      out.fields.revisionID = 0;
    }
  }

  const std::string number = info.run.diffNumber;
  if (number.empty()) return out;
  std::map<std::string, std::string> map = ReadScratch(seams, info);
  if (map.count(number) == 0) {
    if (info.BaseCommit().empty()) {
      buildBaseCommit(seams, info, info.run.symbolicBaseCommit);
    }
    std::string stop;
    if (out.fields.revisionID != 0) {
      std::vector<DiffResult> found = differentialQueryApi(
          seams, {{"ids[]", std::to_string(out.fields.revisionID)}});
      // The second-to-last pair supplies the hash to stop at: for [["gtcm","c1"],["gttr","t1"]]
      // that is index 0, so stop becomes "c1". With fewer than two pairs stop stays empty and only
      // a revision line ends the walk.
      if (!found.empty() && found[0].hashes.size() >= 2) {
        const auto& pair = found[0].hashes[found[0].hashes.size() - 2];
        if (pair.size() >= 2) stop = pair[1];
      }
    }
    std::string collected;
    // The log runs from newest to oldest, so this gathers the latest messages up to the first
    // commit that names a revision or has the stop hash; that commit itself is left out.
    for (const CommitParser& commit : parseDiff(getCommitLog(seams, info))) {
      if (!newFromRawCorpus(commit.message).revisionID.empty() ||
          (!stop.empty() && commit.commitHash == stop)) {
        break;
      }
      collected += "  -" + commit.message + "\n";
    }
    map[number] =
        collected + "\n# Updating D" + number + ": " + out.fields.title +
        "#\n# Enter a brief description of the changes included in this "
        "update.\n# The first line is used as subject, next lines as "
        "comment.\n#\n# If you intended to create a new revision, use:\n#  $ "
        "quorin git diff --create\n";
  }
  writeScratchJSONFile(seams, ScratchPath(info), map, number);
  // The scratch file keeps the text as edited; only the copy in the record goes through
  // ignoreComment.
  out.message = ignoreComment(map[number]);
  return out;
}

// Reads the file anew and removes one key, so drafts of other revisions stay; an absent id changes
// nothing. If the write fails, the old draft is merely offered again at the next update.
void ForgetUpdateComment(Seams& seams, const information& info,
                         const std::string& id) {
  std::map<std::string, std::string> map = ReadScratch(seams, info);
  map.erase(id);
  (void)util::WriteFileAtomic(ScratchPath(info), json(map).dump(), 0644);
}

}  // namespace quorin::review
