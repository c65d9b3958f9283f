#include "spreadsheet_engine/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>

#include "core/core_messages.h"
#include "core/heap_trim.h"
#include "core/hex.h"
#include "core/json_writer.h"
#include "core/random.h"
#include "ooxml/workbook_package.h"
#include "spreadsheet_engine/edit_primitives.h"
#include "spreadsheet_engine/package_writer.h"
#include "spreadsheet_engine/formula_eval.h"
#include "spreadsheet_engine/formula_recalc.h"
#include "spreadsheet_engine/formula_references.h"
#include "spreadsheet_engine/package_digest.h"
#include "spreadsheet_engine/package_image.h"
#include "spreadsheet_engine/sheet_views.h"
#include "spreadsheet_engine/spreadsheet_engine_messages.h"
#include "spreadsheet_engine/workbook_edits.h"
#include "zip/zip_reader.h"

namespace ombrix::spreadsheet_engine {

// What tells a file apart from any later content at its path: a write
// moves the change time, which no caller can set back, and a file put in
// its place has another inode or another change time.
struct PackageFileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const PackageFileIdentity&) const = default;
};

struct Session {
  std::mutex lock;
  bool engine_kind = true;  // "engine_open"; false for "open"
  std::string path;
  // The digest of the file as opened, set before the session is listed and
  // never changed: other calls read it without the session's lock.
  std::string digest;
  Workbook workbook;
  StyleContext styles;
  std::string short_date;
  std::uint64_t revision = 0;
  std::optional<EditHistory> history;
  // The file the session was opened on as it was when its bytes were
  // digested: an export over a file that still has it reads the same bytes
  // and need not digest them again.
  std::optional<PackageFileIdentity> base_identity;
  // Where each entry's stored data lies in the bytes of that digest, so
  // that an export over a file that holds them still need not read the
  // data of the worksheets it writes anew.
  std::vector<StoredEntrySpan> base_spans;
  // What the session's exports compressed, so the next one compresses only
  // the runs of rows an edit changed.
  WorksheetRunCache runs;
  // The graph of the workbook's formulas built after the open answered;
  // finished by every call that changes or writes the workbook (reads of
  // cells and styles go on beside it). Declared after the workbook, so it
  // is joined before the workbook goes.
  std::optional<GraphBuild> graph_build;
  Workbook& settled() {
    if (graph_build) graph_build->finish();
    return workbook;
  }
};

namespace {

using nlohmann::json;
using Text = Result<std::string, MethodError>;

MethodError invalid(std::string message) { return MethodError{"invalid_request", std::move(message)}; }

// A cell's value as reads give it: null for none, and for a formula
// without a result the error text that says why.
void write_cell_value(JsonWriter& out, const Workbook& workbook, const Sheet& sheet, std::uint32_t row,
                      std::uint32_t column) {
  if (const Cell* cell = edit_detail::find_cell(sheet, row, column);
      cell != nullptr && !has_result(*cell) &&
      ((cell->extra != kNone && sheet.extras[cell->extra].formula != kNone) || (cell->flags & kArrayElement) != 0)) {
    out.string(missing_result_text(*cell));
    return;
  }
  const FormulaValue value = stored_cell_value(workbook, sheet, row, column);
  switch (value.kind) {
    case FormulaValue::Kind::Blank: out.null(); break;
    case FormulaValue::Kind::Number: out.number(value.number); break;
    case FormulaValue::Kind::Boolean: out.boolean(value.number != 0); break;
    case FormulaValue::Kind::Text: out.string(value.text); break;
    case FormulaValue::Kind::Error: out.string(error_text(value.error)); break;
  }
}

Result<std::string, MethodError> text_param(const json& params, std::string_view key) {
  const auto found = params.find(key);
  if (found == params.end() || !found->is_string()) {
    return make_err(invalid(user_message_with(SpreadsheetEngineMessageKey::parameter_must_be_string, {std::string(key)})));
  }
  return found->get<std::string>();
}

std::optional<std::string> optional_text_param(const json& params, std::string_view key) {
  const auto found = params.find(key);
  if (found == params.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Result<std::uint32_t, MethodError> u32_member(const json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned() ||
      found->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return make_err(invalid(user_message_with(SpreadsheetEngineMessageKey::range_member_must_be_unsigned, {key})));
  }
  return static_cast<std::uint32_t>(found->get<std::uint64_t>());
}

// "rows": the inclusive spans [first, last] of zero-based rows a style scan
// is limited to (none: no cells or row entries at all); absent, every row.
Result<std::optional<std::vector<RowSpan>>, MethodError> row_spans_param(const json& params) {
  std::vector<RowSpan> spans;
  const auto found = params.find("rows");
  if (found == params.end() || found->is_null()) return std::optional<std::vector<RowSpan>>{};
  const auto refused = [] { return make_err(invalid(user_message_with(SpreadsheetEngineMessageKey::parameter_must_be_list, {"rows"}))); };
  if (!found->is_array()) return refused();
  for (const auto& span : *found) {
    if (!span.is_array() || span.size() != 2 || !span[0].is_number_unsigned() || !span[1].is_number_unsigned()) {
      return refused();
    }
    const auto first = span[0].get<std::uint64_t>();
    const auto last = span[1].get<std::uint64_t>();
    if (first > last || last > std::numeric_limits<std::uint32_t>::max()) return refused();
    spans.push_back({static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last)});
  }
  return std::optional<std::vector<RowSpan>>{std::move(spans)};
}

Result<std::vector<std::string>, MethodError> text_list_param(const json& params, std::string_view key,
                                                              std::uint32_t limit) {
  const auto found = params.find(key);
  if (found == params.end() || !found->is_array()) {
    return make_err(invalid(user_message_with(SpreadsheetEngineMessageKey::parameter_must_be_string_list, {std::string(key)})));
  }
  if (found->size() > limit) {
    return make_err(
        invalid(user_message_with(SpreadsheetEngineMessageKey::parameter_over_item_limit, {std::string(key), std::to_string(limit)})));
  }
  std::vector<std::string> out;
  for (const auto& element : *found) {
    if (!element.is_string()) {
      return make_err(invalid(user_message_with(SpreadsheetEngineMessageKey::parameter_must_be_string_list, {std::string(key)})));
    }
    out.push_back(element.get<std::string>());
  }
  return out;
}

PackageFileIdentity identity_of(const struct stat& info) {
  const auto ns = [](const timespec& at) { return std::int64_t{at.tv_sec} * 1'000'000'000 + at.tv_nsec; };
  return PackageFileIdentity{info.st_dev, info.st_ino, info.st_size, ns(info.st_mtim), ns(info.st_ctim)};
}

struct ReadFile {
  std::string bytes;
  // Nothing when the file changed while it was read, or so shortly before
  // that a change after it might show the same change time: the clock the
  // file system stamps with moves in ticks of some milliseconds.
  std::optional<PackageFileIdentity> identity;
};

constexpr std::int64_t kSettledChangeNs = 2'000'000'000;

std::int64_t wall_clock_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The whole file when it holds at most `limit` bytes, with the identity it
// had while it was read.
Result<ReadFile, MethodError> read_file_with_identity(const std::string& path, std::uint64_t limit) {
  if (path.empty()) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::path_empty)));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_err(MethodError{"file_unreadable", user_message_with(SpreadsheetEngineMessageKey::cannot_open_file, {path})});
  const std::int64_t started_ns = wall_clock_ns();
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return make_err(MethodError{"file_unreadable", user_message_with(SpreadsheetEngineMessageKey::not_a_regular_file, {path})});
  }
  if (static_cast<std::uint64_t>(info.st_size) > limit) {
    ::close(fd);
    return make_err(MethodError{"package_too_large", user_message_with(SpreadsheetEngineMessageKey::file_over_byte_limit, {std::to_string(limit), path})});
  }
  ReadFile out;
  std::string& bytes = out.bytes;
  bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  struct stat after {};
  const bool steady = ::fstat(fd, &after) == 0 && identity_of(after) == identity_of(info);
  ::close(fd);
  if (done != bytes.size()) return make_err(MethodError{"file_unreadable", user_message_with(SpreadsheetEngineMessageKey::reading_file_failed, {path})});
  if (steady && identity_of(info).changed_ns + kSettledChangeNs < started_ns) out.identity = identity_of(info);
  return out;
}

