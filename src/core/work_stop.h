#pragma once
// Whether the long synchronous step running on this thread should give up.
// A file's conversion runs through readers several layers below whoever may
// end it (the program's exit, the file's time budget); those layers ask
// here, at their loops, instead of every signature in between carrying a
// token. A check is installed for the span of one synchronous call on one
// thread and never across a suspension point.
//
// Thread contract: a ScopedWorkStop and work_stop_requested() concern the
// calling thread only. The predicate is called on that thread, so it must
// be cheap and safe against whoever makes it true (an atomic flag, a clock).
// Checks nest: the innermost answers, and it stops as soon as any outer
// one does.

#include <functional>

namespace ombrix {

class ScopedWorkStop {
 public:
  // Installs `stopped` for this thread until the object goes away.
  explicit ScopedWorkStop(std::function<bool()> stopped);
  ~ScopedWorkStop();
  ScopedWorkStop(const ScopedWorkStop&) = delete;
  ScopedWorkStop& operator=(const ScopedWorkStop&) = delete;

  // Whether this check has answered true (it then keeps answering true).
  bool stopped() const { return stopped_; }

 private:
  friend bool work_stop_requested();
  bool ask();

  std::function<bool()> predicate_;
  ScopedWorkStop* outer_;
  bool stopped_ = false;
};

// True once the checks installed on this thread say stop; false without
// any. Once true it stays true for the rest of the check's span, so every
// reader below sees the same answer.
bool work_stop_requested();

}  // namespace ombrix
