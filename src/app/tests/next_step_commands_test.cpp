// The commands the user texts tell people to run: every `ombrix invoke NAME`
// in a message table names a command this build serves, and the argument
// written after it in single quotes is an "input" the command reads as
// written: every key is one of its record's (an unknown key would be
// skipped, and the step silently do something else) and every required
// field is there. A Chinese sentence says 重排序, not the English word.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_messages.h"
#include "app/command_dispatch.h"
#include "client_tokens/client_tokens_messages.h"
#include "core/core_messages.h"
#include "diagnostics/diagnostics_messages.h"
#include "documents/documents_messages.h"
#include "grid/grid_messages.h"
#include "knowledge/knowledge_messages.h"
#include "mcp/mcp_messages.h"
#include "oauth/oauth_messages.h"
#include "ooxml/ooxml_messages.h"
#include "spreadsheet_engine/spreadsheet_engine_messages.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"
#include "tunnel/tunnel_messages.h"
#include "updates/updates_messages.h"
#include "viewer/viewer_messages.h"
#include "wire_records/command_inputs.h"
#include "wire_records/record_reader.h"
#include "wire_records/wire_records_messages.h"

namespace ombrix {
namespace {

using nlohmann::json;

struct Step {
  std::string text;     // the whole table text, for the failure message
  std::string command;  // the word after "ombrix invoke "
  std::string argument;  // the single-quoted text after it, or empty
};

// Every `ombrix invoke` a text names, with its quoted argument.
std::vector<Step> steps_in(std::string_view text) {
  static constexpr std::string_view kLead = "ombrix invoke ";
  std::vector<Step> steps;
  for (auto at = text.find(kLead); at != std::string_view::npos; at = text.find(kLead, at + 1)) {
    const auto name_begin = at + kLead.size();
    auto name_end = name_begin;
    while (name_end < text.size() && (std::islower(static_cast<unsigned char>(text[name_end])) || text[name_end] == '_')) {
      ++name_end;
    }
    Step step{std::string(text), std::string(text.substr(name_begin, name_end - name_begin)), {}};
    if (text.substr(name_end, 2) == " '") {
      const auto close = text.find('\'', name_end + 2);
      if (close != std::string_view::npos) step.argument = std::string(text.substr(name_end + 2, close - name_end - 2));
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

std::vector<std::string_view> every_text() {
  std::vector<std::string_view> texts;
  auto add = [&](const auto& table) {
    for (const auto& row : table) texts.emplace_back(row.text);
  };
  add(kCoreMessages);
  add(kGridMessages);
  add(kOoxmlMessages);
  add(kWireRecordsMessages);
  add(kDocumentsMessages);
  add(kTunnelMessages);
  add(kUpdatesMessages);
  add(kDiagnosticsMessages);
  add(kSpreadsheetEngineMessages);
  add(kSpreadsheetHostMessages);
  add(kKnowledgeMessages);
  add(kOAuthMessages);
  add(kClientTokensMessages);
  add(kMcpMessages);
  add(kViewerMessages);
  add(kAppMessages);
  return texts;
}

bool has_han(std::string_view text) {
  // The CJK ideographs U+4E00..U+9FFF are E4 B8 80..E9 BF BF in UTF-8.
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0xE4 && byte <= 0xE9;
  });
}

TEST(NextStepCommands, EveryNamedCommandIsServedAndItsWrittenInputIsReadAsWritten) {
  const auto served = app::CommandDispatcher::served_commands();
  std::size_t named = 0;
  for (std::string_view text : every_text()) {
    for (const Step& step : steps_in(text)) {
      ++named;
      EXPECT_NE(std::find(served.begin(), served.end(), step.command), served.end())
          << "no command " << step.command << " in this build: " << step.text;
      const CommandInputDeclaration* declared = find_declared_command_input(step.command);
      ASSERT_NE(declared, nullptr) << step.command << ": " << step.text;
      if (step.argument.empty()) {
        // Without an argument the command must be one that may be given none.
        EXPECT_NE(declared->form, CommandInputForm::Required) << "the step gives no input: " << step.text;
        continue;
      }
      const json argument = json::parse(step.argument, nullptr, false);
      ASSERT_TRUE(argument.is_object() && argument.contains("input") && argument["input"].is_object())
          << "not an {\"input\":{…}} argument: " << step.text;
      ASSERT_NE(declared->shape, nullptr) << step.command << " reads no input: " << step.text;
      const RecordShape& shape = *declared->shape();
      for (const auto& [key, value] : argument["input"].items()) {
        const bool known = std::any_of(shape.fields.begin(), shape.fields.end(),
                                       [&](const FieldShape& field) { return field.key == key; });
        EXPECT_TRUE(known) << step.command << " has no field " << key << ": " << step.text;
      }
      for (const FieldShape& field : shape.fields) {
        if (field.presence != Presence::Required) continue;
        EXPECT_TRUE(argument["input"].contains(std::string(field.key)))
            << step.command << " needs " << field.key << ": " << step.text;
      }
    }
  }
  // The scan itself is checked too: the tables name commands in many texts.
  EXPECT_GT(named, 10u);
}

TEST(NextStepCommands, ChineseTextsSayRerankingInChinese) {
  for (std::string_view text : every_text()) {
    if (!has_han(text)) continue;
    EXPECT_EQ(text.find("Rerank"), std::string_view::npos) << text;
  }
}

}  // namespace
}  // namespace ombrix
