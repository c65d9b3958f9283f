/*
 * Lifts the process's soft limit on open files to the hard one and returns the old and new values,
 * or an error telling which system call failed.
 */
#include "platform/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ombrix::platform {

Result<DescriptorLimits, DescriptorLimitError> raise_descriptor_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
    return make_err(DescriptorLimitError{DescriptorLimitError::Kind::Unreadable, std::strerror(errno)});
  }
  DescriptorLimits limits{files.rlim_cur, files.rlim_cur, files.rlim_max};
  // Already at the ceiling: a success, with both soft values equal.
  if (files.rlim_cur == files.rlim_max) return limits;
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
    return make_err(DescriptorLimitError{DescriptorLimitError::Kind::NotRaised, std::strerror(errno)});
  }
  limits.soft = files.rlim_cur;
  return limits;
}

}  // namespace ombrix::platform
