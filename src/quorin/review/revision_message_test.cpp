/*
 * Runs the editor loop end to end with a temporary git repository, a onebox server that parses the
 * messages, and a shell script as EDITOR. A test prepares the script's replies as files, sets the
 * answers to prompts with SetInput and fixes the base commit before it calls buildCommitMessage.
 * It then checks the exit status, the printed text and the files the script leaves behind: count
 * for the number of runs and shown-<n> for the text handed over. A status of -1 from RunToExit
 * means the code returned without exiting.
 */
#include "quorin/review/revision_message.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "quorin/review/test_git_repo.h"
#include "quorin/review/test_onebox.h"
#include "quorin/sys/curl_transport.h"
#include "quorin/util/files.h"
#include "support/fake_seams.h"

namespace quorin::review {
namespace {

using quorin::testing::FakeSeams;
using test_support::OneboxServer;
using test_support::TestGitRepo;

// The editor script: keeps what it was shown as shown-<n>, then writes the
// n-th reply file over the message.
std::string WriteEditor(const std::string& dir) {
  const std::string path = dir + "/editor.sh";
  // Each run is a new process, so the count lives in a file. A missing file reads as 0: the first
  // run writes 1, saves shown-1 and copies reply-1 over the message. A run without its reply file
  // leaves the message untouched and ends with the failing status of cp.
  std::ofstream(path)
      << "#!/bin/sh\nd=" << dir
      << "\nn=$(cat \"$d/count\" 2>/dev/null || echo 0)\n"
         "n=$((n+1)); echo $n > \"$d/count\"\n"
         "cp \"$1\" \"$d/shown-$n\"\ncp \"$d/reply-$n\" \"$1\"\n";
  // The script is started as a program, so it needs execute permission.
  chmod(path.c_str(), 0755);
  return path;
}

std::string Read(const std::string& path) {
  // A missing file reads as "", so an editor that was not run shows up as a failed comparison of
  // the count.
  return util::ReadFile(path).ok() ? util::ReadFile(path).value() : "";
}

TEST(RevisionMessage, EditorLoopAgainstTheOneboxUntilTheFieldsAreThere) {
  OneboxServer server("ssh://git@git.example.test/r.git");
  TestGitRepo repo;
  repo.Write("f", "0\n");
  repo.Commit("root");
  const std::string base = repo.Git({"rev-parse", "HEAD"}).out.substr(0, 40);
  for (const char* title : {"First change", "Second change", "Third change"}) {
    repo.Write("f", title);
    repo.Commit(std::string(title) + "\n\nSome body.\n\nTest Plan: none");
  }
  FakeSeams f;
  sys::CurlTransport http;
  server.LogIn(f, http);
  const std::string dir = f.home.path();
  // Round 1 has no test plan and must fail; round 2 is complete and ends in a comment line that
  // must not reach any field.
  std::ofstream(dir + "/reply-1") << "Only a title\n";
  std::ofstream(dir + "/reply-2")
      << "Add the feature\n\nWhy it matters.\n\nTest Plan: ran it\n\n"
         "Reviewers: admin\n# a comment\n";
  f.environ.values["EDITOR"] = WriteEditor(dir);
  f.seams().cwd = repo.Path();
  f.SetInput("\n");  // edit again (default Yes)
  information info = infoPhab(f.seams());
  info.workingCopy["resolvedBaseCommit"] = base;

  // Declared outside the lambda because RunToExit hands back only the status.
  parseCommite parsed;
  EXPECT_EQ(f.RunToExit([&] {
    parsed = buildCommitMessage(f.seams(), info, "0", "create");
  }),
            -1)
      << f.Out();
  // The first text shown holds the server's template filled from the three
  // commits (one title, the two others as summary lines) and names them.
  const std::string shown = Read(dir + "/shown-1");
  EXPECT_NE(shown.find("Summary: "), std::string::npos) << shown;
  for (const char* title : {"First change", "Second change", "Third change"}) {
    EXPECT_NE(shown.find(title), std::string::npos) << title << shown;
  }
  // Relies on the test repository's branch being called main.
  EXPECT_NE(shown.find("# Included commits in branch main#\n#       "),
            std::string::npos)
      << shown;
  EXPECT_TRUE(f.Printed("- Invalid or missing field \"Test Plan\""));
  // Round 1 names no reviewers either, but a failed round asks about editing again and does not
  // get to the reviewers question.
  EXPECT_FALSE(f.Printed("You have not specified any reviewers"));
  EXPECT_EQ(parsed.fields.title, "Add the feature");
  EXPECT_EQ(parsed.fields.summary, "Why it matters.");
  EXPECT_EQ(parsed.fields.testPlan, "ran it");
  // The PHID is the server's own, so the test asks only that the list is not empty.
  EXPECT_NE(parsed.fields.reviewerPHIDsJson, "[]");
  EXPECT_EQ(Read(dir + "/count"), "2\n");
}

TEST(RevisionMessage, NoToEditingAgainEndsWithStatusOne) {
  OneboxServer server("ssh://git@git.example.test/r.git");
  TestGitRepo repo;
  repo.Write("f", "0\n");
  repo.Commit("root");
  const std::string base = repo.Git({"rev-parse", "HEAD"}).out.substr(0, 40);
  repo.Write("f", "1\n");
  repo.Commit("Only change");
  FakeSeams f;
  sys::CurlTransport http;
  server.LogIn(f, http);
  std::ofstream(f.home.path() + "/reply-1") << "Title but no plan\n";
  f.environ.values["EDITOR"] = WriteEditor(f.home.path());
  f.seams().cwd = repo.Path();
  // A typed no has its own closing message; ended input would print the notice about standard
  // input instead.
  f.SetInput("n\n");
  information info = infoPhab(f.seams());
  info.workingCopy["resolvedBaseCommit"] = base;
  EXPECT_EQ(
      f.RunToExit([&] { buildCommitMessage(f.seams(), info, "0", "create"); }),
      1);
  EXPECT_TRUE(f.Printed("Message has unresolved errors."));
}

// A repository with one commit above its base, logged in to `server`, the
// editor writing reply-<n> on its n-th run.
struct LoopSetup {
  explicit LoopSetup(OneboxServer& server) {
    repo.Write("f", "0\n");
    repo.Commit("root");
    // Taken before the second commit, so the range holds just "Only change".
    base = repo.Git({"rev-parse", "HEAD"}).out.substr(0, 40);
    repo.Write("f", "1\n");
    repo.Commit("Only change");
    server.LogIn(f, http);
    f.environ.values["EDITOR"] = WriteEditor(f.home.path());
    f.seams().cwd = repo.Path();
  }
  void Reply(int n, const std::string& text) {
    std::ofstream(f.home.path() + "/reply-" + std::to_string(n)) << text;
  }
  // Returns the exit status, or -1 when a message was accepted. *parsed is written only in that
  // case, since an exit leaves the lambda before the assignment.
  int Run(parseCommite* parsed = nullptr) {
    information info = infoPhab(f.seams());
    info.workingCopy["resolvedBaseCommit"] = base;
    return f.RunToExit([&] {
      parseCommite p = buildCommitMessage(f.seams(), info, "0", "create");
      if (parsed != nullptr) *parsed = p;
    });
  }
  std::string Runs() { return Read(f.home.path() + "/count"); }

