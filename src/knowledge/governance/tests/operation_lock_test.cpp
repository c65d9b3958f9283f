#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "knowledge/governance/operation_lock.h"

namespace ombrix::knowledge {
namespace {

TEST(OperationLocksTest, HoldersOfOneKeyShareOneLockThatGoesWithTheLastHandle) {
  OperationLocks locks;
  auto first = locks.lock_for("doc-1", "ingest");
  auto second = locks.lock_for("doc-1", "ingest");
  EXPECT_EQ(first, second);
  struct Other {
    const char* doc_id;
    const char* operation;
  };
  std::vector<std::shared_ptr<OperationLock>> others;
  for (const Other& other : {Other{"doc-1", "delete"}, Other{"doc-2", "ingest"}}) {
    others.push_back(locks.lock_for(other.doc_id, other.operation));
    EXPECT_NE(others.back(), first) << other.doc_id << " " << other.operation;
  }
  EXPECT_EQ(locks.size(), 3u);

  // While any handle lives, a newcomer gets that lock, not a second one.
  first.reset();
  EXPECT_EQ(locks.lock_for("doc-1", "ingest"), second);
  EXPECT_EQ(locks.size(), 3u);
  second.reset();
  others.clear();
  EXPECT_EQ(locks.size(), 0u);
}

TEST(OperationLocksTest, ALibraryOfDocumentsLeavesNoEntriesBehind) {
  OperationLocks locks;
  for (int i = 0; i < 1000; ++i) {
    auto ingest = locks.lock_for("doc-" + std::to_string(i), "ingest");
    auto again = locks.lock_for("doc-" + std::to_string(i), "ingest");
    ASSERT_EQ(ingest, again);
  }
  EXPECT_EQ(locks.size(), 0u);
}

TEST(OperationLocksTest, AHandleMayOutliveItsTable) {
  std::shared_ptr<OperationLock> kept;
  {
    OperationLocks locks;
    kept = locks.lock_for("doc-1", "delete");
  }
  // Its release must not reach into the table that is gone (the sanitizers
  // watch) and must still free the lock.
  std::weak_ptr<OperationLock> watch = kept;
  kept.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace ombrix::knowledge
