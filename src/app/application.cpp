#include "app/application.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/allocator_policy.h"
#include "app/change_events.h"
#include "app/command_dispatch.h"
#include "app/confirmation_store.h"
#include "app/desktop.h"
#include "app/document_setup.h"
#include "app/knowledge_runtime_setup.h"
#include "app/knowledge_start.h"
#include "app/process_threads.h"
#include "app/runtime_owner.h"
#include "app/runtime_start.h"
#include "app/runtime_threads.h"
#include "client_tokens/token_manager.h"
#include "app/workbook_setup.h"
#include "domain/storage_layout.h"
#include "http_server/server.h"
#include "app/tunnel_setup.h"
#include "app/update_setup.h"
#include "core/emergency_log.h"
#include "core/event_log.h"
#include "platform/child_lineage.h"
#include "platform/command_channel.h"
#include "platform/data_folder.h"
#include "platform/descriptor_limit.h"
#include "platform/runtime_folder.h"
#include "platform/shell.h"
#include "platform/single_instance.h"
#include "platform/task.h"

namespace ombrix::app {

namespace asio = boost::asio;

namespace {

// A start that failed because the data folder takes no write (a disk that
// filled after the first check, a file system turned read-only) could
// never serve, and its status would name a migration instead of the disk:
// the process says why in one line and ends with status 1.
asio::awaitable<void> start_runtime_or_exit(platform::Shell& shell, std::filesystem::path data_root,
                                            std::shared_ptr<RuntimeOwner> owner, RuntimeExecutors executors) {
  const asio::any_io_executor blocking = executors.blocking;
  co_await start_runtime(data_root, owner, std::move(executors));
  if (owner->current_state() != RuntimeState::Failed) co_return;
  const std::optional<std::string> cause = co_await asio::co_spawn(
      blocking,
      [&]() -> asio::awaitable<std::optional<std::string>> { co_return platform::folder_write_problem(data_root); },
      asio::use_awaitable);
  if (!cause) co_return;
  std::fprintf(stderr,
               "ombrix: the data folder %s cannot be written: %s; free space there, or set XDG_DATA_HOME to a folder "
               "on another file system, and start ombrix again\n",
               data_root.c_str(), cause->c_str());
  start_desktop_exit(shell, 1);
}

Status<platform::ShellError> setup_application(platform::Shell& shell,
                                               const std::shared_ptr<RuntimeOwner>& owner,
                                               const asio::any_io_executor& executor,
                                               RuntimeExecutors runtime_executors, ProcessThreads& threads) {
  if (auto tray = build_tray(shell); !tray) return tray;
  shell.manage(std::make_shared<ConfirmationStore>());
  setup_sheets_host(shell, owner);
  auto data_root = shell.app_data_dir();
  if (!data_root) return make_err(data_root.error());
  if (auto documents = setup_document_store(shell, *owner, *data_root); !documents) {
    return make_err(documents.error());
  }
  set_emergency_log_target(domain::runtime_log_folder(*data_root));
  setup_tunnel(shell, owner, *data_root);
  auto knowledge_runtime = setup_knowledge_runtime(
      shell, *data_root, executor,
      KnowledgeThreads{threads.knowledge_files(), threads.knowledge_library(), threads.model_lanes(),
                       threads.provider_requests(), threads.scans()});
  owner->register_knowledge_runtime(knowledge_runtime);
  owner->with_fields([](RuntimeOwner::Fields& f) { f.knowledge_loads_at_start = true; });
  const asio::any_io_executor blocking = runtime_executors.blocking;
  const CancellationToken shutdown = owner->with_fields([](const RuntimeOwner::Fields& f) { return f.shutdown; });
  (void)spawn_task(executor, return_free_heap_periodically(blocking, shutdown));
  (void)spawn_task(executor, start_runtime_or_exit(shell, *data_root, owner, std::move(runtime_executors)));
  TaskHandle knowledge_start =
      spawn_task(executor, knowledge_start_task(*data_root, owner, std::move(knowledge_runtime), blocking));
  owner->with_fields([&](RuntimeOwner::Fields& f) { f.knowledge_start = std::move(knowledge_start); });
  setup_updates(shell, owner, executor, threads.updates());
  const char* devtools = std::getenv("OMBRIX_DEVTOOLS");
  if (devtools != nullptr && env_flag_is_true(devtools)) {
    if (auto window = shell.window(platform::kMainWindowLabel)) (void)window->open_devtools();
  }
  return Unit{};
}

// Clients of the listeners each hold a descriptor while they wait for their
// turn; a session's usual soft limit of 1024 would leave a burst in the
// listen backlog and its accepts failing. Both listeners full (served, told
// to make way, lingering, waiting) and a margin for everything else.
void raise_descriptor_limit_for_listeners() {
  const http::ServerLimits listener;
  const std::uint64_t wanted = 2 * (4 * listener.max_connections + listener.max_waiting) + 1024;
  auto raised = platform::raise_descriptor_limit();
  if (!raised) {
    log_event(EventLevel::Warn, "descriptor limit not raised", {{"detail", raised.error().message}});
    return;
  }
  if (raised->soft >= wanted) return;
  log_event(EventLevel::Warn, "descriptor limit lower than the listeners may need",
            {{"limit", std::to_string(raised->soft)}, {"wanted", std::to_string(wanted)}});
}

enum class InstanceOutcome { First, HandedOver, Refused };

// Takes the single-instance lock; a second launch hands over to the running
// instance instead, and a launch while that instance exits waits for it to
// end and then starts.
InstanceOutcome take_instance_lock(std::optional<platform::InstanceLock>& lock) {
  auto folder = platform::ensure_runtime_folder(platform::runtime_folder_path());
  if (!folder) {
    std::fprintf(stderr, "ombrix: %s\n", folder.error().message.c_str());
    return InstanceOutcome::Refused;
  }
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  auto launch = platform::launch_or_hand_over(*folder, {}, cwd.string(), [](bool exiting) {
    std::fputs(exiting ? "ombrix: the running Ombrix Quarve is exiting; this launch starts once it has ended\n"
                       : "ombrix: another Ombrix Quarve holds this user's lock but does not answer yet; waiting for "
                         "it to answer or end\n",
               stderr);
  });
  if (!launch) {
    using Kind = platform::SingleInstanceError::Kind;
    if (launch.error().kind == Kind::exiting) {
      std::fprintf(stderr, "ombrix: %s; run ombrix again once it has ended\n", launch.error().message.c_str());
    } else if (launch.error().kind == Kind::no_answer || launch.error().kind == Kind::not_running) {
      std::fprintf(stderr, "ombrix: another instance is running but did not answer: %s\n",
                   launch.error().message.c_str());
    } else {
      std::fprintf(stderr, "ombrix: %s\n", launch.error().message.c_str());
    }
    return InstanceOutcome::Refused;
  }
  if (!launch->handed_over()) {
    lock.emplace(std::move(*launch->lock));
    return InstanceOutcome::First;
  }
  // The second launch's only effect is on the running instance: say so, or
  // an exit with no output looks like nothing happened.
  std::fprintf(stderr,
               "ombrix: Ombrix Quarve is already running for this user; it was asked to show its main window "
               "(`ombrix invoke COMMAND` reaches it)\n");
  return InstanceOutcome::HandedOver;
}

}  // namespace

int run(const std::optional<std::filesystem::path>& data_root) {
  (void)data_root;  // the shell reports the same folder to set-up
  apply_allocator_policy();
  std::optional<platform::InstanceLock> instance_lock;
  switch (take_instance_lock(instance_lock)) {
    case InstanceOutcome::HandedOver: return 0;
    case InstanceOutcome::Refused: return 1;
    case InstanceOutcome::First: break;
  }
  // Before any child starts: none of an earlier instance may run beside ours.
  auto lineage = platform::ChildLineage::claim(instance_lock->runtime_folder());
  if (!lineage) {
    std::fprintf(stderr, "ombrix: %s\n", lineage.error().message.c_str());
    return 1;
  }
  if (lineage->killed() > 0) {
    std::fprintf(stderr, "ombrix: stopped %d process(es) an earlier instance left running\n", lineage->killed());
  }
  raise_descriptor_limit_for_listeners();

  const auto bind_addr = parse_socket_address(kFixedBindAddress);
  if (!bind_addr) panic("fixed bind address");
  auto owner = RuntimeOwner::create(*bind_addr);
  const auto ingress_addr = parse_socket_address(kFixedTunnelIngressAddress);
  if (!ingress_addr) panic("fixed tunnel ingress address");
  owner->register_ingress_addr(*ingress_addr);
  // The one credential set of the process starts locked and empty; the token
  // manager keeps it for the life of the process.
  auto token_manager = std::make_shared<client_tokens::TokenManager>(mcp::ClientCredentialSet::new_locked());
  owner->with_fields([&](RuntimeOwner::Fields& f) { f.token_manager = token_manager; });

  // Every pool outlives the shell, whose managed states post to them; the
  // shell outlives the runtime threads, whose tasks may still reach it.
  ProcessThreads threads;
  platform::Shell shell;
  RuntimeThreads runtime(threads.budget().connections, threads.budget().tasks);
  // Blocking work (command bodies that wait on disks or dialogs) stays off
  // the runtime's threads.
  const asio::any_io_executor blocking = threads.blocking();

  shell.manage(std::make_shared<DesktopLifecycle>());
  shell.manage(owner);
  shell.manage(token_manager);
  shell.manage(std::make_shared<AsyncRuntime>(AsyncRuntime{runtime.context().get_executor()}));
  shell.set_window_event_handler(handle_main_window_close);
  shell.set_second_instance_handler(
      [](platform::Shell& s, const std::vector<std::string>&, const std::string&) { show_main_window(s); });

  auto channel = platform::CommandChannel::start(
      runtime.context(), [blocking](std::function<void()> work) { asio::post(blocking, std::move(work)); },
      shell, *instance_lock, std::make_shared<CommandDispatcher>(shell, threads.commands()));
  if (!channel) {
    std::fprintf(stderr, "ombrix: command socket unavailable: %s\n", channel.error().message.c_str());
    return 1;
  }

  // Ctrl-C and SIGTERM take the same path as the tray's exit item.
  asio::signal_set stop_signals(runtime.context(), SIGINT, SIGTERM);
  std::function<void(const boost::system::error_code&, int)> on_signal =
      [&](const boost::system::error_code& ec, int) {
        if (ec) return;
        start_desktop_exit(shell);
        stop_signals.async_wait(on_signal);
      };
  stop_signals.async_wait(on_signal);

  auto result = shell.run([&](platform::Shell& s) {
    return setup_application(s, owner, runtime.context().get_executor(),
                             RuntimeExecutors{blocking, runtime.connection_executors(),
                                              runtime.context().get_executor()},
                             threads);
  });
  stop_signals.cancel();
  shut_down_updates(shell);
  channel->reset();
  // A command body still running (a search, an import, one whose dialog the
  // closed channel just cancelled) answers through the runtime's threads and
  // reaches the shell: it ends before either goes, never after.
  threads.commands().join();
  threads.join_blocking();
  // A connection that ends now still posts its clean-up to the blocking
  // pool, so the runtime's threads stop before that pool is destroyed.
  runtime.join();
  if (!result) panic_formatted("setting up the application failed: " + result.error().message);
  return *result;
}

}  // namespace ombrix::app
