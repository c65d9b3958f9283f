/*
 * Serves slots from a map keyed by the pair of service and account text. Reading, writing and
 * removing each take the lock and test the unavailable flag before touching the map, so switching
 * the flag on hides the entries without dropping them.
 */
#include "platform/credentials/in_memory_credential_store.h"

namespace ombrix::platform {
namespace {

CredentialStoreError unreachable() {
  return {CredentialStoreErrorKind::unavailable, "credential store unavailable"};
}

}  // namespace

Result<std::optional<std::string>, CredentialStoreError>
InMemoryCredentialStore::read(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return make_err(unreachable());
  auto found = entries_.find(Key{service, account});
  // An empty slot is a success that holds no value, which keeps it distinct from a stored empty
  // secret.
  if (found == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{found->second};
}

Status<CredentialStoreError> InMemoryCredentialStore::write(std::string_view service,
                                                            std::string_view account,
                                                            std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return make_err(unreachable());
  entries_[Key{service, account}] = std::string(secret);
  return Unit{};
}

Status<CredentialStoreError> InMemoryCredentialStore::remove(std::string_view service,
                                                             std::string_view account) {
  std::lock_guard lock(mutex_);
  if (unavailable_) return make_err(unreachable());
  // Erasing an absent key does nothing, so removing an empty slot succeeds.
  entries_.erase(Key{service, account});
  return Unit{};
}

void InMemoryCredentialStore::set_unavailable(bool unavailable) {
  std::lock_guard lock(mutex_);
  unavailable_ = unavailable;
}

std::size_t InMemoryCredentialStore::entry_count() const {
  // Counts the kept entries even while the store is set unavailable.
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace ombrix::platform
