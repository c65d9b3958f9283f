#pragma once
// A governance store over a domain database migrated by the real chain (once
// per test program, then copied), a staging folder in a temporary data
// folder, a manual clock and repeatable ids; plus a scriptable engine sink.

#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "core/clock.h"
#include "core/random.h"
#include "domain/domain_db.h"
#include "domain/tests/domain_connection_test_support.h"
#include "domain/storage_layout.h"
#include "knowledge/governance/knowledge_governance.h"
#include "storage/sqlite.h"
#include "test_support/io_runner.h"
#include "test_support/temp_dir.h"

namespace ombrix::knowledge::testing {

namespace fs = std::filesystem;

inline const fs::path& migrated_template() {
  static test_support::TempDir* root = [] {
    auto* dir = new test_support::TempDir();
    if (!domain::run_domain_migrations(dir->path())) throw std::runtime_error("domain migrations failed");
    return dir;
  }();
  static const fs::path db = domain::StorageLayout::under(root->path()).domain_db;
  return db;
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets the file's modification time (without following a link).
inline void set_mtime_ms(const fs::path& path, std::int64_t epoch_ms) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = epoch_ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (epoch_ms % 1000) * 1'000'000;
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat failed");
  }
}

inline std::int64_t real_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class GovernanceFixture {
 public:
  GovernanceFixture() : clock_(real_now_ms()), random_(7) {
    fs::create_directories(db_path().parent_path());
    fs::copy_file(migrated_template(), db_path());
    reopen();
  }

  // A fresh store over the same files, as after a restart: the grant map and
  // the operation locks start empty. `fs` (kept by the caller) stands in
  // for the real file system when given.
  void reopen(FileSystem* fs = nullptr) {
    store_.reset();
    KnowledgeGovernanceOptions options;
    options.clock = &clock_;
    options.random = &random_;
    if (fs != nullptr) options.fs = fs;
    auto opened = KnowledgeGovernance::open(domain::DatabaseHandle::at(db_path()), staging(), options);
    if (!opened) throw std::runtime_error("governance open failed");
    store_ = std::move(opened).value();
  }

  KnowledgeGovernance& store() { return *store_; }
  std::shared_ptr<KnowledgeGovernance> shared() { return store_; }
  ManualClock& clock() { return clock_; }
  fs::path data() const { return root_.path(); }
  fs::path db_path() const { return root_.path() / "domain" / "domain.sqlite"; }
  fs::path staging() const { return root_.path() / "knowledge" / "staging"; }
  fs::path source_dir() const {
    fs::path dir = root_.path() / "sources";
    fs::create_directories(dir);
    return dir;
  }
  fs::path source(const std::string& name, const std::string& bytes) const {
    fs::path path = source_dir() / name;
    write_file(path, bytes);
    return path;
  }

  std::string library() {
    auto id = store_->default_library_id();
    if (!id) throw std::runtime_error("no default library");
    return *id;
  }

  sqlite::Connection connect() const {
    return domain::test::open_test_connection(db_path());
  }
  void exec(const std::string& sql) const {
    auto connection = connect();
    if (auto ran = connection.exec(sql); !ran) throw std::runtime_error(ran.error().message + ": " + sql);
  }
  // First column of the first row as text; "<none>" when there is no row.
  std::string scalar(const std::string& sql) const {
    auto connection = connect();
    auto statement = connection.prepare(sql);
    if (!statement) throw std::runtime_error(statement.error().message);
    auto row = statement->step();
    if (!row) throw std::runtime_error(row.error().message);
    return *row ? statement->column_text(0) : std::string("<none>");
  }
  std::string doc_status(const std::string& doc_id) const {
    return scalar("SELECT status FROM knowledge_documents WHERE doc_id = '" + doc_id + "'");
  }
  // status|category|attempts of a journal entry, "<none>" when absent.
  std::string journal(const std::string& doc_id, const std::string& operation) const {
    return scalar("SELECT status || '|' || coalesce(failure_category, '') || '|' || attempt_count "
                  "FROM knowledge_ingest_journal WHERE doc_id = '" + doc_id + "' AND operation = '" +
                  operation + "'");
  }
  // Names in the staging folder, sorted.
  std::vector<std::string> staged_names() const {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(staging())) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // A document registered through an inline import, pending.
  StagedDocument pending_document(const std::string& title, const std::string& content) {
    auto staged = store_->stage_content_import(library(), title, content, "ai");
    if (!staged) throw std::runtime_error("inline import failed: " + staged.error().display());
    return std::move(staged).value();
  }

 private:
  test_support::TempDir root_;
  ManualClock clock_;
  DeterministicRandomSource random_;
  std::shared_ptr<KnowledgeGovernance> store_;
};

