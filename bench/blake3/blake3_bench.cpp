// BLAKE3 throughput of each compression width on the same bytes in the
// same run, as ratios to the portable one-node-at-a-time reference. The
// shapes are those the program digests: a stored workbook version whole,
// a file read in 64 KiB blocks, and the export proof's ~30 KB runs of rows
// each digested alone.
// Usage: ombrix_bench_blake3 [megabytes (default 19.5)] [rounds (default 7)]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/blake3.h"
#include "core/blake3_lanes.h"

namespace {

using ombrix::Blake3Hasher;
using ombrix::Blake3Lanes;

// Bytes shaped like sheet XML, so nothing about them is special.
std::string sheet_like_bytes(std::size_t size) {
  std::mt19937_64 random(42);
  std::string text;
  text.reserve(size + 64);
  while (text.size() < size) {
    text += "<row r=\"" + std::to_string(random() % 1000000) + "\"><c t=\"n\"><v>" +
            std::to_string(random()) + "</v></c></row>";
  }
  text.resize(size);
  return text;
}

std::string digest_whole(Blake3Lanes lanes, std::string_view data) {
  Blake3Hasher hasher = ombrix::blake3_hasher_with_lanes(lanes);
  hasher.update(data);
  return hasher.finalize_hex();
}

std::string digest_in_blocks(Blake3Lanes lanes, std::string_view data) {
  Blake3Hasher hasher = ombrix::blake3_hasher_with_lanes(lanes);
  for (std::size_t at = 0; at < data.size(); at += 64 * 1024) {
    hasher.update(data.substr(at, 64 * 1024));
  }
  return hasher.finalize_hex();
}

// The digests of each piece, folded into one so the work cannot vanish.
std::string digest_pieces(Blake3Lanes lanes, std::string_view data) {
  Blake3Hasher all = ombrix::blake3_hasher_with_lanes(lanes);
  for (std::size_t at = 0; at < data.size(); at += 30000) {
    Blake3Hasher piece = ombrix::blake3_hasher_with_lanes(lanes);
    piece.update(data.substr(at, 30000));
    all.update(piece.finalize_hex());
  }
  return all.finalize_hex();
}

struct Timing {
  double best_seconds;
  std::string digest;
};

Timing best_of(int rounds, const std::function<std::string()>& work) {
  Timing timing{1e30, {}};
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    std::string digest = work();
    std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    timing.best_seconds = std::min(timing.best_seconds, seconds.count());
    timing.digest = digest;
  }
  return timing;
}

}  // namespace

int main(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 19.5;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::string data = sheet_like_bytes(static_cast<std::size_t>(megabytes * 1e6));
  struct Shape {
    const char* name;
    std::string (*digest)(Blake3Lanes, std::string_view);
  };
  const Shape shapes[] = {{"whole", digest_whole},
                          {"64 KiB updates", digest_in_blocks},
                          {"30 KB pieces", digest_pieces}};
  const Blake3Lanes widths[] = {Blake3Lanes::one, Blake3Lanes::four, Blake3Lanes::eight};
  std::printf("%.1f MB, best of %d rounds; the hasher picks %d lanes on this machine\n",
              static_cast<double>(data.size()) / 1e6, rounds,
              static_cast<int>(ombrix::blake3_widest_lanes()));
  std::printf("%-16s %6s %10s %10s\n", "shape", "lanes", "MB/s", "vs 1 lane");
  bool agree = true;
  for (const Shape& shape : shapes) {
    Timing reference{};
    for (Blake3Lanes lanes : widths) {
      if (!ombrix::blake3_lanes_available(lanes)) {
        std::printf("%-16s %6d %10s\n", shape.name, static_cast<int>(lanes), "not on this CPU");
        continue;
      }
      Timing timing = best_of(rounds, [&] { return shape.digest(lanes, data); });
      if (lanes == Blake3Lanes::one) reference = timing;
      if (timing.digest != reference.digest) agree = false;
      std::printf("%-16s %6d %10.0f %9.2fx\n", shape.name, static_cast<int>(lanes),
                  static_cast<double>(data.size()) / timing.best_seconds / 1e6,
                  reference.best_seconds / timing.best_seconds);
    }
  }
  if (!agree) {
    std::fprintf(stderr, "the widths gave different digests\n");
    return 1;
  }
  return 0;
}
