/*
 * Checks how pending sheet changes become events for a listener. make_change_event works on a
 * state and a time passed in, and returns nothing when the same workbook and tag were seen
 * recently. The hub sits on top: changes are added as pending, a publish gives the batch its tag,
 * and the resulting events go to the listener if one is set.
 */
#include "spreadsheet_host/sheet_change_events.h"

#include <gtest/gtest.h>

namespace ombrix::spreadsheet_host {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

// Sheet id and range are fixed, so tests differ only in workbook, kind and source.
PendingSheetChange change(std::string workbook, SheetChangeKind kind = SheetChangeKind::Cells,
                          WriteSource source = WriteSource::User) {
  return PendingSheetChange{std::move(workbook), "sheet-1", {0, 0, 1, 1}, source, kind};
}

TEST(SheetChangeEventsTest, OneEventPerWorkbookAndTagWithinTenMinutes) {
  ChangePublicationState state;
  // Only differences from this point matter, so the clock's epoch will do.
  const Time start{};
  auto first = make_change_event(state, start, "op-1", change("wb1", SheetChangeKind::Reorder, WriteSource::Mcp));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (SheetChangeEvent{"sheet-1", "wb1", "op-1", "reorder", "api", {0, 0, 1, 1}}));
  // Kind and source differ from the first call, yet it is still a duplicate: only workbook and tag
  // form the key.
  EXPECT_FALSE(make_change_event(state, start, "op-1", change("wb1")));
  EXPECT_TRUE(make_change_event(state, start, "op-1", change("wb2")));
  EXPECT_FALSE(make_change_event(state, start + 599s + 999ms, "op-1", change("wb1")));
  // Refreshing a key does not renew its time; it expires 600 s after the first.
  ASSERT_TRUE(make_change_event(state, start + 600s, "op-1", change("wb1")));
  // The "wb2" key was also stamped at the start and expired with the old "wb1" key, leaving just
  // the new one.
  EXPECT_EQ(state.recent.size(), 1u);
}

TEST(SheetChangeEventsTest, AtMost4096KeysAreRemembered) {
  ChangePublicationState state;
  const Time now{};
  // The bound is inclusive, so this adds one key more than the limit and pushes out the oldest,
  // "wb0".
  for (std::size_t i = 0; i <= kRecentChangeKeys; ++i)
    ASSERT_TRUE(make_change_event(state, now, "tag", change("wb" + std::to_string(i))));
  // The two containers describe the same keys and must shrink together.
  EXPECT_EQ(state.recent_keys.size(), kRecentChangeKeys);
  EXPECT_EQ(state.recent.size(), kRecentChangeKeys);
  EXPECT_TRUE(make_change_event(state, now, "tag", change("wb0")));
  EXPECT_FALSE(make_change_event(state, now, "tag", change("wb4096")));
}

TEST(SheetChangeEventsTest, PublicationTagsTheBatchAndHandsEventsToTheListener) {
  ManualClock clock(1000);
  SheetChangeHub hub(clock);
  std::vector<SheetChangeEvent> heard;
  hub.publish_content_update("op-0", WriteSource::User);  // nothing pending: nothing happens
  hub.add_pending(change("wb1"));
  hub.publish_content_update("op-1", WriteSource::User);  // no listener: dropped
  hub.set_listener([&](const SheetChangeEvent& event) { heard.push_back(event); });
  // Three changes share one workbook and one tag, so they collapse into a single event.
  for (int i = 0; i < 3; ++i) hub.add_pending(change("wb1", SheetChangeKind::Style));
  hub.publish_content_update("op-2", WriteSource::User);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].operation_tag, "op-2");
  EXPECT_EQ(heard[0].kind, "style");

  hub.add_pending(change("wb1", SheetChangeKind::Cells, WriteSource::Mcp));
  // For Mcp writes the passed tag is replaced by a counted one.
  hub.publish_content_update("ignored", WriteSource::Mcp);
  hub.add_pending(change("wb1", SheetChangeKind::Cells, WriteSource::Mcp));
  hub.add_pending(change("wb2", SheetChangeKind::Cells, WriteSource::Mcp));
  hub.publish_content_update("ignored", WriteSource::Mcp);
  // One event from op-2, one from the first Mcp batch and two from the second, which touches two
  // workbooks.
  ASSERT_EQ(heard.size(), 4u);
  EXPECT_EQ(heard[1].operation_tag, "mcp-1");
  EXPECT_EQ(heard[2].operation_tag, "mcp-2");
  EXPECT_EQ(heard[3].operation_tag, "mcp-2");  // the count of the batch's first workbook
  EXPECT_EQ(heard[3].workbook_id, "wb2");

  hub.add_pending(change("wb1"));
  hub.clear_pending_entries();
  EXPECT_EQ(hub.pending_count(), 0u);
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
