#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quorin {

// An error value: what lower layers return instead of printing or exiting.
// A null Error means success.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Text() const = 0;
};

using Error = std::shared_ptr<const ErrorValue>;

// A plain error carrying only its text.
Error MakeError(std::string text);

// The text of `err`, or "" when there is none.
std::string ErrorText(const Error& err);

// A value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return error_ == nullptr; }
  const Error& error() const { return error_; }
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace quorin
