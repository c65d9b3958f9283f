/*
 * Creates the owner's database handle on first request, with test and creation inside one
 * with_fields call, so threads asking together receive the same handle.
 */
#include "app/domain_database.h"

#include "domain/storage_layout.h"

namespace ombrix::app {

std::shared_ptr<domain::DatabaseHandle> domain_database(RuntimeOwner& owner, const std::filesystem::path& data_root) {
  return owner.with_fields([&](RuntimeOwner::Fields& f) {
    if (!f.domain_database) {
      f.domain_database = domain::DatabaseHandle::at(domain::StorageLayout::under(data_root).domain_db);
    }
    return f.domain_database;
  });
}

std::shared_ptr<domain::DatabaseHandle> recorded_domain_database(RuntimeOwner& owner) {
  return owner.with_fields([](RuntimeOwner::Fields& f) -> std::shared_ptr<domain::DatabaseHandle> {
    if (!f.domain_db_path) return nullptr;
    // Fills the same slot as domain_database, so whichever call comes first fixes the handle's
    // path.
    if (!f.domain_database) f.domain_database = domain::DatabaseHandle::at(*f.domain_db_path);
    return f.domain_database;
  });
}

}  // namespace ombrix::app
