/*
 * Shows file and confirmation dialogs by running an external program, and offers a scripted
 * service that answers from queues instead. Each program-backed method builds an argument list,
 * blocks until the program ends, then turns its exit code and output into an answer passed to the
 * callback on the same thread. A missing display or a program that does not start is answered like
 * a cancelled dialog, so the callback still runs. The waiting helpers turn the callback form of
 * either service into a plain blocking call.
 */
#include "platform/dialogs.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>

namespace ombrix::platform {
namespace {

// Paths printed by zenity; far more than any selection needs.
constexpr std::size_t kMaxDialogOutput = 1 << 20;

// The exit code stays -1 when the program did not start or ended without one, so such a run cannot
// pass for exit code 0.
struct ProgramRun {
  bool started = false;
  int exit_code = -1;
  std::string output;
};

// Runs `argv` (no shell involved) with standard input from /dev/null and
// standard output captured, in a process group of its own, and waits for it
// as long as the user keeps the dialog open.
ProgramRun run_program(ProcessSpawner& spawner, const std::vector<std::string>& argv) {
  ProgramRun run;
  SpawnOptions options;
  options.argv = argv;
  options.stdin_stream = ChildStream::null;
  options.stdout_stream = ChildStream::pipe;
  options.own_process_group = true;
  options.reset_signals = true;
  options.close_other_fds = false;
  auto spawned = spawner.spawn(options);
  if (!spawned) return run;
  std::unique_ptr<ChildProcess> child = std::move(spawned).value();
  run.started = true;

  const UniqueFd output = child->take_stdout();
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(output.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // Zero means the writing end is closed; a read error also ends the loop, with what was
    // collected so far.
    if (got <= 0) break;
    // Keep draining past the bound so the program never blocks on a full pipe.
    if (run.output.size() < kMaxDialogOutput) run.output.append(chunk, static_cast<std::size_t>(got));
  }

  // Waiting comes after the reading, since a program stuck on a full pipe would never exit. The
  // latest possible time point stands for no deadline.
  const auto ended = child->wait_until(std::chrono::steady_clock::time_point::max());
  if (ended && ended->code) run.exit_code = *ended->code;
  // Output over the bound is dropped whole rather than parsed as a partial list; the file dialogs
  // then find no path.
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
    // The last line counts even without a newline: "/a\n\n/b" yields /a and /b, the blank line
    // being skipped because an empty path is not absolute.
    if (end == std::string::npos) end = output.size();
    std::filesystem::path path(output.substr(start, end - start));
    if (path.is_absolute()) paths.push_back(std::move(path));
    start = end + 1;
  }
  return paths;
}

// Pops the oldest scripted answer, or returns the fallback when none is left. It takes no lock
// itself; callers hold the mutex.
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
    // A variable set to the empty string does not count as a display.
    if (value && value[0] != '\0') return true;
  }
  return false;
}

// Relies on the service calling back exactly once: without a call the wait never ends, and a
// promise cannot be set twice. The callback may run before `open_file` returns; the future is then
// ready at once.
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
  // An empty answer also ends the wait, so the caller sees a dismissed dialog as nullopt.
  return future.get();
}

// Must not run on a thread the service needs to deliver the answer, as that thread would be
// blocked here.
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
    // Zenity separates paths with "|" by default; a newline matches what `output_paths` splits on.
    argv.push_back("--separator=\n");
  }
  if (dialog.directory) argv.push_back("--directory");
  add_filters(argv, dialog.filters);
  ProgramRun run = run_program(*spawner_, argv);
  // A non-zero exit covers a dismissed dialog and a program failure alike; both give an empty
  // selection.
  if (!run.started || run.exit_code != 0) return done({});
  PickedPaths paths = output_paths(run.output);
  // Holds a single-selection dialog to one path, whatever was printed.
  if (!dialog.multiple && paths.size() > 1) paths.resize(1);
  done(std::move(paths));
}

void ZenityDialogService::save_file(SaveFileDialog dialog,
                                    std::function<void(std::optional<std::filesystem::path>)> done) {
  if (!display_available()) return done(std::nullopt);
  std::vector<std::string> argv{program_, "--file-selection", "--save", "--title=" + dialog.title};
  if (!dialog.file_name.empty()) argv.push_back("--filename=" + dialog.file_name);
  add_filters(argv, dialog.filters);
  ProgramRun run = run_program(*spawner_, argv);
  if (!run.started || run.exit_code != 0) return done(std::nullopt);
  PickedPaths paths = output_paths(run.output);
  // Exit code 0 without an absolute path in the output still counts as no choice, and keeps
  // `front()` off an empty list.
  if (paths.empty()) return done(std::nullopt);
  done(std::move(paths.front()));
}

void ZenityDialogService::confirm(ConfirmDialog dialog, std::function<void(Confirmation)> done) {
  if (!display_available()) return done(Confirmation::cancelled);
  // Markup off: the message is shown as written, whatever characters it holds.
  ProgramRun run = run_program(*spawner_, {program_, "--question", "--no-markup", "--title=" + dialog.title,
                                "--text=" + dialog.message});
  if (!run.started) return done(Confirmation::cancelled);
  // Only 0 and 1 are real answers. Anything else, including the -1 of a run without an exit code,
  // becomes cancelled.
  switch (run.exit_code) {
    case 0:
      return done(Confirmation::yes);
    case 1:
      return done(Confirmation::no);
    default:
      return done(Confirmation::cancelled);
  }
}

// Answers are used up in the order they were scripted, one per dialog; each kind of dialog has its
// own queue.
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
  // Returns a copy made under the lock, so the caller can inspect it while further dialogs are
  // recorded.
  return requests_;
}

void ScriptedDialogService::open_file(OpenFileDialog dialog, std::function<void(PickedPaths)> done) {
  PickedPaths answer;
  {
    std::lock_guard lock(mutex_);
    requests_.emplace_back(std::move(dialog));
    answer = take_front_or(open_answers_, PickedPaths{});
  }
  // Called after the lock is released, so the callback may open another dialog on this service
  // without blocking on itself.
  done(std::move(answer));
}

void ScriptedDialogService::save_file(SaveFileDialog dialog,
                                      std::function<void(std::optional<std::filesystem::path>)> done) {
  // Stays unset when nothing is scripted, which reads as a dismissed dialog.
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
    // An unscripted question is answered as cancelled, never as a yes.
    answer = take_front_or(confirm_answers_, Confirmation::cancelled);
  }
  done(answer);
}

}  // namespace ombrix::platform