// An entry's stored data left unread by an export must be large enough
// to be worth a read of its own; smaller ones are read with the rest.
constexpr std::uint64_t kUnreadDataBytes = std::uint64_t{1} << 16;

struct ExportBase {
  PackageImage image;
  std::optional<PackageFileIdentity> identity;
};

// The base package of an export that writes the worksheet parts
// `rewritten` anew. While the file keeps the identity it had when the
// session digested its bytes (`known`, whose data lies at `spans`), the
// data of those worksheets is left unread: the rest is read with the
// identity checked before and after, and a file that changed meanwhile is
// read whole, as any other, for the caller to digest.
Result<ExportBase, MethodError> read_export_base(const std::string& path, std::uint64_t limit,
                                                 const std::optional<PackageFileIdentity>& known,
                                                 const std::vector<StoredEntrySpan>& spans,
                                                 const std::vector<std::string_view>& rewritten) {
  std::vector<ByteSpan> unread;
  for (const StoredEntrySpan& span : spans) {
    if (span.data.length < kUnreadDataBytes) continue;
    if (std::find(rewritten.begin(), rewritten.end(), span.name) != rewritten.end()) unread.push_back(span.data);
  }
  if (known && !unread.empty() && !path.empty()) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && identity_of(info) == *known &&
        static_cast<std::uint64_t>(info.st_size) <= limit) {
      auto image = PackageImage::read_except(fd, static_cast<std::uint64_t>(info.st_size), std::move(unread));
      struct stat after {};
      const bool steady = ::fstat(fd, &after) == 0 && identity_of(after) == *known;
      ::close(fd);
      if (image && steady) return ExportBase{std::move(image).value(), *known};
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  auto read = read_file_with_identity(path, limit);
  if (!read) return make_err(std::move(read).error());
  return ExportBase{PackageImage(std::move(read->bytes)), read->identity};
}

// The whole file when it holds at most `limit` bytes.
Result<std::string, MethodError> read_file_bounded(const std::string& path, std::uint64_t limit) {
  auto read = read_file_with_identity(path, limit);
  if (!read) return make_err(std::move(read).error());
  return std::move(read->bytes);
}

// Written under a temporary name beside the target and renamed over it, so
// the host never finds a partial package at the path it named. Not flushed
// to the disk: the host flushes what it keeps, itself. Their write-back is
// started, though, so that flush finds most pages already on their way.
Status<MethodError> write_file(const std::string& path, std::string_view bytes) {
  if (path.empty()) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::target_path_empty)));
  const std::filesystem::path target(path);
  if (!target.has_filename()) return make_err(invalid(user_message_with(SpreadsheetEngineMessageKey::target_path_not_a_file, {path})));
  std::array<std::uint8_t, 8> token{};
  os_random_source().fill(token);
  const std::string temporary = path + ".tmp-" + lower_hex(token);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return make_err(MethodError{"write_failed", user_message(SpreadsheetEngineMessageKey::cannot_write_file_prefix) + path});
  std::string_view rest = bytes;
  bool ok = true;
  while (ok && !rest.empty()) {
    const ssize_t wrote = ::write(fd, rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    ok = wrote > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (ok) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return make_err(MethodError{"write_failed", user_message(SpreadsheetEngineMessageKey::cannot_write_file_prefix) + path});
  }
  return Unit{};
}

MethodError from_load_error(LoadError error) {
  return MethodError{std::move(error.code), std::move(error.message)};
}

void write_name_list(JsonWriter& out, std::string_view key, const std::vector<std::string>& names);

