// Kubernetes API answers as `cluster backup` reads them: discovery lists,
// resource lists and the objects of a list. The input is one JSON document
// used as every answer. Properties: an object's backup path is relative,
// has no "." or ".." component and ends in ".yaml"; a safe file name has no
// "/" and no leading ".".

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.h"
#include "quorin/cluster/backup_plan.h"
#include "quorin/util/strings.h"

using namespace quorin;
using namespace quorin::cluster;
using nlohmann::json;

namespace {

void CheckPath(const std::string& path) {
  if (path.empty()) return;
  FUZZ_CHECK(path[0] != '/', path);
  FUZZ_CHECK(util::EndsWith(path, ".yaml"), path);
  for (const std::string& part : util::Split(path, '/')) {
    FUZZ_CHECK(!part.empty() && part != "." && part != "..", path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string safe = SafeFileName(text);
  FUZZ_CHECK(safe.find('/') == std::string::npos, safe);
  FUZZ_CHECK(safe.empty() || safe[0] != '.', safe);

  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return 0;
  (void)PreferredGroupVersions(doc, doc);
  auto resources = ParseResourceList(doc);
  if (resources.ok()) {
    for (const ApiResource& r : resources.value()) {
      (void)DescribeResource(r);
      std::string group, version;
      if (SplitGroupVersion(r.name, &group, &version)) {
        (void)ListPath(r.name, r.name);
      }
    }
  }
  if (doc.is_object() && doc.contains("items") && doc["items"].is_array()) {
    for (json item : doc["items"]) {
      CheckPath(ObjectPath("pods", item));
      const std::string kind =
          item.is_object() && item.value("kind", json()).is_string()
              ? item["kind"].get<std::string>()
              : "";
      SanitizeObject(item, kind);
    }
  } else {
    CheckPath(ObjectPath("deployments.apps", doc));
    SanitizeObject(doc, "Pod");
  }
  return 0;
}
