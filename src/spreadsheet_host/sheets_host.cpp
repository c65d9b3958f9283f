/*
 * Answers workbook requests by joining a database store, xlsx files under a data root, a write
 * coordinator and an in-memory map of cached versions. Store access goes through StoreUse, which
 * holds the database mutex and marks the kept listing stale when rows changed. Writers take a
 * lease from the coordinator, or go straight to the file and then the store for a first version.
 * The database mutex may be held while the state or listing mutex is taken, never the other way
 * round. Shutdown calls close_for_drain first and wait_drained after it.
 */
#include "spreadsheet_host/sheets_host.h"

#include <system_error>
#include <thread>

#include "core/utf8.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"

namespace ombrix::spreadsheet_host {

namespace {

// These views are constexpr, so user_message has to be evaluated at compile time and the text it
// returns must have static storage.
constexpr std::string_view kMissingId = user_message(SpreadsheetHostMessageKey::missing_workbook_id);
constexpr std::string_view kStoreNotReady = user_message(SpreadsheetHostMessageKey::workbook_store_not_ready);
constexpr std::string_view kStoreNotReadyNext = user_message(SpreadsheetHostMessageKey::wait_for_runtime);
constexpr std::string_view kInternal = user_message(SpreadsheetHostMessageKey::engine_processing_failed);
constexpr std::string_view kInternalNext = user_message(SpreadsheetHostMessageKey::retry_or_see_diagnostics);
constexpr std::string_view kSessionNext = user_message(SpreadsheetHostMessageKey::wait_for_session_or_reopen);
constexpr std::string_view kRestricted = user_message(SpreadsheetHostMessageKey::sheet_session_restricted);
// Longest wait for the lease of a delete or a load. lease_at_version takes its wait from the
// request instead.
constexpr auto kLeaseLimit = std::chrono::seconds(5);
constexpr auto kDrainPoll = std::chrono::milliseconds(5);

ErrorEnvelope refusal(StableErrorCode code, std::string_view message, std::string_view next_step) {
  return ErrorEnvelope::make(code, std::string(message), std::string(next_step));
}

// Wraps a refusal so that it can be returned from a function with any Result value type.
// version_changed uses the bare envelope because its callers wrap it themselves.
Err<ErrorEnvelope> refuse(StableErrorCode code, std::string_view message, std::string_view next_step) {
  return make_err(refusal(code, message, next_step));
}

// Store errors and coordinator errors are both WorkbookError, so this one translation gives them
// the same user texts.
Err<ErrorEnvelope> mapped(const WorkbookError& error) {
  return make_err(workbook_error_to_user_error(error));
}

// True for an empty text and for one made only of Unicode white space, so such an id is refused
// before the store is asked.
bool blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

ErrorEnvelope version_changed() {
  return refusal(StableErrorCode::WorkbookWriteConflict, user_message(SpreadsheetHostMessageKey::workbook_version_changed),
                 user_message(SpreadsheetHostMessageKey::reread_and_retry));
}

Err<ErrorEnvelope> store_not_ready() {
  return refuse(StableErrorCode::RuntimeNotReady, kStoreNotReady, kStoreNotReadyNext);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  // Moves day 0 to 0000-03-01. With years that start in March, the leap day is the last day of its
  // year and needs no special case.
  days += 719468;
  // An era is 400 years, or 146097 days. The correction for negative days makes the division round
  // down, so day_of_era stays within 0 to 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days before dividing by 365. For 1970-01-01 the era is 4 and day_of_era is
  // 135080, so this is (135080 - 92 + 3 - 0) / 365 = 369.
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Month 0 is March here. Day 306 of the year gives index 10, which becomes January, day 1.
  const unsigned month_index = (5 * day_of_year + 2) / 153;
  day = day_of_year - (153 * month_index + 2) / 5 + 1;
  month = month_index < 10 ? month_index + 3 : month_index - 9;
  // January and February belong to the March-based year before, hence the added 1: 369 + 1600 + 1
  // = 1970.
  year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
}

// Rounds toward negative infinity where C++ division rounds toward zero, so -1 / 1000 gives -1 and
// not 0. Times before 1970 depend on this. The divisor must not be zero.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  std::int64_t quotient = value / divisor;
  if (value % divisor != 0 && (value < 0) != (divisor < 0)) --quotient;
  return quotient;
}

}  // namespace

// Returns the name without its outer spaces, or refuses it. Only the space character is trimmed,
// and the length is counted in code points, so a multi-byte character counts once.
Result<std::string, ErrorEnvelope> validate_workbook_display_name(std::string_view name) {
  const auto first = name.find_first_not_of(' ');
  // A name of spaces alone has no first character to start from. It becomes an empty view, which
  // the length check then refuses.
  std::string_view trimmed =
      first == std::string_view::npos ? std::string_view() : name.substr(first, name.find_last_not_of(' ') - first + 1);
  const std::size_t characters = count_code_points(trimmed);
  if (characters < 1 || characters > 100) {
    return refuse(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::workbook_name_length),
                  user_message(SpreadsheetHostMessageKey::trim_name_to_1_to_100_characters));
  }
  return std::string(trimmed);
}

