#pragma once
// A set of key prefixes a query keeps: the rows whose key (the table's first
// column, a chunk id) begins with one of them followed by ':'. A search
// scoped by every active document of a large library tests each row by one
// lookup of its key's prefix, instead of a filter text naming every document
// that is built, parsed and evaluated per search. The set is built once and
// shared; nothing changes it afterwards, so any thread may read it.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

namespace ombrix::knowledge {

// Hashes texts of any string type alike, so that lookups by string_view
// need no copy of the text.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Prefixes hold no ':' (a key's prefix is the text before its first ':').
using KeyPrefixSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

}  // namespace ombrix::knowledge
