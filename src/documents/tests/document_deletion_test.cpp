// Deletion through the quarantine, its refusals, and the start-up recovery,
// including a process killed in the middle of a delete.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "documents/document_store.h"
#include "documents/tests/store_test_support.h"

namespace ombrix::documents {
namespace {

using namespace testing_support;

std::string create(DocumentStore& store, const std::string& name) {
  auto record = store.create_from_template(name);
  if (!record) throw std::runtime_error("create failed");
  return record->document_id;
}

DocStatus remove(DocumentStore& store, const std::string& id, std::int64_t version, bool discard = false) {
  auto admission = store.admit_write(id, WriteKind::Delete);
  if (!admission) return make_err(admission.error());
  return store.delete_document(std::move(admission).value(), id, version, discard);
}

fs::path quarantine(const StoreFixture& fx) { return docs_root(fx.data()) / ".quarantine"; }

TEST(DocumentDelete, RemovesRowFilesAndQuarantine) {
  StoreFixture fx;
  const std::string id = create(fx.store(), "doc");
  const std::string other = create(fx.store(), "other");
  ASSERT_TRUE(fx.store().open_document(id).ok());
  EXPECT_EQ(outcome_of(remove(fx.store(), id, 1)), "ok");
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM documents WHERE id = '" + id + "'"), "0");
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM document_docx_files WHERE document_id = '" + id + "'"), "0");
  EXPECT_FALSE(fs::exists(fx.folder(id)));
  EXPECT_FALSE(fs::exists(quarantine(fx)));
  EXPECT_TRUE(fx.store().load_document(other).ok());
  EXPECT_EQ(outcome_of(fx.store().open_document(id)), "NotFound");
}

TEST(DocumentDelete, RefusalsChangeNothing) {
  struct Case {
    const char* label;
    std::function<void(StoreFixture&, const std::string&)> arrange;
    std::int64_t version;
    const char* expected;
  };
  const Case cases[] = {
      {"stale version", [](StoreFixture&, const std::string&) {}, 0, "WriteConflict"},
      {"unsaved edits not discarded",
       [](StoreFixture& fx, const std::string& id) {
         ASSERT_TRUE(fx.store().update_session(id, DocumentSessionState::Dirty, std::nullopt).ok());
       },
       1, "InvalidArgument"},
      {"folder replaced by a link",
       [](StoreFixture& fx, const std::string& id) {
         fs::path target = fx.data() / "elsewhere";
         fs::rename(fx.folder(id), target);
         fs::create_directory_symlink(target, fx.folder(id));
       },
       1, "QuarantineMoveFailed"},
      {"row delete refused",
       [](StoreFixture& fx, const std::string&) {
         fx.exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON documents BEGIN SELECT RAISE(ABORT, 'no'); END;");
       },
       1, "Storage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StoreFixture fx;
    const std::string id = create(fx.store(), "doc");
    c.arrange(fx, id);
    const std::vector<std::string> files = fx.folder_names(id);
    EXPECT_EQ(outcome_of(remove(fx.store(), id, c.version)), c.expected);
    EXPECT_EQ(fx.scalar("SELECT count(*) FROM documents"), "1");
    EXPECT_EQ(fx.folder_names(id), files);
    EXPECT_FALSE(fs::exists(quarantine(fx)) && !fs::is_empty(quarantine(fx)));
  }
  // The link's target is untouched.
  StoreFixture fx;
  const std::string id = create(fx.store(), "doc");
  fs::path target = fx.data() / "elsewhere";
  fs::rename(fx.folder(id), target);
  fs::create_directory_symlink(target, fx.folder(id));
  ASSERT_EQ(outcome_of(remove(fx.store(), id, 1)), "QuarantineMoveFailed");
  EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
}

TEST(DocumentDelete, MissingFolderStillDeletesTheRowAndDiscardAllowsDirty) {
  StoreFixture fx;
  const std::string id = create(fx.store(), "doc");
  fs::remove_all(fx.folder(id));
  EXPECT_EQ(outcome_of(remove(fx.store(), id, 1)), "ok");
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM documents"), "0");

  const std::string dirty = create(fx.store(), "dirty");
  ASSERT_TRUE(fx.store().update_session(dirty, DocumentSessionState::Dirty, std::nullopt).ok());
  EXPECT_EQ(outcome_of(remove(fx.store(), dirty, 1, true)), "ok");
  EXPECT_FALSE(fx.store().has_unsaved_edits(dirty));
}

TEST(QuarantineRecovery, FinishesDeletesAndRefusesStrayEntries) {
  StoreFixture fx;
  const std::string id = create(fx.store(), "doc");
  const std::string gone = "0f0e0d0c-row-already-deleted";
  const fs::path move_folder = quarantine(fx) / "11111111-2222-4333-8444-555555555555";
  fs::create_directories(move_folder);
  fs::rename(fx.folder(id), move_folder / id);
  fs::create_directories(move_folder / gone);
  write_file(move_folder / gone / "v1-x.docx", "orphan");

  auto restarted = fx.restarted();
  EXPECT_EQ(outcome_of(restarted->recover_quarantine()), "ok");
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM documents"), "0");
  EXPECT_FALSE(fs::exists(quarantine(fx)));
  EXPECT_EQ(outcome_of(restarted->recover_quarantine()), "ok");  // nothing left to do

  struct Case {
    const char* label;
    std::function<void(const fs::path&)> arrange;
  };
  const Case strays[] = {
      {"a file directly inside", [](const fs::path& q) { write_file(q / "stray.txt", "x"); }},
      {"a move folder with a bad name", [](const fs::path& q) { fs::create_directories(q / "bad.name"); }},
      {"a link as a move folder",
       [](const fs::path& q) { fs::create_directory_symlink(q.parent_path(), q / "abc"); }},
      {"a file inside a move folder",
       [](const fs::path& q) {
         fs::create_directories(q / "abc");
         write_file(q / "abc" / "doc", "x");
       }},
  };
  for (const Case& c : strays) {
    SCOPED_TRACE(c.label);
    StoreFixture stray;
    const std::string kept = create(stray.store(), "kept");
    fs::create_directories(quarantine(stray));
    c.arrange(quarantine(stray));
    EXPECT_EQ(outcome_of(stray.restarted()->recover_quarantine()), "Storage");
    EXPECT_TRUE(stray.store().load_document(kept).ok());
  }
}

// Kills its own process at the first folder flush after the document folder
// was moved into the quarantine: the row is still there, the folder aside.
class KillAfterQuarantineMove final : public FileSystem {
 public:
  explicit KillAfterQuarantineMove(FileSystem& base) : base_(base) {}
  Result<FileHandle, IoError> create_exclusive(const fs::path& p, mode_t m) override {
    return base_.create_exclusive(p, m);
  }
  Status<IoError> write(FileHandle& f, std::string_view b) override { return base_.write(f, b); }
  Status<IoError> sync_file(FileHandle& f) override { return base_.sync_file(f); }
  Status<IoError> close(FileHandle& f) override { return base_.close(f); }
  Status<IoError> sync_directory(const fs::path& folder) override {
    if (moved_) ::kill(::getpid(), SIGKILL);
    return base_.sync_directory(folder);
  }
  Status<IoError> rename(const fs::path& from, const fs::path& to) override {
    auto renamed = base_.rename(from, to);
    if (to.string().find("/.quarantine/") != std::string::npos) moved_ = true;
    return renamed;
  }
  Status<IoError> remove_file(const fs::path& p) override { return base_.remove_file(p); }
  Result<std::string, IoError> read_file(const fs::path& p, std::size_t max) override {
    return base_.read_file(p, max);
  }
  Result<bool, IoError> exists(const fs::path& p) override { return base_.exists(p); }
  Status<IoError> create_directories(const fs::path& folder) override { return base_.create_directories(folder); }

 private:
  FileSystem& base_;
  bool moved_ = false;
};

TEST(QuarantineRecovery, KillDuringDeleteIsFinishedAtTheNextStart) {
  StoreFixture fx;
  const std::string id = create(fx.store(), "doc");
  const std::string kept = create(fx.store(), "kept");

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KillAfterQuarantineMove killing(posix_file_system());
    auto store = fx.restarted(DocumentStoreEnv{.file_system = &killing});
    (void)remove(*store, id, 1);
    ::_exit(3);  // not reached when the kill point is hit
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

  // The intermediate state: row present, folder in the quarantine.
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM documents WHERE id = '" + id + "'"), "1");
  EXPECT_FALSE(fs::exists(fx.folder(id)));
  ASSERT_TRUE(fs::exists(quarantine(fx)));

  auto restarted = fx.restarted();
  ASSERT_EQ(outcome_of(restarted->recover_quarantine()), "ok");
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM documents WHERE id = '" + id + "'"), "0");
  EXPECT_FALSE(fs::exists(quarantine(fx)));
  EXPECT_TRUE(restarted->load_document(kept).ok());
}

}  // namespace
}  // namespace ombrix::documents
