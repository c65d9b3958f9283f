#pragma once
// Indexes over the lines lookups search (the first column of a VLOOKUP
// table, the keys of a MATCH or XLOOKUP), built once per calculation and
// shared by every formula of it: a thousand lookups into one table cost one
// pass over it and a thousand hash probes or bisections, not a thousand
// passes. A calculation owns one LookupIndexes; formulas evaluated side by
// side on several threads may ask it at once. Its indexes describe the
// cells as they were when each was built, so it lives no longer than the
// calculation, in which a formula reads an area only once every formula
// cell inside it has its new result. Private to the engine's folder.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "spreadsheet_engine/formula_types.h"
#include "spreadsheet_engine/formula_values.h"

namespace ombrix::spreadsheet_engine {

// One column or row of cells, positions counted from its first cell; or an
// area of several rows and columns, positions counted row by row
// (row offset × width + column offset), for the criteria of the *IF
// functions alone.
class LookupLine {
 public:
  using Kind = FormulaValue::Kind;

  // The stored cells of the line, in order: their position and value.
  LookupLine(std::uint32_t length, const std::vector<std::pair<std::uint32_t, FormulaValue>>& cells);

  std::uint32_t length() const { return length_; }

  // The first (or, with `last`, the last) position holding a value of the
  // key's kind equal to it, texts without regard to case: what a scan of
  // the line comparing value by value finds. Only numbers, texts and
  // booleans are indexed; the caller scans for any other key.
  std::optional<std::uint32_t> exact(const FormulaValue& key, bool last = false) const;

  // The bisection the sorted lookups make (mode 1: largest not above the
  // key; -1: smallest not below), over the values of the key's kind in
  // line order, probing from the middle onwards to the next such value,
  // exactly as it runs over the whole line. `unordered` is set when those
  // values are not in the mode's order.
  std::optional<std::uint32_t> sorted(const FormulaValue& key, int mode, bool* unordered) const;

  static bool indexable(const FormulaValue& key) {
    return key.kind == Kind::Number || key.kind == Kind::Text || key.kind == Kind::Boolean;
  }

  // Every position, ascending, an equality criterion of the *IF functions
  // matches: for a number, the numbers equal to it and the texts that read
  // as it; for a text, the texts equal to it without regard to case; for a
  // boolean, the booleans. Any other criterion is the caller's to scan for.
  std::vector<std::uint32_t> matching(const FormulaValue& operand) const;

  // Every position, ascending, `criterion` matches, as a scan of every
  // position (blank ones included) with criterion_matches finds them; the
  // count of them alone costs no more than a bisection or a probe, for
  // every operator. False where the criterion is not answered here (a
  // blank operand); the caller scans.
  bool criterion_positions(const formula_detail::Criterion& criterion, std::vector<std::uint32_t>& out) const;
  std::optional<std::uint64_t> criterion_count(const formula_detail::Criterion& criterion) const;

  // The first (or, with `last`, the last) position of a text the wildcard
  // pattern matches, the scan stopping at the first hit. Each pattern is
  // matched once per line: formulas asking again get the answer kept.
  std::optional<std::uint32_t> wildcard(const std::string& pattern, bool last = false) const;

  // The line's numbers in line order, and its first error value: what
  // RANK, LARGE and SMALL read of it.
  std::vector<double> numbers() const;
  const std::optional<FormulaValue>& first_error() const { return first_error_; }

  // What reading the whole line told the evaluator beyond its values.
  bool inexact = false;       // a cell read there is not what spreadsheet programs would read
  bool reads_formulas = false;
  std::uint64_t visits = 0;   // stored cells gone through, counted against the evaluation's budget

 private:
  struct Run {
    std::vector<std::uint32_t> positions;  // ascending
    std::vector<FormulaValue> values;      // at those positions
    bool ascending = true;                 // each value not above the next
    bool descending = true;
  };
  const Run& run_of(Kind kind) const;
  static std::size_t slot(Kind kind);
  struct Hits {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::vector<std::uint32_t> between;  // the positions after first and before last
    void add(std::uint32_t at);
    std::size_t size() const;
    void append_to(std::vector<std::uint32_t>& out) const;
  };
  static std::uint64_t number_key(double number);

  // The stored values equal to `operand` as "=" takes it: lists of
  // positions, each ascending, and whether the blank positions are among
  // them. False where that is not known without a scan.
  struct EqualSets {
    std::vector<const Hits*> lists;
    bool blanks = false;
    std::shared_ptr<const std::vector<std::uint32_t>> scanned;  // wildcard hits
  };
  bool equal_sets(const FormulaValue& operand, EqualSets& sets) const;
  std::shared_ptr<const std::vector<std::uint32_t>> wildcard_hits(const std::string& pattern) const;
  // The values of each kind sorted (texts lower-cased), with their
  // positions: what the ordering criteria count by bisection. Built the
  // first time one asks.
  struct Sorted {
    std::vector<std::pair<double, std::uint32_t>> numbers;
    std::vector<std::pair<std::string, std::uint32_t>> texts;
    std::vector<std::pair<double, std::uint32_t>> booleans;
    bool unordered_number = false;  // a NaN, which sorts nowhere
  };
  const Sorted& sorted_values() const;

