#include "knowledge/governance/operation_lock.h"

namespace ombrix::knowledge {

std::shared_ptr<OperationLock> OperationLocks::lock_for(std::string_view doc_id, std::string_view operation) {
  Key key{std::string(doc_id), std::string(operation)};
  std::lock_guard lock(table_->mutex);
  auto& slot = table_->entries[key];
  if (auto held = slot.lock()) return held;
  // The last handle's release drops the entry, unless a newer lock of the
  // same key has taken its place meanwhile.
  std::shared_ptr<OperationLock> created(new OperationLock, [table = table_, key](OperationLock* released) {
    {
      std::lock_guard guard(table->mutex);
      auto found = table->entries.find(key);
      if (found != table->entries.end() && found->second.expired()) table->entries.erase(found);
    }
    delete released;
  });
  slot = created;
  return created;
}

std::size_t OperationLocks::size() const {
  std::lock_guard lock(table_->mutex);
  return table_->entries.size();
}

}  // namespace ombrix::knowledge
