#pragma once
// A data root with a fully migrated domain database, and workbooks placed in
// it the way the create path registers them.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/blake3.h"
#include "domain/domain_db.h"
#include "domain/tests/domain_db_test_support.h"
#include "spreadsheet_host/workbook_store.h"
#include "spreadsheet_host/xlsx_authority.h"

namespace ombrix::spreadsheet_host::test {

namespace fs = std::filesystem;

class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (fs::temp_directory_path() / "ombrix-sheets-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempRoot() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline fs::path domain_db_path(const fs::path& root) { return root / "domain" / "domain.sqlite"; }

// A migrated database built once for the whole test run and copied for each
// root: CTest starts every case in a process of its own, and running the
// whole chain takes seconds under sanitizers. Keyed by the chain's text, so
// a changed migration builds a new one; written under a temporary name and
// renamed, so parallel cases never see half of it.
inline const fs::path& migrated_template() {
  static const fs::path path = [] {
    std::string chain;
    for (const auto& migration : domain::test::domain_chain()) chain += migration.label() + "\n" + migration.sql;
    const fs::path folder = fs::path(OMBRIX_BINARY_DIR) / "test-cache";
    fs::create_directories(folder);
    const fs::path cached = folder / ("domain-" + blake3_hex(chain).substr(0, 16) + ".sqlite");
    if (!fs::exists(cached)) {
      TempRoot scratch;
      const fs::path built = scratch.path() / "domain.sqlite";
      domain::test::build_domain_db(built, domain::test::domain_chain().size());
      const fs::path partial = cached.string() + ".part-" + std::to_string(::getpid());
      fs::copy_file(built, partial, fs::copy_options::overwrite_existing);
      fs::rename(partial, cached);
    }
    return cached;
  }();
  return path;
}

// A connection to the root's domain database, at the whole chain.
inline sqlite::Connection open_domain(const fs::path& root) {
  const fs::path path = domain_db_path(root);
  if (!fs::exists(path)) {
    fs::create_directories(path.parent_path());
    fs::copy_file(migrated_template(), path);
  }
  return domain::test::open_db(path);
}

inline WorkbookStore open_store(const fs::path& root) {
  auto store = WorkbookStore::open(open_domain(root));
  if (!store) throw std::runtime_error("store: " + store.error().text);
  return std::move(store).value();
}

// Registers a workbook at version 1 with a file row (no file on disk).
inline void register_workbook(WorkbookStore& store, const fs::path& root, const std::string& id,
                              const std::string& name, std::int64_t now_ms = 1000) {
  XlsxAuthority authority(root, store);
  NewXlsxFile file{id, "f-" + id, blake3_hex(id), "create", 4, 1, now_ms};
  auto inserted = authority.insert_workbook_with_complete_xlsx(id, name, file, now_ms);
  if (!inserted) throw std::runtime_error("register " + id + ": " + inserted.error().text);
}

inline std::int64_t count(WorkbookStore& store, const std::string& sql) {
  return domain::test::query_int(store.connection(), sql);
}

}  // namespace ombrix::spreadsheet_host::test