// An edit the workbook cannot take (a bad range, an unknown sheet, a name
// or formula it refuses, a batch over a limit) is the caller's request
// refused, not the engine failing: the host tells the user to fix the
// request instead of reinstalling. The reason stays in the message.
MethodError from_edit_error(EditError error) {
  return MethodError{"invalid_request", std::move(error.message), error.operation_index};
}

void write_apply_result(JsonWriter& out, const Session& session, const BatchOutcome& outcome,
                        std::uint64_t operations, bool journal_pushed) {
  out.begin_object()
      .member("revision", session.revision)
      .member("affectedCells", outcome.affected_cells)
      .member("appliedOperations", operations)
      .member("canUndo", session.history->can_undo())
      .member("canRedo", session.history->can_redo());
  write_name_list(out, "warnings", outcome.warnings);
  out.member("journalPushed", journal_pushed).end_object();
}

MethodError from_package_error(PackageError error) {
  return MethodError{std::move(error.code), std::move(error.message)};
}

void write_name_list(JsonWriter& out, std::string_view key, const std::vector<std::string>& names) {
  out.key(key).begin_array();
  for (const auto& name : names) out.string(name);
  out.end_array();
}

std::string new_session_id(std::uint64_t counter) {
  std::array<std::uint8_t, 8> bytes{};
  os_random_source().fill(bytes);
  return "es-" + std::to_string(counter) + "-" + lower_hex(bytes);
}

// The calculation a spreadsheet program makes as it opens a file.
// Formulas stored without a result are computed: a later edit recalculates
// only what it reaches, and totals over these cells would otherwise count
// them as empty in reads, exports and saved versions. The clock and the
// random functions, and what reads them, are computed too: what the file
// keeps is what they gave the day it was saved.
void calculate_as_opened(Workbook& workbook, const WorkPoster& poster) {
  const auto uncached = formula_cells_without_result(workbook);
  if (uncached.empty() && !may_change_each_pass(workbook)) return;
  (void)recalculate_from(workbook, uncached, std::time(nullptr), {}, poster);
}

const Sheet* find_sheet(const Workbook& workbook, std::string_view id) {
  for (const Sheet& sheet : workbook.sheets) {
    if (sheet.id == id) return &sheet;
  }
  return nullptr;
}

}  // namespace

Engine::Engine(EngineLimits limits) : limits_(std::move(limits)) {}
Engine::~Engine() {
  // A session's graph build works on the pool: sessions go first.
  sessions_.clear();
}

Result<std::string, MethodError> Engine::run(std::string_view command, const json& params,
                                             const std::atomic<bool>& cancelled, ResultStream* stream) {
  if (command == "open") return open_session(params, false, cancelled);
  if (command == "engine_open") return open_session(params, true, cancelled);
  if (command == "close") return close_session(params, false);
  if (command == "engine_close") return close_session(params, true);
  if (command == "engine_read") return read(params, stream);
  if (command == "engine_style_scan") return style_scan(params);
  if (command == "engine_export_archive") return export_archive(params, cancelled);
  if (command == "archive_manifest") return archive_manifest(params);
  if (command == "read_entries") return read_entries(params);
  if (command == "save_archive") return save_archive(params, cancelled);
  if (command == "engine_apply") return apply(params);
  if (command == "engine_history") return history(params);
  if (command == "read_formula_cells") return read_formula_cells(params);
  if (command == "recalc_cells") return recalc_cells(params, cancelled);
  static constexpr std::array<std::string_view, 7> kReserved = {
      "read_range", "read_media", "scan_entries", "convert_workbook",
      "engine_invalidate"};
  for (const auto name : kReserved) {
    if (command == name) {
      return make_err(MethodError{"unsupported_method", user_message_with(SpreadsheetEngineMessageKey::engine_lacks_method, {command})});
    }
  }
  return make_err(invalid(user_message_with(SpreadsheetEngineMessageKey::unknown_method, {command})));
}

Result<std::string, MethodError> Engine::open_session(const json& params, bool engine_kind,
                                                      const std::atomic<bool>& cancelled) {
  auto path = text_param(params, "path");
  if (!path) return make_err(std::move(path).error());
  {
    std::lock_guard guard(sessions_mutex_);
    if (sessions_.size() >= limits_.sessions) {
      return make_err(MethodError{"too_many_sessions", user_message_with(SpreadsheetEngineMessageKey::open_sessions_over_limit,
                                                                         {std::to_string(limits_.sessions)})});
    }
  }
  auto read = read_file_with_identity(*path, limits_.load.package_bytes);
  if (!read) return make_err(std::move(read).error());
  auto workbook = load_workbook(std::move(read->bytes), limits_.load, &cancelled, workers_.poster());
  if (!workbook) return make_err(from_load_error(std::move(workbook).error()));

  auto session = std::make_shared<Session>();
  // The digest the load took is of the bytes read while the file had it.
  session->base_identity = read->identity;
  session->engine_kind = engine_kind;
  session->path = *path;
  session->workbook = std::move(workbook).value();
  session->digest = session->workbook.package_sha256;
  // What sessions of one file hold alike is held once.
  const bool standing = share_formulas(session->workbook);
  share_graph_before_calculation(session->workbook, standing);
  // Exports read their base package from disk and check it against the
  // digest, so the copy read for the open need not stay in memory (nor
  // beside the recalculation below).
  session->base_spans = stored_entry_spans(session->workbook.package);
  session->workbook.package = std::string();
  calculate_as_opened(session->workbook, workers_.poster());
  share_graph_after_calculation(session->workbook, standing);
  // What the load and the recalculation held for a while lies scattered
  // between the model's blocks; handed back now, it is not resident beside
  // the next request's own.
  release_free_heap();
  session->short_date = optional_text_param(params, "shortDateFormat").value_or("");
  session->styles = make_style_context(session->workbook, session->short_date);
  session->history.emplace(limits_.history_bytes, limits_.history_entries);
  if (!session->workbook.calculation.graph && !session->workbook.calculation.shared_graph) {
    session->graph_build.emplace(session->workbook, workers_.poster());
  }
  const std::string id = new_session_id(++session_counter_);

  JsonWriter out;
  out.begin_object().member("sessionId", id);
  if (engine_kind) out.member("revision", std::uint64_t{0});
  out.key("sheets").begin_array();
  for (std::size_t i = 0; i < session->workbook.sheets.size(); ++i) write_sheet_info(out, session->workbook, i);
  out.end_array();
  if (engine_kind) out.member("canUndo", false).member("canRedo", false);
  out.end_object();
  {
    std::lock_guard guard(sessions_mutex_);
    if (sessions_.size() >= limits_.sessions) {
      return make_err(MethodError{"too_many_sessions", user_message_with(SpreadsheetEngineMessageKey::open_sessions_over_limit,
                                                                         {std::to_string(limits_.sessions)})});
    }
    sessions_.emplace(id, std::move(session));
  }
  return out.take();
}

