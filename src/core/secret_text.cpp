#include "core/secret_text.h"

#include <openssl/crypto.h>

namespace ombrix {

void wipe_string(std::string& text) {
  // The capacity covers the short-string buffer too; OPENSSL_cleanse is not
  // optimised away.
  OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

void SecretText::wipe() { wipe_string(text_); }

}  // namespace ombrix