// Starts `body` on the runner's context; its value arrives in the future.
// (Asio's own future token needs a default-constructible value.)
template <typename T>
std::future<T> start_on(test_support::IoRunner& runner, boost::asio::awaitable<T> body) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(
      runner.context(),
      [promise, body = std::move(body)]() mutable -> boost::asio::awaitable<void> {
        promise->set_value(co_await std::move(body));
      },
      [promise](std::exception_ptr error) {
        if (error) promise->set_exception(error);
      });
  return future;
}

// Runs `body` on the runner's context and waits for its value.
template <typename T>
T run_on(test_support::IoRunner& runner, boost::asio::awaitable<T> body) {
  return start_on(runner, std::move(body)).get();
}

inline void run_on(test_support::IoRunner& runner, boost::asio::awaitable<void> body) {
  boost::asio::co_spawn(runner.context(), std::move(body), boost::asio::use_future).get();
}

// An engine sink whose answers the test scripts. An ingest may be held until
// released, and a delete stops a held ingest of the same document, which
// then reports "engine ingest interrupted", as the product's sink does.
class FakeSink final : public KnowledgeEngineSink {
 public:
  struct Held {
    std::string doc_id;
    std::shared_ptr<boost::asio::steady_timer> timer;
    bool interrupted = false;
  };

  boost::asio::awaitable<GovernanceStatus> ingest(std::string doc_id, std::string display_name,
                                                  FileBytes bytes) override {
    std::shared_ptr<Held> held;
    {
      std::lock_guard lock(mutex_);
      ingests.push_back({doc_id, display_name, std::string(bytes.view())});
      if (hold_ingests) {
        held = std::make_shared<Held>();
        held->doc_id = doc_id;
        held->timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                                  std::chrono::hours(1));
        held_.push_back(held);
      }
    }
    started.fetch_add(1);
    if (held) {
      boost::system::error_code ignored;
      co_await held->timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
      std::lock_guard lock(mutex_);
      if (held->interrupted) {
        co_return make_err(KnowledgeGovernanceError::engine(IngestFailureCategory::EngineFailed,
                                                            "engine ingest interrupted"));
      }
      // Neither released nor interrupted: the task itself was aborted.
      if (!released_) throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    std::lock_guard lock(mutex_);
    if (!ingest_answers.empty()) {
      auto answer = ingest_answers.front();
      ingest_answers.pop_front();
      if (answer) co_return make_err(*answer);
    }
    indexed.insert(doc_id);
    co_return Unit{};
  }

  boost::asio::awaitable<GovernanceStatus> delete_document(std::string doc_id) override {
    std::lock_guard lock(mutex_);
    deletes.push_back(doc_id);
    for (auto& held : held_) {
      if (held->doc_id == doc_id && !held->interrupted) {
        held->interrupted = true;
        held->timer->cancel();
      }
    }
    if (!delete_answers.empty()) {
      auto answer = delete_answers.front();
      delete_answers.pop_front();
      if (answer) co_return make_err(*answer);
    }
    indexed.erase(doc_id);
    co_return Unit{};
  }

  // Lets every held ingest finish.
  void release_all() {
    std::lock_guard lock(mutex_);
    released_ = true;
    for (auto& held : held_) held->timer->cancel();
  }

  struct Call {
    std::string doc_id;
    std::string display_name;
    std::string bytes;
  };
  std::mutex mutex_;
  bool hold_ingests = false;
  std::atomic<int> started{0};
  std::vector<Call> ingests;
  std::vector<std::string> deletes;
  std::set<std::string> indexed;
  // Front first; nothing means success.
  std::deque<std::optional<KnowledgeGovernanceError>> ingest_answers;
  std::deque<std::optional<KnowledgeGovernanceError>> delete_answers;

 private:
  std::vector<std::shared_ptr<Held>> held_;
  bool released_ = false;
};

inline KnowledgeGovernanceError engine_failure(const std::string& summary) {
  return KnowledgeGovernanceError::engine(IngestFailureCategory::EngineFailed, summary);
}

// Polls `condition` for up to five seconds.
inline bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace ombrix::knowledge::testing
