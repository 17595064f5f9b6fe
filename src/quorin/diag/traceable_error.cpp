/*
 * Implements an error that gathers a code, messages, a cause and a stack trace, and tells handlers
 * about itself once. New or Parse yields the object, the With methods change it in place and
 * return it for chaining, and Status sets the code and starts the handlers. Each object guards its
 * fields with its own lock, while the process-wide handler list has a separate one. Log writes
 * such an error, or a plain one wrapped by Parse, to the diagnostic log.
 */
#include "quorin/diag/traceable_error.h"

#include <iostream>
#include <shared_mutex>
#include <thread>

#include "quorin/util/strings.h"

namespace quorin::diag {
namespace {

// A function-local static is built on first use, so handlers can be added even during static
// initialization. Hold this lock for every access to HandlerList.
std::shared_mutex& HandlersLock() {
  static std::shared_mutex lock;
  return lock;
}

std::vector<std::shared_ptr<Handler>>& HandlerList() {
  static std::vector<std::shared_ptr<Handler>> handlers;
  return handlers;
}

// A failing hook must not take the program down with it.
void StartHandler(std::shared_ptr<Handler> handler, Error err) {
  // The thread owns its references, so handler and error outlive the caller's. It is detached:
  // nothing waits for it, and a handler still running when the process exits is cut off. An
  // exception leaving the thread function would call std::terminate, so both catches belong inside
  // it.
  std::thread([handler = std::move(handler), err = std::move(err)] {
    try {
      handler->Handle(err);
    } catch (const std::exception& e) {
      std::cerr << "recovered from error handler panic, reason: " << e.what()
                << std::endl;
    } catch (...) {
      std::cerr << "recovered from error handler panic, reason: unknown"
                << std::endl;
    }
  }).detach();
}

}  // namespace

void Handlers::Add(std::vector<std::shared_ptr<Handler>> handlers) {
  std::unique_lock guard(HandlersLock());
  auto& list = HandlerList();
  list.insert(list.end(), handlers.begin(), handlers.end());
}

// Returns a copy, so callers go through the handlers without holding the lock.
std::vector<std::shared_ptr<Handler>> Handlers::All() {
  std::shared_lock guard(HandlersLock());
  return HandlerList();
}

TraceablePtr TraceableError::New(std::vector<std::string> messages,
                                 SourceLocation where) {
  TraceablePtr err(new TraceableError());
  err->messages_ = std::move(messages);
  err->trace_ = CaptureStack(where);
  return err;
}

TraceablePtr TraceableError::Parse(const Error& err, SourceLocation where) {
  if (!err) return nullptr;
  if (auto traceable = std::dynamic_pointer_cast<const TraceableError>(err)) {
    // Returns the same object, not a copy: changes made through the result show in the original
    // error, and `where` is not used.
    return std::const_pointer_cast<TraceableError>(traceable);
  }
  TraceablePtr wrapped = New({}, where);
  wrapped->err_ = err;
  return wrapped;
}

TraceablePtr TraceableError::WithCause(const Error& cause) {
  auto traceable = std::dynamic_pointer_cast<const TraceableError>(cause);
  // For a traceable cause this object takes over its whole state, replacing its own messages and
  // trace, and `handled_` as well, so Status on it after a handled cause starts no handlers.
  // Passing the object itself changes nothing and avoids locking `lock_` twice. A plain error is
  // stored as the cause, and null clears it.
  if (traceable && traceable.get() != this) {
    // scoped_lock takes both locks without deadlock, even when two threads adopt each other's
    // errors at once.
    std::scoped_lock guard(lock_, traceable->lock_);
    code_ = traceable->code_;
    messages_ = traceable->messages_;
    err_ = traceable->err_;
    trace_ = traceable->trace_;
    help_ = traceable->help_;
    formatter_ = traceable->formatter_;
    context_ = traceable->context_;
    handlers_ = traceable->handlers_;
    handled_ = traceable->handled_;
  } else if (!traceable) {
    std::lock_guard guard(lock_);
    err_ = cause;
  }
  return shared_from_this();
}

TraceablePtr TraceableError::WithContext(
    std::shared_ptr<ErrorContext> context) {
  std::lock_guard guard(lock_);
  context_ = std::move(context);
  return shared_from_this();
}

TraceablePtr TraceableError::WithMessage(std::vector<std::string> messages) {
  std::lock_guard guard(lock_);
  messages_.insert(messages_.end(), messages.begin(), messages.end());
  return shared_from_this();
}

TraceablePtr TraceableError::WithMessagef(std::string formatted) {
  return WithMessage({std::move(formatted)});
}

TraceablePtr TraceableError::WithHelp(std::string url,
                                      std::string description) {
  std::lock_guard guard(lock_);
  // The struct takes the description first, the reverse of this method's parameters.
  help_ = diag::Help{std::move(description), std::move(url)};
  return shared_from_this();
}

TraceablePtr TraceableError::WithFormatter(Formatter formatter) {
  std::lock_guard guard(lock_);
  formatter_ = std::move(formatter);
  return shared_from_this();
}

TraceablePtr TraceableError::WithHandler(
    std::vector<std::shared_ptr<Handler>> handlers) {
  std::lock_guard guard(lock_);
  handlers_.insert(handlers_.end(), handlers.begin(), handlers.end());
  return shared_from_this();
}

TraceablePtr TraceableError::WithTrace(SourceLocation where) {
  // The stack is walked before locking, which keeps the lock short. The frames are appended, so
  // the trace can hold several stacks, one after another.
  auto frames = CaptureStack(where);
  std::lock_guard guard(lock_);
  trace_.insert(trace_.end(), frames.begin(), frames.end());
  return shared_from_this();
}

Error TraceableError::Status(const std::string& code) {
  std::vector<std::shared_ptr<Handler>> own;
  {
    std::lock_guard guard(lock_);
    // Only the first call counts: a later one keeps the earlier code and starts no handlers.
    if (handled_) return shared_from_this();
    code_ = code;
    handled_ = true;
    // Copied so that the threads start after the lock is released; handlers read the error through
    // methods that take it.
    own = handlers_;
  }
  Error self = shared_from_this();
  for (auto& handler : Handlers::All()) StartHandler(handler, self);
  for (auto& handler : own) StartHandler(handler, self);
  return self;
}

// A cause takes precedence over messages. With code "E1" and messages "a" and "b" the text is
// "E1:a;b"; with a cause it is "E1:" and the cause's text; with neither it is "E1".
std::string TraceableError::DefaultFormat(const TraceableError& err) {
  // Called with the lock held by Text().
  if (err.err_) return err.code_ + ":" + err.err_->Text();
  if (err.messages_.empty()) return err.code_;
  return err.code_ + ":" + util::Join(err.messages_, ";");
}

std::string TraceableError::Text() const {
  Formatter formatter;
  {
    std::lock_guard guard(lock_);
    if (!formatter_) return DefaultFormat(*this);
    // Copied out so the formatter runs unlocked and can call Code(), Messages() and the other
    // accessors.
    formatter = formatter_;
  }
  return formatter(*this);
}

bool TraceableError::Handled() const {
  std::lock_guard guard(lock_);
  return handled_;
}

std::string TraceableError::Code() const {
  std::lock_guard guard(lock_);
  return code_;
}

std::string TraceableError::Message() const {
  std::lock_guard guard(lock_);
  // The message added last, or an empty string when there is none.
  return messages_.empty() ? "" : messages_.back();
}

std::vector<std::string> TraceableError::Messages() const {
  std::lock_guard guard(lock_);
  return messages_;
}

Error TraceableError::Err() const {
  std::lock_guard guard(lock_);
  return err_;
}

std::vector<StackFrame> TraceableError::Trace() const {
  std::lock_guard guard(lock_);
  return trace_;
}

std::string TraceableError::TraceString() const { return FormatStack(Trace()); }

std::optional<diag::Help> TraceableError::GetHelp() const {
  std::lock_guard guard(lock_);
  return help_;
}

std::shared_ptr<ErrorContext> TraceableError::Context() const {
  std::lock_guard guard(lock_);
  return context_;
}

// True means that `err` was not null, not that anything was written: below verbosity 1 log::Error
// drops the lines.
bool Log(const Error& err) {
  if (!err) return false;
  // A plain error comes back wrapped as the cause with an empty code, so the branch below prints
  // its text.
  TraceablePtr traceable = TraceableError::Parse(err);
  if (Error cause = traceable->Err()) {
    log::Error({"Error:", traceable->Code(), " ", cause->Text()});
  }
  auto messages = traceable->Messages();
  if (!messages.empty()) {
    log::Error({"[" + util::Join(messages, " ") + "]"});
  }
  if (auto context = traceable->Context()) log::Error({context->String()});
  log::Error({"Trace", "\n", traceable->TraceString(), "\n"});
  return true;
}

}  // namespace quorin::diag
