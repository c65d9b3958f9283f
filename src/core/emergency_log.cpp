#include "core/emergency_log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>

namespace ombrix {
namespace {

constexpr std::string_view kUnclassified = "unclassified";

constexpr std::array<std::string_view, 9> kAcceptedClassifications = {
    "bind_error",    "engine_error",    "unclassified",     "runtime_error",      "webview_error",
    "internal_error", "migration_error", "assertion_failed", "secure_store_error",
};

struct PanicKey {
  std::string_view key;
  std::string_view classification;
};

constexpr std::array<PanicKey, 7> kPanicKeys = {{
    {"migration", "migration_error"},
    {"bind", "bind_error"},
    {"secure store", "secure_store_error"},
    {"keyring", "secure_store_error"},
    {"webview", "webview_error"},
    {"assertion", "assertion_failed"},
    {"engine", "engine_error"},
}};

constexpr char kFileName[] = "runtime.log";

// The target folder, written once and then only read. The state moves
// 0 (unset) -> 1 (being written) -> 2 (set); readers trust the buffer only in
// state 2, which a signal handler can test without taking any lock.
constexpr std::size_t kTargetCapacity = 4096;
char g_target[kTargetCapacity];
std::size_t g_target_length = 0;
std::atomic<int> g_target_state{0};

// Set by whichever dying path writes first, so a panic that aborts (and so
// raises SIGABRT) or a terminate handler that aborts leaves one line, not two.
std::atomic_flag g_reported = ATOMIC_FLAG_INIT;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `key` is lower-case already.
bool contains_ignoring_ascii_case(std::string_view text, std::string_view key) {
  if (key.size() > text.size()) return false;
  for (std::size_t at = 0; at + key.size() <= text.size(); ++at) {
    std::size_t k = 0;
    while (k < key.size() && ascii_lower(text[at + k]) == key[k]) ++k;
    if (k == key.size()) return true;
  }
  return false;
}

std::string_view accepted_or_unclassified(std::string_view classification) {
  for (std::string_view accepted : kAcceptedClassifications) {
    if (classification == accepted) return accepted;
  }
  return kUnclassified;
}

// A bounded append buffer over caller-owned memory.
class LineBuffer {
 public:
  LineBuffer(char* out, std::size_t capacity) : out_(out), capacity_(capacity) {}

  void text(std::string_view s) {
    if (overflow_ || s.size() > capacity_ - length_) {
      overflow_ = true;
      return;
    }
    std::memcpy(out_ + length_, s.data(), s.size());
    length_ += s.size();
  }

  void integer(std::int64_t value) {
    char digits[24];
    std::size_t n = 0;
    // Work on the unsigned magnitude so the smallest value does not overflow.
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits[n++] = '-';
    char ordered[24];
    for (std::size_t i = 0; i < n; ++i) ordered[i] = digits[n - 1 - i];
    text(std::string_view(ordered, n));
  }

  std::size_t finish() const { return overflow_ ? 0 : length_; }

 private:
  char* out_;
  std::size_t capacity_;
  std::size_t length_ = 0;
  bool overflow_ = false;
};

std::int64_t now_epoch_ms_signal_safe() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  const auto seconds = static_cast<std::int64_t>(ts.tv_sec);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (seconds > (kMax - 999) / 1000) return kMax;
  return seconds * 1000 + static_cast<std::int64_t>(ts.tv_nsec / 1'000'000);
}

// mkdir -p with nothing but mkdir(2), every new folder private; errors
// surface later at open().
void make_folder_chain(const char* folder, std::size_t length) {
  struct stat info {};
  if (stat(folder, &info) == 0) return;
  char path[kTargetCapacity];
  std::memcpy(path, folder, length + 1);
  for (std::size_t i = 1; i < length; ++i) {
    if (path[i] != '/') continue;
    path[i] = '\0';
    mkdir(path, 0700);
    path[i] = '/';
  }
  mkdir(path, 0700);
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

bool claim_emergency_report() { return !g_reported.test_and_set(); }

// ---------------------------------------------------------------------------
// Hooks.

std::atomic<std::terminate_handler> g_previous_terminate{nullptr};

constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous_actions[kFatalSignals.size()];

// Room for the handler even when the thread's own stack is exhausted.
constexpr std::size_t kAltStackSize = 64 * 1024;
alignas(16) char g_alt_stack[kAltStackSize];

const struct sigaction* previous_action_for(int signal_number) {
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == signal_number) return &g_previous_actions[i];
  }
  return nullptr;
}

void on_terminate() {
  if (claim_emergency_report()) write_panic_emergency_record(kUnclassified);
  if (std::terminate_handler previous = g_previous_terminate.load()) previous();
  std::abort();
}

