#include "platform/dialogs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>

extern char** environ;

namespace ombrix::platform {
namespace {

// Paths printed by zenity; far more than any selection needs.
constexpr std::size_t kMaxDialogOutput = 1 << 20;

struct ProgramRun {
  bool started = false;
  int exit_code = -1;
  std::string output;
};

// Runs `argv` (no shell involved) with standard input from /dev/null and
// standard output captured, in a process group of its own, and waits for it.
ProgramRun run_program(const std::vector<std::string>& argv) {
  ProgramRun run;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return run;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawn_error = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[1]);
  if (spawn_error != 0) {
    ::close(pipe_fds[0]);
    return run;
  }
  run.started = true;

  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Keep draining past the bound so the program never blocks on a full pipe.
    if (run.output.size() < kMaxDialogOutput) run.output.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return run;
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (run.output.size() > kMaxDialogOutput) run.output.clear();
  return run;
}

void add_filters(std::vector<std::string>& argv, const std::vector<FileFilter>& filters) {
  for (const auto& filter : filters) {
    std::string patterns;
    for (const auto& extension : filter.extensions) {
      if (!patterns.empty()) patterns += ' ';
      patterns += "*." + extension;
    }
    argv.push_back("--file-filter=" + filter.name + " | " + patterns);
  }
}

// Absolute paths from zenity's output, one per line.
PickedPaths output_paths(const std::string& output) {
  PickedPaths paths;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::filesystem::path path(output.substr(start, end - start));
    if (path.is_absolute()) paths.push_back(std::move(path));
    start = end + 1;
  }
  return paths;
}

template <typename T>
T take_front_or(std::vector<T>& queue, T fallback) {
  if (queue.empty()) return fallback;
  T front = std::move(queue.front());
  queue.erase(queue.begin());
  return front;
}

}  // namespace

bool display_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && value[0] != '\0') return true;
  }
  return false;
}

PickedPaths open_file_and_wait(DialogService& dialogs, OpenFileDialog dialog) {
  std::promise<PickedPaths> answer;
  auto future = answer.get_future();
  dialogs.open_file(std::move(dialog), [&answer](PickedPaths paths) { answer.set_value(std::move(paths)); });
  return future.get();
}

std::optional<std::filesystem::path> save_file_and_wait(DialogService& dialogs,
                                                        SaveFileDialog dialog) {
  std::promise<std::optional<std::filesystem::path>> answer;
  auto future = answer.get_future();
  dialogs.save_file(std::move(dialog), [&answer](std::optional<std::filesystem::path> path) {
    answer.set_value(std::move(path));
  });
  return future.get();
}

Confirmation confirm_and_wait(DialogService& dialogs, ConfirmDialog dialog) {
  std::promise<Confirmation> answer;
  auto future = answer.get_future();
  dialogs.confirm(std::move(dialog), [&answer](Confirmation value) { answer.set_value(value); });
  return future.get();
}

void ZenityDialogService::open_file(OpenFileDialog dialog, std::function<void(PickedPaths)> done) {
  if (!display_available()) return done({});
  std::vector<std::string> argv{program_, "--file-selection", "--title=" + dialog.title};
  if (dialog.multiple) {
    argv.push_back("--multiple");
    argv.push_back("--separator=\n");
  }
  if (dialog.directory) argv.push_back("--directory");
  add_filters(argv, dialog.filters);
  ProgramRun run = run_program(argv);
  if (!run.started || run.exit_code != 0) return done({});
  PickedPaths paths = output_paths(run.output);
  if (!dialog.multiple && paths.size() > 1) paths.resize(1);
  done(std::move(paths));
}

void ZenityDialogService::save_file(SaveFileDialog dialog,
                                    std::function<void(std::optional<std::filesystem::path>)> done) {
  if (!display_available()) return done(std::nullopt);
  std::vector<std::string> argv{program_, "--file-selection", "--save", "--title=" + dialog.title};
  if (!dialog.file_name.empty()) argv.push_back("--filename=" + dialog.file_name);
  add_filters(argv, dialog.filters);
  ProgramRun run = run_program(argv);
  if (!run.started || run.exit_code != 0) return done(std::nullopt);
  PickedPaths paths = output_paths(run.output);
  if (paths.empty()) return done(std::nullopt);
  done(std::move(paths.front()));
}

void ZenityDialogService::confirm(ConfirmDialog dialog, std::function<void(Confirmation)> done) {
  if (!display_available()) return done(Confirmation::cancelled);
  // Markup off: the message is shown as written, whatever characters it holds.
  ProgramRun run = run_program({program_, "--question", "--no-markup", "--title=" + dialog.title,
                                "--text=" + dialog.message});
  if (!run.started) return done(Confirmation::cancelled);
  switch (run.exit_code) {
    case 0:
      return done(Confirmation::yes);
    case 1:
      return done(Confirmation::no);
    default:
      return done(Confirmation::cancelled);
  }
}

void ScriptedDialogService::script_open(PickedPaths answer) {
  std::lock_guard lock(mutex_);
  open_answers_.push_back(std::move(answer));
}

void ScriptedDialogService::script_save(std::optional<std::filesystem::path> answer) {
  std::lock_guard lock(mutex_);
  save_answers_.push_back(std::move(answer));
}

void ScriptedDialogService::script_confirm(Confirmation answer) {
  std::lock_guard lock(mutex_);
  confirm_answers_.push_back(answer);
}

std::vector<ScriptedDialogService::Request> ScriptedDialogService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedDialogService::open_file(OpenFileDialog dialog, std::function<void(PickedPaths)> done) {
  PickedPaths answer;
  {
    std::lock_guard lock(mutex_);
    requests_.emplace_back(std::move(dialog));
    answer = take_front_or(open_answers_, PickedPaths{});
  }
  done(std::move(answer));
}

void ScriptedDialogService::save_file(SaveFileDialog dialog,
                                      std::function<void(std::optional<std::filesystem::path>)> done) {
  std::optional<std::filesystem::path> answer;
  {
    std::lock_guard lock(mutex_);
    requests_.emplace_back(std::move(dialog));
    // Taken in place: g++ 12 at -O1 misreads a moved optional<path> as unset.
    if (!save_answers_.empty()) {
      answer = std::move(save_answers_.front());
      save_answers_.erase(save_answers_.begin());
    }
  }
  done(std::move(answer));
}

void ScriptedDialogService::confirm(ConfirmDialog dialog, std::function<void(Confirmation)> done) {
  Confirmation answer;
  {
    std::lock_guard lock(mutex_);
    requests_.emplace_back(std::move(dialog));
    answer = take_front_or(confirm_answers_, Confirmation::cancelled);
  }
  done(answer);
}

}  // namespace ombrix::platform
