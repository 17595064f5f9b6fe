#pragma once

// Decoding a Conduit answer and the error policies the wrappers share.
// Included only by the wrappers' own files.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "quorin/review/json_fields.h"
#include "quorin/term/printer.h"

namespace quorin::review::conduit_decode {

using nlohmann::json;

// An answer decoded into its record, or the decoding error's text.
template <typename T>
struct Decoded {
  std::optional<T> value;
  std::string error;
  json error_code;  // null when absent
  json error_info;
  bool Failed() const { return !value.has_value(); }
  // Both envelope members non-null: the server's own failure.
  bool ServerFailed() const {
    return !error_code.is_null() && !error_info.is_null();
  }
  std::string Info() const { return json_fields::AsMessage(error_info); }
};

template <typename T>
Decoded<T> Decode(const std::string& body,
                  const std::function<T(const json& result)>& read) {
  Decoded<T> out;
  try {
    json answer = json::parse(body);
    out.error_code = json_fields::Member(answer, "error_code");
    out.error_info = json_fields::Member(answer, "error_info");
    out.value = read(json_fields::Member(answer, "result"));
  } catch (const std::exception& e) {
    out.value.reset();
    out.error = e.what();
  }
  return out;
}

// A: an undecodable answer or a server failure ends the run.
template <typename T>
T PolicyA(Seams& seams, const Decoded<T>& decoded, const Pieces& failure) {
  if (decoded.Failed()) {
    Pieces pieces = failure;
    if (pieces.size() > 0 && pieces.back().text.empty()) {
      pieces.back() = decoded.error;
    }
    term::Fatalln(seams, pieces);
  }
  if (decoded.ServerFailed()) term::Fatalln(seams, {decoded.Info()});
  return *decoded.value;
}

// B and C: error lines, and the run goes on with what was decoded.
template <typename T>
T PolicyBC(Seams& seams, const Decoded<T>& decoded, const std::string& failure,
           bool on_any_error_code) {
  if (decoded.Failed()) {
    term::Errorln(seams, {failure});
    return T{};
  }
  bool report = on_any_error_code ? !decoded.error_code.is_null()
                                  : decoded.ServerFailed();
  if (report) term::Errorln(seams, {decoded.Info()});
  return *decoded.value;
}

}  // namespace quorin::review::conduit_decode