void on_fatal_signal(int signal_number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (claim_emergency_report()) write_panic_emergency_record(kUnclassified);
  errno = saved_errno;

  const struct sigaction* previous = previous_action_for(signal_number);
  if (previous != nullptr) {
    if ((previous->sa_flags & SA_SIGINFO) != 0 && previous->sa_sigaction != nullptr) {
      previous->sa_sigaction(signal_number, info, context);
      return;
    }
    if ((previous->sa_flags & SA_SIGINFO) == 0 && previous->sa_handler != SIG_DFL &&
        previous->sa_handler != SIG_IGN) {
      previous->sa_handler(signal_number);
      return;
    }
  }
  // Default (or ignored) before us: put that back and deliver the signal
  // again. It stays blocked until this handler returns, and is then handled
  // as if we had never been here, so the default report and core dump happen.
  struct sigaction restore {};
  if (previous != nullptr) {
    restore = *previous;
  } else {
    restore.sa_handler = SIG_DFL;
    sigemptyset(&restore.sa_mask);
  }
  sigaction(signal_number, &restore, nullptr);
  raise(signal_number);
}

void install_alternate_stack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  stack_t ours{};
  ours.ss_sp = g_alt_stack;
  ours.ss_size = kAltStackSize;
  ours.ss_flags = 0;
  sigaltstack(&ours, nullptr);
}

void install_signal_handlers() {
  install_alternate_stack();
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(kFatalSignals[i], &action, &g_previous_actions[i]);
  }
}

[[noreturn]] void report_and_abort(std::string_view message) {
  constexpr std::string_view kHeader = "ombrix panicked: ";
  write_all(STDERR_FILENO, kHeader.data(), kHeader.size());
  write_all(STDERR_FILENO, message.data(), message.size());
  write_all(STDERR_FILENO, "\n", 1);
  std::abort();
}

}  // namespace

std::string_view classify_panic_message(std::string_view text) {
  for (const PanicKey& row : kPanicKeys) {
    if (contains_ignoring_ascii_case(text, row.key)) return row.classification;
  }
  return "runtime_error";
}

void set_emergency_log_target(const std::filesystem::path& folder) {
  const std::string& native = folder.native();
  // Room for "/runtime.log" and the terminating NUL.
  if (native.empty() || native.size() + sizeof kFileName + 1 > kTargetCapacity) return;
  if (native.find('\0') != std::string::npos) return;
  int expected = 0;
  if (!g_target_state.compare_exchange_strong(expected, 1)) return;
  std::memcpy(g_target, native.data(), native.size());
  g_target[native.size()] = '\0';
  g_target_length = native.size();
  g_target_state.store(2, std::memory_order_release);
}

std::size_t format_emergency_line(char* out, std::size_t capacity, std::int64_t timestamp_ms,
                                  std::string_view classification) {
  LineBuffer line(out, capacity);
  line.text("{\"timestamp_ms\":");
  line.integer(timestamp_ms);
  line.text(
      ",\"level\":\"error\",\"target\":\"ombrix_runtime_safe\","
      "\"event_code\":\"panic_emergency\",\"classification\":\"");
  line.text(accepted_or_unclassified(classification));
  line.text("\"}");
  return line.finish();
}

void write_panic_emergency_record(std::string_view classification) {
  if (g_target_state.load(std::memory_order_acquire) != 2) return;
  const int saved_errno = errno;

  char line[kEmergencyLineCapacity + 1];
  std::size_t length = format_emergency_line(line, kEmergencyLineCapacity, now_epoch_ms_signal_safe(),
                                             classification);
  if (length == 0) return;
  line[length++] = '\n';

  make_folder_chain(g_target, g_target_length);
  char file[kTargetCapacity];
  std::memcpy(file, g_target, g_target_length);
  std::size_t file_length = g_target_length;
  if (file[file_length - 1] != '/') file[file_length++] = '/';
  std::memcpy(file + file_length, kFileName, sizeof kFileName);  // with its NUL

  const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    write_all(fd, line, length);
    close(fd);
  }
  errno = saved_errno;
}

void install_emergency_hooks() {
  static std::atomic_flag installed = ATOMIC_FLAG_INIT;
  if (installed.test_and_set()) return;
  g_previous_terminate.store(std::set_terminate(on_terminate));
  install_signal_handlers();
}

void panic(const char* static_message) {
  // A panic without a text has nothing to classify.
  const std::string_view message = static_message != nullptr ? static_message : "";
  const std::string_view classification =
      static_message != nullptr ? classify_panic_message(message) : kUnclassified;
  if (claim_emergency_report()) write_panic_emergency_record(classification);
  report_and_abort(message);
}

void panic_formatted(std::string message) {
  if (claim_emergency_report()) write_panic_emergency_record(kUnclassified);
  report_and_abort(message);
}

}  // namespace ombrix
