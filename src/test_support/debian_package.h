#pragma once
// A real Debian package built by dpkg-deb at test time: a control file with
// the given version and a payload of bytes that do not compress, so the
// package is about `payload_bytes` long.

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "test_support/https_update_server.h"
#include "test_support/temp_dir.h"

namespace ombrix::test_support {

// `compression` is dpkg-deb's -Z value (xz, gzip, zstd, none).
inline std::string build_debian_package(const std::string& version, std::size_t payload_bytes = 70000,
                                        const std::string& compression = "xz") {
  TempDir dir;
  const std::filesystem::path root = dir.path() / "root";
  std::filesystem::create_directories(root / "DEBIAN");
  std::filesystem::create_directories(root / "opt" / "ombrix");
  write_whole_file(root / "DEBIAN" / "control", "Package: ombrix\nVersion: " + version +
                                                    "\nArchitecture: amd64\nMaintainer: Tests <tests@example.com>\n"
                                                    "Description: test package\n");
  std::mt19937 random(7);
  std::string payload(payload_bytes, '\0');
  for (char& byte : payload) byte = static_cast<char>(random());
  write_whole_file(root / "opt" / "ombrix" / "payload.bin", payload);
  const std::filesystem::path package = dir.path() / "package.deb";
  const std::string command = "dpkg-deb --root-owner-group -Z" + compression + " --build '" + root.string() + "' '" +
                              package.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("dpkg-deb failed: " + command);
  return read_whole_file(package);
}

}  // namespace ombrix::test_support
