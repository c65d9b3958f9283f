/*
 * Checks the table that declares, for each command, whether it takes an input and which record
 * describes it. The help text is generated from that table, so the tests look for field kinds,
 * optional markers and nested records in the text. The last test ties the table to the real reads:
 * a debug build aborts when a command reads something other than what is declared for it.
 */
#include "wire_records/command_inputs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "wire_records/command_args.h"
#include "wire_records/knowledge_inputs.h"
#include "wire_records/save_inputs.h"
#include "wire_records/workbook_inputs.h"

namespace ombrix {
namespace {

TEST(CommandInputs, TheTableIsSortedAndEveryEntryNamesARecordExactlyWhenItTakesOne) {
  const auto declared = declared_command_inputs();
  ASSERT_FALSE(declared.empty());
  EXPECT_TRUE(std::is_sorted(declared.begin(), declared.end(),
                             [](const auto& a, const auto& b) { return a.command < b.command; }));
  // The ordering check above uses "<" and so lets equal neighbours pass. Once the table is sorted,
  // duplicates must be adjacent, and this search is enough to rule them out.
  EXPECT_EQ(std::adjacent_find(declared.begin(), declared.end(),
                               [](const auto& a, const auto& b) { return a.command == b.command; }),
            declared.end());
  for (const auto& entry : declared) {
    EXPECT_EQ(entry.shape == nullptr, entry.form == CommandInputForm::None) << entry.command;
    // Comparing addresses shows that the lookup returns the table's own entry, not a copy or
    // another entry with the same name.
    EXPECT_EQ(find_declared_command_input(entry.command), &entry);
  }
  EXPECT_EQ(find_declared_command_input("no_such_command"), nullptr);
}

// The save step: a nested record, an enumeration, defaulted records.
TEST(CommandInputs, HelpListsEveryFieldWithItsKindAndTheNestedRecords) {
  // The usage line is a complete sample call: its JSON includes the required fields with
  // placeholder values, such as 0 for the integer and "begin" for the enumeration.
  const std::string help = command_input_help(*find_declared_command_input("brisko_sheets_save_as"));
  EXPECT_TRUE(help.starts_with("usage: ombrix invoke brisko_sheets_save_as "
                               "'{\"input\":{\"workbookId\":\"…\",\"operationId\":\"…\","
                               "\"expectedWorkbookVersion\":0,\"phase\":\"begin\"}}'\n"))
      << help;
  for (const char* line : {"The payload's \"input\" is required: an object BriskoSheetsSaveInput.",
                           "\"workbookId\": string (required)", "\"expectedWorkbookVersion\": integer (i64) (required)",
                           "\"phase\": one of \"begin\", ", "\"commit\": object BriskoSheetsSaveCommit or null (optional)",
                           "BriskoSheetsSaveCommit, an object with these fields:"}) {
    EXPECT_NE(help.find(line), std::string::npos) << line << "\n" << help;
  }
  // Each nested record is described once, after the record naming it.
  EXPECT_LT(help.find("BriskoSheetsSaveInput"), help.find("BriskoSheetsSaveCommit, an object"));
  // Starting the second search one character past the first hit skips that hit, so npos proves the
  // section is not repeated.
  const std::size_t first = help.find("BriskoSheetsEntryRef, an object");
  ASSERT_NE(first, std::string::npos) << help;
  EXPECT_EQ(help.find("BriskoSheetsEntryRef, an object", first + 1), std::string::npos);
}

TEST(CommandInputs, HelpSaysWhenTheInputMayBeLeftOutOrIsNotTaken) {
  EXPECT_EQ(command_input_help(*find_declared_command_input("runtime_status")),
            "usage: ombrix invoke runtime_status\n\nruntime_status takes no input.\n");
  const std::string optional = command_input_help(*find_declared_command_input("runtime_log_list"));
  EXPECT_NE(optional.find("may be left out or null"), std::string::npos) << optional;
}

// A command that reads another record than the table says would show users
// a wrong help text: debug builds stop at the read.
TEST(CommandInputsDeathTest, ReadingAnotherRecordThanTheDeclaredOneStops) {
  // One payload serves every call in this test. It reads cleanly as a WorkbookRenameInput, so the
  // deaths below come from the mismatch with the table and not from bad data.
  const nlohmann::json payload = {{"input", {{"workbookId", "w1"}, {"displayName", "x"}}}};
  EXPECT_TRUE(read_command_input<WorkbookRenameInput>("workbook_rename", CommandPayload::json(payload)).ok());
  EXPECT_TRUE(read_command_input<WorkbookRenameInput>("a_test_command", CommandPayload::json(payload)).ok());
#ifndef NDEBUG
  // EXPECT_DEATH runs the statement in a child process and matches the pattern against its stderr.
  // The block is limited to builds without NDEBUG, where the stop is active.
  EXPECT_DEATH((void)read_command_input<WorkbookDeleteInput>("workbook_rename", CommandPayload::json(payload)),
               "command `workbook_rename` reads struct WorkbookDeleteInput");
  // Here the record is the right one and only the optional form of the read differs, so the form
  // is compared as well.
  EXPECT_DEATH((void)read_optional_command_input<WorkbookRenameInput>("workbook_rename", CommandPayload::json(payload)),
               "\\(optional\\)");
#endif
}

}  // namespace
}  // namespace ombrix
