#include "app/desktop_entry.h"

#include <csignal>
#include <cstdio>

#include "app/application.h"
#include "core/emergency_log.h"
#include "domain/storage_layout.h"
#include "logging/runtime_log.h"
#include "platform/data_folder.h"

namespace ombrix::app {

int desktop_entry() {
  const auto data_root = platform::user_data_root();
  std::shared_ptr<RuntimeLogWriter> writer;
  if (data_root) writer = open_runtime_log_writer(domain::runtime_log_folder(*data_root));
  install_runtime_log_writer(std::move(writer));
  if (data_root) set_emergency_log_target(domain::runtime_log_folder(*data_root));
  install_emergency_hooks();
  // A peer that goes away must never kill the process through a write.
  std::signal(SIGPIPE, SIG_IGN);
  return run(data_root);
}

}  // namespace ombrix::app
