#pragma once
// A set of key prefixes a query keeps: the rows whose key (the table's first
// column, a chunk id) begins with one of them followed by ':'. A search
// scoped by every active document of a large library tests each row by one
// lookup of its key's prefix, instead of a filter text naming every document
// that is built, parsed and evaluated per search. The set is built once and
// shared; nothing changes it afterwards, so any thread may read it.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "knowledge/table/text_dictionary.h"

namespace ombrix::knowledge {

// Prefixes hold no ':' (a key's prefix is the text before its first ':').
// It holds one entry per document of the library, so its texts are kept in
// one buffer rather than a heap block and a hash node each.
class KeyPrefixSet {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const { return texts_->text(id_); }
    const_iterator& operator++() {
      ++id_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++id_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return id_ == other.id_; }

   private:
    friend class KeyPrefixSet;
    const_iterator(const TextDictionary* texts, std::uint32_t id) : texts_(texts), id_(id) {}
    const TextDictionary* texts_ = nullptr;
    std::uint32_t id_ = 0;
  };

  void insert(std::string_view prefix) { texts_.intern(prefix); }
  bool contains(std::string_view prefix) const { return texts_.find(prefix).has_value(); }
  std::size_t size() const { return texts_.size(); }
  bool empty() const { return texts_.size() == 0; }
  // In the order first inserted.
  const_iterator begin() const { return {&texts_, 0}; }
  const_iterator end() const { return {&texts_, static_cast<std::uint32_t>(texts_.size())}; }

 private:
  TextDictionary texts_;
};

}  // namespace ombrix::knowledge
