#pragma once
// Provider API keys in the operating system's credential store, one entry per
// capability under the service "ombrix-os-knowledge". Keys appear nowhere
// else: not in the settings file, a status record or a log line.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_envelope.h"
#include "core/result.h"
#include "platform/credentials/credential_store.h"

namespace ombrix::knowledge {

inline constexpr std::string_view kKnowledgeSecretService = "ombrix-os-knowledge";
// What a status shows for a stored key, whatever its length.
inline constexpr std::string_view kMaskedKey = "••••••••";

class ProviderSecrets {
 public:
  // Without a store (none reachable at start) reads find nothing and writes
  // fail as an unavailable store does.
  explicit ProviderSecrets(std::shared_ptr<platform::CredentialStore> store) : store_(std::move(store)) {}

  // The stored key, or nothing; a failing store reads as no key.
  std::optional<std::string> read(std::string_view capability) const;
  // Writes the key and reads it back; a key that does not read back the same
  // is a failure.
  Status<ErrorEnvelope> store(std::string_view capability, std::string_view key) const;
  // Removes the capability's key; removing a key that is not there fails.
  Status<ErrorEnvelope> remove(std::string_view capability) const;

 private:
  std::shared_ptr<platform::CredentialStore> store_;
};

}  // namespace ombrix::knowledge
