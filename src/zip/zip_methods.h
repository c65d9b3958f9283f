#pragma once
// The compression methods an entry may name, below both the reader and the
// decompressors it picks from.

#include <cstdint>

namespace ombrix {

// Compression method numbers of the PKWARE application note.
inline constexpr std::uint16_t kZipMethodStored = 0;
inline constexpr std::uint16_t kZipMethodDeflate = 8;
inline constexpr std::uint16_t kZipMethodBzip2 = 12;
inline constexpr std::uint16_t kZipMethodZstd = 93;
inline constexpr std::uint16_t kZipMethodXz = 95;

// True for the methods that ZipReader can decompress.
bool zip_method_supported(std::uint16_t method);

}  // namespace ombrix
