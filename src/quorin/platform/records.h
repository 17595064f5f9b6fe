#pragma once

// Platform records as JSON or YAML for scripts (`-o json`, `-o yaml`): every
// field under its wire name, defaults included, in the message's field
// order. Times, which the platform sends as Unix seconds in int64 fields
// named `*_at`, are written in RFC 3339 (UTC).

#include <google/protobuf/message.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace quorin::platform {

enum class OutputFormat { kTable, kJson, kYaml };

// `omitted` names fields left out wherever they occur: secrets a listing
// must not show.
nlohmann::ordered_json RecordJson(const google::protobuf::Message& message,
                                  const std::set<std::string>& omitted = {});

template <typename Repeated>
nlohmann::ordered_json RecordList(const Repeated& records,
                                  const std::set<std::string>& omitted = {}) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& record : records)
    list.push_back(RecordJson(record, omitted));
  return list;
}

// "2017-04-27T03:19:06Z"; seconds outside years 1-9999, which RFC 3339
// cannot write, stay a number.
nlohmann::ordered_json Rfc3339(std::int64_t seconds);

// The document for `format` (kJson or kYaml), ending in a newline.
std::string RenderRecords(const nlohmann::ordered_json& records,
                          OutputFormat format);

}  // namespace quorin::platform
