/*
 * Pins how the log query and export inputs read from JSON and how they are refused. Every field
 * here is optional, so an empty object, an empty array and explicit nulls all give the same empty
 * record. The cases run through the shared table helpers, which compare the record read or the
 * exact refusal text.
 */
#include "wire_records/log_inputs.h"

#include "wire_records/tests/read_cases.h"

namespace ombrix {
namespace {

using testing::expect_reads;
using testing::expect_refusals;

using Levels = std::vector<std::string>;

TEST(LogInputs, RuntimeLogQuery) {
  const RuntimeLogQueryInputDto none{};
  // An empty level list stays distinct from no list: [] reads as an engaged, empty vector and null
  // as nullopt. Negative times and a zero limit are read as given.
  expect_reads<RuntimeLogQueryInputDto>({
      {"{}", none},
      {"[]", none},
      {"[null, null, null, null]", none},
      {R"({"sinceMs": null, "untilMs": null, "levels": null, "limit": null})", none},
      {"[-5, null, [\"a\"], 10]", {-5, std::nullopt, Levels{"a"}, 10}},
      {R"({"levels": [], "limit": 0, "sinceMs": -1})", {-1, std::nullopt, Levels{}, 0}},
      {"[1]", {1, std::nullopt, std::nullopt, std::nullopt}},
  });
  // Integers must be written as integers, so even 1.0 is refused. 9223372036854775808 is 2^63, one
  // above the i64 maximum, and is therefore an invalid value rather than an invalid type.
  expect_refusals<RuntimeLogQueryInputDto>({
      {"[null, null, null, null, null]", "invalid length 5, expected fewer elements in array"},
      {R"({"sinceMs": 1700000000000.5})", "invalid type: floating point `1700000000000.5`, expected i64"},
      {R"({"sinceMs": 1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"untilMs": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"limit": "100"})", R"(invalid type: string "100", expected i64)"},
      {R"({"levels": "info"})", R"(invalid type: string "info", expected a sequence)"},
      {R"({"levels": ["info", null]})", "invalid type: null, expected a string"},
      {R"({"levels": [3], "limit": "x"})", "invalid type: integer `3`, expected a string"},
      {"true", "invalid type: boolean `true`, expected struct RuntimeLogQueryInputDto"},
  });
}

TEST(LogInputs, Exports) {
  expect_reads<RuntimeLogExportInput>({
      {"[]", {}},
      {R"([1, 2, ["warn"], 3, ""])", {1, 2, Levels{"warn"}, 3, ""}},
      {R"({"suggestedFileName": "log.txt"})",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "log.txt"}},
  });
  // Elements are read before the surplus is counted: with a valid fifth element the length 6 is
  // reported, but with 5 in that place the type error comes first.
  expect_refusals<RuntimeLogExportInput>({
      {R"([1, 2, ["warn"], 3, "f", 6])", "invalid length 6, expected fewer elements in array"},
      {R"([1, 2, ["warn"], 3, 5, 6])", "invalid type: integer `5`, expected a string"},
      {R"({"suggestedFileName": false})", "invalid type: boolean `false`, expected a string"},
      {"null", "invalid type: null, expected struct RuntimeLogExportInput"},
  });

  // The keyword comes first in this record.
  expect_reads<LogExportInput>({
      {"[]", {}},
      {R"(["error"])", {"error", std::nullopt, std::nullopt}},
      {R"(["error", 5, "out.json"])", {"error", 5, "out.json"}},
  });
  // With two bad fields, the sequence given for `keyword` is the one reported.
  expect_refusals<LogExportInput>({
      {"[5]", "invalid type: integer `5`, expected a string"},
      {R"([null, null, null, null])", "invalid length 4, expected fewer elements in array"},
      {R"({"keyword": [], "sinceMs": 1.5})", "invalid type: sequence, expected a string"},
  });
}

}  // namespace
}  // namespace ombrix