namespace {

// Whether every formula list of the workbook is one other sessions may
// stand on: a graph built over them may be offered to those sessions.
bool offers_its_lists(const Workbook& workbook) {
  return std::all_of(workbook.sheets.begin(), workbook.sheets.end(), [](const Sheet& sheet) {
    return sheet.formulas.empty() || sheet.formulas.shared_list() != nullptr;
  });
}

}  // namespace

bool Engine::share_formulas(Workbook& workbook) {
  bool standing = true;
  for (Sheet& sheet : workbook.sheets) {
    if (sheet.formulas.empty()) continue;
    const std::string key = workbook.package_sha256 + '\n' + sheet.part_path;
    std::shared_ptr<const FormulaTable::List> held;
    {
      std::lock_guard guard(shared_mutex_);
      std::erase_if(shared_formula_lists_, [](const auto& entry) { return entry.second.expired(); });
      if (const auto found = shared_formula_lists_.find(key); found != shared_formula_lists_.end()) held = found->second.lock();
    }
    // A list is never changed once shared, so it is compared unlocked;
    // one unequal to this load (which the same bytes never give) is
    // replaced by this one.
    if (sheet.formulas.adopt(held)) continue;
    standing = false;
    std::shared_ptr<const FormulaTable::List> own = sheet.formulas.share();
    std::lock_guard guard(shared_mutex_);
    shared_formula_lists_[key] = own;
  }
  return standing;
}

void Engine::offer_built_graph(const std::string& digest) {
  std::vector<std::shared_ptr<Session>> same_file;
  {
    std::lock_guard guard(sessions_mutex_);
    for (const auto& [id, session] : sessions_) {
      if (session->digest == digest) same_file.push_back(session);
    }
  }
  for (const std::shared_ptr<Session>& session : same_file) {
    std::unique_lock lock(session->lock, std::try_to_lock);
    if (!lock.owns_lock() || session->revision != 0 || session->history->can_undo() || !session->graph_build ||
        !session->graph_build->done()) {
      continue;
    }
    Workbook& workbook = session->settled();
    if (!workbook.calculation.graph || !offers_its_lists(workbook)) continue;
    std::lock_guard guard(shared_mutex_);
    std::weak_ptr<const DependencyGraph>& entry = shared_graphs_[digest];
    if (entry.expired()) entry = share_kept_graph(workbook);
    return;
  }
}

void Engine::share_graph_before_calculation(Workbook& workbook, bool standing) {
  if (!standing) return;
  offer_built_graph(workbook.package_sha256);
  std::shared_ptr<const DependencyGraph> held;
  {
    std::lock_guard guard(shared_mutex_);
    std::erase_if(shared_graphs_, [](const auto& entry) { return entry.second.expired(); });
    if (const auto found = shared_graphs_.find(workbook.package_sha256); found != shared_graphs_.end()) {
      held = found->second.lock();
    }
  }
  (void)stand_on_shared_graph(workbook, held);
}

void Engine::share_graph_after_calculation(Workbook& workbook, bool standing) {
  std::lock_guard guard(shared_mutex_);
  std::weak_ptr<const DependencyGraph>& entry = shared_graphs_[workbook.package_sha256];
  const std::shared_ptr<const DependencyGraph> held = entry.lock();
  // The calculation worked on a copy of the shared graph, which it leaves
  // as it found it but for the states of one calculation: the shared one
  // serves again.
  if (held != nullptr && standing && workbook.calculation.graph != nullptr) {
    (void)stand_on_shared_graph(workbook, held);
    return;
  }
  // A graph built over formula lists other sessions may stand on is
  // offered to them; one over lists of this session's own is not.
  if (held == nullptr && workbook.calculation.graph != nullptr && offers_its_lists(workbook)) {
    entry = share_kept_graph(workbook);
  }
}

namespace {

// Whether `held` is named by nothing but `registry`, whose entries for it
// are then erased so that no open finds it again: its holder may change
// it. REQUIRES: the registry's lock held.
template <typename T, typename Registry>
bool held_alone(const std::shared_ptr<const T>& held, Registry& registry) {
  if (held == nullptr || held.use_count() != 1) return false;
  // What the other holders read before they let go happens before the
  // change.
  std::atomic_thread_fence(std::memory_order_acquire);
  std::erase_if(registry, [&](const auto& entry) {
    return !entry.second.owner_before(held) && !held.owner_before(entry.second);
  });
  return true;
}

}  // namespace

Workbook& Engine::settle(Session& session) {
  Workbook& workbook = session.settled();
  std::lock_guard guard(shared_mutex_);
  for (Sheet& sheet : workbook.sheets) {
    if (held_alone(sheet.formulas.shared_list(), shared_formula_lists_)) sheet.formulas.take_back();
  }
  CalculationMemo& memo = workbook.calculation;
  if (held_alone(memo.shared_graph, shared_graphs_)) {
    memo.graph = std::const_pointer_cast<DependencyGraph>(std::move(memo.shared_graph));
    memo.shared_graph.reset();
  }
  return workbook;
}