// Builds the UTC text in a fixed 24-character form. An input of -1 gives second -1, millisecond
// 999 and day -1, which prints as 1969-12-31T23:59:59.999Z.
std::string millis_to_utc_datetime(std::int64_t epoch_ms) {
  std::int64_t seconds = floor_div(epoch_ms, 1000);
  // The remainder of a negative number is negative or zero in C++; adding 1000 brings it into 0 to
  // 999, in step with the rounded-down seconds.
  std::int64_t millis = (epoch_ms % 1000 + 1000) % 1000;
  std::int64_t days = floor_div(seconds, 86400);
  // Years 0 to 9999 keep the four-digit form.
  constexpr std::int64_t kFirstDay = -719528;
  constexpr std::int64_t kLastDay = 2932896;
  // A day outside the range falls back to 1970-01-01T00:00:00.000Z. All three values are reset
  // together, so the time of day below stays within 0 to 86399.
  if (days < kFirstDay || days > kLastDay) {
    seconds = 0;
    millis = 0;
    days = 0;
  }
  const std::int64_t second_of_day = seconds - days * 86400;
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  const auto clock = static_cast<unsigned>(second_of_day);
  // Digits placed by hand: every listed workbook takes one of these on every
  // listing, and a formatted print was a tenth of the listing's read.
  std::string text = "0000-00-00T00:00:00.000Z";
  // Writes exactly width digits, from right to left, over the zeros of the template. Leading zeros
  // come out by themselves, and a value with more digits would lose its highest ones.
  const auto put = [&text](std::size_t at, unsigned value, std::size_t width) {
    for (std::size_t i = width; i > 0; --i, value /= 10) text[at + i - 1] = static_cast<char>('0' + value % 10);
  };
  put(0, static_cast<unsigned>(year), 4);
  put(5, month, 2);
  put(8, day, 2);
  put(11, clock / 3600, 2);
  put(14, clock / 60 % 60, 2);
  put(17, clock % 60, 2);
  put(20, static_cast<unsigned>(millis), 3);
  return text;
}

// With sheets s1 and s2, no request or a blank one gives s1, and s2 gives s2. An unknown s9 gives
// nothing rather than the first sheet, so a mistyped id cannot land on another sheet.
std::optional<std::string> resolve_target_sheet_id(const std::vector<std::string>& sheet_ids,
                                                   const std::optional<std::string>& requested) {
  if (requested && !blank(*requested)) {
    for (const auto& id : sheet_ids) {
      if (id == *requested) return id;
    }
    return std::nullopt;
  }
  if (sheet_ids.empty()) return std::nullopt;
  return sheet_ids.front();
}

// Scope for one use of the store. It holds the database mutex from construction to destruction and
// raises the store generation if the connection's change count moved. The mutex is not recursive,
// so code inside a scope must not call a method that opens another one.
class SheetsHost::StoreUse {
 public:
  // Members are initialized in declaration order: host_, then the lock, then the count. Moving
  // changes_before_ above lock_ would read the store without the mutex.
  explicit StoreUse(const SheetsHost& host)
      : host_(host), lock_(host.database_mutex_), changes_before_(total_changes()) {}
  // This body runs before lock_ is destroyed, so the generation moves while the mutex is still
  // held and the next user of the store sees it.
  ~StoreUse() {
    if (total_changes() != changes_before_) host_.store_generation_.fetch_add(1);
  }
  StoreUse(const StoreUse&) = delete;
  StoreUse& operator=(const StoreUse&) = delete;

 private:
  // Counts every row a statement of the store's connection inserted,
  // updated or deleted, its triggers' and cascades' included; a rolled-back
  // change counts too, which only costs the next listing one read.
  std::int64_t total_changes() const { return host_.store_ ? host_.store_->connection().total_changes() : 0; }

  const SheetsHost& host_;
  std::lock_guard<std::mutex> lock_;
  std::int64_t changes_before_;
};

// A new host has no store and no data root. Until attach_database and set_data_root have run, the
// methods that need them refuse or return an empty answer.
SheetsHost::SheetsHost(FileSystem& fs, const Clock& clock, RandomSource& random)
    : fs_(fs), clock_(clock), coordinator_(random) {}

void SheetsHost::attach_database(WorkbookStore store) {
  StoreUse use(*this);
  store_.emplace(std::move(store));
  // Raised without regard to the change count, because the old and new connections count
  // separately and could show the same number, for example 0 for no store and 0 for a fresh
  // connection.
  store_generation_.fetch_add(1);
}

void SheetsHost::set_data_root(std::filesystem::path data_root) {
  std::lock_guard lock(data_root_mutex_);
  data_root_ = std::move(data_root);
}

// Returns a copy, so callers can do slow file work without holding the mutex. A later
// set_data_root does not affect a call already under way.
std::optional<std::filesystem::path> SheetsHost::data_root() const {
  std::lock_guard lock(data_root_mutex_);
  return data_root_;
}

