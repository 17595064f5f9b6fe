/*
 * Checks the archives BuildCiBundle makes from a name and a version: equal input must give equal
 * bytes, and the member paths must be the expected ones. Each archive is read back in two ways, by
 * the project's own reader and by the host's tar program, so a mistake shared by writer and reader
 * still shows. Running the test needs a shell with tar on its path.
 */
#include "onebox/ci_bundles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "onebox/encoding.h"
#include "quorin/ci/bundle.h"
#include "support/fake_seams.h"

namespace onebox {
namespace {

std::vector<std::string> Names(const std::string& archive) {
  // A failed read is reported here and gives an empty list, so the caller asserts that names came
  // back before it loops over them.
  auto members = quorin::ci::ListTarGz(archive);
  EXPECT_TRUE(members.ok());
  std::vector<std::string> names;
  if (!members.ok()) return names;
  for (const auto& m : members.value()) names.push_back(m.name);
  EXPECT_FALSE(quorin::ci::CheckMembers(members.value()));
  return names;
}

// What GNU tar lists, one name a line.
std::string TarList(const std::string& archive, const std::string& dir) {
  const std::string path = dir + "/bundle.tar.gz";
  // The stream is a temporary: the file is flushed and closed at the end of this statement, before
  // tar opens it.
  std::ofstream(path, std::ios::binary) << archive;
  std::string out;
  FILE* pipe = ::popen(("tar -tzf " + path).c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    out.append(buffer, n);
  }
  // A zero status means tar read the archive to its end, not just that it printed some names.
  EXPECT_EQ(::pclose(pipe), 0);
  return out;
}

TEST(CiBundlesTest, BundlesAreStableArchivesTarReadsWithTheInstallersLayout) {
  quorin::testing::TempDir dir;
  const std::string salt = BuildCiBundle("ci-salt", "0.4.0").value();
  const std::string jenkins = BuildCiBundle("jenkins-server", "2.60.3").value();
  // The same bytes each time: the published SHA-1 holds.
  EXPECT_EQ(Sha1Hex(salt), Sha1Hex(BuildCiBundle("ci-salt", "0.4.0").value()));
  EXPECT_NE(Sha1Hex(salt), Sha1Hex(BuildCiBundle("ci-salt", "0.5.0").value()));
  EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

  const std::vector<std::string> salt_names = Names(salt);
  ASSERT_FALSE(salt_names.empty());
  for (const std::string& name : salt_names) {
    // Two components stripped leave salt/... under /srv.
    EXPECT_EQ(name.rfind("ci-salt-0.4.0/states/", 0), 0u) << name;
  }
  const std::string listed = TarList(salt, dir.path());
  EXPECT_NE(listed.find("ci-salt-0.4.0/states/salt/top.sls\n"),
            std::string::npos)
      << listed;
  EXPECT_NE(listed.find("ci-salt-0.4.0/states/salt/jenkins-master/init.sls\n"),
            std::string::npos);

  EXPECT_EQ(Names(jenkins),
            (std::vector<std::string>{"jenkins-server-2.60.3/",
                                      "jenkins-server-2.60.3/jenkins.war",
                                      "jenkins-server-2.60.3/VERSION"}));
  EXPECT_EQ(TarList(jenkins, dir.path()),
            "jenkins-server-2.60.3/\njenkins-server-2.60.3/jenkins.war\n"
            "jenkins-server-2.60.3/VERSION\n");
  // A name without a bundle gives an empty optional, not an empty archive.
  EXPECT_FALSE(BuildCiBundle("quorin", "1.0.0").has_value());
}

}  // namespace
}  // namespace onebox