Result<std::shared_ptr<Session>, MethodError> Engine::find_session(const json& params,
                                                                   bool engine_kind) const {
  auto id = text_param(params, "sessionId");
  if (!id) return make_err(std::move(id).error());
  std::lock_guard guard(sessions_mutex_);
  const auto found = sessions_.find(*id);
  if (found == sessions_.end() || found->second->engine_kind != engine_kind) {
    return make_err(MethodError{"session_not_found", user_message_with(SpreadsheetEngineMessageKey::session_not_found, {*id})});
  }
  return found->second;
}

Result<std::string, MethodError> Engine::close_session(const json& params, bool engine_kind) {
  auto session = find_session(params, engine_kind);
  if (!session) return make_err(std::move(session).error());
  {
    std::lock_guard guard(sessions_mutex_);
    sessions_.erase(params.at("sessionId").get<std::string>());
  }
  // Work already running on the session finishes before its memory goes.
  std::lock_guard wait((*session)->lock);
  (void)(*session)->settled();
  return std::string(R"({"closed":true})");
}

Result<std::string, MethodError> Engine::read(const json& params, ResultStream* stream) {
  auto session = find_session(params, true);
  if (!session) return make_err(std::move(session).error());
  auto sheet_id = text_param(params, "sheetId");
  if (!sheet_id) return make_err(std::move(sheet_id).error());
  const auto range = params.find("range");
  if (range == params.end() || !range->is_object()) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::range_parameter_must_be_object)));
  CellWindow window;
  for (auto [key, field] : {std::pair{"startRow", &window.start_row}, std::pair{"endRow", &window.end_row},
                            std::pair{"startColumn", &window.start_column},
                            std::pair{"endColumn", &window.end_column}}) {
    auto value = u32_member(*range, key);
    if (!value) return make_err(std::move(value).error());
    *field = *value;
  }
  if (window.start_row > window.end_row || window.start_column > window.end_column ||
      window.end_row >= ooxml::kMaxSheetRows || window.end_column >= ooxml::kMaxSheetColumns) {
    return make_err(invalid(user_message(SpreadsheetEngineMessageKey::range_invalid)));
  }
  std::lock_guard guard((*session)->lock);
  const Workbook& workbook = (*session)->workbook;
  const Sheet* sheet = find_sheet(workbook, *sheet_id);
  if (sheet == nullptr) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::sheet_not_found_prefix) + *sheet_id));
  // Streamed, a window of many thousand cells never stands as one text.
  std::string result;
  const TextSink sink = [&](std::string_view piece) {
    if (stream != nullptr) {
      stream->write(piece);
    } else {
      result.append(piece);
    }
  };
  if (!write_read_result(workbook, (*session)->styles, *sheet, window, (*session)->revision, limits_.read_cells,
                         limits_.read_bytes, sink)) {
    return make_err(invalid(user_message_with(
        SpreadsheetEngineMessageKey::read_over_cell_or_byte_limit,
        {std::to_string(limits_.read_cells), std::to_string(limits_.read_bytes >> 20)})));
  }
  return result;
}

Result<std::string, MethodError> Engine::style_scan(const json& params) {
  auto session = find_session(params, true);
  if (!session) return make_err(std::move(session).error());
  auto sheet_id = text_param(params, "sheetId");
  if (!sheet_id) return make_err(std::move(sheet_id).error());
  std::lock_guard guard((*session)->lock);
  const Sheet* sheet = find_sheet((*session)->workbook, *sheet_id);
  if (sheet == nullptr) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::sheet_not_found_prefix) + *sheet_id));
  auto rows = row_spans_param(params);
  if (!rows) return make_err(std::move(rows).error());
  return write_style_scan((*session)->styles, *sheet, (*session)->revision, *rows ? &**rows : nullptr);
}

Result<std::string, MethodError> Engine::export_archive(const json& params, const std::atomic<bool>& cancelled) {
  auto session = find_session(params, true);
  if (!session) return make_err(std::move(session).error());
  auto source = text_param(params, "sourcePath");
  if (!source) return make_err(std::move(source).error());
  auto target = text_param(params, "targetPath");
  if (!target) return make_err(std::move(target).error());
  std::lock_guard guard((*session)->lock);
  const Workbook& workbook = (*session)->workbook;
  const ExportOptions options{.poster = workers_.poster(), .runs = &(*session)->runs};
  // Read under the session's lock: what the export leaves unread must be
  // what this very export writes anew.
  auto read = read_export_base(*source, limits_.load.package_bytes, (*session)->base_identity,
                               (*session)->base_spans, rewritten_worksheet_parts(workbook, options));
  if (!read) return make_err(std::move(read).error());
  const std::string_view base = read->image.bytes();
  // The carried-over parts must be the ones the model was read with; a
  // base that changed on disk since the open cannot be combined with it.
  // A file that kept the identity it had when its bytes were digested
  // holds them still (and only such a file is read in part); any other is
  // digested beside the export, which only reads the base, and an export
  // of a changed base is thrown away unwritten.
  const bool known = read->identity && read->identity == (*session)->base_identity;
  std::string digest;
  std::optional<Result<WrittenPackage, PackageError>> written;
  const std::function<void(std::size_t)> task = [&](std::size_t i) {
    if (i == 0) {
      written.emplace(export_workbook(workbook, base, options, &cancelled));
    } else if (!known) {
      digest = package_sha256_hex(base);
    }
  };
  run_in_parallel(known ? 1 : 2, task, workers_.poster());
  if (!known && digest != workbook.package_sha256) {
    return make_err(MethodError{"session_stale", user_message_with(SpreadsheetEngineMessageKey::base_file_changed_since_open, {*source})});
  }
  if (!known) (*session)->base_identity = read->identity;
  if (!*written) return make_err(from_package_error(std::move(*written).error()));
  if (cancelled.load()) return make_err(MethodError{"cancelled", user_message(CoreMessageKey::cancelled)});
  if (auto stored = write_file(*target, (*written)->bytes); !stored) return make_err(std::move(stored).error());
  JsonWriter out;
  out.begin_object().member("exported", true).member("entryCount", (*written)->entry_count);
  write_name_list(out, "replacedEntries", (*written)->replaced);
  write_name_list(out, "addedEntries", (*written)->added);
  write_name_list(out, "preservedEntries", (*written)->preserved);
  // So that a proof of the package can find each run of rows in the
  // entry's data: [bytes] for a head or a tail, [bytes, first row, last row]
  // for a run.
  out.key("worksheetPieces").begin_object();
  for (const auto& [name, pieces] : (*written)->worksheet_pieces) {
    out.key(name).begin_array();
    for (const WorksheetPiece& piece : pieces) {
      out.begin_array().unsigned_integer(piece.deflated_bytes);
      if (piece.rows) out.unsigned_integer(piece.first_row).unsigned_integer(piece.last_row);
      out.end_array();
    }
    out.end_array();
  }
  out.end_object();
  out.end_object();
  return out.take();
}