  TestGitRepo repo;
  std::string base;
  FakeSeams f;
  sys::CurlTransport http;
};

// Without an answer the editor is not reopened: the run ends naming what
// the message lacks.
TEST(RevisionMessage, EndedInputEndsTheLoopNamingWhatIsMissing) {
  struct Row {
    const char* name;
    std::string reply;
    std::string lacks;
  };
  // The first two rows fail on required fields, and two missing ones are joined by "and". The
  // third has both, so it gets as far as the reviewers question, whose ending adds advice of its
  // own.
  const Row rows[] = {
      {"no_test_plan", "Title but no plan\n\nReviewers: admin\n",
       "The message lacks a test plan."},
      {"nothing", "\n", "The message lacks a title and a test plan."},
      {"no_reviewers", "Title\n\nTest Plan: ran it\n",
       "The message names no reviewers (a \"Reviewers:\" line). Add one, or "
       "answer yes to go on without."},
  };
  for (const Row& row : rows) {
    OneboxServer server("ssh://git@git.example.test/r.git");
    LoopSetup s(server);
    s.Reply(1, row.reply);
    s.f.SetInput("");
    EXPECT_EQ(s.Run(), 1) << row.name << s.f.Out();
    // The notice and the reason are separate arguments of Errorln, which prints them with a space
    // between.
    EXPECT_TRUE(s.f.Printed(std::string("No answer: standard input has "
                                        "ended. ") +
                            row.lacks))
        << row.name << s.f.Out();
    EXPECT_EQ(s.Runs(), "1\n") << row.name;
  }
}

// Answers keep coming but nobody edits: the second identical text ends it.
TEST(RevisionMessage, AnUnchangedTextWithoutATerminalEndsTheLoop) {
  OneboxServer server("ssh://git@git.example.test/r.git");
  LoopSetup s(server);
  // More replies and answers are supplied than the two rounds need, so running out of them cannot
  // be what ends the loop.
  for (int n = 1; n <= 5; ++n) s.Reply(n, "Title\n\nTest Plan: ran it\n");
  // An empty line takes the default no of the reviewers question, which reopens the editor. Round
  // 2 then finds the text of round 1 unchanged and ends before asking again.
  s.f.SetInput("\n\n\n\n\n");
  EXPECT_EQ(s.Run(), 1) << s.f.Out();
  EXPECT_TRUE(s.f.Printed("The editor was run 2 times")) << s.f.Out();
  EXPECT_EQ(s.Runs(), "2\n");
}

// At a terminal the same text may be offered again: the user may still
// answer differently; here the second answer goes on without reviewers.
TEST(RevisionMessage, AtATerminalAnUnchangedTextIsAskedAgain) {
  OneboxServer server("ssh://git@git.example.test/r.git");
  LoopSetup s(server);
  for (int n = 1; n <= 2; ++n) s.Reply(n, "Title\n\nTest Plan: ran it\n");
  s.f.seams().stdin_is_terminal = true;
  // The empty line declines to go on without reviewers and so leads to round 2; there the y
  // accepts the same text.
  s.f.SetInput("\ny\n");
  parseCommite parsed;
  EXPECT_EQ(s.Run(&parsed), -1) << s.f.Out();
  EXPECT_EQ(s.Runs(), "2\n");
  EXPECT_EQ(parsed.fields.title, "Title");
}

// A "#" that does not start a line is part of the message; comment lines
// are not; paragraphs of the summary stay apart.
TEST(RevisionMessage, HashesInsideLinesReachTheServer) {
  struct Row {
    const char* name;
    std::string reply;
    std::string title, summary;
  };
  // This tail completes each reply, so a single round must do; its "#7" also covers a hash inside
  // the test plan.
  const std::string plan = "\n\nTest Plan: ran #7\n\nReviewers: admin\n";
  // The third row mixes both cases: its two comment lines must vanish while the blank line between
  // "one" and "two" stays.
  const Row rows[] = {
      {"in_title", "Fix #123: crash on start\n\nSummary: it crashed" + plan,
       "Fix #123: crash on start", "it crashed"},
      {"in_summary", "Fix crash\n\nSummary: fixes issue #42 in C#" + plan,
       "Fix crash", "fixes issue #42 in C#"},
      {"line_of_its_own",
       "Fix crash\n# note to self\n\nSummary: one\n\ntwo" + plan +
           "# trailing\n",
       "Fix crash", "one\n\ntwo"},
      {"none", "Fix crash\n\nSummary: plain" + plan, "Fix crash", "plain"},
  };
  for (const Row& row : rows) {
    // A new server and home directory per row start the count again, so each row uses reply-1 and
    // expects one run.
    OneboxServer server("ssh://git@git.example.test/r.git");
    LoopSetup s(server);
    s.Reply(1, row.reply);
    parseCommite parsed;
    EXPECT_EQ(s.Run(&parsed), -1) << row.name << s.f.Out();
    EXPECT_EQ(parsed.fields.title, row.title) << row.name;
    EXPECT_EQ(parsed.fields.summary, row.summary) << row.name;
    EXPECT_EQ(parsed.fields.testPlan, "ran #7") << row.name;
    EXPECT_EQ(s.Runs(), "1\n") << row.name;
  }
}

}  // namespace
}  // namespace quorin::review
