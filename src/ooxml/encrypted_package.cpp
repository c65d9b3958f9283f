#include "ooxml/encrypted_package.h"

#include <string>

namespace ombrix::ooxml {

namespace {

std::string utf16_of_ascii(std::string_view ascii) {
  std::string out;
  out.reserve(ascii.size() * 2);
  for (const char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

}  // namespace

// The stream names sit in the compound file's directory in UTF-16; the key
// data and the encrypted ZIP are their contents.
bool is_encrypted_office_package(std::string_view bytes) {
  constexpr std::string_view kCompoundFileSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  if (!bytes.starts_with(kCompoundFileSignature)) return false;
  return bytes.find(utf16_of_ascii("EncryptedPackage")) != std::string_view::npos &&
         bytes.find(utf16_of_ascii("EncryptionInfo")) != std::string_view::npos;
}

}  // namespace ombrix::ooxml
