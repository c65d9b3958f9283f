#pragma once
// The external tunnel client `cloudflared`: where it lives, the command lines
// it is started with, the short-lived file that hands a named tunnel its
// credential, and the running process with its log lines.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/random.h"
#include "core/result.h"
#include "platform/process.h"

namespace ombrix::tunnel {

inline constexpr std::string_view kIngressUrl = "http://127.0.0.1:17689";
inline constexpr std::string_view kTokenFilePrefix = "ombrix-tunnel-token-";
inline constexpr std::string_view kRegisteredConnectionMarker = "INF Registered tunnel connection";
inline constexpr std::string_view kQuickTunnelDomain = "trycloudflare.com";
inline constexpr std::size_t kLineChannelCapacity = 64;

struct TunnelIoError {
  std::string message;
};

struct QuickLaunch {};
struct NamedLaunch {
  std::string hostname;
  std::string credential;
};
using LaunchConfig = std::variant<QuickLaunch, NamedLaunch>;

// Owns a credential file: discarding it removes the file (guarded removal;
// a failure to remove is ignored).
class TokenFile {
 public:
  explicit TokenFile(std::filesystem::path path) : path_(std::move(path)) {}
  TokenFile(TokenFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TokenFile& operator=(TokenFile&& other) noexcept;
  TokenFile(const TokenFile&) = delete;
  TokenFile& operator=(const TokenFile&) = delete;
  ~TokenFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct TunnelCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<TokenFile> token_file;
};

// The client beside `executable`: binaries/cloudflared in its folder, then
// cloudflared in its folder, then binaries/cloudflared in the folder above.
// Only a regular file (links followed) counts.
std::optional<std::filesystem::path> resolve_client_path(const std::filesystem::path& executable);

// A named launch writes the credential into `token_folder` first.
Result<TunnelCommand, TunnelIoError> build_tunnel_command(const std::filesystem::path& client,
                                                          const LaunchConfig& launch,
                                                          const std::filesystem::path& token_folder,
                                                          RandomSource& random);

// Creates `folder` (mode 0700) if needed and refuses one that is a link, is
// someone else's or is open to others; then writes `token` exactly into a
// new 0600 file with a random name.
Result<std::filesystem::path, TunnelIoError> create_token_file(const std::filesystem::path& folder,
                                                               std::string_view token,
                                                               RandomSource& random);
// Removes only a regular file whose name is the prefix and more.
Status<TunnelIoError> remove_token_file(const std::filesystem::path& path);
// Removes every credential file left in `folder` (by a crash); the count.
std::size_t sweep_stale_token_files(const std::filesystem::path& folder);

bool is_registered_connection_line(std::string_view line);
// The first quick-tunnel URL in `line` ("https://" + [0-9a-z-]+ + "." + the
// quick-tunnel domain), as found.
std::optional<std::string_view> find_quick_tunnel_url(std::string_view line);

// Wakes a waiter whenever anything it watches may have changed. A waiter
// reads `sequence()` before it looks, then waits for the sequence to move.
class Wakeup {
 public:
  std::uint64_t sequence() const;
  void bump();
  // False when `deadline` passed before the sequence moved past `seen`.
  bool wait_past(std::uint64_t seen, std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  std::condition_variable moved_;
  std::uint64_t sequence_ = 0;
};

// One running client. Its standard-error lines queue up to 64 deep; the
// reader waits for room rather than drop a line.
class TunnelChild {
 public:
  virtual ~TunnelChild() = default;
  virtual std::uint32_t id() const = 0;
  virtual std::optional<std::string> pop_line() = 0;
  // True once the stream ended and every line was taken.
  virtual bool lines_closed() const = 0;
  virtual bool has_exited() const = 0;
  // Asks the client to end, forces it after a short grace, and reaps it.
  // Idempotent.
  virtual void kill() = 0;
};

class TunnelSpawner {
 public:
  virtual ~TunnelSpawner() = default;
  // `wakeup` is bumped after every line, the end of the stream and the exit.
  virtual Result<std::unique_ptr<TunnelChild>, TunnelIoError> spawn(
      const std::filesystem::path& program, const std::vector<std::string>& args,
      std::shared_ptr<Wakeup> wakeup) = 0;
};

// Starts the client in a process group of its own that dies with the thread
// that starts it, standard input and output on /dev/null, standard error
// piped. `processes` (the real ones unless a test scripts them) must outlive
// the spawner and its clients.
class ProcessTunnelSpawner final : public TunnelSpawner {
 public:
  explicit ProcessTunnelSpawner(std::chrono::milliseconds term_grace = std::chrono::seconds(2),
                                platform::ProcessSpawner& processes = platform::system_process_spawner())
      : term_grace_(term_grace), spawner_(&processes) {}
  Result<std::unique_ptr<TunnelChild>, TunnelIoError> spawn(
      const std::filesystem::path& program, const std::vector<std::string>& args,
      std::shared_ptr<Wakeup> wakeup) override;

 private:
  std::chrono::milliseconds term_grace_;
  platform::ProcessSpawner* spawner_;
};

}  // namespace ombrix::tunnel
