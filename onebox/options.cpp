/*
 * Turns the command line into an Options struct, reporting the first problem as a message and
 * success as an empty string. Each pass of the loop splits off an inline value, picks a
 * destination by name, fetches the value from the next argument if needed, then parses and stores
 * it. Checks on required options wait until the loop ends, since arguments may come in any order.
 * Fields stored before an error keep their new values, so a caller should drop the struct on
 * failure.
 */
#include "onebox/options.h"

#include <cctype>
#include <optional>

namespace onebox {
namespace {

std::optional<int> ParsePort(const std::string& text) {
  // Five digits at most keep the sum at 99999 or less, so the int cannot overflow before the range
  // check. "0" and "00080" pass; "70000" fails below, and a sign fails the digit test.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

// A positive decimal count up to `max`.
std::optional<unsigned long long> ParseCount(const std::string& text,
                                             unsigned long long max) {
  // Nineteen digits stay below 10^19, which fits in 64 bits unsigned, so the multiplication cannot
  // wrap before the check against max.
  if (text.empty() || text.size() > 19) return std::nullopt;
  unsigned long long value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  if (value == 0 || value > max) return std::nullopt;
  return value;
}

// A team id names a sub-domain elsewhere, so the same characters apply.
bool ValidTeamId(const std::string& id) {
  // Hyphens are refused only at the ends: "a-b" and "a--b" pass, "-a" and "a-" do not.
  if (id.empty() || id.front() == '-' || id.back() == '-') return false;
  for (char c : id) {
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
      return false;
    }
  }
  return true;
}

// "NAME=URI" with a NAME that is safe in a URL path.
std::optional<RepositoryOption> ParseRepository(const std::string& text) {
  // The first "=" splits, so the URI may contain more of them: "app=u?a=b" gives the name "app"
  // and the URI "u?a=b". Both sides must be non-empty.
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
    return std::nullopt;
  }
  RepositoryOption repository{text.substr(0, eq), text.substr(eq + 1)};
  for (char c : repository.name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
          c == '_')) {
      return std::nullopt;
    }
  }
  return repository;
}

}  // namespace

std::string ParseOptions(const std::vector<std::string>& args,
                         Options* options) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    if (name == "--help" || name == "-h") {
      // Returns at once, skipping the required-option checks, so "--help" works alone. A bad
      // argument ahead of it is still reported as an error.
      options->help = true;
      return "";
    }
    std::optional<std::string> value;
    size_t eq = name.find('=');
    // Only the first "=" separates name from value: "--repository=app=u" yields "--repository" and
    // "app=u".
    if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // After the name is matched, exactly one of port and text is set. The local strings are never
    // filled; their addresses only mark which kind of parsing the value needs further down.
    int* port = nullptr;
    std::string* text = nullptr;
    std::string repository;
    std::string count;
    std::string ci_server;
    std::string ci_namespace;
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
    } else if (name == "--repository") {
      text = &repository;
    } else if (name == "--max-body-bytes" || name == "--request-seconds" ||
               name == "--max-connections" ||
               name == "--max-connections-per-address") {
      text = &count;
    } else if (name == "--ci-server") {
      text = &ci_server;
    } else if (name == "--ci-namespace") {
      text = &ci_namespace;
    } else {
      // An inline value has been cut off by now, so only the option's name is echoed.
      return "unknown argument: " + name;
    }
    // The next argument is taken even if it looks like an option. An inline empty value, as in
    // "--ci-namespace=", counts as given and consumes nothing.
    if (!value.has_value()) {
      if (i + 1 == args.size()) return name + " needs a value";
      value = args[++i];
    }
    // Four options share the count marker, so the name tells them apart: connection limits here,
    // bytes and seconds in the next branch.
    if (text == &count && name != "--max-body-bytes" &&
        name != "--request-seconds") {
      std::optional<unsigned long long> number = ParseCount(*value, 1000000);
      if (!number.has_value()) {
        return name + " must be a number of connections from 1 to 1000000";
      }
      const auto connections = static_cast<unsigned>(*number);
      if (name == "--max-connections") {
        options->max_connections = connections;
      } else {
        options->max_connections_per_address = connections;
      }
    } else if (text == &count) {
      const bool bytes = name == "--max-body-bytes";
      // Bodies are held in memory whole: at most 4 GiB.
      std::optional<unsigned long long> number =
          ParseCount(*value, bytes ? (1ULL << 32) : 3600);
      if (!number.has_value()) {
        return name + (bytes ? " must be a byte count from 1 to 4294967296"
                             : " must be a number of seconds from 1 to 3600");
      }
      if (bytes) {
        options->max_body_bytes = static_cast<size_t>(*number);
      } else {
        options->request_seconds = static_cast<unsigned>(*number);
      }
    } else if (text == &repository) {
      std::optional<RepositoryOption> parsed = ParseRepository(*value);
      if (!parsed.has_value()) {
        // The value is not echoed: a remote URI may carry a password.
        return name + " must be NAME=URI with a NAME of letters, digits, " +
               "\".\", \"-\" and \"_\"";
      }
      // Repeated "--repository" options add up, whereas a repeated single-value option overwrites
      // the earlier one.
      options->repositories.push_back(std::move(*parsed));
    } else if (text == &ci_server) {
      // Only a missing "=" or an empty provider is refused; "p=" stores an empty URL.
      const size_t split = value->find('=');
      if (split == std::string::npos || split == 0) {
        return name + " must be PROVIDER=URL";
      }
      options->ci_provider = value->substr(0, split);
      options->ci_server_url = value->substr(split + 1);
    } else if (text == &ci_namespace) {
      if (!value->empty() && !ValidTeamId(*value)) {
        return name + " must be empty or a team id";
      }
      // Storing an empty string still marks the option as set, which keeps Onebox::Start from
      // substituting the team id.
      options->ci_namespace = *value;
    } else if (text != nullptr) {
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
  // The team id is checked here rather than in the loop, so a default left in place goes through
  // the same test.
  if (options->data_dir.empty()) return "--data-dir is required";
  if (!ValidTeamId(options->team_id)) {
    return "--team must be lower-case letters, digits and inner hyphens";
  }
  return "";
}

}  // namespace onebox
