#include "app/change_events.h"

#include <gtest/gtest.h>

namespace ombrix::app {
namespace {

TEST(ChangeEvents, DocumentEventsCarryTheirPayloads) {
  platform::Shell shell{platform::ShellConfig{.log_sink = [](std::string_view) {}}};
  std::vector<std::pair<std::string, std::string>> seen;
  shell.listen([&](std::string_view event, std::string_view payload) { seen.emplace_back(event, payload); });
  emit_document_content_updated(shell, "doc-1", 7);
  emit_document_external_change(shell, "doc-1", DocumentChangeKind::ExternalTargetMissing);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "brisko-document-content-updated");
  EXPECT_EQ(seen[0].second, R"({"documentId":"doc-1","contentVersion":7})");
  EXPECT_EQ(seen[1].first, "brisko-document-external-change");
  EXPECT_EQ(seen[1].second, R"({"documentId":"doc-1","kind":"external_target_missing"})");
}

// Only a change an AI client made through the MCP tools is announced, with
// the host's cached version; every change still reaches the owner's viewers.
TEST(ChangeEvents, SheetChangesAnnounceOnlyWhatAnAiClientWrote) {
  platform::Shell shell{platform::ShellConfig{.log_sink = [](std::string_view) {}}};
  std::vector<std::pair<std::string, std::string>> seen;
  shell.listen([&](std::string_view event, std::string_view payload) { seen.emplace_back(event, payload); });
  auto owner = RuntimeOwner::create(*parse_socket_address(kFixedBindAddress));
  spreadsheet_host::SheetsHost host;
  (void)host.cached_version_or_load("wb-1");
  host.set_cached_version("wb-1", 5);
  const auto change = [](std::string source, std::string workbook, std::string sheet) {
    spreadsheet_host::SheetChangeEvent event;
    event.workbook_id = std::move(workbook);
    event.sheet_id = std::move(sheet);
    event.operation_tag = "mcp-1";
    event.kind = "cells";
    event.source = std::move(source);
    return event;
  };
  emit_sheets_external_change(shell, *owner, host, change("api", "wb-1", "sheet-1"));
  emit_sheets_external_change(shell, *owner, host, change("user", "wb-1", "sheet-1"));
  emit_sheets_external_change(shell, *owner, host, change("api", "wb-2", ""));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "brisko-sheets-external-change");
  EXPECT_EQ(seen[0].second,
            R"({"workbookId":"wb-1","contentVersion":5,"kind":"external_write","sheetId":"sheet-1"})");
  EXPECT_EQ(seen[1].second, R"({"workbookId":"wb-2","contentVersion":0,"kind":"external_write"})");
}

TEST(ChangeEvents, EnvironmentSwitches) {
  for (const char* on : {"1", "true", "TRUE", "True", "tRuE"}) EXPECT_TRUE(env_flag_is_true(on)) << on;
  for (const char* off : {"", "0", "2", "yes", "on", " 1", "1 ", "true ", " true", "truee", "t"}) {
    EXPECT_FALSE(env_flag_is_true(off)) << '"' << off << '"';
  }
}

}  // namespace
}  // namespace ombrix::app
