#pragma once
// The built-in migration chain of the domain database "domain.sqlite".
//
// A published migration is never edited: the schema history records each
// one's checksum and refuses a database whose record differs. A change to
// the schema is always a new migration at the end of the chain.

#include <cstddef>
#include <span>
#include <vector>

#include "storage/migration_runner.h"
#include "core/result.h"

namespace ombrix::domain {

inline constexpr std::size_t kDomainMigrationCount = 25;

// The chain as written, V1__init to V24__add_grok_oauth_client.
std::span<const migration::MigrationSource> domain_migration_sources();

// The chain parsed by the runner, in version order.
Result<std::vector<migration::Migration>, migration::MigrationError> parse_domain_migrations();

}  // namespace ombrix::domain
