#pragma once
// Source sessions: per workbook, the engine's session on the file the
// workbook was opened from, valid only for the engine process that opened
// it. The engine holds a bounded number of sessions, so a source session
// that has gone unused longest may be let go while its binding (the file it
// names) stays; the next use opens the file again.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::spreadsheet_host {

struct SourceBinding {
  std::string session_id;  // empty once let go to make room in the engine
  std::string source_path;
  std::uint64_t generation = 0;
  bool operator==(const SourceBinding&) const = default;
};

// A source session let go, to be closed in the engine by the caller.
struct ReleasedSource {
  std::string workbook_id;
  std::string session_id;
};

// Any command thread may call any member; one lock guards the bindings and
// is held for one lookup or change.
class SourceBindings {
 public:
  std::optional<SourceBinding> get(std::string_view workbook_id, std::uint64_t generation) const;
  // Remembers `binding` as the workbook's, used now.
  void remember(std::string_view workbook_id, SourceBinding binding);
  void forget(std::string_view workbook_id);
  // Forgets the workbook's binding, of any engine process, and hands it over.
  std::optional<SourceBinding> take(std::string_view workbook_id);
  // The workbook whose binding, of any engine process, was made on exactly
  // this path text; the first in id order when several were.
  std::optional<std::string> workbook_bound_to(std::string_view source_path) const;

  // Notes that the workbook's source session `session_id` is being used.
  void note_use(std::string_view workbook_id, std::string_view session_id);
  // Puts `session_id` into the workbook's binding of `generation` when that
  // binding was let go and still names `source_path`; false (and nothing
  // changed) otherwise, when the caller must close the session itself.
  bool rebind_released(std::string_view workbook_id, std::uint64_t generation, std::string_view source_path,
                       std::string_view session_id);
  // Lets go of the source session of `generation` used longest ago: its
  // binding keeps its file and loses its session id, which is handed over
  // for closing.
  std::optional<ReleasedSource> release_least_recent(std::uint64_t generation);
  // When the source session of `generation` used longest ago was last used;
  // nothing when none is open.
  std::optional<std::chrono::steady_clock::time_point> least_recent_use(std::uint64_t generation) const;

 private:
  struct Held {
    SourceBinding binding;
    std::chrono::steady_clock::time_point last_use;
  };
  std::map<std::string, Held, std::less<>>::const_iterator least_recent(std::uint64_t generation) const;

  mutable std::mutex mutex_;
  std::map<std::string, Held, std::less<>> bindings_;
};

}  // namespace ombrix::spreadsheet_host
