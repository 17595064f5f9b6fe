/*
 * Implements the plain text error; callers hold it only through the shared, read-only Error
 * pointer, where null means success.
 */
#include "quorin/util/error.h"

namespace quorin {
namespace {

class TextError : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

Error MakeError(std::string text) {
  return std::make_shared<TextError>(std::move(text));
}

std::string ErrorText(const Error& err) { return err ? err->Text() : ""; }

}  // namespace quorin
