#include "domain/database_handle.h"

#include <sys/stat.h>

#include <system_error>
#include <utility>

namespace ombrix::domain {

namespace fs = std::filesystem;

std::shared_ptr<DatabaseHandle> DatabaseHandle::at(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;  // the opener reports the path as given
  return std::shared_ptr<DatabaseHandle>(new DatabaseHandle(std::move(absolute)));
}

DatabaseHandle::Lease::Lease(std::shared_ptr<DatabaseHandle> handle, std::unique_ptr<Pooled> pooled)
    : handle_(std::move(handle)), pooled_(std::move(pooled)) {}

DatabaseHandle::Lease& DatabaseHandle::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::move(other.handle_);
    pooled_ = std::move(other.pooled_);
    discarded_ = std::exchange(other.discarded_, false);
  }
  return *this;
}

DatabaseHandle::Lease::~Lease() { release(); }

void DatabaseHandle::Lease::release() {
  if (pooled_ == nullptr || handle_ == nullptr) return;
  if (discarded_) {
    pooled_.reset();
  } else {
    handle_->release(std::move(pooled_));
  }
  handle_.reset();
  discarded_ = false;
}

Result<sqlite::CachedStatement, sqlite::Error> DatabaseHandle::Lease::cached(std::string_view sql) {
  return pooled_->statements.take(pooled_->connection, sql);
}

Result<DatabaseHandle::Lease, DomainDbError> DatabaseHandle::acquire() {
  // The same check open_existing_connection makes, so a file removed while
  // the runtime runs is never reached through a connection opened earlier.
  struct stat status {};
  if (::stat(path_.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return make_err(DomainDbError{DomainDbError::Io, "no database file: " + path_.string()});
  }
  std::vector<std::unique_ptr<Lease::Pooled>> stale;
  std::unique_ptr<Lease::Pooled> reused;
  {
    std::lock_guard lock(mutex_);
    while (!idle_.empty() && reused == nullptr) {
      std::unique_ptr<Lease::Pooled> candidate = std::move(idle_.back());
      idle_.pop_back();
      if (candidate->device == status.st_dev && candidate->inode == status.st_ino) {
        reused = std::move(candidate);
      } else {
        stale.push_back(std::move(candidate));  // a file replaced under its name
      }
    }
  }
  stale.clear();  // closed outside the lock
  if (reused != nullptr) return Lease(shared_from_this(), std::move(reused));
  auto opened = open_existing_connection(path_);
  if (!opened) return make_err(std::move(opened).error());
  auto pooled = std::make_unique<Lease::Pooled>(
      Lease::Pooled{std::move(opened).value(), {}, status.st_dev, status.st_ino});
  return Lease(shared_from_this(), std::move(pooled));
}

Result<sqlite::Connection, DomainDbError> DatabaseHandle::open_for_keeps() const {
  return open_existing_connection(path_);
}

void DatabaseHandle::release(std::unique_ptr<Lease::Pooled> pooled) {
  // A transaction abandoned by its holder never reaches the next one.
  if (pooled->connection.in_transaction() && !pooled->connection.exec("ROLLBACK")) return;
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(pooled));
  // Otherwise it closes here, as `pooled` goes out of scope.
}

std::size_t DatabaseHandle::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace ombrix::domain
