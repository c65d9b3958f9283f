#pragma once
// What Office writes for a DOCX, XLSX or PPTX saved with a password, as far
// as readers look: a compound file whose directory names the streams
// "EncryptionInfo" and "EncryptedPackage" in UTF-16.

#include <string>

namespace ombrix::test_support {

inline std::string encrypted_office_file() {
  std::string bytes = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  bytes.resize(512, '\0');
  for (const std::string name : {"EncryptionInfo", "EncryptedPackage"}) {
    for (const char c : name) {
      bytes += c;
      bytes += '\0';
    }
    bytes.append(16, '\0');
  }
  return bytes;
}

}  // namespace ombrix::test_support
