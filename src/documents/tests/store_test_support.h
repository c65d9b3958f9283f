#pragma once
// A document store over a freshly migrated domain database and a real data
// folder, with helpers to look at and tamper with both.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "documents/document_store.h"
#include "documents/store_paths.h"
#include "documents/tests/docx_test_support.h"
#include "domain/domain_db.h"
#include "domain/tests/domain_connection_test_support.h"
#include "domain/storage_layout.h"
#include "storage/sqlite.h"
#include "test_support/temp_dir.h"

namespace ombrix::documents::testing_support {

class StoreFixture {
 public:
  explicit StoreFixture(DocumentStoreEnv env = {}) {
    if (!domain::run_domain_migrations(root_.path())) throw std::runtime_error("domain migrations failed");
    db_ = domain::StorageLayout::under(root_.path()).domain_db;
    store_ = std::make_unique<DocumentStore>(domain::DatabaseHandle::at(db_), root_.path(), env);
  }

  DocumentStore& store() { return *store_; }
  const fs::path& data() const { return root_.path(); }
  const fs::path& db() const { return db_; }
  // A second store over the same files, as after a restart.
  std::unique_ptr<DocumentStore> restarted(DocumentStoreEnv env = {}) const {
    return std::make_unique<DocumentStore>(domain::DatabaseHandle::at(db_), root_.path(), env);
  }

  sqlite::Connection open() const {
    return domain::test::open_test_connection(db_);
  }
  void exec(const std::string& sql) const {
    auto connection = open();
    if (auto ran = connection.exec(sql); !ran) throw std::runtime_error(ran.error().message + ": " + sql);
  }
  // The first column of the first row as text ("" for no row).
  std::string scalar(const std::string& sql) const {
    auto connection = open();
    auto statement = connection.prepare(sql);
    if (!statement) throw std::runtime_error(statement.error().message);
    auto row = statement->step();
    if (!row) throw std::runtime_error(row.error().message);
    return *row ? statement->column_text(0) : std::string();
  }

  fs::path folder(const std::string& document_id) const { return docs_root(data()) / document_id; }
  // The names in a document's folder, sorted.
  std::vector<std::string> folder_names(const std::string& document_id) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder(document_id), ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The current version file of a document, as the catalogue names it.
  fs::path current_file(const std::string& document_id) const {
    return data() / scalar("SELECT f.relative_path FROM documents d JOIN document_docx_files f "
                           "ON f.id = d.latest_complete_docx_id WHERE d.id = '" + document_id + "'");
  }

 private:
  test_support::TempDir root_;
  fs::path db_;
  std::unique_ptr<DocumentStore> store_;
};

inline std::string kind_of(DocStoreError error) { return std::string(doc_store_error_name(error)); }

template <typename T>
std::string outcome_of(const DocResult<T>& result) {
  return result.ok() ? "ok" : kind_of(result.error());
}

inline std::string outcome_of(const DocStatus& status) { return status.ok() ? "ok" : kind_of(status.error()); }

// A package the scan keeps read-only (it has a header part).
inline std::string read_only_package() {
  return minimal_package("<w:p><w:r><w:t>kept</w:t></w:r></w:p>", {{"word/header1.xml", "<w:hdr/>"}});
}

inline std::string paragraphs_package(const std::vector<std::string>& texts) {
  std::string body;
  for (const std::string& text : texts) body += "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>";
  return minimal_package(body);
}

}  // namespace ombrix::documents::testing_support
