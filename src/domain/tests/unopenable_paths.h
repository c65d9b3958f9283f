#pragma once
// Paths no domain-database opener may open: a missing file, a missing
// folder, a folder and a pipe in the file's place, laid out in a fresh
// temporary folder. Openers are checked against every case, then that the
// refusals left nothing behind.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <vector>

#include "test_support/temp_dir.h"

namespace ombrix::domain::test {

struct UnopenablePath {
  const char* what;
  std::filesystem::path path;
};

class UnopenablePaths {
 public:
  UnopenablePaths() : domain_dir_(root_.path() / "domain") {
    std::filesystem::create_directories(domain_dir_);
    std::filesystem::create_directory(domain_dir_ / "folder.sqlite");
    EXPECT_EQ(::mkfifo((domain_dir_ / "pipe.sqlite").c_str(), 0600), 0);
    cases_ = {
        {"a missing file in an existing folder", domain_dir_ / "domain.sqlite"},
        {"a missing folder", root_.path() / "elsewhere" / "domain.sqlite"},
        {"a folder in place of the file", domain_dir_ / "folder.sqlite"},
        {"a pipe in place of the file", domain_dir_ / "pipe.sqlite"},
    };
  }

  const std::vector<UnopenablePath>& cases() const { return cases_; }

  // Not even a journal beside the folder and the pipe, and no folder made.
  void expect_nothing_created() const {
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(domain_dir_), std::filesystem::directory_iterator()),
              2);
    EXPECT_FALSE(std::filesystem::exists(root_.path() / "elsewhere"));
  }

 private:
  test_support::TempDir root_;
  std::filesystem::path domain_dir_;
  std::vector<UnopenablePath> cases_;
};

}  // namespace ombrix::domain::test
