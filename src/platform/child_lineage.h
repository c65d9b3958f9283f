#pragma once
// The children of one running instance, tied together by a lock that each
// of them holds for its whole life. The instance takes "children.lock" in
// its runtime folder before it starts any child, and every child tied to
// it (one with a parent-death signal) keeps an open copy of that
// descriptor across its exec. The kernel drops the lock only once the
// instance and all of those children have ended, however they ended, so an
// instance that holds it knows no child of an earlier one runs beside it.
//
// Claimed once, from the main thread, before any child is started; the
// spawner reads the descriptor from any thread.

#include <chrono>
#include <filesystem>
#include <string>

#include "core/result.h"

namespace ombrix::platform {

struct LineageError {
  std::string message;
};

class ChildLineage {
 public:
  // Takes the lock in `runtime_folder` (which ensure_runtime_folder has
  // checked). Children of an earlier instance still holding it are given
  // `grace` to end (their own parent-death signal ends them at once), and
  // then killed.
  static Result<ChildLineage, LineageError> claim(const std::filesystem::path& runtime_folder,
                                                  std::chrono::milliseconds grace = std::chrono::seconds(2));

  ChildLineage(ChildLineage&& other) noexcept;
  ChildLineage& operator=(ChildLineage&&) = delete;
  ChildLineage(const ChildLineage&) = delete;
  ChildLineage& operator=(const ChildLineage&) = delete;
  // Children started afterwards are tied to no lineage; those started
  // before keep holding it.
  ~ChildLineage();

  // How many processes of an earlier instance were killed to take the lock.
  int killed() const { return killed_; }

 private:
  ChildLineage(int fd, int killed) : fd_(fd), killed_(killed) {}
  int fd_ = -1;
  int killed_ = 0;
};

// The descriptor of the lineage this process has claimed, or -1.
int claimed_lineage_descriptor();

}  // namespace ombrix::platform
