/*
 * Tests how a workbook name is settled before creation, against a registry filled through the
 * host's create call. free_workbook_display_name turns a taken name into a numbered one, while
 * require_free_workbook_name refuses it. Both depend on the names the host has registered, so a
 * host without a store can give no answer.
 */
#include "spreadsheet_host/workbook_naming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/tests/sheets_test_support.h"

namespace ombrix::spreadsheet_host {
namespace {

std::string repeated(std::string_view piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

// A registry of its own, holding workbooks of the names given.
struct Registry {
  // The member initializers, registered = 0 included, have run before this body, so add can number
  // ids from wb1.
  explicit Registry(const std::vector<std::string>& names) {
    host.attach_database(test::open_store(root.path()));
    host.set_data_root(root.path());
    for (const auto& name : names) add(name);
  }
  bool add(const std::string& name) {
    // The number goes up before the create, so a refused name uses up an id as well and ids do not
    // repeat.
    const std::string id = "wb" + std::to_string(++registered);
    return host.create_workbook_from_xlsx(id, name, "xlsx-" + id, "PK bytes", "create").ok();
  }

  test::TempRoot root;
  SheetsHost host;
  int registered = 0;
};

// The names already taken, the name wanted, the name given: the numbered
// variant keeps within 100 characters (counted as characters, not bytes)
// and loses a blank the cut leaves at its end.
TEST(WorkbookNamingTest, ATakenNameGetsItsFirstFreeNumberedVariant) {
  const std::string hundred_chinese = repeated("账", 100);
  // 95 x, a blank and 4 y make 100 characters. The suffix " (2)" needs 4, so 96 are kept, the last
  // of them the blank; it is dropped, which leaves 99 characters in all.
  const std::string blank_at_cut = repeated("x", 95) + " " + repeated("y", 4);
  struct Case {
    std::vector<std::string> taken;
    std::string wanted;
    std::string expected;
  };
  // A free name is returned unchanged even if its numbered variant exists. The first gap wins, so
  // (3) is chosen although (4) is taken, and names differing in case do not clash.
  const Case cases[] = {
      {{}, "预算", "预算"},
      {{"导入的 CSV"}, "导入的 CSV", "导入的 CSV (2)"},
      {{"Plan", "Plan (2)", "Plan (4)"}, "Plan", "Plan (3)"},
      {{"Plan (2)"}, "Plan", "Plan"},
      {{"plan"}, "Plan", "Plan"},
      {{hundred_chinese}, hundred_chinese, repeated("账", 96) + " (2)"},
      {{blank_at_cut}, blank_at_cut, repeated("x", 95) + " (2)"},
  };
  for (const Case& c : cases) {
    Registry registry(c.taken);
    ASSERT_EQ(registry.registered, static_cast<int>(c.taken.size()));
    auto chosen = free_workbook_display_name(registry.host, c.wanted);
    ASSERT_TRUE(chosen.ok()) << c.wanted << ": " << chosen.error().message;
    EXPECT_EQ(*chosen, c.expected) << c.wanted;
    // The chosen name is one the registry takes.
    EXPECT_TRUE(registry.add(*chosen)) << *chosen;
  }
}

TEST(WorkbookNamingTest, ANameTheUserGaveIsRefusedWhenTakenAndNeverRenumbered) {
  Registry registry({"Budget"});
  SheetsHost& host = registry.host;
  auto refused = require_free_workbook_name(host, "Budget");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().error_code, StableErrorCode::InvalidArgument);
  EXPECT_EQ(refused.error().message, "工作簿名称已存在");
  EXPECT_EQ(refused.error().next_step, "请换一个不重复的名称后重试");
  EXPECT_TRUE(require_free_workbook_name(host, "Budget (2)").ok());
  // The optional form carries the same envelope as the failed check, and is empty for a free name.
  EXPECT_EQ(name_taken_refusal(host, "Budget"), refused.error());
  EXPECT_FALSE(name_taken_refusal(host, "Other"));

  // Without a store the taken names are unknown, so the call fails instead of treating the name as
  // free.
  SheetsHost without_store;
  auto not_ready = free_workbook_display_name(without_store, "Budget");
  ASSERT_FALSE(not_ready.ok());
  EXPECT_EQ(not_ready.error().error_code, StableErrorCode::RuntimeNotReady);
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
