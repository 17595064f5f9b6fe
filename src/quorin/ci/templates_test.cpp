/*
 * Tests the embedded templates end to end: parameters are rendered to real files in a temporary
 * directory, read back by independent parsers and compared with what went in. Hostile fills the
 * parameters with one awkward value, and ReadBack returns one parsed document per file in the
 * order the files were listed, so checks rely on position. The remaining tests cover exact shapes,
 * file mode, large lists and failed writes. The host needs python3 with its yaml module, and
 * xmllint.
 */
#include "quorin/ci/templates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "quorin/sys/process_runner.h"
#include "quorin/util/files.h"
#include "support/fake_seams.h"

namespace quorin::ci {
namespace {

using nlohmann::json;

// Values that would be structure in one of the formats if written raw.
const char* const kHostile[] = {
    "it's",
    "say \"hi\"",
    "line1\nline2: x",
    "trail\r\n",
    "<b>&amp;</b>]]>",
    "{{ pillar['secret'] }}",
    "{% for x in y %}{# c #}",
    "$(touch /tmp/pwned)`id`",
    "back\\slash\\n",
    "# not a comment",
    "- item",
    "key: value",
    "[flow, list]",
    "&anchor *alias !tag |",
    "null",
    "true",
    "0o17",
    "\ttab",
    "caf\xc3\xa9 \xe2\x80\xa8 \xc2\x85",
    "",
};

// Puts the same value in the text fields, with suffixes such as "user", "pass", "auth" and "mail"
// where neighbours could be mixed up, so a swapped field shows. The second port's key ends in "#2"
// and cannot collide with "8080". The fixed second repository makes the Docker loop write a
// separating comma.
InitParams Hostile(const std::string& v, const char* role) {
  InitParams p;
  p.Role = role;
  p.KeyStorePassword = v;
  p.SaltUser = v;
  p.SaltUserHomeDir = v;
  p.SSHUser = v;
  p.SSHPort = 22;
  p.JenkinsUsername = v;
  p.JenkinsEmail = v;
  p.CredentialUUID = v;
  p.TeamUrl = v;
  p.GitHostname = v;
  p.SSHAuthorizedPublicKey = v;
  p.JenkinsURL = v;
  p.JenkinsVersion = v;
  p.AgentUsername = v;
  p.AgentPassword = v;
  p.Ports = {{"tcp", "8080"}, {v, v + "#2"}};
  p.DockerRepos = {{v, v + "auth", v + "mail"}, {"second", "a2", "e2"}};
  p.MavenRepo = {v, v + "user", v + "pass"};
  return p;
}

// Reads every rendered file back with Python's yaml and json modules and the
// XML files with ElementTree, printing one JSON document of what they hold.
constexpr char kReader[] = R"PY(
import json, sys, yaml
import xml.etree.ElementTree as ET
out = []
for line in sys.stdin.read().splitlines():
    kind, path = line.split(" ", 1)
    with open(path, "rb") as f:
        data = f.read()
    if kind == "yaml":
        out.append(yaml.safe_load(data.decode("utf-8")))
    elif kind == "json":
        out.append(json.loads(data.decode("utf-8")))
    else:
        leaves = {}
        for el in ET.fromstring(data).iter():
            if len(el) == 0:
                leaves[el.tag.split("}")[-1]] = el.text or ""
        out.append(leaves)
print(json.dumps(out))
)PY";

// Sends one "kind path" line per file to a single Python process, which avoids starting an
// interpreter for each file. The reader splits at the first space, so a path may hold spaces but
// no newline. Parsing runs with exceptions off: output that is not JSON gives a discarded value,
// which is not an array.
json ReadBack(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string list;
  for (const auto& [kind, path] : files) list += kind + " " + path + "\n";
  sys::SpawnProcessRunner runner;
  ProcessResult r = runner.Run({{"python3", "-c", kReader}, "", list});
  EXPECT_TRUE(r.ok()) << r.err;
  return json::parse(r.out, nullptr, false);
}

void ExpectWellFormedXml(const std::string& path) {
  sys::SpawnProcessRunner runner;
  // With --noout only the exit status and error text matter. This is a second opinion beside
  // ElementTree, and EXPECT lets the remaining files still be checked.
  ProcessResult r = runner.Run({{"xmllint", "--noout", path}, "", ""});
  EXPECT_TRUE(r.ok()) << path << ": " << r.err;
}

// Works in two passes: write everything, then read it all at once and check. Both passes nest
// value, then role, then the five templates, so any reordering must be made in both. With 20
// values and 2 roles there are 200 documents, and those for value k and role r start at 10k + 5r;
// the fourth value with the agent role starts at 35.
TEST(TemplatesTest, HostileValuesComeBackAsDataFromEveryTemplate) {
  testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> files;
  int n = 0;
  for (const char* v : kHostile) {
    for (const char* role : {kRoleMaster, kRoleAgent}) {
      const json ctx = TemplateContext(Hostile(v, role), 4);
      for (const auto& [kind, name] :
           std::vector<std::pair<std::string, std::string>>{
               {"yaml", kGrainsTemplate},
               {"yaml", kPillarTemplate},
               {"json", kDockerTemplate},
               {"xml", kMavenTemplate},
               {"xml", kCredentialsTemplate}}) {
        // Files are named by a running number, which keeps them unique and keeps the hostile text
        // out of the path.
        const std::string path = dir.path() + "/" + std::to_string(n++);
        json c = ctx;
        // TemplateContext has no jenkins_token, so it is added to a copy here for the credentials
        // template.
        c["jenkins_token"] = std::string(v) + "tok";
        Error err = Write(path, c, name);
        ASSERT_EQ(err, nullptr) << name << ": " << ErrorText(err);
        if (kind == "xml") ExpectWellFormedXml(path);
        files.emplace_back(kind, path);
      }
    }
  }
  const json docs = ReadBack(files);
  // These two checks must stop the test, because the loop below indexes the array without bounds
  // checks.
  ASSERT_TRUE(docs.is_array());
  ASSERT_EQ(docs.size(), files.size());
  size_t i = 0;
  for (const char* raw : kHostile) {
    const std::string v = raw;
    for (const std::string role : {kRoleMaster, kRoleAgent}) {
      SCOPED_TRACE("value " + json(v).dump() + " role " + role);
      const json& grains = docs[i++]["grains"];
      EXPECT_EQ(grains["roles"], json::array({role}));
      // Only the secrets of the file's own role may appear, although the parameters hold those of
      // both.
      if (role == kRoleMaster) {
        EXPECT_EQ(grains["key_store_password"], v);
        EXPECT_FALSE(grains.contains("agent_username"));
      } else {
        EXPECT_EQ(grains["agent_username"], v);
        EXPECT_EQ(grains["agent_password"], v);
        EXPECT_FALSE(grains.contains("key_store_password"));
      }

      const json& pillar = docs[i++];
      for (const char* key :
           {"salt_user", "salt_user_homedir", "ssh_user", "jenkins_username",
            "jenkins_email", "credential_uuid", "git_hostname",
            "ssh_authorized_public_key", "jenkins_url", "jenkins_version"}) {
        // Values such as "null", "true" and "0o17" must return as strings, which holds only
        // because they are quoted in the file.
        EXPECT_EQ(pillar[key], v) << key;
      }
      // The port is written as a number and the executor count as quoted text, hence 22 against
      // "4".
      EXPECT_EQ(pillar["ssh_port"], 22);
      EXPECT_EQ(pillar["executors"], "4");
      EXPECT_EQ(pillar["labels"], "linux");
      // The extra parentheses keep the commas inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ(pillar["ports"], (json{{"8080", "tcp"}, {v + "#2", v}}));
      // Ten text keys from the loop plus ssh_port, executors, labels and ports make 14; a value
      // that broke out into a key of its own would raise the count.
      EXPECT_EQ(pillar.size(), 14u);

      const json& docker = docs[i++];
      // Comparing the whole document also rules out extra members beside the two repositories.
      EXPECT_EQ(docker,
                (json{{"auths",
                       {{v, {{"email", v + "mail"}, {"auth", v + "auth"}}},
                        {"second", {{"email", "e2"}, {"auth", "a2"}}}}}}));

      // The reader strips the namespace from tag names, so plain names work here.
      const json& maven = docs[i++];
      EXPECT_EQ(maven["username"], v + "user");
      EXPECT_EQ(maven["password"], v + "pass");
      // Maven takes no mirror address without a scheme.
      EXPECT_EQ(maven["url"],
                std::string(v).empty() ? v : "https://" + std::string(v));
      EXPECT_EQ(maven["mirrorOf"], "*");

      // The value ending in CR LF returns whole only because the carriage return is written as a
      // character reference.
      const json& creds = docs[i++];
      EXPECT_EQ(creds["id"], v);
      EXPECT_EQ(creds["description"], v);
      EXPECT_EQ(creds["token"], v + "tok");
      EXPECT_EQ(creds["url"], v);
      // An empty element has no text in ElementTree; the reader turns that into "".
      EXPECT_EQ(creds["gateway"], "");
    }
  }
}

// Looks at the raw text as well as the parsed form, since a parser would hide details such as
// quoting. The key store password is set although the role is agent, to show that the grains file
// leaves it out.
TEST(TemplatesTest, ShapesTheInstallerReliesOn) {
  testing::TempDir dir;
  InitParams p;
  p.Role = kRoleAgent;
  p.AgentUsername = "host-abc";
  p.AgentPassword = "Bearer.tok";
  p.KeyStorePassword = "changeit";
  p.DockerRepos = {{"https://docker.example", "YQ==", "a@example"}};
  const std::string grains = dir.path() + "/grains.conf";
  const std::string pillar = dir.path() + "/pillar.sls";
  const std::string docker = dir.path() + "/docker.json";
  const std::string local = dir.path() + "/local.conf";
  ASSERT_EQ(Write(grains, TemplateContext(p, 2), kGrainsTemplate), nullptr);
  ASSERT_EQ(Write(pillar, TemplateContext(p, 2), kPillarTemplate), nullptr);
  ASSERT_EQ(Write(docker, TemplateContext(p, 2), kDockerTemplate), nullptr);
  ASSERT_EQ(Write(local, TemplateContext(p, 2), kLocalConfTemplate), nullptr);
  const std::string grains_text = util::ReadFile(grains).value();
  EXPECT_EQ(grains_text.find("key_store_password"), std::string::npos);
  EXPECT_NE(grains_text.find("agent_password: \"Bearer.tok\""),
            std::string::npos);
  // An empty port list has no ports mapping.
  EXPECT_EQ(util::ReadFile(pillar).value().find("ports"), std::string::npos);
  // One repository: one member, no trailing comma.
  const std::string docker_text = util::ReadFile(docker).value();
  // The one comma expected stands between "email" and "auth"; the sample values hold none.
  EXPECT_EQ(std::count(docker_text.begin(), docker_text.end(), ','), 1)
      << docker_text;
  const json docs = ReadBack({{"yaml", local}, {"json", docker}});
  EXPECT_EQ(docs[0], (json{{"file_client", "local"},
                           {"file_roots", {{"base", {"/srv/salt"}}}}}));
  EXPECT_EQ(docs[1]["auths"].size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(grains.c_str(), &st), 0);
  // The mask drops the file type bits. No mode was passed to Write, so this checks its default of
  // owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each address and port range is distinct, so a size of 2000 shows that no entry was lost or
// merged. The last index, 1999, gives port 10000 + 1999 = 11999.
TEST(TemplatesTest, TwoThousandRepositoriesAndPortsStayParseable) {
  testing::TempDir dir;
  InitParams p;
  p.Role = kRoleMaster;
  for (int k = 0; k < 2000; ++k) {
    p.DockerRepos.push_back({"https://r" + std::to_string(k) + ".example",
                             "auth" + std::to_string(k), "e@x"});
    p.Ports.push_back({"tcp", std::to_string(10000 + k)});
  }
  const std::string docker = dir.path() + "/docker.json";
  const std::string pillar = dir.path() + "/pillar.sls";
  ASSERT_EQ(Write(docker, TemplateContext(p, 8), kDockerTemplate), nullptr);
  ASSERT_EQ(Write(pillar, TemplateContext(p, 8), kPillarTemplate), nullptr);
  const json docs = ReadBack({{"json", docker}, {"yaml", pillar}});
  ASSERT_EQ(docs[0]["auths"].size(), 2000u);
  EXPECT_EQ(docs[0]["auths"]["https://r1999.example"]["auth"], "auth1999");
  ASSERT_EQ(docs[1]["ports"].size(), 2000u);
  EXPECT_EQ(docs[1]["ports"]["11999"], "tcp");
}

// Both failing writes use the same path, so the single read afterwards shows that neither created
// the file. The password holds control characters, which XML cannot carry.
TEST(TemplatesTest, UnknownNameAndUnrepresentableValueWriteNothing) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/out.xml";
  EXPECT_NE(Write(path, json::object(), "ci/nope"), nullptr);
  InitParams p;
  p.MavenRepo.Password = std::string("a\x00b", 3);
  EXPECT_NE(Write(path, TemplateContext(p, 1), kMavenTemplate), nullptr);
  EXPECT_FALSE(util::ReadFile(path).ok());
  ASSERT_TRUE(Load(kNpmrcTemplate).ok());
  EXPECT_EQ(Load(kNpmrcTemplate).value()->Render(json::object()).value(), "");
}

}  // namespace
}  // namespace quorin::ci
