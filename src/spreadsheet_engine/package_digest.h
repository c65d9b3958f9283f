#pragma once
// SHA-256 of a workbook package, computed in-tree: the engine program
// needs this one digest (the fingerprint of the file it opened, checked
// again before an export over the same file), and linking a crypto library
// for it would cost the program several MiB of resident code pages. The
// tests check it against libcrypto's digests. Pure functions; safe from any
// thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix::spreadsheet_engine {

// SHA-256 (FIPS 180-4) of `bytes`.
std::array<std::uint8_t, 32> package_sha256(std::string_view bytes);

// package_sha256 as 64 lower-case hexadecimal characters.
std::string package_sha256_hex(std::string_view bytes);

}  // namespace ombrix::spreadsheet_engine
