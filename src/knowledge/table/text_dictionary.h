#pragma once
// A compact store of distinct texts, each found by its id and each id by its
// text. The in-memory filter columns and the key prefix sets of searches
// hold one per column or set; both grow with the library.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/table/kernel_blocks.h"

namespace ombrix::knowledge {

// Hashes texts of any string type alike, so that lookups by string_view
// need no copy of the text.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Interned texts, ids from 0 in the order first seen. Each text is kept
// once, end to end with the others in one buffer, and found through an
// open-addressed table of ids: distinct texts (the chunk ids of a vector
// table) cost their bytes and about 16 more each, where a vector of strings
// beside a map keyed by strings held every text twice, each copy a heap
// block of its own, and a map node besides. A dictionary that is being
// changed belongs to one thread; once built, any number may read it.
class TextDictionary {
 public:
  std::uint32_t intern(std::string_view text);
  std::optional<std::uint32_t> find(std::string_view text) const;

  std::size_t size() const { return ends_.size(); }
  std::string_view text(std::uint32_t id) const {
    const std::size_t begin = id == 0 ? 0 : ends_[id - 1];
    return std::string_view(bytes_).substr(begin, ends_[id] - begin);
  }

 private:
  // The slot that holds `text`, or the free slot where it would go.
  std::size_t slot_of(std::string_view text) const;
  void grow();

  KernelBlockString bytes_;
  KernelBlockVector<std::size_t> ends_;     // end of each text in bytes_, by id
  KernelBlockVector<std::uint32_t> slots_;  // id + 1, 0 for a free slot; a power of two long
};

}  // namespace ombrix::knowledge
