/*
 * Turns the edits of a journal into two parallel lists for the engine: one formula edit and one
 * single-cell read for each entry that carries a formula text. Sheet ids are translated through a
 * map of names, and entries without a formula text are dropped from both lists.
 */
#include "spreadsheet_host/journal_recalc.h"

#include <gtest/gtest.h>

namespace ombrix::spreadsheet_host {
namespace {

using nlohmann::json;

TEST(JournalRecalcRecords, OneEditAndOneReadPerFormulaOfTheJournal) {
  const std::map<std::string, std::string, std::less<>> names{{"s1", "Sheet1"}};
  struct Case {
    std::string label;
    json edit;
    json expected_edit;  // null: the edit is not counted
  };
  // An equals sign is added only where it is lacking: "SUM(A1:A3)" gains one, "=B1" stays, and an
  // empty formula becomes "=". Indexes that are negative, fractional or not numbers fall back to
  // 0, and a sheet id that is absent or not text becomes an empty name.
  const std::vector<Case> cases = {
      {"named by the session", {{"sheetId", "s1"}, {"row", 4}, {"column", 2}, {"formula", "SUM(A1:A3)"}},
       {{"sheet", "Sheet1"}, {"row", 4}, {"column", 2}, {"input", "=SUM(A1:A3)"}}},
      {"unknown sheet id sent as is", {{"sheetId", "s9"}, {"row", 1}, {"column", 0}, {"formula", "=B1"}},
       {{"sheet", "s9"}, {"row", 1}, {"column", 0}, {"input", "=B1"}}},
      {"no sheet id, negative and fractional indexes", {{"row", -1}, {"column", 2.5}, {"formula", ""}},
       {{"sheet", ""}, {"row", 0}, {"column", 0}, {"input", "="}}},
      {"sheet id not text", {{"sheetId", 1}, {"row", "3"}, {"formula", "1"}},
       {{"sheet", ""}, {"row", 0}, {"column", 0}, {"input", "=1"}}},
      {"value only", {{"sheetId", "s1"}, {"row", 0}, {"column", 0}, {"value", 5}}, nullptr},
      {"formula not text", {{"sheetId", "s1"}, {"formula", 5}}, nullptr},
      {"not an object", "A1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const JournalRecalcRecords records = journal_recalc_records({{"edits", json::array({c.edit})}}, names);
    if (c.expected_edit.is_null()) {
      EXPECT_TRUE(records.edits.empty());
      EXPECT_TRUE(records.reads.empty());
      continue;
    }
    ASSERT_EQ(records.edits.size(), 1u);
    EXPECT_EQ(records.edits[0], c.expected_edit);
    // The read starts and ends on the edited cell, using the corrected indexes and not the raw
    // ones.
    const auto row = c.expected_edit["row"];
    const auto column = c.expected_edit["column"];
    EXPECT_EQ(records.reads[0],
              json({{"sheet", c.expected_edit["sheet"]},
                    {"range", {{"startRow", row}, {"endRow", row}, {"startColumn", column}, {"endColumn", column}}}}));
  }
}

TEST(JournalRecalcRecords, KeepsJournalOrderAndIgnoresAJournalThatIsNotAList) {
  // The middle entry has only a value, so two records remain, in the order 2 then 1: they are not
  // sorted by row. The second read belongs to the second edit.
  const json request = {{"edits", json::array({{{"row", 2}, {"formula", "=A1"}},
                                              {{"row", 0}, {"value", 1}},
                                              {{"row", 1}, {"formula", "=A2"}}})}};
  const JournalRecalcRecords records = journal_recalc_records(request, {});
  ASSERT_EQ(records.edits.size(), 2u);
  EXPECT_EQ(records.edits[0]["row"], 2);
  EXPECT_EQ(records.edits[1]["row"], 1);
  EXPECT_EQ(records.reads[1]["range"]["startRow"], 1);
  // Here "edits" is an object rather than a list, then the request itself is an array, then a bare
  // string. Each gives no records.
  for (const json& request : {json{{"edits", {{"formula", "=A1"}}}}, json::array(), json("edits")}) {
    EXPECT_TRUE(journal_recalc_records(request, {}).edits.empty()) << request.dump();
  }
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
