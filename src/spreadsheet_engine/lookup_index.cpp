/*
 * Indexes a line's stored cells in one pass, into hash maps from value to positions and per-kind
 * runs in line order, then answers lookups and criteria from them. Exact probes use the maps,
 * bisections use the runs, and ordering criteria use sorted copies built on first demand. Equality
 * criteria first resolve to position lists, which the count adds up and the position query merges.
 * What the constructor fills is only read afterwards; later results sit in kept_ behind a mutex or
 * a once flag, so const queries can run side by side.
 */
#include "spreadsheet_engine/lookup_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "spreadsheet_engine/formula_values.h"

namespace ombrix::spreadsheet_engine {

using formula_detail::compare_values;
using formula_detail::Criterion;
using formula_detail::has_wildcards;
using formula_detail::wildcard_match;
using formula_detail::lower;
using formula_detail::parse_number_text;

// Every kind but number and text maps to slot 2. The constructor filters with indexable() before
// storing, so that run holds booleans alone.
std::size_t LookupLine::slot(Kind kind) { return kind == Kind::Number ? 0 : kind == Kind::Text ? 1 : 2; }

const LookupLine::Run& LookupLine::run_of(Kind kind) const { return runs_[slot(kind)]; }

// Equal numbers compare equal as doubles: -0 is 0.
std::uint64_t LookupLine::number_key(double number) {
  // -0.0 and 0.0 differ in their sign bit, so without this a lookup of 0 would miss a stored -0.
  if (number == 0) number = 0;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &number, sizeof bits);
  return bits;
}

void LookupLine::Hits::add(std::uint32_t at) {
  // Positions must arrive ascending. Adding 7 and 9 to a fresh {4, 4} first sets last to 7, then
  // moves 7 into between and sets last to 9; a value seen once never fills the vector.
  if (last != first) between.push_back(last);
  last = at;
}

void LookupLine::Hits::append_to(std::vector<std::uint32_t>& out) const {
  out.push_back(first);
  out.insert(out.end(), between.begin(), between.end());
  if (last != first) out.push_back(last);
}