Result<std::string, MethodError> Engine::archive_manifest(const json& params) {
  auto path = text_param(params, "path");
  if (!path) return make_err(std::move(path).error());
  auto bytes = read_file_bounded(*path, limits_.load.package_bytes);
  if (!bytes) return make_err(std::move(bytes).error());
  auto archive = ZipReader::open(*bytes);
  if (!archive) {
    return make_err(MethodError{
        "package_unreadable",
        user_message_with(SpreadsheetEngineMessageKey::not_a_valid_zip_package, {ooxml::zip_damage_reason(archive.error()), *path})});
  }
  JsonWriter out;
  out.begin_object().key("entries").begin_array();
  for (const ZipEntryInfo& info : archive->entries()) {
    out.begin_object()
        .member("name", info.name)
        .member("uncompressedSize", info.uncompressed_size)
        .member("compressedSize", info.compressed_size)
        .member("crc32", std::uint64_t{info.crc32})
        .member("method", std::uint64_t{info.method})
        .end_object();
  }
  out.end_array();
  out.member("sourceSha256", package_sha256_hex(*bytes));
  out.end_object();
  return out.take();
}

Result<std::string, MethodError> Engine::read_entries(const json& params) {
  auto path = text_param(params, "path");
  if (!path) return make_err(std::move(path).error());
  auto names = text_list_param(params, "entries", limits_.archive_entries);
  if (!names) return make_err(std::move(names).error());
  auto output = text_param(params, "outputDir");
  if (!output) return make_err(std::move(output).error());
  std::error_code ec;
  if (!std::filesystem::is_directory(*output, ec)) return make_err(invalid(user_message_with(SpreadsheetEngineMessageKey::output_dir_not_a_folder, {*output})));
  auto bytes = read_file_bounded(*path, limits_.load.package_bytes);
  if (!bytes) return make_err(std::move(bytes).error());
  auto archive = ZipReader::open(*bytes);
  if (!archive) {
    return make_err(MethodError{
        "package_unreadable",
        user_message_with(SpreadsheetEngineMessageKey::not_a_valid_zip_package, {ooxml::zip_damage_reason(archive.error()), *path})});
  }
  if (auto bomb = ooxml::package_inflation_refusal(*archive)) return make_err(MethodError{"package_too_large", std::move(*bomb)});
  const ooxml::PackageEntryIndex index(*archive);
  JsonWriter out;
  out.begin_object().key("entries").begin_array();
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    auto content = ooxml::read_package_entry(index, name, limits_.load.part_bytes, ooxml::PartUse::Bytes);
    if (!content) return make_err(MethodError{"package_unreadable", content.error()});
    if (!*content) return make_err(MethodError{"entry_missing", user_message(SpreadsheetEngineMessageKey::entry_not_found_prefix) + name});
    // Entry names come from the package: they never become paths.
    const std::string file = (std::filesystem::path(*output) / ("entry-" + std::to_string(i) + ".bin")).string();
    if (auto stored = write_file(file, **content); !stored) return make_err(std::move(stored).error());
    out.begin_object().member("name", name).member("path", file)
        .member("size", std::uint64_t{(*content)->size()}).end_object();
  }
  out.end_array().end_object();
  return out.take();
}