// Tests the store with a real listing read, so a store that is attached but cannot be read reports
// Failing rather than Healthy.
StoreProbe SheetsHost::probe_workbook_store() {
  StoreUse use(*this);
  if (!store_) return StoreProbe::NotInstalled;
  return store_->list_workbooks() ? StoreProbe::Healthy : StoreProbe::Failing;
}

// Restricted wins over Saved, and the file is looked up only when the workbook is not restricted.
// That lookup opens a StoreUse, so the caller must have closed its own.
WorkbookSummary SheetsHost::workbook_summary(const WorkbookRecord& record) {
  WorkbookSaveState save_state = WorkbookSaveState::Ready;
  if (coordinator_.is_restricted(record.id)) {
    save_state = WorkbookSaveState::Restricted;
  } else if (has_complete_xlsx(record.id)) {
    save_state = WorkbookSaveState::Saved;
  }
  return WorkbookSummary{record.id, record.display_name, record.workbook_version,
                         millis_to_utc_datetime(record.updated_at_ms), save_state};
}

// Takes the file flag as already read and never touches the store, so a whole listing can be built
// without the database mutex.
WorkbookSummary SheetsHost::workbook_summary(WorkbookRecord record, bool has_complete_xlsx) {
  WorkbookSaveState save_state = WorkbookSaveState::Ready;
  if (coordinator_.is_restricted(record.id)) {
    save_state = WorkbookSaveState::Restricted;
  } else if (has_complete_xlsx) {
    save_state = WorkbookSaveState::Saved;
  }
  return WorkbookSummary{std::move(record.id), std::move(record.display_name), record.workbook_version,
                         millis_to_utc_datetime(record.updated_at_ms), save_state};
}

// Returns the kept rows only if no store change was counted since they were read. The shared
// pointer keeps them alive for the caller even if another thread replaces the listing meanwhile.
std::shared_ptr<const SheetsHost::KeptListing> SheetsHost::current_listing() const {
  std::shared_ptr<const KeptListing> kept;
  {
    std::lock_guard lock(kept_listing_mutex_);
    kept = kept_listing_;
  }
  if (!kept || kept->generation != store_generation_.load()) return nullptr;
  return kept;
}

// Restriction is the coordinator's live state, so it is read for every
// listing rather than kept with the rows.
std::vector<WorkbookSummary> SheetsHost::summaries_of(const KeptListing& listing) {
  std::vector<WorkbookSummary> summaries;
  summaries.reserve(listing.rows.size());
  for (const auto& [record, has_file] : listing.rows) summaries.push_back(workbook_summary(record, has_file));
  return summaries;
}

Result<std::vector<WorkbookSummary>, ErrorEnvelope> SheetsHost::list_workbooks() {
  std::shared_ptr<const KeptListing> listing;
  {
    StoreUse use(*this);
    if (!store_) return store_not_ready();
    // Checked again under the database mutex: a caller that waited for another one's read finds
    // that listing here and does not repeat the query.
    listing = current_listing();
    if (!listing) {
      auto read = store_->list_workbooks_with_files();
      if (!read) return mapped(read.error());
      // Read under the store's mutex, so no change falls between the rows
      // and the generation they are kept at.
      auto fresh = std::make_shared<KeptListing>(KeptListing{store_generation_.load(), std::move(read).value()});
      std::lock_guard lock(kept_listing_mutex_);
      kept_listing_ = fresh;
      listing = std::move(fresh);
    }
  }
  return summaries_of(*listing);
}

// Never takes the database mutex, so it does not wait behind a long store operation. An empty
// result means there is no current listing and the caller has to use list_workbooks. Changes
// inside a StoreUse that is still open are not counted yet.
std::optional<std::vector<WorkbookSummary>> SheetsHost::list_workbooks_if_unchanged() {
  auto listing = current_listing();
  if (!listing) return std::nullopt;
  return summaries_of(*listing);
}

Result<WorkbookSummary, ErrorEnvelope> SheetsHost::require_workbook(std::string_view workbook_id) {
  if (blank(workbook_id)) {
    return refuse(StableErrorCode::InvalidArgument, kMissingId, user_message(SpreadsheetHostMessageKey::give_valid_workbook_id));
  }
  // The record is moved out of the scope below because workbook_summary may open its own StoreUse,
  // which would deadlock inside this one.
  std::optional<WorkbookRecord> record;
  {
    StoreUse use(*this);
    if (!store_) return store_not_ready();
    auto loaded = store_->load_workbook_row(workbook_id);
    if (!loaded) return mapped(loaded.error());
    record = std::move(loaded).value();
  }
  return workbook_summary(*record);
}

Result<WorkbookOpened, ErrorEnvelope> SheetsHost::open_workbook(std::string_view workbook_id) {
  if (blank(workbook_id)) {
    // require_workbook makes the same check, but its next-step text is not about opening; testing
    // here first gives the fitting advice.
    return refuse(StableErrorCode::InvalidArgument, kMissingId, user_message(SpreadsheetHostMessageKey::choose_workbook_to_open));
  }
  auto summary = require_workbook(workbook_id);
  if (!summary) return make_err(std::move(summary).error());
  return WorkbookOpened{std::move(summary).value(), has_cached_version(workbook_id)};
}

