/*
 * Checks how the save-step input and its nested records are read from JSON, in object form and in
 * array form. expect_reads pairs a text with the record it must give, while expect_refusals and
 * refusal_of work with the full message. The first test covers the outer fields and the phase
 * names, and the second adds the nested entry, chunk and commit records, alone or together.
 */
#include "wire_records/save_inputs.h"

#include "wire_records/tests/read_cases.h"

namespace ombrix {
namespace {

using nlohmann::json;
using testing::expect_reads;
using testing::expect_refusals;

using Phase = BriskoSheetsSavePhase;
using Names = std::vector<std::string>;

// Shared tail of the unknown-variant messages, with the names in the order the reader lists them.
// As a string_view it has to be converted to std::string before it can be appended below.
constexpr std::string_view kEightPhases =
    "expected one of `begin`, `read_entry`, `write_entry`, `commit`, `cancel`, `recovery`, "
    "`recovery_restore`, `recovery_discard`";

TEST(SaveInputs, SaveStepWithoutNestedRecords) {
  // Initialized by position: the two identifiers, the expected version, the phase, then the three
  // nested records left empty.
  const BriskoSheetsSaveInput begin{"w", "op", 3, Phase::Begin, {}, {}, {}};
  // Nested records may be absent, null or cut off the end of the array, and the result is the same
  // record. An undeclared key such as "extra" is ignored.
  expect_reads<BriskoSheetsSaveInput>({
      {R"({"workbookId": "w", "operationId": "op", "expectedWorkbookVersion": 3, "phase": "begin"})",
       begin},
      {R"({"workbookId": "w", "operationId": "op", "expectedWorkbookVersion": 3, "phase": "begin",
           "readEntry": null, "writeEntry": null, "commit": null, "extra": 1})",
       begin},
      {R"(["w", "op", 3, "begin"])", begin},
      {R"(["w", "op", 3, "begin", null])", begin},
      {R"(["w", "op", 3, "begin", null, null, null])", begin},
      {R"(["w", "op", 3, {"begin": null}])", begin},
      // The pairing of phase and nested record is the save command's rule.
      {R"(["w", "op", -1, "commit"])", {"w", "op", -1, Phase::Commit, {}, {}, {}}},
      {R"(["w", "op", 0, "recovery_restore"])", {"w", "op", 0, Phase::RecoveryRestore, {}, {}, {}}},
  });
  // The phase is the fourth and last required position, so an array of three is too short while
  // one of four reads. The last text lacks `operationId` and `phase` as well, but its version
  // exceeds i64 by one, and a bad value is reported before missing keys.
  expect_refusals<BriskoSheetsSaveInput>({
      {R"(["w", "op", 3])", "invalid length 3, expected struct BriskoSheetsSaveInput with 7 elements"},
      {R"(["w", "op", 3, "begin", null, null, null, null])",
       "invalid length 8, expected fewer elements in array"},
      {R"(["w", "op", 3, "Begin"])", "unknown variant `Begin`, " + std::string(kEightPhases)},
      {R"(["w", "op", 3, "read-entry"])", "unknown variant `read-entry`, " + std::string(kEightPhases)},
      {R"(["w", "op", 3, 4])", "invalid type: integer `4`, expected string or map"},
      {R"(["w", "op", 3, {"commit": 1}])", "invalid type: integer `1`, expected unit"},
      {R"(["w", "op", 3, {"commit": null, "cancel": null}])",
       "invalid value: map, expected map with a single key"},
      {R"({"workbookId": "w", "operationId": "op", "phase": "begin"})",
       "missing field `expectedWorkbookVersion`"},
      {R"({"workbookId": "w", "expectedWorkbookVersion": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
  });
}

TEST(SaveInputs, NestedRecordsInEitherForm) {
  // Each expected record starts with empty nested members and then gets just one, so a mix-up
  // between the three positions would show in the comparison.
  BriskoSheetsSaveInput read_entry{"w", "op", 3, Phase::ReadEntry, {}, {}, {}};
  read_entry.read_entry = BriskoSheetsEntryRef{"xl/workbook.xml", 0};
  BriskoSheetsSaveInput write_entry{"w", "op", 3, Phase::WriteEntry, {}, {}, {}};
  // A chunk index of -1 next to a total of 2147483647 is taken as it stands: reading checks that
  // each number fits i32, not that the two make sense together.
  write_entry.write_entry = BriskoSheetsEntryChunk{"a.xml", -1, 2147483647, "PGE+", "ab12"};
  BriskoSheetsSaveInput commit{"w", "op", 3, Phase::Commit, {}, {}, {}};
  // json() is null. A null `saveRequest` counts as present and is kept, whereas leaving the key
  // out is refused further down.
  commit.commit = BriskoSheetsSaveCommit{json(), {"x"}, {}};
  // Fills all three nested positions at once, and its text mixes array and object form within one
  // read.
  BriskoSheetsSaveInput all{"w", "op", 3, Phase::Begin, read_entry.read_entry,
                            write_entry.write_entry, BriskoSheetsSaveCommit{json::object(), {}, {}}};

  expect_reads<BriskoSheetsSaveInput>({
      {R"(["w", "op", 3, "read_entry", ["xl/workbook.xml", 0]])", read_entry},
      {R"({"workbookId": "w", "operationId": "op", "expectedWorkbookVersion": 3, "phase": "read_entry",
           "readEntry": {"chunkIndex": 0, "name": "xl/workbook.xml"}})",
       read_entry},
      {R"({"workbookId": "w", "operationId": "op", "expectedWorkbookVersion": 3, "phase": "write_entry",
           "writeEntry": {"name": "a.xml", "chunkIndex": -1, "totalChunks": 2147483647,
                          "content": "PGE+", "contentSha256": "ab12"}})",
       write_entry},
      {R"(["w", "op", 3, "commit", null, null, [null, ["x"], []]])", commit},
      {R"(["w", "op", 3, "begin", ["xl/workbook.xml", 0], ["a.xml", -1, 2147483647, "PGE+", "ab12"],
           {"saveRequest": {}, "removals": [], "addedEntryNames": []}])",
       all},
  });

  // Wraps a nested text in an outer record that is otherwise valid, so a refusal can only come
  // from the nested part. The raw string already ends with the key's opening quote:
  // save("readEntry", "{}") ends in "readEntry": {}}.
  auto save = [](std::string_view nested_key, std::string_view nested) {
    return R"({"workbookId": "w", "operationId": "op", "expectedWorkbookVersion": 3, "phase": "begin", ")" +
           std::string(nested_key) + "\": " + std::string(nested) + "}";
  };
  // Nested records follow the same rules as outer ones. The chunk without `totalChunks` and
  // `content` is refused for `totalChunks`, the one declared first, and 2147483648 is one above
  // the i32 maximum.
  const std::string cases[][2] = {
      {save("readEntry", "{}"), "missing field `name`"},
      {save("readEntry", R"("xl/workbook.xml")"),
       R"(invalid type: string "xl/workbook.xml", expected struct BriskoSheetsEntryRef)"},
      {save("readEntry", R"(["n"])"), "invalid length 1, expected struct BriskoSheetsEntryRef with 2 elements"},
      {save("readEntry", R"(["n", 2147483648])"), "invalid value: integer `2147483648`, expected i32"},
      {save("readEntry", R"(["n", 1.0])"), "invalid type: floating point `1.0`, expected i32"},
      {save("readEntry", R"({"name": "n", "chunkIndex": 1e3})"),
       "invalid type: floating point `1000.0`, expected i32"},
      {save("readEntry", R"({"name": "n", "chunkIndex": "1"})"), R"(invalid type: string "1", expected i32)"},
      {save("readEntry", R"(["n", 0, 1])"), "invalid length 3, expected fewer elements in array"},
      {save("writeEntry", R"({"name": "n", "chunkIndex": 0, "totalChunks": 1, "content": ""})"),
       "missing field `contentSha256`"},
      {save("writeEntry", R"({"name": "n", "chunkIndex": 0, "contentSha256": ""})"),
       "missing field `totalChunks`"},
      {save("writeEntry", "7"), "invalid type: integer `7`, expected struct BriskoSheetsEntryChunk"},
      {save("commit", R"({"removals": [], "addedEntryNames": []})"), "missing field `saveRequest`"},
      {save("commit", R"({"saveRequest": null, "removals": []})"), "missing field `addedEntryNames`"},
      {save("commit", R"({"saveRequest": 1, "removals": ["a", 2], "addedEntryNames": []})"),
       "invalid type: integer `2`, expected a string"},
      {save("commit", R"([{}, null, []])"), "invalid type: null, expected a sequence"},
      {save("commit", "true"), "invalid type: boolean `true`, expected struct BriskoSheetsSaveCommit"},
  };
  // The text is streamed as well, because a message such as "missing field `name`" does not tell
  // which case failed.
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(testing::refusal_of<BriskoSheetsSaveInput>(text), message) << text;
  }

  // Reads the commit record on its own and checks that a `saveRequest` with content comes through
  // unchanged.
  expect_reads<BriskoSheetsSaveCommit>({
      {R"({"saveRequest": null, "removals": [], "addedEntryNames": ["b"]})", {json(), {}, Names{"b"}}},
      {R"([{"k": [1]}, ["a"], []])", {json{{"k", json::array({1})}}, Names{"a"}, {}}},
  });
}

}  // namespace
}  // namespace ombrix
