#pragma once
// A text that holds a credential in plain form (a client token on its way to
// the user): move-only, and overwritten with zeros over its whole capacity
// before its memory is released.

#include <string>
#include <string_view>

namespace ombrix {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  ~SecretText() { wipe(); }
  SecretText(SecretText&& other) noexcept { text_.swap(other.text_); }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe();
      text_.swap(other.text_);
    }
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }
  // Zeros every byte and leaves the text empty.
  void wipe();

 private:
  std::string text_;
};

// Zeros every byte of `text` up to its capacity and leaves it empty; for the
// plain copies that records carry out to a caller.
void wipe_string(std::string& text);

}  // namespace ombrix