// Checks run from cheap to costly: id, name, closed gate, then the store. The row is read back
// afterwards, so the answer shows what was stored and not what was asked for.
Result<WorkbookSummary, ErrorEnvelope> SheetsHost::rename_workbook(std::string_view workbook_id,
                                                                   std::string_view display_name) {
  if (blank(workbook_id)) {
    return refuse(StableErrorCode::InvalidArgument, kMissingId, user_message(SpreadsheetHostMessageKey::choose_workbook_to_rename));
  }
  auto name = validate_workbook_display_name(display_name);
  if (!name) return make_err(std::move(name).error());
  if (is_closed()) return mapped(WorkbookError::of(WorkbookErrorKind::Closed));
  const std::int64_t now_ms = clock_.now_epoch_ms();
  {
    StoreUse use(*this);
    if (!store_) return store_not_ready();
    auto renamed = store_->rename_workbook(workbook_id, *name, now_ms);
    if (!renamed) {
      const auto kind = renamed.error().kind;
      // The name has already passed validation, so both of these kinds are reported as a name that
      // is taken. Others keep their general text.
      if (kind == WorkbookErrorKind::Invalid || kind == WorkbookErrorKind::FileNotPending) {
        return refuse(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::workbook_name_taken), user_message(SpreadsheetHostMessageKey::choose_unique_name));
      }
      return mapped(renamed.error());
    }
  }
  std::optional<WorkbookRecord> record;
  {
    StoreUse use(*this);
    // The rename above already went through with a store present, so a missing one here is
    // reported as an internal error and not as a store that is still starting.
    if (!store_) return refuse(StableErrorCode::InternalError, kInternal, kInternalNext);
    auto loaded = store_->load_workbook_row(workbook_id);
    if (!loaded) return mapped(loaded.error());
    record = std::move(loaded).value();
  }
  return workbook_summary(*record);
}

// Order matters: confirm the row exists, take the lease, delete the rows, then forget the cached
// version and remove the files. If deleting the rows fails, the files are untouched; once the rows
// are gone, a file that cannot be removed does not fail the delete.
Result<std::string, ErrorEnvelope> SheetsHost::delete_workbook(std::string_view workbook_id) {
  if (blank(workbook_id)) {
    return refuse(StableErrorCode::InvalidArgument, kMissingId, user_message(SpreadsheetHostMessageKey::choose_workbook_to_delete));
  }
  {
    StoreUse use(*this);
    if (!store_) return store_not_ready();
    if (auto loaded = store_->load_workbook_row(workbook_id); !loaded) return mapped(loaded.error());
  }
  const std::string operation_id = "delete-" + std::string(workbook_id);
  // The operation id is derived from the workbook, such as delete-wb1 for wb1, and the check below
  // must name the same id. The guard stays in scope until the function returns, past the file
  // removal.
  auto guard = coordinator_.acquire_write_lease_guard(
      WriteRequest{std::string(workbook_id), operation_id, std::nullopt, 0, false}, kLeaseLimit);
  if (!guard) return mapped(guard.error());
  // In use from here, so the shutdown drain waits for the delete to end.
  if (auto checked = coordinator_.check_write_lease(guard->lease().lease_id, workbook_id, operation_id);
      !checked) {
    return mapped(checked.error());
  }
  {
    StoreUse use(*this);
    if (!store_) return refuse(StableErrorCode::InternalError, kInternal, kInternalNext);
    if (auto deleted = store_->delete_workbook_rows(workbook_id); !deleted) return mapped(deleted.error());
  }
  forget_cached_version(workbook_id);
  remove_workbook_files(workbook_id);
  return std::string(workbook_id);
}

// Best effort: failures are swallowed because the rows are already deleted. Only regular files
// directly in the folder are removed.
void SheetsHost::remove_workbook_files(std::string_view workbook_id) {
  const auto root = data_root();
  // A stored workbook id never leaves its folder; anything else is not ours
  // to remove.
  if (!root || !is_storable_id(workbook_id)) return;
  const std::filesystem::path folder = workbook_folder(*root, workbook_id);
  std::error_code error;
  // A symbolic link in place of the folder is not followed.
  if (std::filesystem::symlink_status(folder, error).type() != std::filesystem::file_type::directory) {
    return;
  }
  (void)fs_.remove_file(folder / "session-blank.xlsx");
  // Paths are gathered first, since it is unspecified whether a directory iterator notices entries
  // removed while it runs.
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code status_error;
    if (it->symlink_status(status_error).type() == std::filesystem::file_type::regular) {
      files.push_back(it->path());
    }
  }
  for (const auto& file : files) (void)fs_.remove_file(file);
  // Removes the folder only if it is empty. A subfolder or link left inside makes this fail, and
  // the folder stays.
  std::filesystem::remove(folder, error);
}

