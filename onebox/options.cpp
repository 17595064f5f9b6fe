#include "onebox/options.h"

#include <cctype>
#include <optional>

namespace onebox {
namespace {

std::optional<int> ParsePort(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

// A team id names a sub-domain elsewhere, so the same characters apply.
bool ValidTeamId(const std::string& id) {
  if (id.empty() || id.front() == '-' || id.back() == '-') return false;
  for (char c : id) {
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string ParseOptions(const std::vector<std::string>& args,
                         Options* options) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    if (name == "--help" || name == "-h") {
      options->help = true;
      return "";
    }
    std::optional<std::string> value;
    size_t eq = name.find('=');
    if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    int* port = nullptr;
    std::string* text = nullptr;
    if (name == "--data-dir") {
      text = &options->data_dir;
    } else if (name == "--team") {
      text = &options->team_id;
    } else if (name == "--grpc-port") {
      port = &options->grpc_port;
    } else if (name == "--grpcs-port") {
      port = &options->grpcs_port;
    } else if (name == "--http-port") {
      port = &options->http_port;
    } else {
      return "unknown argument: " + name;
    }
    if (!value.has_value()) {
      if (i + 1 == args.size()) return name + " needs a value";
      value = args[++i];
    }
    if (text != nullptr) {
      *text = *value;
    } else {
      std::optional<int> number = ParsePort(*value);
      if (!number.has_value()) {
        return name + " must be a port number (0-65535), not \"" + *value +
               "\"";
      }
      *port = *number;
    }
  }
  if (options->data_dir.empty()) return "--data-dir is required";
  if (!ValidTeamId(options->team_id)) {
    return "--team must be lower-case letters, digits and inner hyphens";
  }
  return "";
}

}  // namespace onebox
