#pragma once
// The one handle of the domain database per runtime owner, which every
// subsystem built at set-up or start takes its connections from.

#include <filesystem>
#include <memory>

#include "app/runtime_owner.h"
#include "domain/database_handle.h"

namespace ombrix::app {

// The owner's handle of "domain/domain.sqlite" under `data_root`, placed in
// the owner on first use; the same handle for every later call. The handle
// opens nothing until asked, so set-up steps that run before the gate may
// take it. Any thread (under the owner lock).
std::shared_ptr<domain::DatabaseHandle> domain_database(RuntimeOwner& owner, const std::filesystem::path& data_root);

// The owner's handle once the start has recorded the database path, which
// it does when the gate has passed; null before. Any thread (under the owner
// lock).
std::shared_ptr<domain::DatabaseHandle> recorded_domain_database(RuntimeOwner& owner);

}  // namespace ombrix::app