// Writes version 1 of a new workbook: first the verified file, then the row that names it, so a
// row is not recorded for a file that failed to write. The file step runs without the database
// mutex.
Result<std::int64_t, FileStepFailure> SheetsHost::write_first_xlsx(std::string_view workbook_id,
                                                                   std::string_view display_name,
                                                                   std::string_view file_id,
                                                                   std::string_view bytes,
                                                                   std::string_view origin) {
  if (is_closed()) return make_err(FileStepFailure::Closed);
  const auto root = data_root();
  // Both ids become parts of a path, so they are checked before any path is built from them.
  if (!root || !is_storable_id(workbook_id) || !is_storable_id(file_id)) {
    return make_err(FileStepFailure::FileStep);
  }
  const auto target = workbook_store_path(*root, xlsx_relative_path(workbook_id, file_id, 1));
  auto written = write_verified_xlsx(fs_, target, file_id, bytes);
  if (!written) return make_err(FileStepFailure::FileStep);

  StoreUse use(*this);
  if (!store_) return make_err(FileStepFailure::FileStep);
  XlsxAuthority authority(*root, *store_);
  const NewXlsxFile file{std::string(workbook_id), std::string(file_id), written->content_blake3,
                         std::string(origin),     written->byte_length, 1,
                         clock_.now_epoch_ms()};
  if (auto inserted =
          authority.insert_workbook_with_complete_xlsx(workbook_id, display_name, file, clock_.now_epoch_ms());
      !inserted) {
    // RegistryStep tells the caller that the file was written but its row was not. The file is
    // still at its path, and discard_first_xlsx builds that same path to remove it.
    return make_err(FileStepFailure::RegistryStep);
  }
  return std::int64_t{1};
}

Result<std::int64_t, FileStepFailure> SheetsHost::create_workbook_from_xlsx(
    std::string_view workbook_id, std::string_view display_name, std::string_view file_id,
    std::string_view bytes, std::string_view origin) {
  return write_first_xlsx(workbook_id, display_name, file_id, bytes, origin);
}

// Same steps as a create, with the origin recorded as import and the version number dropped from
// the answer.
Status<FileStepFailure> SheetsHost::adopt_opened_xlsx(std::string_view workbook_id,
                                                      std::string_view display_name,
                                                      std::string_view file_id, std::string_view bytes) {
  auto written = write_first_xlsx(workbook_id, display_name, file_id, bytes, "import");
  if (!written) return make_err(written.error());
  return Unit{};
}

// Removes the version 1 file and then its folder, which goes only if nothing else is in it. Errors
// are ignored, so a call for a file that was never written does no harm.
void SheetsHost::discard_first_xlsx(std::string_view workbook_id, std::string_view file_id) {
  const auto root = data_root();
  if (!root || !is_storable_id(workbook_id) || !is_storable_id(file_id)) return;
  (void)fs_.remove_file(workbook_store_path(*root, xlsx_relative_path(workbook_id, file_id, 1)));
  std::error_code error;
  std::filesystem::remove(workbook_folder(*root, workbook_id), error);
}

bool SheetsHost::has_cached_version(std::string_view workbook_id) const {
  std::lock_guard lock(state_mutex_);
  return state_.cached_versions.contains(workbook_id);
}

std::optional<std::int64_t> SheetsHost::cached_version(std::string_view workbook_id) const {
  std::lock_guard lock(state_mutex_);
  auto found = state_.cached_versions.find(workbook_id);
  if (found == state_.cached_versions.end()) return std::nullopt;
  return found->second;
}

std::map<std::string, std::int64_t, std::less<>> SheetsHost::cached_versions() const {
  std::lock_guard lock(state_mutex_);
  return state_.cached_versions;
}

// Updates an existing entry and never adds one. A workbook without a cached version stays that
// way, which has_cached_version reports; record_created_version is the one that adds.
void SheetsHost::set_cached_version(std::string_view workbook_id, std::int64_t version) {
  std::lock_guard lock(state_mutex_);
  auto found = state_.cached_versions.find(workbook_id);
  if (found != state_.cached_versions.end()) found->second = version;
}

// An existing cached value wins: with 5 cached and 4 stored the answer is 5. Without one, the
// stored version is cached, or 0 if it cannot be read.
std::int64_t SheetsHost::cached_version_or_load(std::string_view workbook_id) {
  // The store is read before the state mutex is taken. store_staged_version locks the database
  // mutex first and the state mutex second, so the reverse nesting here could deadlock.
  const std::int64_t stored = stored_workbook_version(workbook_id).value_or(0);
  std::lock_guard lock(state_mutex_);
  return state_.cached_versions.try_emplace(std::string(workbook_id), stored).first->second;
}

void SheetsHost::record_created_version(std::string_view workbook_id, std::int64_t version) {
  std::lock_guard lock(state_mutex_);
  state_.cached_versions.insert_or_assign(std::string(workbook_id), version);
}

void SheetsHost::forget_cached_version(std::string_view workbook_id) {
  std::lock_guard lock(state_mutex_);
  // The find takes the string view without building a string, because the map compares with
  // std::less<>; the entry is then erased by iterator.
  if (auto found = state_.cached_versions.find(workbook_id); found != state_.cached_versions.end()) {
    state_.cached_versions.erase(found);
  }
}

