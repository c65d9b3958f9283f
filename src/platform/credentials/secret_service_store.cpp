// The Secret Service (org.freedesktop.secrets) through libsecret. Every slot
// is one item of the default collection carrying the attributes "service"
// and "account"; the secret travels over the encrypted session libsecret
// negotiates when the store is opened.

#include <libsecret/secret.h>

#include <cstring>
#include <mutex>

#include "platform/credentials/credential_store.h"

namespace ombrix::platform {
namespace {

// Built once on first use and shared by every call; the language makes this initialisation safe
// across threads.
const SecretSchema& slot_schema() {
  static const SecretSchema schema = [] {
    // Zeroes the whole struct, so the attribute after the two set below has a null name, which
    // ends the list for libsecret.
    SecretSchema built{};
    built.name = "com.tolv.ombrix.Credential";
    // Items are matched by their attributes alone, so one stored under another schema name with
    // the same service and account is found too.
    built.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    built.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    built.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return built;
  }();
  return schema;
}

// Owns the error a library call may fill in. The pointer must start null, as GLib requires of an
// error location; clearing it is harmless when no error was set.
struct GErrorOwner {
  GError* error = nullptr;
  ~GErrorOwner() { g_clear_error(&error); }
  std::string text() const { return error ? error->message : "unknown error"; }
};

// The attributes in the form libsecret takes. The table stores bare pointers into the two strings,
// which are copied from the views to gain a terminating zero. It frees neither keys nor values, so
// the strings must live as long as the table. Copying is off because a copy would release the same
// table twice.
struct AttributeTable {
  std::string service;
  std::string account;
  GHashTable* table;
  AttributeTable(std::string_view service_text, std::string_view account_text)
      : service(service_text), account(account_text),
        table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), service.data());
    g_hash_table_insert(table, const_cast<char*>("account"), account.data());
  }
  ~AttributeTable() { g_hash_table_unref(table); }
  AttributeTable(const AttributeTable&) = delete;
  AttributeTable& operator=(const AttributeTable&) = delete;
};

// Gives back one reference to a secret value on every return path; null, which a lookup without a
// match yields, is allowed.
struct SecretValueOwner {
  SecretValue* value;
  ~SecretValueOwner() {
    if (value) secret_value_unref(value);
  }
};

// For errors of an operation on a service already opened; only the opening itself reports
// `unavailable`.
CredentialStoreError store_failure(const GErrorOwner& error) {
  return {CredentialStoreErrorKind::failed, error.text()};
}

class SecretServiceStore final : public CredentialStore {
 public:
  // Takes over the caller's reference to the service; the destructor releases it.
  explicit SecretServiceStore(SecretService* service) : service_(service) {}
  ~SecretServiceStore() override { g_object_unref(service_); }
  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  Result<std::optional<std::string>, CredentialStoreError> read(
      std::string_view service, std::string_view account) override {
    // Held through the blocking call, so operations run one at a time and a slow keyring makes
    // other callers wait.
    std::lock_guard lock(mutex_);
    AttributeTable attributes(service, account);
    GErrorOwner error;
    SecretValueOwner found{secret_service_lookup_sync(
        service_, &slot_schema(), attributes.table, nullptr, &error.error)};
    // A null value alone is ambiguous, so the error is tested first: with an error the lookup
    // failed, without one the slot is empty.
    if (error.error) return make_err(store_failure(error));
    if (!found.value) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(found.value, &length);
    // Copied by length, so zero bytes inside the secret survive, and before `found` releases the
    // memory.
    return std::optional<std::string>{std::string(bytes, length)};
  }

  Status<CredentialStoreError> write(std::string_view service, std::string_view account,
                                     std::string_view secret) override {
    std::lock_guard lock(mutex_);
    AttributeTable attributes(service, account);
    // A readable name for the item: service "mail" and account "ann" give "mail/ann". Lookups do
    // not use it.
    std::string label = attributes.service + "/" + attributes.account;
    SecretValueOwner value{secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                            "text/plain")};
    GErrorOwner error;
    // An item with the same attributes is updated in place, which is how a second write replaces
    // the first.
    const gboolean stored =
        secret_service_store_sync(service_, &slot_schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value.value, nullptr, &error.error);
    if (!stored) return make_err(store_failure(error));
    return Unit{};
  }

  Status<CredentialStoreError> remove(std::string_view service,
                                      std::string_view account) override {
    std::lock_guard lock(mutex_);
    AttributeTable attributes(service, account);
    GErrorOwner error;
    // FALSE without an error means there was nothing to remove.
    secret_service_clear_sync(service_, &slot_schema(), attributes.table, nullptr, &error.error);
    if (error.error) return make_err(store_failure(error));
    return Unit{};
  }

 private:
  std::mutex mutex_;
  SecretService* service_;
};

}  // namespace

Result<std::unique_ptr<CredentialStore>, CredentialStoreError> open_secret_service_store() {
  GErrorOwner error;
  // Opening the transfer session talks to the service, so an absent bus or
  // an absent service is found here rather than at the first secret.
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error);
  if (!service) {
    return make_err(CredentialStoreError{CredentialStoreErrorKind::unavailable,
                                         "credential store unavailable: " + error.text()});
  }
  // The reference returned by the open call passes to the store here.
  return std::unique_ptr<CredentialStore>(std::make_unique<SecretServiceStore>(service));
}

}  // namespace ombrix::platform
