#pragma once
// Random bytes through a seam: production code draws from the operating
// system's cryptographic source; tests substitute a repeatable one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ombrix {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills every byte of `bytes`. Never fails: a source that cannot deliver
  // ends the process rather than hand out predictable bytes.
  virtual void fill(std::span<std::uint8_t> bytes) = 0;
};

// The kernel's cryptographic generator (getrandom(2)). Blocks only until the
// kernel's pool is first seeded at boot. Stateless; safe from any thread.
class OsRandomSource final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> bytes) override;
};

// The process's OS source.
RandomSource& os_random_source();

// Bytes of `inner` drawn a block at a time and handed out in order, for
// identifiers made on every request (one system call per identifier was a
// large share of a cheap request's cost). The block stays in memory until
// handed out, so never for secrets. Not safe from several threads at once:
// keep one per thread.
class BufferedRandomSource final : public RandomSource {
 public:
  explicit BufferedRandomSource(RandomSource& inner) : inner_(inner) {}
  void fill(std::span<std::uint8_t> bytes) override;

 private:
  RandomSource& inner_;
  std::array<std::uint8_t, 512> block_{};
  std::size_t used_ = 512;
};

// A repeatable stream for tests (splitmix64 over `seed`); never for secrets.
// Not safe from several threads at once.
class DeterministicRandomSource final : public RandomSource {
 public:
  explicit DeterministicRandomSource(std::uint64_t seed) : state_(seed) {}
  void fill(std::span<std::uint8_t> bytes) override;

 private:
  std::uint64_t state_;
};

// A random (version 4) UUID from 16 bytes of `source`, in its 36-character
// lower-case hyphenated form (8-4-4-4-12), with the version nibble 4 and the
// RFC 4122 variant bits 10.
std::string uuid_v4(RandomSource& source);

// uuid_v4 drawing from the OS source.
std::string uuid_v4();

}  // namespace ombrix
