#pragma once
// The number of descriptors the process may hold open. A session usually
// starts programs with a soft limit (often 1024) far below its hard one;
// the listeners hold one descriptor per client waiting for its turn, so the
// program raises its own soft limit once at start. Any thread; meant for
// the start, before other threads open descriptors.

#include <cstdint>
#include <string>

#include "core/result.h"

namespace ombrix::platform {

struct DescriptorLimits {
  std::uint64_t soft_before = 0;
  std::uint64_t soft = 0;  // in force now
  std::uint64_t hard = 0;
};

struct DescriptorLimitError {
  enum class Kind { Unreadable, NotRaised };
  Kind kind;
  std::string message;
};

// Raises the soft limit to the hard one; the limits in force afterwards.
Result<DescriptorLimits, DescriptorLimitError> raise_descriptor_limit();

}  // namespace ombrix::platform
