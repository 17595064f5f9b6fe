/*
 * Checks the conversion of times, of a single record and of long lists, using generated platform
 * messages instead of hand-written JSON. The first two tests look at the JSON values directly; the
 * last renders a list as JSON and as YAML, parses both texts and requires the same data from each.
 */
#include "quorin/platform/records.h"

#include <gtest/gtest.h>

#include "quorin/util/yaml.h"
#include "velmora/credential/v1beta1/credential.pb.h"
#include "velmora/kubernetes/v1beta1/cluster.pb.h"

namespace quorin::platform {
namespace {

namespace k8s = ::velmora::kubernetes::v1beta1;

// The cases sit on both sides of each limit: 253402300799 is still a time, while one second later
// the number comes back unchanged, and likewise at the start of year 1.
TEST(RecordsTest, Rfc3339CoversTheYearsItCanWrite) {
  struct Case {
    std::int64_t seconds;
    nlohmann::ordered_json want;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1493263146, "2017-04-27T03:19:06Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, 253402300800},
      {-62135596801, -62135596801},
      {INT64_MAX, INT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rfc3339(c.seconds), c.want) << c.seconds;
  }
}

TEST(RecordsTest, ClusterRecordKeepsEveryFieldButTheOmitted) {
  k8s::Cluster cluster;
  cluster.set_name("demo");
  cluster.set_created_at(1493263146);
  cluster.set_node_count(3);
  cluster.set_kube_password("pw");
  (*cluster.mutable_links())["grafana"] = "https://g.example";
  cluster.mutable_settings()->set_log_storage_lifetime(7);

  nlohmann::ordered_json record = RecordJson(cluster, {"kube_password"});
  EXPECT_EQ(record["name"], "demo");
  EXPECT_EQ(record["created_at"], "2017-04-27T03:19:06Z");
  EXPECT_EQ(record["node_count"], 3);
  EXPECT_EQ(record["do_not_delete"], false);
  EXPECT_EQ(record["zone"], "");  // defaults are written too
  EXPECT_EQ(record["links"],
            nlohmann::ordered_json({{"grafana", "https://g.example"}}));
  // int64 stays a number (not the string protobuf's own JSON makes of it).
  EXPECT_EQ(record["settings"]["log_storage_lifetime"], 7);
  // Asked with contains because operator[] on a non-const object would insert the missing key as
  // null.
  EXPECT_FALSE(record.contains("kube_password"));
  // The message's field order, for people reading it.
  EXPECT_EQ(record.begin().key(), "phid");
  // Tied to the descriptor, so a field added to the message later is expected here without editing
  // the test; the 1 is the omitted kube_password.
  EXPECT_EQ(record.size(),
            static_cast<size_t>(k8s::Cluster::descriptor()->field_count() - 1));

  // Clearing makes the message field unset, which must show as null and not as an object full of
  // defaults.
  cluster.clear_settings();
  EXPECT_TRUE(RecordJson(cluster)["settings"].is_null());
}

TEST(RecordsTest, RenderedDocumentsReadBack) {
  ::velmora::credential::v1beta1::CredentialListResponse response;
  for (int i = 0; i < 2000; ++i) {
    auto* c = response.add_credentials();
    c->set_name("cred-" + std::to_string(i));
    c->set_provider(i % 2 ? "gce" : "true");  // a string YAML would misread
    // Holds ": " and " #", which start a value and a comment in unquoted YAML, so the writer has
    // to quote it.
    c->set_information("Keys: a, b: c # not a comment");
    c->set_modified_at(1493263146 + i);
  }
  // The byte 0xff never occurs in UTF-8. It must come out as the replacement character U+FFFD,
  // whose encoding is EF BF BD, without failing the whole list.
  response.mutable_credentials(7)->set_name("bad \xff utf-8");
  nlohmann::ordered_json list = RecordList(response.credentials());
  const std::string json_text = RenderRecords(list, OutputFormat::kJson);
  const std::string yaml_text = RenderRecords(list, OutputFormat::kYaml);
  ASSERT_EQ(json_text.back(), '\n');
  nlohmann::json from_json = nlohmann::json::parse(json_text);
  Result<nlohmann::json> from_yaml = util::YamlToJson(yaml_text);
  ASSERT_TRUE(from_yaml.ok()) << ErrorText(from_yaml.error());
  EXPECT_EQ(from_yaml.value(), from_json);
  ASSERT_EQ(from_json.size(), 2000u);
  EXPECT_EQ(from_json[0]["provider"], "true");
  // The last record is 1999 seconds, or 33 min 19 s, after 03:19:06.
  EXPECT_EQ(from_json[1999]["modified_at"], "2017-04-27T03:52:25Z");
  EXPECT_EQ(from_json[7]["name"], "bad \xEF\xBF\xBD utf-8");
  google::protobuf::RepeatedPtrField<::velmora::credential::v1beta1::Credential>
      none;
  // An empty list must still give a document, not empty output or null.
  EXPECT_EQ(RenderRecords(RecordList(none), OutputFormat::kJson), "[]\n");
  EXPECT_EQ(RenderRecords(RecordList(none), OutputFormat::kYaml), "[]\n");
}

}  // namespace
}  // namespace quorin::platform
