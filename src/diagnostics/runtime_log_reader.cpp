#include "diagnostics/runtime_log_reader.h"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include "core/json_cursor.h"
#include "core/json_parse.h"
#include "core/utf8.h"
#include "diagnostics/text_rules.h"

namespace ombrix::diagnostics {

namespace {

constexpr RuntimeLogLevel kLevels[] = {RuntimeLogLevel::Trace, RuntimeLogLevel::Debug, RuntimeLogLevel::Info,
                                       RuntimeLogLevel::Warn, RuntimeLogLevel::Error};

// Reads one line as a record in a single pass without building a document:
// only the outermost object's members are looked at, and only the six that a
// record has are kept; other values are checked and skipped. Any value of
// the wrong kind spoils the record.
class RecordReader {
 public:
  explicit RecordReader(std::string_view line) : cursor_(without_byte_order_mark(line), true) {}

  std::optional<ParsedRuntimeLogRecord> read() {
    const auto open = cursor_.skip_whitespace();
    if (!open || *open != '{') return std::nullopt;  // a bare value or no JSON: no record
    cursor_.eat();
    bool first = true;
    while (true) {
      auto more = cursor_.next_key(first);
      if (!more) return std::nullopt;
      if (!*more) break;
      auto name = cursor_.parse_string();
      // A repeated key makes the line no record.
      if (!name || seen(*name) || !cursor_.object_colon()) return std::nullopt;
      if (!member(field_of(*name))) return std::nullopt;
    }
    if (!cursor_.end_map() || !cursor_.end()) return std::nullopt;
    if (spoiled_ || !has_timestamp_ || !has_level_ || !has_target_ || !has_event_code_) return std::nullopt;
    if (!runtime_log_level_from_text(record_.level)) return std::nullopt;
    return std::move(record_);
  }

 private:
  enum class Field { Other, Timestamp, Level, Target, EventCode, ErrorCode, Message };
  enum class Kind { Null, Integer, String, Other };

  static Field field_of(std::string_view name) {
    if (name == "timestamp_ms") return Field::Timestamp;
    if (name == "level") return Field::Level;
    if (name == "target") return Field::Target;
    if (name == "event_code") return Field::EventCode;
    if (name == "error_code") return Field::ErrorCode;
    if (name == "message") return Field::Message;
    return Field::Other;
  }

  // Reads the value of one outermost member; false when the line is not JSON.
  bool member(Field field) {
    const auto peek = cursor_.skip_whitespace();
    if (!peek) return false;
    if (*peek == '"') {
      cursor_.eat();
      auto text = cursor_.parse_string();
      if (!text) return false;
      keep(field, std::move(*text));
      check(field, Kind::String);
      return true;
    }
    if (*peek == '-' || is_json_digit(*peek)) {
      const bool positive = *peek != '-';
      if (!positive) cursor_.eat();
      auto number = cursor_.parse_number(positive);
      if (!number) return false;
      std::optional<std::int64_t> integer;
      if (number->kind == JsonNumber::Kind::Negative) integer = number->i;
      if (number->kind == JsonNumber::Kind::Unsigned &&
          number->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        integer = static_cast<std::int64_t>(number->u);
      }
      if (integer && field == Field::Timestamp) {
        record_.timestamp_ms = *integer;
        has_timestamp_ = true;
      }
      check(field, integer ? Kind::Integer : Kind::Other);
      return true;
    }
    if (*peek == 'n') {
      cursor_.eat();
      if (!cursor_.parse_ident("ull")) return false;
      check(field, Kind::Null);
      return true;
    }
    if (!cursor_.ignore_value(true)) return false;
    check(field, Kind::Other);
    return true;
  }

  void keep(Field field, std::string text) {
    switch (field) {
      case Field::Level:
        record_.level = std::move(text);
        has_level_ = true;
        break;
      case Field::Target:
        record_.target = std::move(text);
        has_target_ = true;
        break;
      case Field::EventCode:
        record_.event_code = std::move(text);
        has_event_code_ = true;
        break;
      case Field::ErrorCode: record_.error_code = std::move(text); break;
      case Field::Message: record_.message = std::move(text); break;
      default: break;
    }
  }