Result<std::string, MethodError> Engine::apply(const json& params) {
  auto session = find_session(params, true);
  if (!session) return make_err(std::move(session).error());
  std::string sheet_id;
  if (const auto found = params.find("sheetId"); found != params.end() && !found->is_null()) {
    if (!found->is_string()) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::sheet_id_parameter_must_be_string)));
    sheet_id = found->get<std::string>();
  }
  if (const auto atomic = params.find("atomic"); atomic != params.end() && !atomic->is_boolean()) {
    return make_err(invalid(user_message(SpreadsheetEngineMessageKey::atomic_parameter_must_be_boolean)));
  }
  const auto list = params.find("operations");
  if (list == params.end() || !list->is_array()) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::operations_parameter_must_be_list)));
  if (list->size() > limits_.batch_operations) {
    return make_err(
        invalid(user_message_with(SpreadsheetEngineMessageKey::operations_over_item_limit, {std::to_string(limits_.batch_operations)})));
  }
  std::vector<ApplyOp> operations;
  operations.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto op = ApplyOp::from_json_value((*list)[i]);
    if (!op) {
      MethodError refused = invalid(user_message_with(SpreadsheetEngineMessageKey::operation_invalid_because, {op.error().message}));
      refused.operation_index = i;
      return make_err(std::move(refused));
    }
    operations.push_back(std::move(op).value());
  }
  Session& s = **session;
  std::lock_guard guard(s.lock);
  (void)settle(s);
  // A lone undo or redo arrives as an operation when a caller sends it
  // through the edit path.
  if (operations.size() == 1 && (std::holds_alternative<sheet_op::Undo>(operations[0].value) ||
                                 std::holds_alternative<sheet_op::Redo>(operations[0].value))) {
    const bool undo = std::holds_alternative<sheet_op::Undo>(operations[0].value);
    // Rows an undo or redo puts back are not told apart from the others.
    s.runs.forget_layouts();
    auto done = undo ? s.history->undo(s.workbook) : s.history->redo(s.workbook, EditLimits{});
    if (!done) return make_err(from_edit_error(std::move(done).error()));
    ++s.revision;
    s.styles = make_style_context(s.workbook, s.short_date);
    JsonWriter out;
    write_apply_result(out, s, *done, 1, false);
    return out.take();
  }
  UndoLog log;
  auto applied = apply_batch(s.workbook, sheet_id, operations, log);
  if (!applied) {
    s.runs.forget_layouts();
    return make_err(from_edit_error(std::move(applied).error()));
  }
  note_batch_changes(s.runs, s.workbook, log);
  // A batch that changed nothing (a clear of empty cells) is still a step
  // of the history, as in spreadsheet programs: the next undo takes it
  // back, not the edit before it.
  if (!log.empty()) {
    ++s.revision;
    s.styles = make_style_context(s.workbook, s.short_date);
  }
  const bool pushed = s.history->push(std::move(log), std::move(operations), sheet_id);
  if (!pushed) applied->warnings.push_back(user_message(SpreadsheetEngineMessageKey::edit_too_large_to_undo));
  JsonWriter out;
  write_apply_result(out, s, *applied, list->size(), pushed);
  return out.take();
}

Result<std::string, MethodError> Engine::history(const json& params) {
  auto session = find_session(params, true);
  if (!session) return make_err(std::move(session).error());
  auto action = text_param(params, "action");
  if (!action) return make_err(std::move(action).error());
  if (*action != "undo" && *action != "redo") return make_err(invalid(user_message(SpreadsheetEngineMessageKey::action_parameter_must_be_undo_or_redo)));
  Session& s = **session;
  std::lock_guard guard(s.lock);
  (void)settle(s);
  s.runs.forget_layouts();
  auto done = *action == "undo" ? s.history->undo(s.workbook) : s.history->redo(s.workbook, EditLimits{});
  if (!done) return make_err(from_edit_error(std::move(done).error()));
  ++s.revision;
  s.styles = make_style_context(s.workbook, s.short_date);
  JsonWriter out;
  out.begin_object()
      .member("revision", s.revision)
      .member("canUndo", s.history->can_undo())
      .member("canRedo", s.history->can_redo())
      .end_object();
  return out.take();
}

Result<std::string, MethodError> Engine::read_formula_cells(const json& params) {
  auto session = find_session(params, false);
  if (!session) session = find_session(params, true);
  if (!session) return make_err(std::move(session).error());
  const std::string sheet_id = optional_text_param(params, "sheetId").value_or("");
  std::lock_guard guard((*session)->lock);
  const Workbook& workbook = (*session)->workbook;
  const Sheet* sheet = sheet_id.empty() ? (workbook.sheets.empty() ? nullptr : &workbook.sheets.front())
                                        : find_sheet(workbook, sheet_id);
  if (sheet == nullptr) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::sheet_not_found_prefix) + sheet_id));
  JsonWriter out;
  out.begin_object().key("cells").begin_array();
  std::uint64_t listed = 0;
  bool truncated = false;
  for (const Cell& cell : sheet->cells) {
    const std::string formula = cell_formula_text(*sheet, cell);
    if (formula.empty()) continue;
    if (listed == limits_.read_cells) {
      truncated = true;
      break;
    }
    ++listed;
    out.begin_object().member("row", std::uint64_t{cell.row}).member("column", std::uint64_t{cell.column});
    out.member("formula", formula).key("value");
    write_cell_value(out, workbook, *sheet, cell.row, cell.column);
    out.end_object();
  }
  out.end_array().member("indexingComplete", true).member("truncated", truncated).end_object();
  return out.take();
}

