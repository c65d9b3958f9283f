/*
 * Reads and appends unsigned little-endian integers byte by byte, so results depend neither on the
 * host's byte order nor on alignment. The wider functions are built from the 16-bit ones, low half
 * first.
 */
#pragma once
// Record layouts of the ZIP format shared by the reader and the writer:
// signatures, fixed sizes and little-endian field access. Internal.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix::zip_format {

// As little-endian numbers these start with the letters PK in the archive: 0x04034b50 is stored as
// the bytes 50 4B 03 04.
inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t kDirectoryHeaderSignature = 0x02014b50;
inline constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
inline constexpr std::uint32_t kZip64EndRecordSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::uint16_t kZip64ExtraId = 0x0001;

// The sizes include the signature but not the names, extra fields and comments that may follow the
// fixed part.
inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kDirectoryHeaderSize = 46;
inline constexpr std::size_t kEndRecordSize = 22;
inline constexpr std::size_t kZip64EndRecordSize = 56;
inline constexpr std::size_t kZip64LocatorSize = 20;

// Field readers; the caller has checked that the field lies inside `bytes`.
inline std::uint16_t read_u16(std::string_view bytes, std::size_t pos) {
  // Going through uint8_t matters where char is signed: a byte of 0xFF would otherwise widen to
  // all ones and spoil the other half. The bytes 34 12 give 0x1234.
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[pos]) |
                                    (static_cast<std::uint8_t>(bytes[pos + 1]) << 8));
}
inline std::uint32_t read_u32(std::string_view bytes, std::size_t pos) {
  return static_cast<std::uint32_t>(read_u16(bytes, pos)) |
         (static_cast<std::uint32_t>(read_u16(bytes, pos + 2)) << 16);
}
inline std::uint64_t read_u64(std::string_view bytes, std::size_t pos) {
  return static_cast<std::uint64_t>(read_u32(bytes, pos)) |
         (static_cast<std::uint64_t>(read_u32(bytes, pos + 4)) << 32);
}

inline void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}
inline void put_u32(std::string& out, std::uint32_t value) {
  put_u16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  put_u16(out, static_cast<std::uint16_t>(value >> 16));
}
inline void put_u64(std::string& out, std::uint64_t value) {
  put_u32(out, static_cast<std::uint32_t>(value & 0xFFFFFFFFu));
  put_u32(out, static_cast<std::uint32_t>(value >> 32));
}

}  // namespace ombrix::zip_format
