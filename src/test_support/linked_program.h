#pragma once
// The program hard-linked into a scratch folder of the test's own (same
// file system as the build), so it finds its helper programs beside the
// link, with a stand-in tunnel client in binaries/ that announces `origin`
// as a quick tunnel and then waits. Each launch of the stand-in appends its
// arguments to binaries/args.log and its pid to binaries/pids.log.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "test_support/ombrix_process.h"

namespace ombrix::test_support {

class LinkedProgram {
 public:
  // `prefix` names the scratch folder under the build folder.
  LinkedProgram(const std::string& prefix, const std::string& origin) {
    std::string pattern = (std::filesystem::path(OMBRIX_BINARY_DIR) / (prefix + "-XXXXXX")).string();
    root_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(root_ / "binaries");
    std::error_code error;
    std::filesystem::create_hard_link(kOmbrixProgram, program(), error);
    linked_ = !error;
    std::ofstream(root_ / "binaries" / "cloudflared") << "#!/bin/sh\n"
                                                         "here=$(dirname \"$0\")\n"
                                                         "echo \"$*\" >> \"$here/args.log\"\n"
                                                         "echo $$ >> \"$here/pids.log\"\n"
                                                         "echo \"2024-01-01T00:00:00Z INF Requesting new quick Tunnel "
                                                         "on trycloudflare.com...\" >&2\n"
                                                         "echo \"2024-01-01T00:00:01Z INF |  "
                                                      << origin << "  |\" >&2\nwhile :; do sleep 1; done\n";
    ::chmod((root_ / "binaries" / "cloudflared").c_str(), 0755);
  }
  ~LinkedProgram() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  LinkedProgram(const LinkedProgram&) = delete;
  LinkedProgram& operator=(const LinkedProgram&) = delete;

  bool linked() const { return linked_; }
  std::filesystem::path program() const { return root_ / "ombrix"; }
  // A file the stand-in wrote in binaries/ ("args.log", "pids.log").
  std::string read(const char* name) const {
    std::ifstream in(root_ / "binaries" / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path root_;
  bool linked_ = false;
};

}  // namespace ombrix::test_support
