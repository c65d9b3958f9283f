#pragma once
// What the browser viewers learn of applied edits: each applied batch queues
// one pending change, and publication tags the queued changes and turns them
// into events for the registered listener, at most one event per (workbook,
// tag) within ten minutes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "grid/a1_reference.h"
#include "spreadsheet_host/workbook_store.h"

namespace ombrix::spreadsheet_host {

enum class SheetChangeKind : std::uint8_t { Cells, Style, Rows, Columns, Structure, Filter, Reorder };

std::string_view sheet_change_kind_name(SheetChangeKind kind);
std::string_view write_source_name(WriteSource source);

struct PendingSheetChange {
  std::string workbook_id;
  std::string sheet_id;
  grid::CellRange range;
  WriteSource source = WriteSource::User;
  SheetChangeKind kind = SheetChangeKind::Cells;
  bool operator==(const PendingSheetChange&) const = default;
};

struct SheetChangeEvent {
  std::string sheet_id;
  std::string workbook_id;
  std::string operation_tag;
  std::string kind;
  std::string source;  // "user" or "api"
  grid::CellRange range;
  bool operator==(const SheetChangeEvent&) const = default;
};

inline constexpr std::size_t kRecentChangeKeys = 4096;
inline constexpr std::chrono::seconds kRecentChangeWindow{600};

// Guarded by the owner's mutex; make_change_event takes no lock.
struct ChangePublicationState {
  using Key = std::pair<std::string, std::string>;  // (workbook id, tag)
  std::deque<Key> recent_keys;                       // oldest first
  std::map<Key, std::chrono::steady_clock::time_point> recent;
  std::map<std::string, std::uint64_t, std::less<>> tag_counters;
};

// The event for `change` under `tag`, or nothing when the workbook was
// already published under that tag within the window.
std::optional<SheetChangeEvent> make_change_event(ChangePublicationState& state,
                                                  std::chrono::steady_clock::time_point now, std::string_view tag,
                                                  PendingSheetChange change);

using SheetChangeListener = std::function<void(const SheetChangeEvent&)>;

// The host's pending change list (one for all workbooks, behind its own
// mutex) and the publication state (behind another). Edits queue changes
// from any request thread; publication runs on whichever thread publishes,
// and the listener is called with neither lock held.
class SheetChangeHub {
 public:
  explicit SheetChangeHub(const Clock& clock) : clock_(clock) {}
  SheetChangeHub(const SheetChangeHub&) = delete;
  SheetChangeHub& operator=(const SheetChangeHub&) = delete;

  void add_pending(PendingSheetChange change);
  // Drops every queued change, other workbooks' included.
  void clear_pending_entries();
  std::size_t pending_count() const;
  // Without a listener the events are dropped.
  void set_listener(SheetChangeListener listener);
  // Takes every pending change and hands its events to the listener, in
  // order, after the lock is released. An api batch is tagged "mcp-N" with
  // its workbook's running count; a user batch with `tag`.
  void publish_content_update(std::string_view tag, WriteSource source);

 private:
  const Clock& clock_;
  mutable std::mutex pending_mutex_;
  std::vector<PendingSheetChange> pending_;
  std::mutex state_mutex_;
  ChangePublicationState state_;
  SheetChangeListener listener_;
};

}  // namespace ombrix::spreadsheet_host
