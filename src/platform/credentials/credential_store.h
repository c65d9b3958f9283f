#pragma once
// Secrets kept in the operating system's credential store (the Secret
// Service on Linux), addressed by a service text and an account text. A
// secret never falls back to a file: where no store is reachable every
// operation fails with `unavailable`.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ombrix::platform {

enum class CredentialStoreErrorKind {
  unavailable,  // no credential store could be reached
  failed,       // the store answered with an error
};

struct CredentialStoreError {
  CredentialStoreErrorKind kind;
  std::string message;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored secret, or nothing when the slot holds no entry.
  virtual Result<std::optional<std::string>, CredentialStoreError> read(
      std::string_view service, std::string_view account) = 0;
  // Replaces whatever the slot held.
  virtual Status<CredentialStoreError> write(std::string_view service,
                                             std::string_view account,
                                             std::string_view secret) = 0;
  // Removing a slot that holds nothing succeeds.
  virtual Status<CredentialStoreError> remove(std::string_view service,
                                              std::string_view account) = 0;
};

// Connects to the Secret Service on the session bus. Fails with
// `unavailable` when there is no bus or no service on it.
Result<std::unique_ptr<CredentialStore>, CredentialStoreError>
open_secret_service_store();

}  // namespace ombrix::platform