  // Whether the value of an outermost key may be of `kind`.
  void check(Field field, Kind kind) {
    switch (field) {
      case Field::Timestamp: spoiled_ = spoiled_ || kind != Kind::Integer; break;
      case Field::Level:
      case Field::Target:
      case Field::EventCode: spoiled_ = spoiled_ || kind != Kind::String; break;
      case Field::ErrorCode:
      case Field::Message: spoiled_ = spoiled_ || (kind != Kind::String && kind != Kind::Null); break;
      case Field::Other: break;
    }
  }

  bool seen(const std::string& name) {
    if (keys_.size() < kLinearKeys) {
      if (std::find(keys_.begin(), keys_.end(), name) != keys_.end()) return true;
      keys_.push_back(name);
      if (keys_.size() == kLinearKeys) many_keys_.insert(keys_.begin(), keys_.end());
      return false;
    }
    return !many_keys_.insert(name).second;
  }

  static constexpr std::size_t kLinearKeys = 16;
  JsonCursor cursor_;
  bool spoiled_ = false;
  bool has_timestamp_ = false;
  bool has_level_ = false;
  bool has_target_ = false;
  bool has_event_code_ = false;
  std::vector<std::string> keys_;
  std::set<std::string> many_keys_;
  ParsedRuntimeLogRecord record_;
};

bool newer_first(const ParsedRuntimeLogRecord& a, const ParsedRuntimeLogRecord& b) {
  if (a.timestamp_ms != b.timestamp_ms) return a.timestamp_ms > b.timestamp_ms;
  if (a.event_code != b.event_code) return a.event_code > b.event_code;
  if (a.message.has_value() != b.message.has_value()) return !a.message.has_value();
  if (a.message && *a.message != *b.message) return *a.message < *b.message;
  return false;
}

bool passes(const ParsedRuntimeLogRecord& record, const RuntimeLogQuery& query) {
  if (query.since_ms && record.timestamp_ms < *query.since_ms) return false;
  if (record.timestamp_ms >= query.until_ms) return false;
  if (query.levels.empty()) return true;
  const auto level = runtime_log_level_from_text(record.level);
  return level && std::find(query.levels.begin(), query.levels.end(), *level) != query.levels.end();
}

// A record with its place in the reading order, which breaks the last ties.
struct Ranked {
  ParsedRuntimeLogRecord record;
  std::uint64_t order = 0;
};

bool ranks_before(const Ranked& a, const Ranked& b) {
  if (newer_first(a.record, b.record)) return true;
  if (newer_first(b.record, a.record)) return false;
  return a.order < b.order;
}

// The best `limit` records seen so far, in a heap whose top is the worst of
// them: memory stays bounded by the query, not by the files.
class NewestRecords {
 public:
  explicit NewestRecords(std::size_t limit) : limit_(limit) {}

  void offer(Ranked ranked) {
    if (limit_ == 0) return;
    if (heap_.size() < limit_) {
      heap_.push_back(std::move(ranked));
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    } else if (ranks_before(ranked, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
      heap_.back() = std::move(ranked);
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    }
  }

  void merge(NewestRecords&& other) {
    for (Ranked& ranked : other.heap_) offer(std::move(ranked));
    other.heap_.clear();
  }

  std::vector<ParsedRuntimeLogRecord> take_sorted() {
    std::sort_heap(heap_.begin(), heap_.end(), ranks_before);
    std::vector<ParsedRuntimeLogRecord> records;
    records.reserve(heap_.size());
    for (Ranked& ranked : heap_) records.push_back(std::move(ranked.record));
    heap_.clear();
    return records;
  }

 private:
  std::size_t limit_;
  std::vector<Ranked> heap_;
};

// One file's lines as they stream in. Its records and corrupt lines count
// only if every line turns out to be UTF-8, which is known at the end.
class FileScan {
 public:
  FileScan(const RuntimeLogQuery& query, std::uint64_t first_order)
      : query_(query), newest_(query.limit), order_(first_order) {}

