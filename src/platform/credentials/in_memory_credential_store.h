#pragma once
// The test double of the credential store.

#include <map>
#include <mutex>
#include <utility>

#include "platform/credentials/credential_store.h"

namespace ombrix::platform {

// Held in this process's memory only. `set_unavailable` makes every later
// operation fail as an unreachable store would. Any thread may call any
// member at any time; one lock guards the entries and the flag, and secrets
// are copied in and out, never referenced.
class InMemoryCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>, CredentialStoreError> read(
      std::string_view service, std::string_view account) override;
  Status<CredentialStoreError> write(std::string_view service,
                                     std::string_view account,
                                     std::string_view secret) override;
  Status<CredentialStoreError> remove(std::string_view service,
                                      std::string_view account) override;

  void set_unavailable(bool unavailable);
  std::size_t entry_count() const;

 private:
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  std::map<Key, std::string> entries_;
  bool unavailable_ = false;
};

}  // namespace ombrix::platform
