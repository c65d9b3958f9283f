/*
 * Compares the JSON parameters built for engine requests with objects written out by hand. The
 * cases of the table pass through the same equality check, so a missing key, an additional key or
 * a different spelling fails the case whose label is printed. The builders run while the table is
 * being filled, before the loop compares anything.
 */
#include "spreadsheet_host/engine_params.h"

#include <gtest/gtest.h>

namespace ombrix::spreadsheet_host {
namespace {

using nlohmann::json;

// The keys the engine reads by name; empty lists go as arrays and empty
// texts as "", and JSON records pass through as the caller built them.
TEST(EngineParams, SaveRequestsCarryTheKeysTheEngineReads) {
  struct Case {
    std::string label;
    json built;
    json expected;
  };
  // The extra key would be lost if a builder copied chosen fields of a record instead of the whole
  // record.
  const json record = {{"name", "xl/worksheets/sheet1.xml"}, {"contentPath", "/s/repl-0.bin"}, {"extra", 1}};
  // Empty lists are spelled json::array() because a bare {} does not make an empty JSON array.
  const std::vector<Case> cases = {
      {"open without a short date format", open_workbook_params("/d/a.xlsx", "zh"),
       {{"path", "/d/a.xlsx"}, {"locale", "zh"}}},
      {"open with one", open_workbook_params("/d/a.xlsx", "zh", "yyyy/m/d"),
       {{"path", "/d/a.xlsx"}, {"locale", "zh"}, {"shortDateFormat", "yyyy/m/d"}}},
      {"manifest of an empty path", archive_manifest_params(""), {{"path", ""}}},
      {"read entries", read_entries_params("/d/a.xlsx", {"xl/workbook.xml"}, "/t/r"),
       {{"path", "/d/a.xlsx"}, {"entries", {"xl/workbook.xml"}}, {"outputDir", "/t/r"}}},
      {"read no entries", read_entries_params("/d/a.xlsx", {}, "/t/r"),
       {{"path", "/d/a.xlsx"}, {"entries", json::array()}, {"outputDir", "/t/r"}}},
      {"save archive", save_archive_params("/d/a.xlsx", "/t/out.xlsx", {record}, {"xl/calcChain.xml"}, {}),
       {{"sourcePath", "/d/a.xlsx"},
        {"targetPath", "/t/out.xlsx"},
        {"replacements", json::array({record})},
        {"removals", {"xl/calcChain.xml"}},
        {"additions", json::array()}}},
      {"save archive with nothing changed", save_archive_params("/d/a.xlsx", "/t/out.xlsx", {}, {}, {}),
       {{"sourcePath", "/d/a.xlsx"},
        {"targetPath", "/t/out.xlsx"},
        {"replacements", json::array()},
        {"removals", json::array()},
        {"additions", json::array()}}},
      {"recalculation", recalc_cells_params("/t/assembled.xlsx", {record}, {}),
       {{"path", "/t/assembled.xlsx"}, {"edits", json::array({record})}, {"reads", json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // JSON objects compare by content, so the order in which a builder sets its keys does not
    // matter here.
    EXPECT_EQ(c.built, c.expected);
  }
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
