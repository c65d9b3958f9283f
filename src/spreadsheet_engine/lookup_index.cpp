#include "spreadsheet_engine/lookup_index.h"

#include <algorithm>
#include <cstring>

#include "spreadsheet_engine/formula_values.h"

namespace ombrix::spreadsheet_engine {

using formula_detail::compare_values;
using formula_detail::lower;

std::size_t LookupLine::slot(Kind kind) { return kind == Kind::Number ? 0 : kind == Kind::Text ? 1 : 2; }

const LookupLine::Run& LookupLine::run_of(Kind kind) const { return runs_[slot(kind)]; }

// Equal numbers compare equal as doubles: -0 is 0.
std::uint64_t LookupLine::number_key(double number) {
  if (number == 0) number = 0;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &number, sizeof bits);
  return bits;
}

LookupLine::LookupLine(std::uint32_t length, const std::vector<std::pair<std::uint32_t, FormulaValue>>& cells)
    : length_(length) {
  const auto note = [](std::optional<Hits>& hits, std::uint32_t at) {
    if (!hits) hits = Hits{at, at};
    hits->last = at;
  };
  for (const auto& [at, value] : cells) {
    if (!indexable(value)) continue;
    Run& run = runs_[slot(value.kind)];
    if (!run.values.empty()) {
      const int order = compare_values(run.values.back(), value);
      if (order > 0) run.ascending = false;
      if (order < 0) run.descending = false;
    }
    run.positions.push_back(at);
    run.values.push_back(value);
    if (value.kind == Kind::Number) {
      const auto [hits, fresh] = numbers_.try_emplace(number_key(value.number), Hits{at, at});
      if (!fresh) hits->second.last = at;
    } else if (value.kind == Kind::Text) {
      const auto [hits, fresh] = texts_.try_emplace(lower(value.text), Hits{at, at});
      if (!fresh) hits->second.last = at;
    } else {
      note(booleans_[value.number != 0 ? 1 : 0], at);
    }
  }
}

std::optional<std::uint32_t> LookupLine::exact(const FormulaValue& key, bool last) const {
  std::optional<Hits> hits;
  if (key.kind == Kind::Number) {
    if (const auto found = numbers_.find(number_key(key.number)); found != numbers_.end()) hits = found->second;
  } else if (key.kind == Kind::Text) {
    if (const auto found = texts_.find(lower(key.text)); found != texts_.end()) hits = found->second;
  } else if (key.kind == Kind::Boolean) {
    hits = booleans_[key.number != 0 ? 1 : 0];
  }
  if (!hits) return std::nullopt;
  return last ? hits->last : hits->first;
}

std::optional<std::uint32_t> LookupLine::sorted(const FormulaValue& key, int mode, bool* unordered) const {
  const Run& run = run_of(key.kind);
  if (unordered != nullptr && !(mode > 0 ? run.ascending : run.descending)) *unordered = true;
  std::optional<std::uint32_t> best;
  std::uint32_t low = 0, high = length_;
  while (low < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    // The first value of the key's kind from the middle on.
    const auto next = std::lower_bound(run.positions.begin(), run.positions.end(), mid);
    if (next == run.positions.end() || *next >= high) {
      high = mid;
      continue;
    }
    const std::uint32_t probe = *next;
    const int order = compare_values(run.values[static_cast<std::size_t>(next - run.positions.begin())], key);
    if (mode == 1 ? order <= 0 : order >= 0) {
      best = probe;
      low = probe + 1;
    } else {
      high = mid;
    }
  }
  return best;
}

}  // namespace ombrix::spreadsheet_engine
