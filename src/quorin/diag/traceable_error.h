#pragma once

// The program's error record: a text, a platform status code name, messages,
// an optional cause, a help pointer and the stack where it was made. It is
// built in a chain (make, add, give a code), and giving the first code starts
// the registered hooks.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorin/diag/log.h"
#include "quorin/diag/stack.h"
#include "quorin/util/error.h"

namespace quorin::diag {

struct Help {
  std::string description;
  std::string url;
};

class ErrorContext {
 public:
  virtual ~ErrorContext() = default;
  virtual std::string String() const = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Handle(const Error& err) = 0;
};

// Process-wide hooks, started for every error when it is given its code.
class Handlers {
 public:
  static void Add(std::vector<std::shared_ptr<Handler>> handlers);
  static std::vector<std::shared_ptr<Handler>> All();
};

class TraceableError;
using TraceablePtr = std::shared_ptr<TraceableError>;

class TraceableError : public ErrorValue,
                       public std::enable_shared_from_this<TraceableError> {
 public:
  using Formatter = std::function<std::string(const TraceableError&)>;

  static TraceablePtr New(std::vector<std::string> messages = {},
                          SourceLocation where = SourceLocation::Current());
  // Null for no error; a traceable error unchanged; any other error becomes
  // the cause of a new record.
  static TraceablePtr Parse(const Error& err,
                            SourceLocation where = SourceLocation::Current());

  TraceablePtr WithCause(const Error& cause);
  TraceablePtr WithContext(std::shared_ptr<ErrorContext> context);
  TraceablePtr WithMessage(std::vector<std::string> messages);
  TraceablePtr WithMessagef(std::string formatted);
  TraceablePtr WithHelp(std::string url, std::string description);
  TraceablePtr WithFormatter(Formatter formatter);
  TraceablePtr WithHandler(std::vector<std::shared_ptr<Handler>> handlers);
  TraceablePtr WithTrace(SourceLocation where = SourceLocation::Current());

  // Only the first code given counts.
  Error Status(const std::string& code);
  Error BadRequest() { return Status("BADREQUEST"); }
  Error External() { return Status("EXTERNAL"); }
  Error Failed() { return Status("FAILED"); }
  Error Internal() { return Status("INTERNAL"); }
  Error InvalidData() { return Status("INVALID_DATA"); }
  Error InvalidPaymentInformation() {
    return Status("INVALID_PAYMENT_INFORMATION");
  }
  Error InvalidQuota() { return Status("INVALID_QUOTA"); }
  Error NotFound() { return Status("NOT_FOUND"); }
  Error PaymentInformationUnavailable() {
    return Status("PAYMENT_INFORMATION_UNAVAILABLE");
  }
  Error PermissionDenied() { return Status("PERMISSION_DENIED"); }
  Error QuotaLimitExceed() { return Status("QUOTA_LIMIT_EXCEED"); }
  Error Unauthorized() { return Status("UNAUTHORIZED"); }
  Error Unimplemented() { return Status("UNIMPLEMENTED"); }
  Error Unknown() { return Status("UNKNOWN_ERROR"); }

  std::string Text() const override;  // the formatter's text
  bool Handled() const;
  std::string Code() const;
  std::string Message() const;  // the last message, or ""
  std::vector<std::string> Messages() const;
  Error Err() const;
  std::vector<StackFrame> Trace() const;
  std::string TraceString() const;
  std::optional<diag::Help> GetHelp() const;
  std::shared_ptr<ErrorContext> Context() const;

  // The default formatter's text for `err`.
  static std::string DefaultFormat(const TraceableError& err);

 private:
  TraceableError() = default;

  mutable std::mutex lock_;
  std::string code_;
  std::vector<std::string> messages_;
  Error err_;
  std::vector<StackFrame> trace_;
  std::optional<diag::Help> help_;
  Formatter formatter_;
  std::shared_ptr<ErrorContext> context_;
  std::vector<std::shared_ptr<Handler>> handlers_;
  bool handled_ = false;
};

// Writes the error, its messages, context and trace to the diagnostic log
// (verbosity 1 or more). Returns whether there was an error.
bool Log(const Error& err);

}  // namespace quorin::diag
