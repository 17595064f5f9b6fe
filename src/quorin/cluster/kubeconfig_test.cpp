/*
 * Checks how a cluster login is merged into kubeconfig files and read back again. The table suite
 * puts starting files under the home of a FakeSeams, calls writeConfig once and compares whole
 * files byte for byte, so key order and indentation are part of what is tested. The single tests
 * cover what a table row cannot express: symbolic links, concurrent processes, the spelling of
 * scalars, and the reading side, where loaded documents are merged into one JSON view and a
 * context is resolved from it. Demo, WithToken and Fresh share literal values, so a change to one
 * has to be matched in the others.
 */
#include "quorin/cluster/kubeconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "quorin/util/files.h"
#include "quorin/util/strings.h"
#include "support/fake_seams.h"

namespace quorin::cluster {
namespace {

// Carries a client certificate and key but sets neither token nor password, so used alone it leads
// to a certificate user. Its values reappear literally in Fresh and in the longer expected texts
// of the table.
ClientConfig Demo() {
  ClientConfig c;
  c.cluster_domain = "demo.h";
  c.ca_cert = "Q0E=";
  c.api_server_url = "https://h:443";
  c.cluster_user_name = "ann";
  c.user_cert = "Y2VydA==";
  c.user_key = "a2V5";
  c.context_name = "ann@demo.h";
  return c;
}

// The certificate and key of Demo() stay set, so these cases also show precedence: with a token
// the file holds the token alone, and with WithToken("", "pw") it holds username and password and
// no certificate data.
ClientConfig WithToken(std::string token, std::string password = "") {
  ClientConfig c = Demo();
  c.user_token = std::move(token);
  c.password = std::move(password);
  return c;
}

// The file writeConfig makes from nothing for Demo(), given the user map.
std::string Fresh(const std::string& user_lines) {
  // The keys of each mapping come in alphabetical order. user_lines is appended verbatim below the
  // last "user:", so it has to bring its own four spaces of indentation and its final newline.
  return "apiVersion: v1\n"
         "clusters:\n"
         "- cluster:\n"
         "    certificate-authority-data: Q0E=\n"
         "    server: https://h:443\n"
         "  name: demo.h\n"
         "contexts:\n"
         "- context:\n"
         "    cluster: demo.h\n"
         "    user: ann\n"
         "  name: ann@demo.h\n"
         "current-context: ann@demo.h\n"
         "kind: Config\n"
         "preferences:\n"
         "  colors: true\n"
         "users:\n"
         "- name: ann\n"
         "  user:\n" +
         user_lines;
}

// Written out of alphabetical order and partly in flow style, so the expected text also shows the
// normalised layout. The demo.h entry tells two kinds of unknown key apart: x-beside sits next to
// the cluster mapping and survives, while insecure-skip-tls-verify sits inside the old mapping and
// goes when that is replaced. The existing colors: false shows that preferences are filled in only
// when absent.
const char kOtherEntries[] =
    "apiVersion: v1\n"
    "kind: Config\n"
    "x-top: kept\n"
    "preferences: {colors: false}\n"
    "clusters:\n"
    "- name: other\n"
    "  cluster: {server: 'https://o', x-inner: 1}\n"
    "- name: demo.h\n"
    "  x-beside: kept\n"
    "  cluster: {server: 'https://old', insecure-skip-tls-verify: true}\n"
    "users:\n"
    "- name: bob\n"
    "  user: {token: b}\n"
    "contexts: []\n"
    "current-context: other\n";

// One row of the table. A row either lists the files expected afterwards or names an error; when
// error is set, the test does not look at after.
struct MergeCase {
  const char* name;
  std::map<std::string, std::string> before;  // path under HOME -> text
  std::string kubeconfig;                     // ':'-list under HOME, or ""
  ClientConfig config;
  // Paths under HOME -> exact text afterwards; nullopt: must not exist.
  std::map<std::string, std::optional<std::string>> after;
  // Compared as a substring of the error text, so a row can leave out the home directory, which
  // differs from run to run.
  const char* error = nullptr;  // then every file stays as it was
};

// googletest finds this overload by argument-dependent lookup and uses it to print the parameter;
// without it a failing case would show the raw bytes of the struct.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own: each case builds its FakeSeams inside the test body, so no files
// carry over from one row to the next.
class WriteConfigTest : public ::testing::TestWithParam<MergeCase> {};

// Returns nullopt for a file that cannot be opened and "" for an empty one, which lets a
// comparison with MergeCase::after tell "must not exist" from "must be empty".
std::optional<std::string> Slurp(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_P(WriteConfigTest, MergesLikeKubectl) {
  const MergeCase& c = GetParam();
  testing::FakeSeams f;
  const std::string home = f.home.path();
  for (const auto& [path, text] : c.before) {
    // The files start with mode 0644, so the 0600 check at the end proves that writeConfig sets
    // the mode itself instead of keeping the one it found.
    ASSERT_EQ(util::WriteFileAtomic(home + "/" + path, text, 0644), nullptr);
  }
  // An empty kubeconfig leaves the variable unset, and the default .kube/config under the home is
  // then the file in play.
  if (!c.kubeconfig.empty()) {
    std::string list;
    for (const std::string& p : util::Split(c.kubeconfig, ':')) {
      // Puts the home in front of each entry, so "a.yaml:b.yaml" becomes
      // "<home>/a.yaml:<home>/b.yaml".
      list += (list.empty() ? "" : ":") + home + "/" + p;
    }
    f.environ.values["KUBECONFIG"] = list;
  }

  // The expected files hold the names from c.config alone, so the second argument must leave no
  // trace in them.
  Error err = writeConfig(f.seams(), "ignored", c.config);

  if (c.error != nullptr) {
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->Text().find(c.error), std::string::npos) << err->Text();
    // Compares against the starting texts, including those of files that parsed well: when b.yaml
    // is refused, a.yaml must not have been touched either.
    for (const auto& [path, text] : c.before) {
      EXPECT_EQ(Slurp(home + "/" + path), text) << path;
    }
    return;
  }
  ASSERT_EQ(err, nullptr) << err->Text();
  for (const auto& [path, want] : c.after) {
    // A nullopt in want equals only a file that is missing, so this one check covers both presence
    // and content.
    EXPECT_EQ(Slurp(home + "/" + path), want) << path;
    if (want) {
      struct stat info;
      ASSERT_EQ(::stat((home + "/" + path).c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
    }
  }
}

// Rows run from new files through merging to refusals and lists of files. In the alias row the
// first line holds 8 scalars and each further line multiplies by 8, so seven short lines would
// expand to 8^7 = 2097152 scalars. In the last row demo.h is updated in b.yaml, where it is
// defined, while the new context, the user and the current context go to a.yaml; b.yaml keeps
// "elsewhere". Both files also gain the standard top-level keys, hence the empty lists.
const MergeCase kMergeCases[] = {
    {"new_file_with_token_user",
     {},
     "",
     WithToken("tok"),
     {{".kube/config", Fresh("    token: tok\n")}}},
    {"token_wins_over_password",
     {},
     "",
     WithToken("tok", "pw"),
     {{".kube/config", Fresh("    token: tok\n")}}},
    {"password_user",
     {},
     "",
     WithToken("", "pw"),
     {{".kube/config", Fresh("    password: pw\n    username: ann\n")}}},
    {"certificate_user",
     {},
     "",
     Demo(),
     {{".kube/config", Fresh("    client-certificate-data: Y2VydA==\n"
                             "    client-key-data: a2V5\n")}}},
    {"empty_file_is_a_new_config",
     {{".kube/config", ""}},
     "",
     WithToken("tok"),
     {{".kube/config", Fresh("    token: tok\n")}}},
    {"replace_in_place_keeping_unknown_keys",
     {{".kube/config", kOtherEntries}},
     "",
     WithToken("tok"),
     {{".kube/config",
       "apiVersion: v1\n"
       "clusters:\n"
       "- cluster:\n"
       "    server: https://o\n"
       "    x-inner: 1\n"
       "  name: other\n"
       "- cluster:\n"
       "    certificate-authority-data: Q0E=\n"
       "    server: https://h:443\n"
       "  name: demo.h\n"
       "  x-beside: kept\n"
       "contexts:\n"
       "- context:\n"
       "    cluster: demo.h\n"
       "    user: ann\n"
       "  name: ann@demo.h\n"
       "current-context: ann@demo.h\n"
       "kind: Config\n"
       "preferences:\n"
       "  colors: false\n"
       "users:\n"
       "- name: bob\n"
       "  user:\n"
       "    token: b\n"
       "- name: ann\n"
       "  user:\n"
       "    token: tok\n"
       "x-top: kept\n"}}},
    {"unparsable_file_left_untouched",
     {{".kube/config", "clusters: [\n  - {name: a\n"}},
     "",
     WithToken("tok"),
     {},
     "/.kube/config\": "},
    {"wrong_shape_left_untouched",
     {{".kube/config", "clusters: {name: a}\n"}},
     "",
     WithToken("tok"),
     {},
     "\"clusters\" is not a list"},
    {"nested_aliases_left_untouched",
     {{".kube/config",
       "a: &a [x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, "
       "*a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b]\n"
       "d: &d [*c, *c, *c, *c, *c, *c, *c, *c]\n"
       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d]\n"
       "f: &f [*e, *e, *e, *e, *e, *e, *e, *e]\n"
       "g: &g [*f, *f, *f, *f, *f, *f, *f, *f]\n"}},
     "",
     WithToken("tok"),
     {},
     "aliases expand to too many nodes"},
    {"nested_too_deeply_left_untouched",
     {{".kube/config",
       "clusters: " + std::string(300, '[') + std::string(300, ']') + "\n"}},
     "",
     WithToken("tok"),
     {},
     "/.kube/config\": "},
    {"kubeconfig_bad_second_file_stops_everything",
     {{"a.yaml", "current-context: x\n"}, {"b.yaml", "- just a list\n"}},
     "a.yaml:b.yaml",
     WithToken("tok"),
     {},
     "b.yaml\": not a mapping"},
    {"kubeconfig_two_files_changed_entry_stays_where_defined",
     {{"b.yaml",
       "clusters:\n- name: demo.h\n  cluster: {server: 'https://old'}\n"
       "current-context: elsewhere\n"}},
     "a.yaml:b.yaml",
     WithToken("tok"),
     // a.yaml does not exist, so b.yaml is the default file for new entries
     // and holds the current context.
     {{"a.yaml", std::nullopt}, {"b.yaml", Fresh("    token: tok\n")}}},
    {"kubeconfig_two_files_new_entries_to_first_existing",
     {{"a.yaml", "apiVersion: v1\nkind: Config\n"},
      {"b.yaml",
       "clusters:\n- name: demo.h\n  cluster: {server: 'https://old'}\n"
       "current-context: elsewhere\n"}},
     "a.yaml:b.yaml",
     WithToken("tok"),
     {{"a.yaml",
       "apiVersion: v1\n"
       "clusters: []\n"
       "contexts:\n"
       "- context:\n"
       "    cluster: demo.h\n"
       "    user: ann\n"
       "  name: ann@demo.h\n"
       "current-context: ann@demo.h\n"
       "kind: Config\n"
       "preferences:\n"
       "  colors: true\n"
       "users:\n"
       "- name: ann\n"
       "  user:\n"
       "    token: tok\n"},
      {"b.yaml",
       "apiVersion: v1\n"
       "clusters:\n"
       "- cluster:\n"
       "    certificate-authority-data: Q0E=\n"
       "    server: https://h:443\n"
       "  name: demo.h\n"
       "contexts: []\n"
       "current-context: elsewhere\n"
       "kind: Config\n"
       "preferences:\n"
       "  colors: true\n"
       "users: []\n"}}},
};

// googletest accepts only letters, digits and underscores here and needs the names to be unique,
// so both rules bind the name field of each new row.
std::string MergeCaseName(const ::testing::TestParamInfo<MergeCase>& info) {
  return info.param.name;
}

// The prefix becomes part of the full test name, as in
// Table/WriteConfigTest.MergesLikeKubectl/password_user, which is what a filter has to match.
INSTANTIATE_TEST_SUITE_P(Table, WriteConfigTest,
                         ::testing::ValuesIn(kMergeCases), MergeCaseName);

// Renaming a temporary file over the link itself would turn it into a regular file and leave the
// target with its old text, so the test checks both the link and the target.
TEST(KubeConfigTest, SymlinkedKubeconfigIsRewrittenAtItsTarget) {
  testing::FakeSeams f;
  const std::string home = f.home.path();
  ASSERT_EQ(util::WriteFileAtomic(home + "/real.yaml", "kind: Config\n", 0600),
            nullptr);
  ASSERT_EQ(util::MakeDirs(home + "/.kube", 0755), nullptr);
  // A relative link text counts from the directory that holds the link: "../real.yaml" in .kube
  // means real.yaml in the home. Resolving it against the working directory would miss the file.
  ASSERT_EQ(::symlink("../real.yaml", (home + "/.kube/config").c_str()), 0);
  ASSERT_EQ(writeConfig(f.seams(), "demo", WithToken("tok")), nullptr);
  struct stat info;
  // lstat describes the link itself; stat would follow it and report a regular file whatever had
  // happened to the link.
  ASSERT_EQ(::lstat((home + "/.kube/config").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(Slurp(home + "/real.yaml"), Fresh("    token: tok\n"));
}

// The test makes only .kube and the link, not dotfiles/kube, so writeConfig has to create the
// directories of the link's target as well as the file.
TEST(KubeConfigTest, ADanglingLinkGetsItsTargetCreatedAndStaysALink) {
  testing::FakeSeams f;
  const std::string home = f.home.path();
  ASSERT_EQ(util::MakeDirs(home + "/.kube", 0755), nullptr);
  ASSERT_EQ(
      ::symlink("../dotfiles/kube/config", (home + "/.kube/config").c_str()),
      0);
  ASSERT_EQ(writeConfig(f.seams(), "demo", WithToken("tok")), nullptr);
  EXPECT_TRUE(std::filesystem::is_symlink(home + "/.kube/config"));
  EXPECT_EQ(Slurp(home + "/dotfiles/kube/config"), Fresh("    token: tok\n"));
}

// Ten processes add five uniquely named entries each. If one process wrote back a file it had read
// before another's change, that change would vanish and fewer than 50 names would be left at the
// end.
TEST(KubeConfigTest, ParallelRunsKeepEveryContext) {
  testing::FakeSeams f;
  const std::string second = f.home.path() + "/second.yaml";
  ASSERT_EQ(util::WriteFileAtomic(second, "current-context: other\n", 0600),
            nullptr);
  // Two files, listed in opposite orders by half of the runs: the locks
  // are still taken in one order.
  constexpr int kRuns = 10, kRounds = 5;
  // All 50 writes queue on the same locks; on a loaded machine with the
  // sanitizers they can take longer than the default wait. This test is
  // about what the writes keep, so none of them may give up waiting.
  f.environ.values["VELMORA_FILE_LOCK_TIMEOUT_MS"] = "600000";
  std::vector<pid_t> children;
  for (int run = 0; run < kRuns; ++run) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // After the fork each child has its own copy of f, so this setting does not reach the other
      // runs, while the files on disk are common to all of them.
      f.environ.values["KUBECONFIG"] =
          run % 2 ? f.home.path() + "/.kube/config:" + second
                  : second + ":" + f.home.path() + "/.kube/config";
      // A failed assertion in a child would be recorded only in the child's memory, so the outcome
      // travels to the parent as an exit status. _exit also skips the exit handlers and the stdio
      // buffers copied from the parent.
      bool ok = true;
      for (int round = 0; round < kRounds; ++round) {
        ClientConfig c = WithToken("t");
        // Run 3 in round 1 gets the id "3-1" and writes k3-1, u3-1 and c3-1, so no two writes
        // share a name.
        const std::string id =
            std::to_string(run) + "-" + std::to_string(round);
        c.cluster_domain = "k" + id;
        c.cluster_user_name = "u" + id;
        c.context_name = "c" + id;
        // Once a write has failed, the short circuit skips the remaining ones and the child ends
        // with status 1.
        ok = ok && writeConfig(f.seams(), "demo", c) == nullptr;
      }
      ::_exit(ok ? 0 : 1);
    }
    // Only the parent gets this far, as the child has left through _exit; a negative pid means
    // that fork itself failed.
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    // All children must have ended before the files are read below, or late entries would be
    // missing from the count.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status, so WIFEXITED is tested first and such a death
    // counts as a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // An entry may have been stored in either file, so the count is taken over the merged view of
  // both.
  Result<std::vector<KubeFile>> files =
      LoadKubeFiles({f.home.path() + "/.kube/config", second});
  ASSERT_TRUE(files.ok()) << ErrorText(files.error());
  const nlohmann::json merged = MergedKubeConfig(files.value());
  for (const char* list : {"clusters", "contexts", "users"}) {
    std::set<std::string> names;
    for (const auto& entry : merged[list]) names.insert(entry["name"]);
    // second.yaml started with a current context and no lists, so the 10 * 5 = 50 entries written
    // by the children are all there can be.
    EXPECT_EQ(names.size(), static_cast<size_t>(kRuns * kRounds)) << list;
  }
}

// Read as typed YAML 1.1 values and written out again, yes, 010 and 1e3 could come back as true, 8
// and 1000. The test therefore looks for the original spelling in the text, and afterwards checks
// that reading still understands it.
TEST(KubeConfigTest, EntriesWeDoNotOwnKeepTheirYamlText) {
  testing::FakeSeams f;
  const std::string path = f.home.path() + "/.kube/config";
  ASSERT_EQ(util::WriteFileAtomic(path,
                                  "clusters:\n"
                                  "- cluster:\n"
                                  "    insecure-skip-tls-verify: yes\n"
                                  "    server: https://o\n"
                                  "  name: other\n"
                                  "contexts:\n"
                                  "- context:\n"
                                  "    cluster: other\n"
                                  "    namespace: 010\n"
                                  "    user: bob\n"
                                  "  name: o\n"
                                  "users:\n"
                                  "- name: bob\n"
                                  "  user:\n"
                                  "    token: 1e3\n",
                                  0600),
            nullptr);
  ASSERT_EQ(writeConfig(f.seams(), "demo", WithToken("tok")), nullptr);
  // A missing file becomes an empty text here, so it fails in the searches below with a message
  // instead of throwing.
  const std::string text = Slurp(path).value_or("");
  // Each piece includes its key and the newline, so a value that came back in quotes would not
  // match either.
  for (const char* kept : {"insecure-skip-tls-verify: yes\n",
                           "namespace: 010\n", "token: 1e3\n"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
  }
  Result<std::vector<KubeFile>> files = LoadKubeFiles({path});
  ASSERT_TRUE(files.ok());
  Result<RestConfig> rest = RestConfigFor(MergedKubeConfig(files.value()), "o");
  ASSERT_TRUE(rest.ok()) << ErrorText(rest.error());
  EXPECT_TRUE(rest->insecure_skip_tls_verify) << "yes is true to kubectl";
}

// No single file is complete: context c in the first file names cluster k, which only the second
// file defines. User u is in both, and the token of the earlier file has to win.
TEST(KubeConfigTest, MergedViewIsFirstWinsAndSelectsTheContext) {
  // The documents are set in memory, so the merge is tested without any file or YAML parsing.
  std::vector<KubeFile> files(2);
  files[0].doc = nlohmann::json::parse(R"({
    "contexts": [{"name": "c", "context": {"cluster": "k", "user": "u"}}],
    "users": [{"name": "u", "user": {"token": "first"}}]})");
  files[1].doc = nlohmann::json::parse(R"({"current-context": "c",
    "clusters": [{"name": "k", "cluster": {"server": "https://k",
                  "certificate-authority-data": "Q0E="}}],
    "users": [{"name": "u", "user": {"token": "second"}}]})");
  const nlohmann::json merged = MergedKubeConfig(files);
  EXPECT_EQ(merged["current-context"], "c");
  Result<RestConfig> rest = RestConfigFor(merged, "c");
  ASSERT_TRUE(rest.ok()) << ErrorText(rest.error());
  EXPECT_EQ(rest->server, "https://k");
  EXPECT_EQ(rest->certificate_authority_data, "Q0E=");
  EXPECT_EQ(rest->token, "first");
}

// Each context breaks at one point: a cluster or user name that leads nowhere, a cluster entry
// without a server, or a certificate without its key. "missing" is not in the list at all. A
// cluster that exists without a server must be told apart from one that is not found.
TEST(KubeConfigTest, IncompleteContextsAreErrors) {
  const nlohmann::json merged = nlohmann::json::parse(R"({
    "contexts": [{"name": "no-cluster", "context": {"cluster": "x", "user": "u"}},
                 {"name": "no-user", "context": {"cluster": "k", "user": "x"}},
                 {"name": "no-server", "context": {"cluster": "e", "user": "u"}},
                 {"name": "half-cert", "context": {"cluster": "k", "user": "h"}}],
    "clusters": [{"name": "k", "cluster": {"server": "https://k"}},
                 {"name": "e", "cluster": {}}],
    "users": [{"name": "u", "user": {}},
              {"name": "h", "user": {"client-certificate-data": "Yw=="}}]})");
  const std::pair<const char*, const char*> cases[] = {
      {"missing", "context was not found for specified context: missing"},
      {"no-cluster", "cluster \"x\" of context \"no-cluster\" was not found"},
      {"no-user", "user \"x\" of context \"no-user\" was not found"},
      {"no-server", "no server found for cluster \"e\""},
      {"half-cert",
       "user \"h\" needs both a client certificate and a client key"},
  };
  for (const auto& [context, message] : cases) {
    Result<RestConfig> rest = RestConfigFor(merged, context);
    ASSERT_FALSE(rest.ok()) << context;
    // Compares the whole message, unlike the merge table, because these texts contain no path that
    // changes between runs.
    EXPECT_EQ(ErrorText(rest.error()), message);
  }
}

// For onebox and boxdev the team is left out of the name; for the other environments listed here
// it follows the cluster name after a hyphen. In each case "Demo" is lowered to "demo" and the
// port 8443 is cut off the address.
TEST(KubeConfigTest, ContextNameDependsOnTheEnvironment) {
  login::Auth auth;
  auth.UserName = "ann";
  auth.TeamId = "acme";
  auth.Network.ClusterUrls.BaseAddr = "k8s.example.test:8443";
  const std::pair<const char*, const char*> cases[] = {
      {"onebox", "ann@demo.k8s.example.test"},
      {"boxdev", "ann@demo.k8s.example.test"},
      {"prod", "ann@demo-acme.k8s.example.test"},
      {"qa", "ann@demo-acme.k8s.example.test"},
      {"dev", "ann@demo-acme.k8s.example.test"},
  };
  for (const auto& [env, want] : cases) {
    auth.Env = login::Environment(env);
    EXPECT_EQ(ContextNameFor(auth, "Demo"), want) << env;
  }
  // An address without a port has to come through whole.
  auth.Network.ClusterUrls.BaseAddr = "plain.host";
  auth.Env = login::Environment("onebox");
  EXPECT_EQ(ContextNameFor(auth, "x"), "ann@x.plain.host");
}

TEST(KubeConfigTest, PathsFollowKubectl) {
  // With no KUBECONFIG value the path falls back to .kube/config under the given home.
  EXPECT_EQ(KubeConfigPaths("", "/h"),
            std::vector<std::string>{"/h/.kube/config"});
  // Empty fields are dropped and a repeated path counts once, at its first position, so the five
  // fields here leave /a and /b.
  EXPECT_EQ(KubeConfigPaths("/a::/b:/a:", "/h"),
            (std::vector<std::string>{"/a", "/b"}));
}

}  // namespace
}  // namespace quorin::cluster
