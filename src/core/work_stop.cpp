#include "core/work_stop.h"

#include <utility>

namespace ombrix {
namespace {

thread_local ScopedWorkStop* innermost = nullptr;

}  // namespace

ScopedWorkStop::ScopedWorkStop(std::function<bool()> stopped) : predicate_(std::move(stopped)), outer_(innermost) {
  innermost = this;
}

ScopedWorkStop::~ScopedWorkStop() { innermost = outer_; }

bool ScopedWorkStop::ask() {
  if (stopped_) return true;
  if ((outer_ != nullptr && outer_->ask()) || (predicate_ && predicate_())) stopped_ = true;
  return stopped_;
}

bool work_stop_requested() { return innermost != nullptr && innermost->ask(); }

}  // namespace ombrix
