#include "mcp/credential_set.h"

namespace ombrix::mcp {

ClientCredentialSet ClientCredentialSet::new_locked() { return ClientCredentialSet(std::make_shared<Shared>()); }

std::shared_ptr<const ClientCredentialSet::List> ClientCredentialSet::published() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->published;
}

std::optional<std::string> ClientCredentialSet::lookup(std::string_view token) const {
  if (token.empty() || shared_->locked.load()) return std::nullopt;
  // The digests are checked outside the lock, on the list as published now.
  const std::shared_ptr<const List> credentials = published();
  for (const ClientCredential& credential : *credentials) {
    auto matched = verify_client_token(credential.digest, token);
    if (matched && *matched) return credential.client_id;
  }
  return std::nullopt;
}

void ClientCredentialSet::rebuild(const std::vector<ClientTokenRecord>& records) const {
  auto fresh = std::make_shared<List>();
  for (const ClientTokenRecord& record : records) {
    if (record.state != ClientTokenState::Active) continue;
    fresh->push_back(ClientCredential{record.client_id, record.digest});
  }
  std::lock_guard lock(shared_->mutex);
  shared_->published = std::move(fresh);
  // Cleared while the lock is held, so a lookup that sees the set unlocked
  // sees a whole list.
  shared_->locked.store(false);
}

bool ClientCredentialSet::is_locked() const { return shared_->locked.load(); }

void ClientCredentialSet::set_locked(bool locked) const { shared_->locked.store(locked); }

std::size_t ClientCredentialSet::size() const { return published()->size(); }

}  // namespace ombrix::mcp