// No store, an unknown workbook and a failed read all give an empty result, so callers cannot tell
// them apart.
std::optional<std::int64_t> SheetsHost::stored_workbook_version(std::string_view workbook_id) {
  StoreUse use(*this);
  if (!store_) return std::nullopt;
  auto loaded = store_->load_workbook_row(workbook_id);
  if (!loaded) return std::nullopt;
  return loaded->workbook_version;
}

std::optional<std::string> SheetsHost::workbook_display_name(std::string_view workbook_id) {
  StoreUse use(*this);
  if (!store_) return std::nullopt;
  auto loaded = store_->load_workbook_display_name(workbook_id);
  if (!loaded) return std::nullopt;
  return std::move(loaded).value();
}

// A failed read counts as no file, so a summary then shows Ready rather than Saved.
bool SheetsHost::has_complete_xlsx(std::string_view workbook_id) {
  StoreUse use(*this);
  if (!store_) return false;
  auto latest = store_->load_latest_complete_xlsx_id(workbook_id);
  return latest && latest->has_value();
}

void SheetsHost::attach_holder(std::string_view workbook_id, std::string_view holder_id) {
  std::lock_guard lock(state_mutex_);
  auto& set = state_.holders[std::string(workbook_id)];
  set.emplace(holder_id);
}

// Drops the holder, and the workbook's entry with its last holder, so the map does not collect
// empty sets. The coordinator is called after the state mutex is released, and also when the
// holder was not listed; its answer is the result.
bool SheetsHost::detach_holder(std::string_view workbook_id, std::string_view holder_id) {
  {
    std::lock_guard lock(state_mutex_);
    auto found = state_.holders.find(workbook_id);
    if (found != state_.holders.end()) {
      if (auto holder = found->second.find(holder_id); holder != found->second.end()) {
        found->second.erase(holder);
      }
      if (found->second.empty()) state_.holders.erase(found);
    }
  }
  return coordinator_.cancel_holder(workbook_id, holder_id);
}

// Asks the coordinator several separate questions, so the flags are not one snapshot. If the stop
// cycle ends in between, the phase keeps its default.
CoordinationFlags SheetsHost::workbook_coordination_flags(std::string_view workbook_id) const {
  CoordinationFlags flags;
  flags.ai_write_paused = coordinator_.is_ai_write_paused(workbook_id);
  flags.ai_write_active = coordinator_.is_ai_write_active(workbook_id);
  if (flags.ai_write_paused) {
    if (auto report = coordinator_.stop_cycle_report(workbook_id)) flags.phase = report->phase;
  }
  return flags;
}

void SheetsHost::set_engine_state(EngineState state) {
  std::lock_guard lock(state_mutex_);
  state_.engine_state = state;
}

EngineState SheetsHost::engine_state() const {
  std::lock_guard lock(state_mutex_);
  return state_.engine_state;
}

Result<bool, ErrorEnvelope> SheetsHost::display_name_taken(std::string_view display_name) {
  StoreUse use(*this);
  if (!store_) return store_not_ready();
  auto taken = store_->count_workbooks_with_display_name(display_name);
  if (!taken) return mapped(taken.error());
  return *taken;
}

// The session is checked first, so an unavailable engine or a restricted workbook is refused
// without reading the store.
Status<ErrorEnvelope> SheetsHost::require_writable_workbook(std::string_view workbook_id) {
  if (auto writable = ensure_session_writable(workbook_id); !writable) return writable;
  if (auto known = require_workbook(workbook_id); !known) return make_err(std::move(known).error());
  return Unit{};
}

Status<ErrorEnvelope> SheetsHost::ensure_session_writable(std::string_view workbook_id) const {
  // The state is copied out so that the coordinator is not called under the state mutex.
  EngineState engine_state = EngineState::Normal;
  {
    std::lock_guard lock(state_mutex_);
    engine_state = state_.engine_state;
  }
  if (engine_state == EngineState::Unavailable) {
    return refuse(StableErrorCode::WorkbookSessionNotReady, user_message(SpreadsheetHostMessageKey::engine_unavailable), kSessionNext);
  }
  // A restricted engine blocks writes to every workbook, while the coordinator's flag blocks just
  // this one. The caller sees the same refusal for both.
  if (engine_state == EngineState::Restricted || coordinator_.is_restricted(workbook_id)) {
    return refuse(StableErrorCode::WorkbookSessionNotReady, kRestricted, kSessionNext);
  }
  return Unit{};
}

// Method names must match exactly. ready and detach answer from the cached version, which may be
// absent, and do not check that the workbook exists; metadata.workbook reads the store and fails
// for an unknown one.
Result<ViewerAnswer, ErrorEnvelope> SheetsHost::answer_viewer_request(std::string_view workbook_id,
                                                                      std::string_view holder_id,
                                                                      std::string_view method) {
  if (method == "ready") {
    return ViewerAnswer{cached_version(workbook_id), {{"ready", true}, {"loaded", true}}};
  }
  if (method == "detach") {
    auto version = cached_version(workbook_id);
    detach_holder(workbook_id, holder_id);
    return ViewerAnswer{version, {{"attached", false}, {"loaded", true}}};
  }
  if (method == "metadata.workbook") {
    auto summary = require_workbook(workbook_id);
    if (!summary) return make_err(std::move(summary).error());
    return ViewerAnswer{summary->workbook_version,
                        {{"workbookId", summary->workbook_id},
                         {"displayName", summary->display_name},
                         {"workbookVersion", summary->workbook_version}}};
  }
  return refuse(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::method_unavailable), user_message(SpreadsheetHostMessageKey::use_viewer_methods_only));
}

