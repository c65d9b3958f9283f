#pragma once
// One table of an open store as StoreTable: its queries, each over one
// read transaction, and its writes, each one transaction on the file's
// writer lock.

#include <memory>
#include <string>

#include "knowledge/table_sqlite/store_state.h"
#include "knowledge/table/table_store.h"

namespace ombrix::knowledge::sqlite_store {

// A handle on the table `name`; it is looked up again at each call.
std::shared_ptr<StoreTable> make_store_table(std::shared_ptr<StoreState> state, std::string name);

}  // namespace ombrix::knowledge::sqlite_store
