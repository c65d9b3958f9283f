#pragma once
// A stand-in for the tunnel client: a shell script installed as
// binaries/cloudflared in a scratch folder. Each launch appends its
// arguments to `args.log` and then plays the next line of its cue list (the
// last line repeats):
//   quick URL      prints quick-tunnel log lines naming URL, then waits
//   named          prints the named tunnel's registration line, then waits
//   quick-exit URL prints URL, then exits after a moment
//   exit           exits at once
//   silent         prints nothing and waits
//   close          closes its log stream and keeps running
//   stubborn URL   ignores SIGTERM, prints URL, waits
// Every waiting launch writes its pid to `pids.log`.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ombrix::tunnel::testing {

class StandInClient {
 public:
  explicit StandInClient(const std::vector<std::string>& cues) {
    std::string pattern = (std::filesystem::temp_directory_path() / "ombrix-tunnel-test-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    std::filesystem::create_directories(root_ / "app" / "binaries");
    set_cues(cues);
    const auto script = client_path();
    std::ofstream(script) << R"(#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/args.log"
n=$(wc -l < "$here/args.log")
cue=$(sed -n "${n}p" "$here/cues")
[ -n "$cue" ] || cue=$(tail -n 1 "$here/cues")
set -- $cue
# Recorded before any log line: a test reads the holders as soon as the
# supervisor has seen the client's address.
echo $$ >> "$here/pids.log"
log() { echo "$(date -u +%Y-%m-%dT%H:%M:%SZ) $*" >&2; }
hold() { while :; do sleep 1; done; }
case "$1" in
  quick) log "INF Thank you for trying Cloudflare Tunnel."
         log "INF |  Your quick Tunnel has been created! Visit it at (it may take some time to be reachable):  |"
         log "INF |  $2                                 |"
         hold ;;
  named) log "INF Starting tunnel tunnelID=0f1e"
         log "INF Registered tunnel connection connIndex=0 connection=abc event=0 ip=198.41.200.13 location=ams01 protocol=quic"
         hold ;;
  quick-exit) log "INF |  $2  |"; sleep 0.3; exit 1 ;;
  exit) exit 1 ;;
  silent) hold ;;
  close) exec 2>&-; hold ;;
  stubborn) trap '' TERM; log "INF |  $2  |"; hold ;;
esac
)";
    ::chmod(script.c_str(), 0755);
  }
  ~StandInClient() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  void set_cues(const std::vector<std::string>& cues) {
    std::ofstream out(root_ / "app" / "binaries" / "cues");
    for (const auto& cue : cues) out << cue << "\n";
  }
  std::filesystem::path executable() const { return root_ / "app" / "ombrix"; }
  std::filesystem::path client_path() const { return root_ / "app" / "binaries" / "cloudflared"; }
  std::filesystem::path token_folder() const { return root_ / "tokens"; }
  std::vector<std::string> launches() const { return lines("args.log"); }
  std::vector<pid_t> holders() const {
    std::vector<pid_t> pids;
    for (const auto& line : lines("pids.log")) pids.push_back(std::stoi(line));
    return pids;
  }

 private:
  std::vector<std::string> lines(const char* name) const {
    std::ifstream in(root_ / "app" / "binaries" / name);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::filesystem::path root_;
};

// True once `pid` is gone or only a zombie waiting for a reaper.
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace ombrix::tunnel::testing