  std::uint32_t length_ = 0;
  std::vector<std::uint32_t> non_blank_;  // positions holding a value, ascending
  std::unordered_map<int, Hits> errors_;  // by FormulaError
  std::optional<FormulaValue> first_error_;
  Run runs_[3];  // numbers, texts, booleans
  std::unordered_map<std::uint64_t, Hits> numbers_;
  std::unordered_map<std::string, Hits> texts_;  // lower-cased
  std::optional<Hits> booleans_[2];
  std::unordered_map<std::uint64_t, Hits> numeric_texts_;  // by the number the text reads as

  // What formulas of the calculation found in the line and left for the
  // next one asking; formulas on several threads may ask at once.
  struct Kept {
    std::once_flag sorted_once;
    Sorted sorted;
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const std::vector<std::uint32_t>>> wildcard_hits;
    std::size_t kept_hits = 0;  // positions in wildcard_hits
    std::unordered_map<std::string, std::optional<std::uint32_t>> wildcard_ends;  // "f" or "l", then the pattern
  };
  std::unique_ptr<Kept> kept_ = std::make_unique<Kept>();
};

// A line's numbers sorted ascending, and its first error value: many RANKs
// or LARGEs over one column cost one sort of it and a bisection each.
struct RankedNumbers {
  std::vector<double> ascending;
  std::optional<FormulaValue> first_error;
};

class LookupIndexes {
 public:
  // The line's index, built by `build` the first time any formula asks;
  // nothing once the indexes built hold kMaxIndexedCells stored cells.
  // Indexes are kept to the calculation's end, and formulas over areas of
  // their own (running counts over $A$1:A2, $A$1:A3, …) would otherwise
  // keep one each; past the bound each such formula reads its cells.
  static constexpr std::uint64_t kMaxIndexedCells = 4'000'000;
  template <typename Build>
  std::shared_ptr<const LookupLine> line(const CellArea& area, Build&& build) {
    const Key key{area.sheet, area.first_row, area.first_column, area.last_row, area.last_column};
    {
      std::lock_guard lock(mutex_);
      if (const auto found = lines_.find(key); found != lines_.end()) return found->second;
      if (indexed_cells_ >= kMaxIndexedCells) return nullptr;
    }
    auto built = std::make_shared<const LookupLine>(build());
    std::lock_guard lock(mutex_);
    const auto [entry, fresh] = lines_.try_emplace(key, std::move(built));
    if (fresh) indexed_cells_ += entry->second->visits;
    return entry->second;
  }

  // The greatest column holding a stored cell of the sheet, found by `find`
  // the first time any formula asks: the bound of whole rows and of areas
  // wider than their cells.
  template <typename Find>
  std::uint32_t used_columns(std::uint32_t sheet, Find&& find) {
    {
      std::lock_guard lock(mutex_);
      if (const auto found = used_columns_.find(sheet); found != used_columns_.end()) return found->second;
    }
    const std::uint32_t columns = find();
    std::lock_guard lock(mutex_);
    return used_columns_.try_emplace(sheet, columns).first->second;
  }

  // The line's sorted numbers, built by `build` the first time any formula
  // asks.
  template <typename Build>
  std::shared_ptr<const RankedNumbers> ranked(const CellArea& area, Build&& build) {
    return cached(ranked_, area, std::forward<Build>(build));
  }

 private:
  template <typename Map, typename Build>
  auto cached(Map& map, const CellArea& area, Build&& build) -> typename Map::mapped_type {
    const Key key{area.sheet, area.first_row, area.first_column, area.last_row, area.last_column};
    {
      std::lock_guard lock(mutex_);
      if (const auto found = map.find(key); found != map.end()) return found->second;
    }
    // Built outside the lock: formulas over other lines need not wait. Two
    // threads building the same line build the same thing; one is kept.
    auto built = std::make_shared<const typename Map::mapped_type::element_type>(build());
    std::lock_guard lock(mutex_);
    return map.try_emplace(key, std::move(built)).first->second;
  }

  using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      std::uint64_t h = 0xcbf29ce484222325ULL;
      const auto mix = [&](std::uint32_t v) { h = (h ^ v) * 0x100000001b3ULL; };
      mix(std::get<0>(key));
      mix(std::get<1>(key));
      mix(std::get<2>(key));
      mix(std::get<3>(key));
      mix(std::get<4>(key));
      return static_cast<std::size_t>(h);
    }
  };
  std::mutex mutex_;
  std::unordered_map<Key, std::shared_ptr<const LookupLine>, KeyHash> lines_;
  std::unordered_map<Key, std::shared_ptr<const RankedNumbers>, KeyHash> ranked_;
  std::unordered_map<std::uint32_t, std::uint32_t> used_columns_;
  std::uint64_t indexed_cells_ = 0;  // stored cells gone through by the indexes in lines_
};

}  // namespace ombrix::spreadsheet_engine
