/*
 * Checks the handles that confirm a two-step delete, using a hand-moved clock and a seeded random
 * source so that no test waits or varies. A handle is issued for one workbook or document and must
 * then be consumed with the same id, within 60 seconds and only once. The tests pin the refusal
 * texts, because workbook refusals name their cause while several document refusals share one
 * message. The last two tests cover how many old handles are kept and for how long.
 */
#include "app/confirmation_store.h"

#include <gtest/gtest.h>

namespace ombrix::app {
namespace {

// Also checks what all these refusals have in common: an invalid argument, no data touched and no
// request id. These are EXPECTs, so the message is still returned and compared if one of them
// fails.
std::string message_of(const ErrorEnvelope& envelope) {
  EXPECT_EQ(envelope.error_code, StableErrorCode::InvalidArgument);
  EXPECT_FALSE(envelope.data_affected);
  EXPECT_FALSE(envelope.request_id.has_value());
  return envelope.message;
}

// The clock and the random source are declared before the store built from them. Tests advance
// this same clock after construction, and its unit is the millisecond: 60'000 is the 60 s
// lifetime.
struct Fixture {
  ManualClock clock{1'000'000};
  DeterministicRandomSource random{7};
  ConfirmationStore store{clock, random};
};

TEST(ConfirmationStore, WorkbookHandleLifecycle) {
  Fixture f;
  auto issued = f.store.issue_workbook_delete("wb-1");
  ASSERT_TRUE(issued.ok());
  const std::string handle = issued->confirmation_handle;
  EXPECT_EQ(handle.size(), 36u);
  EXPECT_EQ(issued->expires_in_secs, 60u);

  // Another workbook: refused, and the handle stays good for its own.
  EXPECT_EQ(message_of(f.store.consume_workbook_delete("wb-2", handle).error()),
            "确认内容与当前工作簿不一致");
  // A leading space makes the handle unknown, so handles are matched exactly. This refusal does
  // not use up the real one, which is still accepted below.
  EXPECT_EQ(message_of(f.store.consume_workbook_delete("wb-1", " " + handle).error()), "确认凭据无效");
  f.clock.advance(60'000);  // the expiry instant itself is still live
  EXPECT_TRUE(f.store.consume_workbook_delete("wb-1", handle).ok());
  // A consumed handle is remembered, so a second use is told apart from an unknown handle.
  EXPECT_EQ(message_of(f.store.consume_workbook_delete("wb-1", handle).error()), "确认凭据已使用");
}

TEST(ConfirmationStore, WorkbookRefusals) {
  Fixture f;
  EXPECT_EQ(message_of(f.store.issue_workbook_delete("   ").error()), "缺少 workbookId");
  EXPECT_EQ(f.store.issue_workbook_delete("   ").error().next_step, "请选择要删除的工作簿后重试");
  EXPECT_EQ(message_of(f.store.consume_workbook_delete("wb", " \t").error()), "缺少确认凭据");
  // Blank ids are refused, but the id itself is kept with its spaces: " wb " does not match "wb"
  // in the next check.
  const std::string handle = f.store.issue_workbook_delete(" wb ")->confirmation_handle;
  EXPECT_EQ(message_of(f.store.consume_workbook_delete("wb", handle).error()), "确认内容与当前工作簿不一致");
  f.clock.advance(61'000);
  // The answer is "expired" and not "used", which shows that the mismatched attempt before it did
  // not consume the handle.
  EXPECT_EQ(message_of(f.store.consume_workbook_delete(" wb ", handle).error()), "确认已过期");
}

TEST(ConfirmationStore, DocumentHandles) {
  Fixture f;
  EXPECT_EQ(message_of(f.store.issue_document_delete("", 1, false).error()), "缺少文档标识");
  const std::string handle = f.store.issue_document_delete("doc", 42, true)->confirmation_handle;
  EXPECT_EQ(message_of(f.store.consume_document_delete("other", handle).error()), "确认凭据无效或已过期");
  auto approval = f.store.consume_document_delete("doc", handle);
  ASSERT_TRUE(approval.ok());
  // The approval returns the value and the flag given at issue (42 and true), so the deleting step
  // can act on what was confirmed.
  EXPECT_EQ(approval->approval_value, 42u);
  EXPECT_TRUE(approval->discard_unsaved);
  // Unlike a workbook handle, a used document handle gets the same text as a wrong id or an
  // expired handle.
  EXPECT_EQ(message_of(f.store.consume_document_delete("doc", handle).error()), "确认凭据无效或已过期");

  const std::string late = f.store.issue_document_delete("doc", 1, false)->confirmation_handle;
  f.clock.advance(61'000);
  EXPECT_EQ(message_of(f.store.consume_document_delete("doc", late).error()), "确认凭据无效或已过期");

  // A workbook handle never deletes a document, even with the same id text.
  const std::string workbook_handle = f.store.issue_workbook_delete("same")->confirmation_handle;
  EXPECT_EQ(message_of(f.store.consume_document_delete("same", workbook_handle).error()), "确认凭据无效");
  EXPECT_TRUE(f.store.consume_workbook_delete("same", workbook_handle).ok());
}

// Every two-step delete leaves its handle behind; a day of imports and
// deletes must not keep them all.
TEST(ConfirmationStore, KeepsAtMostItsCapOfHandles) {
  Fixture f;
  const std::string first = f.store.issue_workbook_delete("wb-first")->confirmation_handle;
  std::string latest;
  // Three times the cap, checked after every issue, so an overshoot that is trimmed later would
  // also fail. Both kinds share the cap: document handles push out the workbook one issued first.
  for (std::size_t i = 0; i < 3 * ConfirmationStore::kKeptHandles; ++i) {
    latest = f.store.issue_document_delete("doc-" + std::to_string(i), i, false)->confirmation_handle;
    ASSERT_LE(f.store.kept_handles(), ConfirmationStore::kKeptHandles);
  }
  EXPECT_EQ(f.store.kept_handles(), ConfirmationStore::kKeptHandles);
  // The oldest went first; the newest still works.
  EXPECT_EQ(message_of(f.store.consume_workbook_delete("wb-first", first).error()), "确认凭据无效");
  EXPECT_TRUE(f.store.consume_document_delete("doc-" + std::to_string(3 * ConfirmationStore::kKeptHandles - 1), latest).ok());
}

TEST(ConfirmationStore, UsedAndExpiredHandlesAreToldSoUntilLongExpired) {
  Fixture f;
  const std::string used = f.store.issue_workbook_delete("wb-used")->confirmation_handle;
  const std::string unused = f.store.issue_workbook_delete("wb-unused")->confirmation_handle;
  ASSERT_TRUE(f.store.consume_workbook_delete("wb-used", used).ok());

  // Just within the keeping: another issue leaves them, and their refusals
  // still say why.
  f.clock.advance(60'000 + 10 * 60'000);
  (void)f.store.issue_workbook_delete("wb-later");
  // Now 660'000 ms after the first two were issued: 60 s of life plus 10 minutes of keeping. The
  // used, the unused and the later handle all remain.
  EXPECT_EQ(f.store.kept_handles(), 3u);
  EXPECT_EQ(message_of(f.store.consume_workbook_delete("wb-used", used).error()), "确认凭据已使用");
  EXPECT_EQ(message_of(f.store.consume_workbook_delete("wb-unused", unused).error()), "确认已过期");

  // Past it, the next issue drops both; the later one stays.
  f.clock.advance(1);
  (void)f.store.issue_workbook_delete("wb-last");
  // One millisecond later the first two are past the limit and are dropped, leaving "wb-later" and
  // "wb-last". With its record gone, a handle is merely invalid, and whether it was used or
  // expired can no longer be told.
  EXPECT_EQ(f.store.kept_handles(), 2u);
  EXPECT_EQ(message_of(f.store.consume_workbook_delete("wb-used", used).error()), "确认凭据无效");
  EXPECT_EQ(message_of(f.store.consume_workbook_delete("wb-unused", unused).error()), "确认凭据无效");
}

}  // namespace
}  // namespace ombrix::app