// `cells` must come in ascending position order: the runs, the hit lists and the merges and
// bisections over them all rely on it without sorting again.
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
    // Stored cells of kind Blank are left out too, so length_ minus this list's size counts every
    // blank position, stored or not.
    if (value.kind != Kind::Blank) non_blank_.push_back(at);
    if (value.kind == Kind::Error) {
      if (!first_error_) first_error_ = value;
      note_in(errors_, static_cast<int>(value.error), at);
    }
    if (!indexable(value)) continue;
    Run& run = runs_[slot(value.kind)];
    if (!run.values.empty()) {
      // Checking neighbours is enough. Equal ones clear neither flag, so 1, 1, 2 stays ascending,
      // and a run of one value counts as both.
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
      // Such a text is listed twice, by its lower-cased form and by its number. Criteria consult
      // the second list; exact() does not, so a number key never finds a text there.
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
  // A key of a kind that is not indexed ends here as well, looking just like a miss; hence the
  // caller must tell the two apart.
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

// Bisects over line positions, not over the run, so blanks and other kinds influence which values
// are probed. With 10, 20, 30 at positions 0, 3, 6 of a line of 8, key 25 and mode 1: mid 4 probes
// position 6 (30, too large), then mid 2 probes position 3 (20, kept), and 3 is returned.
std::optional<std::uint32_t> LookupLine::sorted(const FormulaValue& key, int mode, bool* unordered) const {
  const Run& run = run_of(key.kind);
  // The flag is only ever set, never cleared, so the caller initialises it.
  if (unordered != nullptr && !(mode > 0 ? run.ascending : run.descending)) *unordered = true;
  std::optional<std::uint32_t> best;
  std::uint32_t low = 0, high = length_;
  while (low < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    // The first value of the key's kind from the middle on.
    const auto next = std::lower_bound(run.positions.begin(), run.positions.end(), mid);
    // No value of the kind lies in [mid, high), so that whole half can go.
    if (next == run.positions.end() || *next >= high) {
      high = mid;
      continue;
    }
    const std::uint32_t probe = *next;
    const int order = compare_values(run.values[static_cast<std::size_t>(next - run.positions.begin())], key);
    // The search moves right even after an equal value, so in an ordered run the last of several
    // duplicates wins.
    if (mode == 1 ? order <= 0 : order >= 0) {
      best = probe;
      low = probe + 1;
    } else {
      // Cutting at mid rather than at probe loses nothing: the positions between them hold no
      // value of this kind.
      high = mid;
    }
  }
  return best;
}

// The pointers put in `sets` refer to this line's own maps, so they must not outlive it. No
// position is in two of the lists, as a cell is either a number or a text; that lets
// criterion_count add their sizes.
bool LookupLine::equal_sets(const FormulaValue& operand, EqualSets& sets) const {
  const auto add = [&](const auto& map, const auto& key) {
    if (const auto found = map.find(key); found != map.end()) sets.lists.push_back(&found->second);
  };
  switch (operand.kind) {
    case Kind::Blank: return false;
    case Kind::Number:
      add(numbers_, number_key(operand.number));
      add(numeric_texts_, number_key(operand.number));
      return true;
    case Kind::Boolean:
      if (const auto& hits = booleans_[operand.number != 0 ? 1 : 0]) sets.lists.push_back(&*hits);
      return true;
    case Kind::Error: add(errors_, static_cast<int>(operand.error)); return true;
    case Kind::Text:
      if (operand.text.empty()) {
        // "" matches the blank cells and the empty texts.
        add(texts_, std::string());
        sets.blanks = true;
      } else if (has_wildcards(operand.text)) {
        sets.scanned = wildcard_hits(operand.text);
      } else {
        add(texts_, lower(operand.text));
      }
      return true;
  }
  return false;
}

// Matching runs outside the lock so that a long scan does not hold up other formulas. Two threads
// may scan for the same pattern; the first list stored is the one kept.
std::shared_ptr<const std::vector<std::uint32_t>> LookupLine::wildcard_hits(const std::string& pattern) const {
  {
    std::lock_guard lock(kept_->mutex);
    if (const auto found = kept_->wildcard_hits.find(pattern); found != kept_->wildcard_hits.end()) return found->second;
  }
  auto hits = std::make_shared<std::vector<std::uint32_t>>();
  const Run& texts = runs_[slot(Kind::Text)];
  for (std::size_t i = 0; i < texts.values.size(); ++i) {
    if (wildcard_match(pattern, texts.values[i].text)) hits->push_back(texts.positions[i]);
  }
  // Patterns of their own in every formula would keep a list each: the
  // lists kept hold no more positions than a few times the line's length.
  std::lock_guard lock(kept_->mutex);
  // For a line of 1000 the bound is 6096 positions. A list that would pass it is still returned
  // complete, but the next formula asking scans again.
  if (kept_->kept_hits + hits->size() > 2 * std::size_t{length_} + 4096) return hits;
  kept_->kept_hits += hits->size();
  return kept_->wildcard_hits.try_emplace(pattern, std::move(hits)).first->second;
}

std::optional<std::uint32_t> LookupLine::wildcard(const std::string& pattern, bool last) const {
  // The prefix keeps the first and last answers for one pattern apart.
  const std::string key = (last ? "l" : "f") + pattern;
  {
    std::lock_guard lock(kept_->mutex);
    if (const auto found = kept_->wildcard_ends.find(key); found != kept_->wildcard_ends.end()) return found->second;
  }
  std::optional<std::uint32_t> hit;
  const Run& texts = runs_[slot(Kind::Text)];
  for (std::size_t k = 0; k < texts.values.size(); ++k) {
    // Walking backwards for `last` lets the loop stop at its first hit either way.
    const std::size_t i = last ? texts.values.size() - 1 - k : k;
    if (wildcard_match(pattern, texts.values[i].text)) {
      hit = texts.positions[i];
      break;
    }
  }
  std::lock_guard lock(kept_->mutex);
  // A miss is stored too, as an empty optional, so a pattern without matches is not scanned for
  // again.
  return kept_->wildcard_ends.try_emplace(key, hit).first->second;
}

const LookupLine::Sorted& LookupLine::sorted_values() const {
  // Threads arriving during the build wait for it; afterwards the result never changes and is read
  // without a lock.
  std::call_once(kept_->sorted_once, [&] {
    Sorted& out = kept_->sorted;
    const Run& numbers = runs_[slot(Kind::Number)];
    const Run& texts = runs_[slot(Kind::Text)];
    const Run& booleans = runs_[slot(Kind::Boolean)];
    for (std::size_t i = 0; i < numbers.values.size(); ++i) {
      // A NaN breaks the ordering std::sort requires, so the numbers then stay unsorted and
      // callers must check this flag before bisecting them.
      if (std::isnan(numbers.values[i].number)) out.unordered_number = true;
      out.numbers.emplace_back(numbers.values[i].number, numbers.positions[i]);
    }
    // Lower-cased here because the callers lower-case the key as well; a bisection needs both in
    // the same form.
    for (std::size_t i = 0; i < texts.values.size(); ++i) out.texts.emplace_back(lower(texts.values[i].text), texts.positions[i]);
    for (std::size_t i = 0; i < booleans.values.size(); ++i) {
      out.booleans.emplace_back(booleans.values[i].number, booleans.positions[i]);
    }
    if (!out.unordered_number) std::sort(out.numbers.begin(), out.numbers.end());
    std::sort(out.texts.begin(), out.texts.end());
    std::sort(out.booleans.begin(), out.booleans.end());
  });
  return kept_->sorted;
}

namespace {

// The span of `sorted` (by value, then position) an ordering operator
// keeps of `key`.
template <typename Value>
std::pair<std::size_t, std::size_t> ordered_span(const std::vector<std::pair<Value, std::uint32_t>>& sorted,
                                                 const std::string& op, const Value& key) {
  const auto below = [](const std::pair<Value, std::uint32_t>& entry, const Value& value) { return entry.first < value; };
  const auto above = [](const Value& value, const std::pair<Value, std::uint32_t>& entry) { return value < entry.first; };
  const auto begin = sorted.begin();
  // Over the values 1, 3, 3, 5 with key 3, lower_end is 1 and upper_end is 3: "<" keeps [0, 1),
  // "<=" [0, 3), ">" [3, 4) and ">=" [1, 4).
  const auto lower_end = static_cast<std::size_t>(std::lower_bound(begin, sorted.end(), key, below) - begin);
  const auto upper_end = static_cast<std::size_t>(std::upper_bound(begin, sorted.end(), key, above) - begin);
  if (op == "<") return {0, lower_end};
  if (op == "<=") return {0, upper_end};
  if (op == ">") return {upper_end, sorted.size()};
  // Any other operator would land here too, so callers deal with "=" and "<>" first.
  return {lower_end, sorted.size()};  // ">="
}

}  // namespace

std::size_t LookupLine::Hits::size() const { return last == first ? 1 : between.size() + 2; }

std::optional<std::uint64_t> LookupLine::criterion_count(const Criterion& criterion) const {
  const FormulaValue& want = criterion.operand;
  if (criterion.op == "=" || criterion.op == "<>") {
    EqualSets sets;
    if (!equal_sets(want, sets)) return std::nullopt;
    // The blanks are counted by subtraction: 10 positions with 7 non-blank give 3. Empty texts are
    // not among them and come in through the lists.
    std::uint64_t equal = sets.blanks ? length_ - non_blank_.size() : 0;
    for (const Hits* hits : sets.lists) equal += hits->size();
    if (sets.scanned) equal += sets.scanned->size();
    // "<>" counts over the whole length, so blanks and errors that are not equal are included.
    return criterion.op == "=" ? equal : length_ - equal;
  }
  // Ordering compares like with like only: never a blank or an error.
  if (want.kind == Kind::Blank) return std::nullopt;
  // Zero is a definite answer, whereas nullopt sends the caller off to scan.
  if (want.kind == Kind::Error) return 0;
  const Sorted& sorted = sorted_values();
  std::pair<std::size_t, std::size_t> span;
  if (want.kind == Kind::Number) {
    if (sorted.unordered_number || std::isnan(want.number)) return std::nullopt;
    span = ordered_span(sorted.numbers, criterion.op, want.number);
  } else if (want.kind == Kind::Text) {
    span = ordered_span(sorted.texts, criterion.op, lower(want.text));
  } else {
    span = ordered_span(sorted.booleans, criterion.op, want.number);
  }
  return span.second - span.first;
}

// Results are gathered in `found` and appended at the end, so entries already in `out` stay put
// and a false return leaves it untouched.
bool LookupLine::criterion_positions(const Criterion& criterion, std::vector<std::uint32_t>& out) const {
  const FormulaValue& want = criterion.operand;
  std::vector<std::uint32_t> found;
  if (criterion.op == "=" || criterion.op == "<>") {
    EqualSets sets;
    if (!equal_sets(want, sets)) return false;
    for (const Hits* hits : sets.lists) {
      const auto middle = static_cast<std::ptrdiff_t>(found.size());
      hits->append_to(found);
      // Each list is ascending but their concatenation is not: {1, 8} followed by {5} becomes {1,
      // 5, 8}.
      std::inplace_merge(found.begin(), found.begin() + middle, found.end());
    }
    if (sets.scanned) {
      const auto middle = static_cast<std::ptrdiff_t>(found.size());
      found.insert(found.end(), sets.scanned->begin(), sets.scanned->end());
      std::inplace_merge(found.begin(), found.begin() + middle, found.end());
    }
    // Everything but what is listed: the complement of the values listed
    // (and, for "", of the stored values).
    const auto complement = [&](const std::vector<std::uint32_t>& listed) {
      std::vector<std::uint32_t> rest;
      rest.reserve(length_ - std::min<std::size_t>(length_, listed.size()));
      // `k` moves through `listed` in step with `at`, which needs it ascending and free of
      // duplicates; a repeated position would stall it. Length 5 with {1, 3} listed gives {0, 2,
      // 4}.
      std::size_t k = 0;
      for (std::uint32_t at = 0; at < length_; ++at) {
        if (k < listed.size() && listed[k] == at) {
          ++k;
        } else {
          rest.push_back(at);
        }
      }
      return rest;
    };
    if (sets.blanks) {
      // Equal: the empty texts and the blanks, that is every position
      // outside the other stored values.
      std::vector<std::uint32_t> others;
      // With length 6, values at {0, 2, 5} and an empty text at 2, others is {0, 5}: "<>" returns
      // that, and "=" returns {1, 2, 3, 4}.
      std::set_difference(non_blank_.begin(), non_blank_.end(), found.begin(), found.end(), std::back_inserter(others));
      found = criterion.op == "=" ? complement(others) : std::move(others);
    } else if (criterion.op == "<>") {
      found = complement(found);
    }
    out.insert(out.end(), found.begin(), found.end());
    return true;
  }
  if (want.kind == Kind::Blank) return false;
  // Answered, with nothing to append: no scan is needed.
  if (want.kind == Kind::Error) return true;
  const Sorted& sorted = sorted_values();
  const auto take = [&](const auto& list, std::pair<std::size_t, std::size_t> span) {
    for (std::size_t i = span.first; i < span.second; ++i) found.push_back(list[i].second);
  };
  if (want.kind == Kind::Number) {
    if (sorted.unordered_number || std::isnan(want.number)) return false;
    take(sorted.numbers, ordered_span(sorted.numbers, criterion.op, want.number));
  } else if (want.kind == Kind::Text) {
    take(sorted.texts, ordered_span(sorted.texts, criterion.op, lower(want.text)));
  } else {
    take(sorted.booleans, ordered_span(sorted.booleans, criterion.op, want.number));
  }
  // The span was taken in value order, so the positions must be sorted back into line order.
  std::sort(found.begin(), found.end());
  out.insert(out.end(), found.begin(), found.end());
  return true;
}

}  // namespace ombrix::spreadsheet_engine