// Holds the database mutex through the file work as well as the row, unlike write_first_xlsx, so
// other store users wait until the commit ends.
Result<CommittedXlsxFile, SaveFailureKind> SheetsHost::commit_authoritative_xlsx(
    const AuthoritativeTarget& target, std::string_view bytes) {
  const auto root = data_root();
  StoreUse use(*this);
  if (!root || !store_) return make_err(SaveFailureKind::Io);
  XlsxAuthority authority(*root, *store_);
  return record_authoritative_xlsx(fs_, authority, target, next_xlsx_file_id(), bytes,
                                   clock_.now_epoch_ms());
}

// Grants a lease only if the workbook is still at the version the caller read. before_lease is a
// verdict the caller already has; it is reported after the version check, so a conflict takes
// precedence over it.
Result<VersionedLease, ErrorEnvelope> SheetsHost::lease_at_version(const VersionedLeaseRequest& request,
                                                                   const Status<ErrorEnvelope>& before_lease) {
  const std::int64_t current = cached_version_or_load(request.workbook_id);
  if (current != request.expected_version) return make_err(version_changed());
  if (!before_lease) return make_err(before_lease.error());
  auto granted = coordinator_.acquire_write_lease(
      WriteRequest{request.workbook_id, request.operation_id, std::nullopt, static_cast<std::uint64_t>(current), true},
      request.wait);
  if (!granted) return mapped(granted.error());
  // Two batches read at one version both pass the first comparison; only
  // the first to hold the lease goes on.
  if (cached_version_or_load(request.workbook_id) != current) {
    (void)coordinator_.try_release_write_lease(granted->lease_id);
    return make_err(version_changed());
  }
  return VersionedLease{std::move(granted).value(), current};
}

// Picks the base version, a new file id and a staging path for the next save. A stored version
// that cannot be read counts as 0. No data root or a failed staging gives an empty result.
std::optional<StagedVersion> SheetsHost::stage_next_version(std::string_view workbook_id) {
  const auto root = data_root();
  if (!root) return std::nullopt;
  StagedVersion staged{std::string(workbook_id), stored_workbook_version(workbook_id).value_or(0),
                       next_xlsx_file_id(), {}};
  auto path = StagedXlsxFile::stage(fs_, *root, AuthoritativeTarget{staged.workbook_id, staged.base_version, "save"},
                                    staged.file_id);
  if (!path) return std::nullopt;
  staged.path = std::move(path).value();
  return staged;
}

bool SheetsHost::store_staged_version(const StagedVersion& staged, StagedXlsxFile& file, std::int64_t next_version) {
  const auto root = data_root();
  StoreUse use(*this);
  if (!root || !store_) return false;
  XlsxAuthority authority(*root, *store_);
  // Workbook id, base version and the save origin must be the same as in stage_next_version,
  // because both steps build their target from them.
  if (!record_staged_xlsx(authority, AuthoritativeTarget{staged.workbook_id, staged.base_version, "save"},
                          staged.file_id, file, clock_.now_epoch_ms())) {
    return false;
  }
  // The cached version moves only after the row is recorded, so a failed save leaves it as it was.
  // This takes the state mutex inside the database mutex, which fixes the lock order for the
  // class.
  set_cached_version(staged.workbook_id, next_version);
  return true;
}

// Undoes a write that will not finish. The cached version is put back while the lease is still
// held, so a writer waiting for that lease compares against the restored number in
// lease_at_version.
void SheetsHost::abandon_write(const AbandonedWrite& write) {
  if (write.cached_version) set_cached_version(write.workbook_id, *write.cached_version);
  (void)coordinator_.try_release_write_lease(write.lease_id);
  changes_.clear_pending_entries();
  coordinator_.finish_stop_cycle(write.workbook_id, write.operation_id, write.rolled_back);
}

// Row lookup and file read share one StoreUse, so a commit or purge through this host cannot fall
// between them. An inner empty value is not a failure.
Result<std::optional<AuthoritativeXlsx>, SaveFailureKind> SheetsHost::load_authoritative_xlsx(
    std::string_view workbook_id) {
  const auto root = data_root();
  StoreUse use(*this);
  if (!root || !store_) return make_err(SaveFailureKind::Io);
  XlsxAuthority authority(*root, *store_);
  return read_authoritative_xlsx(fs_, authority, workbook_id);
}

