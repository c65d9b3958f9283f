/*
 * Keeps one binding per workbook id in an ordered map under one mutex, and returns copies or
 * moved-out values so that nothing handed out refers into the map after the lock is released. A
 * binding is either open, with a session id, or let go, with an empty one: release_least_recent
 * takes it from the first state to the second, and rebind_released takes it back. The last-use
 * times decide which open session of a generation goes next.
 */
#include "spreadsheet_host/source_bindings.h"

#include <utility>

namespace ombrix::spreadsheet_host {

// A binding of another generation reads as absent but stays in the map. One that was let go is
// still returned, so the caller must check for an empty session_id.
std::optional<SourceBinding> SourceBindings::get(std::string_view workbook_id, std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  const auto found = bindings_.find(workbook_id);
  if (found == bindings_.end() || found->second.binding.generation != generation) return std::nullopt;
  return found->second.binding;
}

void SourceBindings::remember(std::string_view workbook_id, SourceBinding binding) {
  std::lock_guard lock(mutex_);
  bindings_.insert_or_assign(std::string(workbook_id), Held{std::move(binding), std::chrono::steady_clock::now()});
}

void SourceBindings::forget(std::string_view workbook_id) {
  std::lock_guard lock(mutex_);
  if (const auto found = bindings_.find(workbook_id); found != bindings_.end()) bindings_.erase(found);
}

std::optional<SourceBinding> SourceBindings::take(std::string_view workbook_id) {
  std::lock_guard lock(mutex_);
  const auto found = bindings_.find(workbook_id);
  if (found == bindings_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the map node that holds it.
  SourceBinding binding = std::move(found->second.binding);
  bindings_.erase(found);
  return binding;
}

std::optional<std::string> SourceBindings::workbook_bound_to(std::string_view source_path) const {
  std::lock_guard lock(mutex_);
  for (const auto& [workbook_id, held] : bindings_)
    if (held.binding.source_path == source_path) return workbook_id;
  return std::nullopt;
}

void SourceBindings::note_use(std::string_view workbook_id, std::string_view session_id) {
  std::lock_guard lock(mutex_);
  const auto found = bindings_.find(workbook_id);
  // A late note from a session that has since been replaced must not make its successor look
  // recently used.
  if (found != bindings_.end() && found->second.binding.session_id == session_id)
    found->second.last_use = std::chrono::steady_clock::now();
}

bool SourceBindings::rebind_released(std::string_view workbook_id, std::uint64_t generation,
                                     std::string_view source_path, std::string_view session_id) {
  std::lock_guard lock(mutex_);
  const auto found = bindings_.find(workbook_id);
  if (found == bindings_.end()) return false;
  SourceBinding& binding = found->second.binding;
  // The binding may have changed while the caller was opening the file, so all three conditions
  // are checked again under the lock that makes the change.
  if (!binding.session_id.empty() || binding.generation != generation || binding.source_path != source_path)
    return false;
  binding.session_id = std::string(session_id);
  found->second.last_use = std::chrono::steady_clock::now();
  return true;
}

// The caller must hold mutex_, and keep it for as long as it uses the iterator.
std::map<std::string, SourceBindings::Held, std::less<>>::const_iterator SourceBindings::least_recent(
    std::uint64_t generation) const {
  auto oldest = bindings_.end();
  for (auto it = bindings_.begin(); it != bindings_.end(); ++it) {
    const Held& held = it->second;
    if (held.binding.session_id.empty() || held.binding.generation != generation) continue;
    // The strict comparison keeps the first id on a tie: last uses of 5, 3 and 3 pick the second
    // entry.
    if (oldest == bindings_.end() || held.last_use < oldest->second.last_use) oldest = it;
  }
  return oldest;
}

std::optional<ReleasedSource> SourceBindings::release_least_recent(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  const auto oldest = least_recent(generation);
  if (oldest == bindings_.end()) return std::nullopt;
  // Looked up again because least_recent yields a const_iterator, and the session id has to be
  // changed.
  auto& binding = bindings_.find(oldest->first)->second.binding;
  ReleasedSource released{oldest->first, std::exchange(binding.session_id, std::string())};
  return released;
}

std::optional<std::chrono::steady_clock::time_point> SourceBindings::least_recent_use(
    std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  const auto oldest = least_recent(generation);
  if (oldest == bindings_.end()) return std::nullopt;
  return oldest->second.last_use;
}

}  // namespace ombrix::spreadsheet_host
