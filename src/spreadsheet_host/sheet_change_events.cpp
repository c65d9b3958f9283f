/*
 * Turns queued sheet changes into listener events and holds back repeats. Publication empties the
 * queue under one mutex, then picks the tag and filters the changes under the other, and calls the
 * listener after both are released. The filter keeps its keys twice, in a map with their times and
 * in a queue that gives the order of removal, and the two must hold the same keys.
 */
#include "spreadsheet_host/sheet_change_events.h"

#include <algorithm>
#include <array>
#include <set>

namespace ombrix::spreadsheet_host {

// The enum value is the index, so the names must follow the order of SheetChangeKind: Rows is 2
// and gives "rows". A new kind needs its name at the same position, or the read runs past the
// array.
std::string_view sheet_change_kind_name(SheetChangeKind kind) {
  static constexpr std::array<std::string_view, 7> kNames = {"cells",  "style",  "rows",   "columns",
                                                             "structure", "filter", "reorder"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string_view write_source_name(WriteSource source) { return source == WriteSource::User ? "user" : "api"; }

namespace {

void expire_old_keys(ChangePublicationState& state, std::chrono::steady_clock::time_point now) {
  while (!state.recent_keys.empty()) {
    const auto found = state.recent.find(state.recent_keys.front());
    // The cast drops fractions of a second: an age of 599.9 seconds counts as 599 and stays, one
    // of 600 goes. The walk ends at the first key that stays.
    if (found != state.recent.end() &&
        std::chrono::duration_cast<std::chrono::seconds>(now - found->second) < kRecentChangeWindow) {
      return;
    }
    if (found != state.recent.end()) state.recent.erase(found);
    state.recent_keys.pop_front();
  }
}

void prune_tag_counters(ChangePublicationState& state) {
  if (state.tag_counters.size() <= kRecentChangeKeys) return;
  std::set<std::string_view> live;
  for (const auto& [key, when] : state.recent) live.insert(key.first);
  std::erase_if(state.tag_counters, [&](const auto& counter) { return !live.contains(counter.first); });
}

}  // namespace

std::optional<SheetChangeEvent> make_change_event(ChangePublicationState& state,
                                                  std::chrono::steady_clock::time_point now, std::string_view tag,
                                                  PendingSheetChange change) {
  expire_old_keys(state, now);
  prune_tag_counters(state);
  ChangePublicationState::Key key{change.workbook_id, std::string(tag)};
  if (state.recent.contains(key)) {
    // The old entry is erased before the key is added again, so the queue holds it once and the
    // size limit below evicts it later.
    std::erase(state.recent_keys, key);
    state.recent_keys.push_back(std::move(key));
    return std::nullopt;
  }
  // The key is copied here because the next line moves it into the queue.
  state.recent.emplace(key, now);
  state.recent_keys.push_back(std::move(key));
  while (state.recent_keys.size() > kRecentChangeKeys) {
    state.recent.erase(state.recent_keys.front());
    state.recent_keys.pop_front();
  }
  return SheetChangeEvent{std::move(change.sheet_id),
                          std::move(change.workbook_id),
                          std::string(tag),
                          std::string(sheet_change_kind_name(change.kind)),
                          std::string(write_source_name(change.source)),
                          change.range};
}

void SheetChangeHub::add_pending(PendingSheetChange change) {
  std::lock_guard lock(pending_mutex_);
  pending_.push_back(std::move(change));
}

void SheetChangeHub::clear_pending_entries() {
  std::lock_guard lock(pending_mutex_);
  pending_.clear();
}

std::size_t SheetChangeHub::pending_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

void SheetChangeHub::set_listener(SheetChangeListener listener) {
  std::lock_guard lock(state_mutex_);
  listener_ = std::move(listener);
}

void SheetChangeHub::publish_content_update(std::string_view tag, WriteSource source) {
  std::vector<PendingSheetChange> batch;
  {
    std::lock_guard lock(pending_mutex_);
    batch.swap(pending_);
  }
  if (batch.empty()) return;
  std::vector<SheetChangeEvent> events;
  SheetChangeListener listener;
  {
    std::lock_guard lock(state_mutex_);
    std::string batch_tag(tag);
    if (source == WriteSource::Mcp) {
      // The first change's workbook supplies the count for the whole batch; its third such batch
      // is tagged "mcp-3".
      const std::uint64_t count = ++state_.tag_counters[batch.front().workbook_id];
      batch_tag = "mcp-" + std::to_string(count);
    }
    const auto now = clock_.now_steady();
    for (auto& change : batch) {
      // All changes of a batch share one tag, so two changes to the same workbook give one event,
      // with the sheet, range and kind of the first.
      if (auto event = make_change_event(state_, now, batch_tag, std::move(change))) events.push_back(std::move(*event));
    }
    // Calling a copy outside the lock lets a listener queue changes or replace itself without
    // blocking on a mutex this thread holds.
    listener = listener_;
  }
  if (!listener) return;
  for (const auto& event : events) listener(event);
}

}  // namespace ombrix::spreadsheet_host
