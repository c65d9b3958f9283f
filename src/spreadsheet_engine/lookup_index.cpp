#include "spreadsheet_engine/lookup_index.h"

#include <algorithm>
#include <cstring>

#include "spreadsheet_engine/formula_values.h"

namespace ombrix::spreadsheet_engine {

using formula_detail::compare_values;
using formula_detail::lower;
using formula_detail::parse_number_text;

std::size_t LookupLine::slot(Kind kind) { return kind == Kind::Number ? 0 : kind == Kind::Text ? 1 : 2; }

const LookupLine::Run& LookupLine::run_of(Kind kind) const { return runs_[slot(kind)]; }

// Equal numbers compare equal as doubles: -0 is 0.
std::uint64_t LookupLine::number_key(double number) {
  if (number == 0) number = 0;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &number, sizeof bits);
  return bits;
}

void LookupLine::Hits::add(std::uint32_t at) {
  if (last != first) between.push_back(last);
  last = at;
}

void LookupLine::Hits::append_to(std::vector<std::uint32_t>& out) const {
  out.push_back(first);
  out.insert(out.end(), between.begin(), between.end());
  if (last != first) out.push_back(last);
}

LookupLine::LookupLine(std::uint32_t length, const std::vector<std::pair<std::uint32_t, FormulaValue>>& cells)
    : length_(length) {
  const auto note = [](std::optional<Hits>& hits, std::uint32_t at) {
    if (!hits) {
      hits = Hits{at, at, {}};
    } else {
      hits->add(at);
    }
  };
  const auto note_in = [](auto& map, auto key, std::uint32_t at) {
    const auto [hits, fresh] = map.try_emplace(std::move(key), Hits{at, at, {}});
    if (!fresh) hits->second.add(at);
  };
  for (const auto& [at, value] : cells) {
    if (value.kind == Kind::Error && !first_error_) first_error_ = value;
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
      note_in(numbers_, number_key(value.number), at);
    } else if (value.kind == Kind::Text) {
      note_in(texts_, lower(value.text), at);
      if (const auto reads_as = parse_number_text(value.text)) note_in(numeric_texts_, number_key(*reads_as), at);
    } else {
      note(booleans_[value.number != 0 ? 1 : 0], at);
    }
  }
}

std::vector<double> LookupLine::numbers() const {
  const Run& run = runs_[slot(Kind::Number)];
  std::vector<double> out;
  out.reserve(run.values.size());
  for (const FormulaValue& value : run.values) out.push_back(value.number);
  return out;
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

std::vector<std::uint32_t> LookupLine::matching(const FormulaValue& operand) const {
  std::vector<std::uint32_t> out;
  if (operand.kind == Kind::Number) {
    const std::uint64_t key = number_key(operand.number);
    const auto numbers = numbers_.find(key);
    const auto texts = numeric_texts_.find(key);
    if (numbers != numbers_.end()) numbers->second.append_to(out);
    if (texts != numeric_texts_.end()) {
      // Both in line order: merged, they are read as a scan reads them.
      const auto middle = static_cast<std::ptrdiff_t>(out.size());
      texts->second.append_to(out);
      std::inplace_merge(out.begin(), out.begin() + middle, out.end());
    }
  } else if (operand.kind == Kind::Text) {
    if (const auto found = texts_.find(lower(operand.text)); found != texts_.end()) found->second.append_to(out);
  } else if (operand.kind == Kind::Boolean) {
    if (const auto& hits = booleans_[operand.number != 0 ? 1 : 0]) hits->append_to(out);
  }
  return out;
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
