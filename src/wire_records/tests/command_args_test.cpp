/*
 * Exercises the step that takes a command's payload, finds its "input" key and reads the value
 * there into a typed record. Refusals are compared as whole strings, because they carry three
 * things at once: the argument name, the command called and the reason. Required and optional
 * reads share that wording but differ when the key is absent or null. A payload of raw bytes has
 * no keys to look in, and both kinds of read refuse it.
 */
#include "wire_records/command_args.h"

#include "wire_records/access_inputs.h"
#include "wire_records/log_inputs.h"
#include "wire_records/save_inputs.h"
#include "wire_records/tests/read_cases.h"
#include "wire_records/workbook_inputs.h"

namespace ombrix {
namespace {

using nlohmann::json;
using testing::parse_text;

// Reads the payload as record T and gives back the refusal text. A successful read yields
// "<read>", which matches no expected refusal, so an input accepted by mistake shows up as a plain
// string mismatch.
template <RecordType T>
std::string required_outcome(std::string_view command, std::string_view payload_text) {
  const json payload = parse_text(payload_text);
  auto read = read_command_input<T>(command, CommandPayload::json(payload));
  return read.ok() ? "<read>" : read.error().text;
}

TEST(CommandArgs, RequiredInputRefusals) {
  // The first five payloads have no "input" key at the top level: the lookup is case-sensitive,
  // does not descend into nested objects and does not look inside an array. The other five do have
  // the key, so the reason comes from reading the record itself. A null there counts as a value of
  // the wrong type, not as a missing key.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}", "command workbook_open missing required key input"},
      {R"({"Input": {"workbookId": "w"}})", "command workbook_open missing required key input"},
      {R"({"x": {"input": {"workbookId": "w"}}})", "command workbook_open missing required key input"},
      {R"([{"input": {"workbookId": "w"}}])", "command workbook_open missing required key input"},
      {R"("input")", "command workbook_open missing required key input"},
      {R"({"input": {}})", "missing field `workbookId`"},
      {R"({"input": null})", "invalid type: null, expected struct WorkbookOpenInput"},
      {R"({"input": 5})", "invalid type: integer `5`, expected struct WorkbookOpenInput"},
      {R"({"input": "w1"})", R"(invalid type: string "w1", expected struct WorkbookOpenInput)"},
      {R"({"input": []})", "invalid length 0, expected struct WorkbookOpenInput with 1 element"},
  };
  for (const auto& [payload, reason] : cases) {
    EXPECT_EQ(required_outcome<WorkbookOpenInput>("workbook_open", payload),
              "invalid args `input` for command `workbook_open`: " + std::string(reason))
        << payload;
  }
}

// A record can be read from an array, filled by position, or from an object, filled by field name.
// Neighbouring keys such as "other" and "input2" are ignored, even when they hold an "input" of
// their own.
TEST(CommandArgs, RequiredInputReads) {
  const json payload = parse_text(R"({"input": ["w1"], "other": {"input": 1}})");
  auto from_array = read_command_input<WorkbookOpenInput>("workbook_open", CommandPayload::json(payload));
  ASSERT_TRUE(from_array.ok());
  EXPECT_EQ(from_array->workbook_id, "w1");

  const json object = parse_text(R"({"input": {"workbookId": "w2"}, "input2": null})");
  auto from_object = read_command_input<WorkbookOpenInput>("workbook_open", CommandPayload::json(object));
  ASSERT_TRUE(from_object.ok());
  EXPECT_EQ(from_object->workbook_id, "w2");

  // Two commands share a record; each refusal names the command called.
  EXPECT_EQ(required_outcome<BriskoSheetsSaveInput>("brisko_sheets_save_as", R"({"input": {}})"),
            "invalid args `input` for command `brisko_sheets_save_as`: missing field `workbookId`");
}

TEST(CommandArgs, OptionalInput) {
  // All four payloads mean "no input given": the key is absent, null, looked for in an array, or
  // spelled with a capital. The value 3 under "Input" is therefore never type-checked.
  for (const char* text : {"{}", R"({"input": null})", "[]", R"({"Input": 3})"}) {
    const json payload = parse_text(text);
    auto read = read_optional_command_input<OAuthGrantListInput>("oauth_grant_list",
                                                                 CommandPayload::json(payload));
    ASSERT_TRUE(read.ok()) << text;
    EXPECT_EQ(*read, std::nullopt) << text;
  }
  // An empty object is still an input. The result holds a default record, which the comparison
  // below tells apart from the empty optional that a missing key gives.
  const json empty_filter = parse_text(R"({"input": {}})");
  auto no_filter = read_optional_command_input<RuntimeLogQueryInputDto>(
      "runtime_log_list", CommandPayload::json(empty_filter));
  ASSERT_TRUE(no_filter.ok());
  EXPECT_EQ(*no_filter, RuntimeLogQueryInputDto{});

  // Optional covers only absence and null; a value of the wrong type is refused just as for a
  // required input.
  const json bad = parse_text(R"({"input": 5})");
  auto refused = read_optional_command_input<RuntimeLogQueryInputDto>("runtime_log_list",
                                                                      CommandPayload::json(bad));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text,
            "invalid args `input` for command `runtime_log_list`: invalid type: integer `5`, "
            "expected struct RuntimeLogQueryInputDto");
}

// Without this rule an optional input would turn a bytes payload into "no input", and the command
// would run as if the caller had sent nothing.
TEST(CommandArgs, RawBytesPayloadsAreRefusedEvenWhereInputIsOptional) {
  const std::string expected =
      "invalid args `input` for command `oauth_grant_list`: command oauth_grant_list expected a "
      "value for key input but the IPC call used a bytes payload";
  auto optional = read_optional_command_input<OAuthGrantListInput>("oauth_grant_list",
                                                                   CommandPayload::raw_bytes());
  ASSERT_FALSE(optional.ok());
  EXPECT_EQ(optional.error().text, expected);

  auto required = read_command_input<WorkbookOpenInput>("workbook_open", CommandPayload::raw_bytes());
  ASSERT_FALSE(required.ok());
  EXPECT_EQ(required.error().text,
            "invalid args `input` for command `workbook_open`: command workbook_open expected a "
            "value for key input but the IPC call used a bytes payload");
  // The front end receives the text as a plain JSON string.
  EXPECT_EQ(required.error().rejection(), json(required.error().text));
}

}  // namespace
}  // namespace ombrix