// Saves the version after the expected one: with 4 expected, the path and the row both carry 5,
// and 4 is passed along for the advance. As with a first version, the file is written before the
// database mutex is taken and before the row exists.
Result<SavedXlsx, FileStepFailure> SheetsHost::store_saved_xlsx(std::string_view workbook_id,
                                                                std::string_view file_id,
                                                                std::string_view origin,
                                                                std::int64_t expected_version,
                                                                std::string_view bytes) {
  const auto root = data_root();
  if (!root || !is_storable_id(workbook_id) || !is_storable_id(file_id)) {
    return make_err(FileStepFailure::FileStep);
  }
  const std::int64_t version = expected_version + 1;
  std::string relative = xlsx_relative_path(workbook_id, file_id, version);
  auto written = write_verified_xlsx(fs_, workbook_store_path(*root, relative), file_id, bytes);
  if (!written) return make_err(FileStepFailure::FileStep);

  StoreUse use(*this);
  if (!store_) return make_err(FileStepFailure::FileStep);
  XlsxAuthority authority(*root, *store_);
  const NewXlsxFile file{std::string(workbook_id), std::string(file_id), written->content_blake3,
                         std::string(origin),     written->byte_length, version,
                         clock_.now_epoch_ms()};
  if (auto recorded = authority.insert_complete_xlsx_and_advance(file, expected_version); !recorded) {
    return make_err(FileStepFailure::RegistryStep);
  }
  return SavedXlsx{std::move(relative), version};
}

// The sweep runs wholly under the database mutex, so no commit_authoritative_xlsx call can be
// halfway through its file and row meanwhile.
Result<std::int64_t, PurgeFailure> SheetsHost::purge_uncommitted_xlsx_files(std::string_view workbook_id) {
  const auto root = data_root();
  StoreUse use(*this);
  if (!root || !store_) return make_err(PurgeFailure::NotAvailable);
  XlsxAuthority authority(*root, *store_);
  auto swept = authority.sweep_unfinished_xlsx_files(fs_, workbook_id);
  if (!swept) return make_err(PurgeFailure::RegistryStep);
  return *swept;
}

// Refuses only on a real error. With no store, or a workbook the store does not know, there is
// nothing to compare with and the edit passes.
Status<ErrorEnvelope> SheetsHost::check_edit_target(const OperationMeta& meta) {
  StoreUse use(*this);
  if (!store_) return Unit{};
  auto loaded = store_->load_workbook_row(meta.workbook_id);
  if (!loaded) {
    if (loaded.error().kind == WorkbookErrorKind::NotFound) return Unit{};
    return mapped(loaded.error());
  }
  if (auto checked = store_->check_operation_target(meta); !checked) return mapped(checked.error());
  return Unit{};
}

// Takes a lease under an id such as load-wb1, with the same five-second limit as a delete. The
// guard is moved to the caller, who decides how long it is held.
Result<WriteLeaseGuard, ErrorEnvelope> SheetsHost::acquire_load_lease(std::string_view workbook_id) {
  auto guard = coordinator_.acquire_write_lease_guard(
      WriteRequest{std::string(workbook_id), "load-" + std::string(workbook_id), std::nullopt, 0, false},
      kLeaseLimit);
  if (!guard) return mapped(guard.error());
  return std::move(guard).value();
}

Result<AiWriteStopResult, ErrorEnvelope> SheetsHost::ai_write_stop(const BriskoSheetsAiWriteStopInput& input) {
  // The trimmed id is used from here on and returned, so an id sent with outer white space still
  // addresses the same workbook.
  const std::string workbook_id(trim_unicode_white_space(input.workbook_id));
  if (workbook_id.empty()) {
    return refuse(StableErrorCode::InvalidArgument, kMissingId, user_message(SpreadsheetHostMessageKey::choose_valid_workbook));
  }
  // Resuming always answers success, with the cycle fields empty. Pausing can fail, and otherwise
  // returns the cycle the coordinator reports.
  if (!input.paused) {
    (void)coordinator_.resume_ai_writes(workbook_id);
    return AiWriteStopResult{workbook_id, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  }
  auto report = coordinator_.pause_ai_writes(workbook_id);
  if (!report) return mapped(report.error());
  return AiWriteStopResult{workbook_id,
                           true,
                           report->cycle_id,
                           report->phase,
                           static_cast<std::int64_t>(report->cutoff_seq),
                           static_cast<std::int32_t>(report->cancelled_count)};
}

// The gate goes first, so rename_workbook and write_first_xlsx refuse from then on, and the
// coordinator is closed second. The gate mutex is released before that call.
void SheetsHost::close_for_drain() {
  {
    std::lock_guard lock(gate_mutex_);
    closed_ = true;
  }
  coordinator_.close_for_writes();
}

// Polls every 5 ms until the coordinator has no write in flight, with no time limit of its own.
// Call it after close_for_drain; otherwise new writes could keep it waiting.
void SheetsHost::wait_drained() const {
  while (coordinator_.any_write_in_flight()) std::this_thread::sleep_for(kDrainPoll);
}

// Tells the state at this moment only. A method that has passed this check runs on even if the
// gate closes right after.
bool SheetsHost::is_closed() const {
  std::lock_guard lock(gate_mutex_);
  return closed_;
}

}  // namespace ombrix::spreadsheet_host