  void feed(std::string_view block) {
    std::size_t at = 0;
    while (!broken_) {
      const std::size_t end = block.find('\n', at);
      if (end == std::string_view::npos) break;
      if (partial_.empty()) {
        line(block.substr(at, end - at));
      } else {
        partial_.append(block.substr(at, end - at));
        line(partial_);
        partial_.clear();
      }
      at = end + 1;
    }
    if (!broken_) partial_.append(block.substr(at));
  }

  // Ends the file: true when its lines count.
  bool finish() {
    if (!broken_ && !partial_.empty()) line(partial_, /*last=*/true);
    partial_.clear();
    return !broken_;
  }

  NewestRecords& newest() { return newest_; }
  std::uint64_t corrupt_lines() const { return corrupt_; }
  std::uint64_t next_order() const { return order_; }

 private:
  void line(std::string_view text, bool last = false) {
    if (!last && !text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!is_valid_utf8(text)) {
      broken_ = true;
      return;
    }
    if (is_blank(text)) return;
    auto record = parse_runtime_log_line(text);
    if (!record) {
      if (corrupt_ < std::numeric_limits<std::uint64_t>::max()) ++corrupt_;
      return;
    }
    if (passes(*record, query_)) newest_.offer(Ranked{std::move(*record), order_++});
  }

  const RuntimeLogQuery& query_;
  NewestRecords newest_;
  std::uint64_t order_;
  std::uint64_t corrupt_ = 0;
  std::string partial_;
  bool broken_ = false;
};

}  // namespace

std::optional<RuntimeLogLevel> runtime_log_level_from_text(std::string_view text) {
  for (RuntimeLogLevel level : kLevels) {
    if (runtime_log_level_text(level) == text) return level;
  }
  return std::nullopt;
}

std::optional<ParsedRuntimeLogRecord> parse_runtime_log_line(std::string_view line) {
  if (json_nesting_depth(line, kDefaultJsonMaxDepth) > kDefaultJsonMaxDepth) return std::nullopt;
  // A NUL byte makes the line no record, as it makes any text no JSON.
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  return RecordReader(line).read();
}

RuntimeLogReadResult read_runtime_log_records(const std::filesystem::path& folder, const RuntimeLogQuery& query,
                                              FileSystem& fs) {
  RuntimeLogReadResult result;
  NewestRecords newest(query.limit);
  std::uint64_t order = 0;
  // Newest file first, so the reading order is the tie-breaker the listing
  // promises.
  for (int index = 0; index <= kRuntimeLogKeptFiles; ++index) {
    std::string name(kRuntimeLogFileName);
    if (index > 0) name += "." + std::to_string(index);
    const std::filesystem::path path = folder / name;
    auto exists = fs.exists(path);
    if (!exists || !*exists) continue;
    ++result.scanned_files;
    std::error_code size_error;
    const auto size = std::filesystem::file_size(path, size_error);
    if (size_error || size > kMaxRuntimeLogFileBytes) {
      result.unreadable_files.push_back({name, size_error ? UnreadableReason::ReadFailed : UnreadableReason::TooLarge});
      continue;
    }
    FileScan scan(query, order);
    std::uint64_t seen = 0;
    const auto read = read_file_blocks(path, [&](std::string_view block) {
      // A file that grows while it is read is taken up to the limit.
      if (seen >= kMaxRuntimeLogFileBytes) return;
      block = block.substr(0, static_cast<std::size_t>(kMaxRuntimeLogFileBytes - seen));
      seen += block.size();
      scan.feed(block);
    });
    const bool whole = scan.finish();
    if (!read || !whole) {
      result.unreadable_files.push_back({name, !read ? UnreadableReason::ReadFailed : UnreadableReason::NotUtf8});
      continue;
    }
    order = scan.next_order();
    result.corrupt_lines += scan.corrupt_lines();
    newest.merge(std::move(scan.newest()));
  }
  result.records = newest.take_sorted();
  return result;
}

}  // namespace ombrix::diagnostics
