// Telling a password-protected Office package from other compound files.
//
// Pure function: any thread may call; nothing is owned.
#pragma once

#include <string_view>

namespace ombrix::ooxml {

// True when `bytes` is the compound file Office writes for a DOCX, XLSX or
// PPTX protected with a password (its streams "EncryptionInfo" and
// "EncryptedPackage"), rather than a Word/Excel 97-2003 file.
bool is_encrypted_office_package(std::string_view bytes);

}  // namespace ombrix::ooxml
