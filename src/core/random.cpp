/*
 * Supplies random bytes from the kernel, from a buffer over another source, or from a seeded
 * repeatable stream, and formats 16 of them as a UUID. Each fill loops until the whole span is
 * written, so an empty span changes nothing.
 */
#include "core/random.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ombrix {

void OsRandomSource::fill(std::span<std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Requests above 256 bytes may return short when a signal arrives.
    ssize_t got = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Only a kernel without getrandom (before 3.17) or a bad buffer get
      // here; weaker bytes would silently undermine tokens and salts.
      std::fprintf(stderr, "ombrix: getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    done += static_cast<std::size_t>(got);
  }
}

RandomSource& os_random_source() {
  static OsRandomSource source;
  return source;
}

void BufferedRandomSource::fill(std::span<std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // used_ starts at the block size, so the first request loads a block. With 8 bytes left, a
    // 16-byte request takes those 8, refills, then takes 8 more.
    if (used_ == block_.size()) {
      inner_.fill(block_);
      used_ = 0;
    }
    const std::size_t take = std::min(block_.size() - used_, bytes.size() - done);
    std::memcpy(bytes.data() + done, block_.data() + used_, take);
    used_ += take;
    done += take;
  }
}

void DeterministicRandomSource::fill(std::span<std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    state_ += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // Bytes leave lowest first, and what remains of the last word is dropped, so one 12-byte fill
    // yields different bytes from two 6-byte fills.
    for (int b = 0; b < 8 && i < bytes.size(); ++b, ++i) {
      bytes[i] = static_cast<std::uint8_t>(z >> (8 * b));
    }
  }
}

std::string uuid_v4(RandomSource& source) {
  std::array<std::uint8_t, 16> b{};
  source.fill(b);
  // Only the fixed bits are overwritten: 0xab becomes 0x4b here, and 0xff becomes 0xbf in byte 8.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[b[i] >> 4]);
    text.push_back(kDigits[b[i] & 0x0f]);
  }
  return text;
}

std::string uuid_v4() { return uuid_v4(os_random_source()); }

}  // namespace ombrix
