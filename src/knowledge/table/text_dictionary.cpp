/*
 * Interns texts through linear probing over a table of id + 1 entries, where 0 marks a free slot.
 * Both intern and find go through slot_of, which ends only because grow keeps free slots in the
 * table.
 */
#include "knowledge/table/text_dictionary.h"

#include <algorithm>

namespace ombrix::knowledge {

std::size_t TextDictionary::slot_of(std::string_view text) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = TextHash{}(text) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = slots_[slot];
    if (entry == 0 || this->text(entry - 1) == text) return slot;
  }
}

// Kept at most half full, so that probes stay short.
void TextDictionary::grow() {
  KernelBlockVector<std::uint32_t> old = std::move(slots_);
  slots_.assign(std::max<std::size_t>(16, old.size() * 2), 0);
  const std::size_t mask = slots_.size() - 1;
  // The mask has changed, so each entry is placed anew. The texts are distinct, so a free slot is
  // enough and none are compared.
  for (const std::uint32_t entry : old) {
    if (entry == 0) continue;
    std::size_t slot = TextHash{}(text(entry - 1)) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = entry;
  }
}

std::uint32_t TextDictionary::intern(std::string_view text) {
  // Must come before slot_of, which needs a table that is not empty and whose slot numbers a later
  // grow would make stale. With 16 slots the ninth text gives 18 > 16 and doubles the table.
  if ((ends_.size() + 1) * 2 > slots_.size()) grow();
  const std::size_t slot = slot_of(text);
  if (slots_[slot] != 0) return slots_[slot] - 1;
  const auto id = static_cast<std::uint32_t>(ends_.size());
  bytes_.append(text);
  ends_.push_back(bytes_.size());
  slots_[slot] = id + 1;
  return id;
}

std::optional<std::uint32_t> TextDictionary::find(std::string_view text) const {
  // Without slots the mask would wrap around and the probe would read past the end.
  if (slots_.empty()) return std::nullopt;
  const std::uint32_t entry = slots_[slot_of(text)];
  if (entry == 0) return std::nullopt;
  return entry - 1;
}

}  // namespace ombrix::knowledge