// The journal's formulas set on the file's model, recalculated with every
// formula downstream of them, and the cells asked for read back. When a
// formula was set, the file is replaced by the recalculated package (the
// same entries, with the sheets whose cells changed written again), so the
// caller hands over a copy of its own, never a file it keeps.
Result<std::string, MethodError> Engine::recalc_cells(const json& params, const std::atomic<bool>& cancelled) {
  auto path = text_param(params, "path");
  if (!path) return make_err(std::move(path).error());
  const auto edits = params.find("edits");
  const auto reads = params.find("reads");
  if (edits == params.end() || !edits->is_array()) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::edits_parameter_must_be_list)));
  if (reads == params.end() || !reads->is_array()) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::reads_parameter_must_be_list)));
  if (edits->size() > limits_.batch_operations || reads->size() > limits_.batch_operations) {
    return make_err(invalid(
        user_message_with(SpreadsheetEngineMessageKey::edits_or_reads_over_item_limit, {std::to_string(limits_.batch_operations)})));
  }
  auto bytes = read_file_bounded(*path, limits_.load.package_bytes);
  if (!bytes) return make_err(std::move(bytes).error());
  auto workbook = load_workbook(std::move(bytes).value(), limits_.load, &cancelled, workers_.poster());
  if (!workbook) return make_err(from_load_error(std::move(workbook).error()));
  calculate_as_opened(*workbook, workers_.poster());
  prepare_kept_graph(*workbook, workers_.poster());
  auto sheet_named = [&](const json& record) -> const Sheet* {
    const auto name = record.find("sheet");
    if (name == record.end() || !name->is_string()) return nullptr;
    for (const Sheet& sheet : workbook->sheets) {
      if (same_sheet_name(sheet.name, name->get<std::string>())) return &sheet;
    }
    return find_sheet(*workbook, name->get<std::string>());
  };
  auto index = [](const json& object, const char* key) -> std::uint32_t {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_unsigned()) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(found->get<std::uint64_t>(), ooxml::kMaxSheetRows - 1));
  };
  std::vector<std::string> warnings;
  std::vector<ApplyOp> operations;
  for (const auto& edit : *edits) {
    const Sheet* sheet = edit.is_object() ? sheet_named(edit) : nullptr;
    const auto input = edit.is_object() ? edit.find("input") : edit.end();
    if (sheet == nullptr || input == edit.end() || !input->is_string()) continue;
    Reference at;
    at.sheet = sheet->name;
    at.first_row = at.last_row = index(edit, "row");
    at.first_column = at.last_column = std::min<std::uint32_t>(index(edit, "column"), ooxml::kMaxSheetColumns - 1);
    operations.push_back(ApplyOp{sheet_op::FormulaSet{format_reference(at), input->get<std::string>()}});
  }
  if (!operations.empty()) {
    UndoLog log;
    auto applied = apply_batch(*workbook, workbook->sheets.front().id, operations, log);
    if (!applied) {
      // The save path only logs this; it keeps the edit's own code.
      EditError refused = std::move(applied).error();
      return make_err(MethodError{std::move(refused.code), std::move(refused.message)});
    }
    warnings = std::move(applied->warnings);
    auto written = export_workbook(*workbook, workbook->package, ExportOptions{.poster = workers_.poster()}, &cancelled);
    if (!written) return make_err(from_package_error(std::move(written).error()));
    if (cancelled.load()) return make_err(MethodError{"cancelled", user_message(CoreMessageKey::cancelled)});
    if (auto stored = write_file(*path, written->bytes); !stored) return make_err(std::move(stored).error());
  }
  JsonWriter out;
  out.begin_object().key("reads").begin_array();
  std::uint64_t cells = 0;
  for (const auto& read : *reads) {
    const Sheet* sheet = read.is_object() ? sheet_named(read) : nullptr;
    const auto range = read.is_object() ? read.find("range") : read.end();
    if (sheet == nullptr || range == read.end() || !range->is_object()) continue;
    const std::uint32_t first_row = index(*range, "startRow"), last_row = index(*range, "endRow");
    const std::uint32_t first_column = index(*range, "startColumn"), last_column = index(*range, "endColumn");
    if (first_row > last_row || first_column > last_column) continue;
    cells += (std::uint64_t{last_row} - first_row + 1) * (std::uint64_t{last_column} - first_column + 1);
    if (cells > limits_.read_cells) return make_err(MethodError{"range_too_large", user_message(SpreadsheetEngineMessageKey::read_cells_over_limit)});
    out.begin_object().member("sheet", sheet->name).key("values").begin_array();
    for (std::uint32_t r = first_row; r <= last_row; ++r) {
      out.begin_array();
      for (std::uint32_t c = first_column; c <= last_column; ++c) {
        write_cell_value(out, *workbook, *sheet, r, c);
      }
      out.end_array();
    }
    out.end_array().end_object();
  }
  out.end_array().key("warnings").begin_array();
  for (const auto& warning : warnings) out.string(warning);
  out.end_array().end_object();
  return out.take();
}

Result<std::string, MethodError> Engine::save_archive(const json& params, const std::atomic<bool>& cancelled) {
  auto source = text_param(params, "sourcePath");
  if (!source) return make_err(std::move(source).error());
  auto target = text_param(params, "targetPath");
  if (!target) return make_err(std::move(target).error());
  auto removals = text_list_param(params, "removals", limits_.archive_entries);
  if (!removals) return make_err(std::move(removals).error());
  const auto staged = [&](std::string_view key) -> Result<std::vector<EntryContent>, MethodError> {
    const auto found = params.find(key);
    if (found == params.end() || !found->is_array()) {
      return make_err(invalid(user_message_with(SpreadsheetEngineMessageKey::parameter_must_be_list, {std::string(key)})));
    }
    if (found->size() > limits_.archive_entries) {
      return make_err(invalid(user_message_with(SpreadsheetEngineMessageKey::parameter_over_item_count, {std::string(key)})));
    }
    std::vector<EntryContent> entries;
    for (const auto& element : *found) {
      if (!element.is_object()) {
        return make_err(invalid(user_message_with(SpreadsheetEngineMessageKey::parameter_elements_must_be_objects, {std::string(key)})));
      }
      auto name = text_param(element, "name");
      if (!name) return make_err(std::move(name).error());
      auto content_path = text_param(element, "contentPath");
      if (!content_path) return make_err(std::move(content_path).error());
      if (name->empty()) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::entry_name_empty)));
      auto content = read_file_bounded(*content_path, limits_.entry_file_bytes);
      if (!content) return make_err(std::move(content).error());
      entries.push_back(EntryContent{std::move(*name), std::move(content).value()});
    }
    return entries;
  };
  auto replacements = staged("replacements");
  if (!replacements) return make_err(std::move(replacements).error());
  auto additions = staged("additions");
  if (!additions) return make_err(std::move(additions).error());
  auto bytes = read_file_bounded(*source, limits_.load.package_bytes);
  if (!bytes) return make_err(std::move(bytes).error());
  auto written = rebuild_package(*bytes, *replacements, *removals, *additions, &cancelled);
  if (!written) return make_err(from_package_error(std::move(written).error()));
  if (cancelled.load()) return make_err(MethodError{"cancelled", user_message(CoreMessageKey::cancelled)});
  if (auto stored = write_file(*target, written->bytes); !stored) return make_err(std::move(stored).error());
  JsonWriter out;
  out.begin_object().member("saved", true).member("entryCount", written->entry_count);
  write_name_list(out, "replacedEntries", written->replaced);
  write_name_list(out, "addedEntries", written->added);
  write_name_list(out, "removedEntries", written->removed);
  out.end_object();
  return out.take();
}

}  // namespace ombrix::spreadsheet_engine
