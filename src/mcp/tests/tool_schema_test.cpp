// The schema validator against the shared validity table (ajv holds to the
// same table), and the input and output checks with their client texts.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "mcp/json_schema.h"
#include "mcp/tool_schema.h"

namespace ombrix::mcp {
namespace {

// Reads in binary mode so the bytes arrive unaltered. A file that cannot be opened yields an empty
// string, which then shows up as a parse exception in the callers that parse it.
std::string read_text(const std::string& name) {
  std::ifstream in(std::string(OMBRIX_SOURCE_DIR) + "/src/mcp/tests/schemas/" + name, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// ["@repeat", text, count, ...] spells a long string without storing it.
nlohmann::json expand(const nlohmann::json& value) {
  // Walks the value recursively and rebuilds it. The marker is tested before the plain array case,
  // because a spelled-out string is itself stored as an array.
  if (value.is_array()) {
    if (!value.empty() && value[0] == "@repeat") {
      std::string text;
      // Takes text and count in pairs after the marker: ["@repeat", "ab", 2, "c", 1] gives
      // "ababc". The bound i + 1 < size drops a last text that has no count.
      for (std::size_t i = 1; i + 1 < value.size(); i += 2) {
        for (std::size_t n = 0; n < value[i + 1].get<std::size_t>(); ++n) text += value[i].get<std::string>();
      }
      return text;
    }
    // Started as an explicit array, since a default JSON value is null and an empty array would
    // come back as null. The object case below does the same.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(expand(item));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, item] : value.items()) out[key] = expand(item);
    return out;
  }
  return value;
}

// A group holds one schema, inline or in a file of its own, and the cases judged by it. The case
// index goes into the failure text because cases carry no name that is printed.
TEST(JsonSchemaValidator, AgreesWithTheSharedValidityTable) {
  const auto table = nlohmann::json::parse(read_text("validity_cases.json"));
  std::size_t checked = 0;
  for (const auto& group : table) {
    const nlohmann::json schema =
        group.contains("schemaFile") ? nlohmann::json::parse(read_text(group["schemaFile"])) : group["schema"];
    auto validator = JsonSchemaValidator::compile(schema);
    // Has to stop the test here, as the validator is dereferenced in the loop below.
    ASSERT_TRUE(validator) << group["name"] << ": " << validator.error();
    for (std::size_t i = 0; i < group["cases"].size(); ++i) {
      const auto& entry = group["cases"][i];
      const nlohmann::json value = expand(entry["value"]);
      const bool expected = entry["valid"].get<bool>();
      // The quick verdict and the error list are asked separately, so they cannot drift apart: a
      // valid value must give no errors and an invalid one at least one.
      EXPECT_EQ(validator->is_valid(value), expected) << group["name"] << " case " << i;
      EXPECT_EQ(validator->errors(value).empty(), expected) << group["name"] << " case " << i;
      ++checked;
    }
  }
  // Keeps the test from passing on a table that has become empty or badly cut, where the loops
  // would check little or nothing.
  EXPECT_GT(checked, 60u);
}

TEST(JsonSchemaValidator, RefusesSchemasItCannotHonour) {
  // The last two would never end: "#" leads back to itself on the same value, and a goes through
  // anyOf to b, then through not back to a. Neither step moves deeper into the value, so they must
  // be refused at compile time.
  const std::vector<nlohmann::json> schemas = {
      {{"type", "text"}},
      {{"$ref", "#/definitions/missing"}},
      {{"$ref", "https://example.com/schema"}},
      {{"pattern", "(?=lookahead)"}},
      {{"oneOf", nlohmann::json::array()}},
      {{"minLength", -1}},
      {{"required", {1}}},
      nlohmann::json("object"),
      {{"$ref", "#"}},
      {{"definitions", {{"a", {{"anyOf", {{{"$ref", "#/definitions/b"}}}}}}, {"b", {{"not", {{"$ref", "#/definitions/a"}}}}}}},
       {"$ref", "#/definitions/a"}},
  };
  for (const auto& schema : schemas) EXPECT_FALSE(JsonSchemaValidator::compile(schema)) << schema.dump();
  // Recursion that descends into the value is fine.
  const auto tree = nlohmann::json::parse(R"({"type":"object","properties":{"child":{"$ref":"#"}}})");
  // Here the reference sits under properties, so a round of it consumes one level of the value and
  // ends with it. The second value below fails at its innermost child, which is 1 and not an
  // object.
  auto recursive = JsonSchemaValidator::compile(tree);
  ASSERT_TRUE(recursive);
  EXPECT_TRUE(recursive->is_valid(nlohmann::json::parse(R"({"child":{"child":{}}})")));
  EXPECT_FALSE(recursive->is_valid(nlohmann::json::parse(R"({"child":{"child":1}})")));
}

// Pins the order of errors as well as their content, since the tests of client texts depend on
// which fault comes first.
TEST(JsonSchemaValidator, ErrorsCarryLocationsNamesAndConstants) {
  const auto schema = nlohmann::json::parse(R"({
    "type": "object", "additionalProperties": false, "required": ["a", "b"],
    "properties": {"a/b": {"const": null}, "list": {"type": "array", "items": {"type": "integer"}}}
  })");
  auto validator = JsonSchemaValidator::compile(schema);
  ASSERT_TRUE(validator);
  const auto errors = validator->errors(nlohmann::json::parse(R"({"zz": 1, "y": 2, "a/b": 0, "list": [1, "x"]})"));
  // Five in all: one for both unknown names together, one for the constant, one for the list item,
  // and one for a and one for b, both missing. It must hold before the entries are indexed.
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[0].kind, SchemaErrorKind::AdditionalProperties);
  EXPECT_EQ(errors[0].names, (std::vector<std::string>{"y", "zz"}));
  EXPECT_EQ(errors[1].kind, SchemaErrorKind::Const);
  // A slash inside a key is written ~1 in a JSON pointer, so the key a/b stays one segment.
  EXPECT_EQ(errors[1].instance_location, "/a~1b");
  EXPECT_TRUE(errors[1].expected.is_null());
  EXPECT_EQ(errors[2].instance_location, "/list/1");
  EXPECT_EQ(errors[3].names, std::vector<std::string>{"a"});
  EXPECT_EQ(errors[4].names, std::vector<std::string>{"b"});
}

// Loads the two schema documents anew for a test. The texts are declared before the schemas built
// from them because members are initialised in declaration order; swapped, the constructors would
// be given strings that do not exist yet.
class ToolSchemaChecks : public ::testing::Test {
 protected:
  std::string apply_text_ = read_text("apply_operations.json");
  std::string ingest_text_ = read_text("ingest.json");
  EmbeddedSchema apply_{apply_text_};
  EmbeddedSchema ingest_{ingest_text_};

  static nlohmann::json apply_with(nlohmann::json operations) {
    return nlohmann::json{{"documentId", "d1"}, {"expectedVersion", 1}, {"atomic", true}, {"operations", operations}};
  }

  // Reduces a check to one comparable string, "ok" for accepted arguments and the client message
  // otherwise. On a refusal it also checks the envelope's constant parts, so the tables need to
  // list only the message.
  static std::string message_of(const EmbeddedSchema& schema, const nlohmann::json& arguments) {
    auto checked = validate_tool_input(schema, arguments);
    if (checked) return "ok";
    EXPECT_EQ(checked.error().error_code, StableErrorCode::InvalidArgument);
    EXPECT_EQ(checked.error().next_step, "请按 tools/list 返回的 inputSchema 修正对应字段后重试");
    EXPECT_FALSE(checked.error().data_affected);
    EXPECT_FALSE(checked.error().request_id);
    return checked.error().message;
  }
};

TEST_F(ToolSchemaChecks, InputFaultsAreNamedByTheirDeepestLocation) {
  const nlohmann::json clear = {{"type", "document.clear"}};
  const std::string long_text(65537, 'x');
  std::vector<nlohmann::json> thirteen(13, clear);
  // Two faults at different depths: the first operation lacks offset, reported at /operations/0,
  // and the last has an overlong text at /operations/12/text. The expected message names the last
  // one, so depth wins over position in the array.
  thirteen[0] = {{"type", "document.insert_text"}, {"paragraph_index", 0}, {"text", "x"}};
  thirteen[12] = {{"type", "document.append_paragraph"}, {"text", long_text}};
  nlohmann::json extra = apply_with({clear});
  extra["foo"] = 1;
  nlohmann::json no_id = apply_with({clear});
  no_id.erase("documentId");
  // Two names are missing at the same location, and the message is expected to give only the
  // first, documentId.
  nlohmann::json both_missing = apply_with({clear});
  both_missing.erase("documentId");
  both_missing.erase("expectedVersion");
  nlohmann::json shouting = apply_with({clear});
  shouting["atomic"] = "TRUE";

  // A type that is a string but unknown is called unsupported, while a type that is absent, not a
  // string, or sought in an operation that is not an object counts as missing. An unknown type
  // with an extra field, as in document.clear_all with x, is reported by the field. At the root
  // the field name is the empty string, hence the two spaces in the message for an array.
  const std::vector<std::pair<nlohmann::json, std::string>> table = {
      {apply_with({clear, {{"type", "document.insert_text"}, {"paragraph_index", 0}, {"text", "x"}}}),
       "参数 /operations/1 缺少必填字段 offset"},
      {apply_with({{{"type", "document.delete"}}}), "参数 /operations/0 的 operation 类型不支持：document.delete"},
      {apply_with({{{"text", "x"}}}), "参数 /operations/0 缺少必填字段 type"},
      {apply_with({{{"type", 7}}}), "参数 /operations/0 缺少必填字段 type"},
      {apply_with({"document.clear"}), "参数 /operations/0 缺少必填字段 type"},
      {apply_with({{{"type", "document.clear"}, {"x", 1}}}), "参数 /operations/0 包含未知字段 x"},
      {apply_with({{{"type", "document.clear_all"}, {"x", 1}}}), "参数 /operations/0 包含未知字段 x"},
      {apply_with({{{"type", "document.append_paragraph"}, {"text", long_text}}}),
       "参数 /operations/0/text 的字段 text 数量或长度超出限制"},
      {apply_with({{{"type", "document.replace_range"}, {"from_paragraph", -1}, {"to_paragraph", 0}, {"text", ""}}}),
       "参数 /operations/0/from_paragraph 的字段 from_paragraph 数量或长度超出限制"},
      {apply_with({{{"type", "document.insert_text"}, {"paragraph_index", "0"}, {"offset", 0}, {"text", ""}}}),
       "参数 /operations/0/paragraph_index 的字段 paragraph_index 类型或格式无效"},
      {apply_with({{{"type", "document.append_paragraph"}, {"text", "a"}, {"style", {{"color", "#0f0"}}}}}),
       "参数 /operations/0/style 的字段 style 类型或格式无效"},
      {apply_with(thirteen), "参数 /operations/12/text 的字段 text 数量或长度超出限制"},
      {apply_with(nlohmann::json::array()), "参数 /operations 的字段 operations 数量或长度超出限制"},
      {apply_with({clear, clear, "x"}), "参数 /operations/2 缺少必填字段 type"},
      {extra, "参数根对象 包含未知字段 foo"},
      {no_id, "参数根对象 缺少必填字段 documentId"},
      {both_missing, "参数根对象 缺少必填字段 documentId"},
      {shouting, "参数 /atomic 的字段 atomic 类型或格式无效"},
      {nlohmann::json::array(), "参数根对象 的字段  类型或格式无效"},
      {apply_with({clear}), "ok"},
  };
  // The dump is cut because some rows hold a text of 65537 characters.
  for (const auto& [arguments, expected] : table) EXPECT_EQ(message_of(apply_, arguments), expected) << arguments.dump().substr(0, 200);
}

// Arguments are either a path or a title with content, and nothing in them says which was meant.
// Mixing both or giving neither is therefore blamed on the root rather than on a missing or
// unknown field. Once the shape is clear the fault is named at its field.
TEST_F(ToolSchemaChecks, IngestShapesWithoutDiscriminatorAreTypeFaultsAtTheRoot) {
  // The wildcard path and the URL are both format faults at /path but differ in wording: the URL's
  // message has no field name, the form used for a violation without a field.
  const std::vector<std::pair<nlohmann::json, std::string>> table = {
      {{{"path", "/a.pdf"}, {"title", "t"}, {"content", "c"}}, "参数根对象 的字段  类型或格式无效"},
      {nlohmann::json::object(), "参数根对象 的字段  类型或格式无效"},
      {{{"path", "/a/*.pdf"}}, "参数 /path 的字段 path 类型或格式无效"},
      {{{"path", "https://x/a.pdf"}}, "参数 /path 字段类型或格式无效"},
      {{{"title", "t"}, {"content", std::string(30721, 'c')}}, "参数 /content 的字段 content 数量或长度超出限制"},
      {{{"path", "/home/me/a.pdf"}}, "ok"},
      {{{"title", "t"}, {"content", "c"}}, "ok"},
  };
  for (const auto& [arguments, expected] : table) EXPECT_EQ(message_of(ingest_, arguments), expected) << arguments.dump();
}

// The arguments lack both documentId and expectedVersion, two faults of one kind at the root. They
// collapse into a single violation, and the one kept is the first the validator gave.
TEST_F(ToolSchemaChecks, RepeatedFaultsAtOneLocationAreReportedOnceInValidatorOrder) {
  nlohmann::json arguments = {{"operations", {{{"type", "document.clear"}}}}};
  const auto violations = collect_violations(apply_, arguments);
  ASSERT_FALSE(violations.empty());
  EXPECT_EQ(violations.front().field, "documentId");
  EXPECT_EQ(std::count_if(violations.begin(), violations.end(),
                          [](const SchemaViolation& v) { return v.kind == ViolationKind::MissingRequired; }),
            1);
}

// Covers the wording apart from any validator, by building violations by hand as location, field,
// detail and kind.
TEST(SchemaViolationError, DetailAndKindDecideTheWording) {
  using K = ViolationKind;
  const std::optional<std::string> none;
  // A detail overrides the kind: the first two rows are marked as missing and over the limit, yet
  // read as type faults with the detail in brackets. An absent field and an empty one differ, the
  // empty one leaving a trailing space. An empty location is the root object, whereas "/" is
  // printed as it stands.
  const std::vector<std::pair<SchemaViolation, std::string>> table = {
      {{"/x", "x", "契约固定为布尔值 true", K::MissingRequired}, "参数 /x 的字段 x 类型或格式无效（契约固定为布尔值 true）"},
      {{"", none, "契约固定为 null", K::LimitExceeded}, "参数根对象 类型或格式无效（契约固定为 null）"},
      {{"/a", none, none, K::MissingRequired}, "参数 /a 缺少必填字段"},
      {{"/a", none, none, K::UnknownField}, "参数 /a 包含未知字段"},
      {{"/a", none, none, K::InvalidTypeOrFormat}, "参数 /a 字段类型或格式无效"},
      {{"/a", none, none, K::UnsupportedOperationType}, "参数 /a 的 operation 类型不支持"},
      {{"/a", none, none, K::LimitExceeded}, "参数 /a 数量或长度超出限制"},
      {{"/a", "", none, K::UnknownField}, "参数 /a 包含未知字段 "},
      {{"", "f", none, K::UnsupportedOperationType}, "参数根对象 的 operation 类型不支持：f"},
      {invalid_type_violation("/"), "参数 / 字段类型或格式无效"},
      {unsupported_operation_violation("/ops/1"), "参数 /ops/1 的 operation 类型不支持"},
  };
  for (const auto& [violation, expected] : table) {
    const ErrorEnvelope error = schema_violation_error(violation);
    EXPECT_EQ(error.message, expected);
    EXPECT_EQ(error.error_code, StableErrorCode::InvalidArgument);
  }
}

TEST(ToolSchemaConstants, ConstantFaultsCarryTheirExpectedValue) {
  const std::string text = R"({"type":"object","additionalProperties":false,
    "properties":{"ok":{"const":true},"gone":{"const":null},"kind":{"const":"fixed"}}})";
  EmbeddedSchema schema(text);
  // Only the constants true and null add a bracketed detail. The text constant "fixed" gets the
  // plain wording, so its expected value is not told to the client.
  const std::vector<std::pair<nlohmann::json, std::string>> table = {
      {{{"ok", false}}, "参数 /ok 的字段 ok 类型或格式无效（契约固定为布尔值 true）"},
      {{{"gone", 0}}, "参数 /gone 的字段 gone 类型或格式无效（契约固定为 null）"},
      {{{"kind", "other"}}, "参数 /kind 的字段 kind 类型或格式无效"},
  };
  for (const auto& [arguments, expected] : table) EXPECT_EQ(validate_tool_input(schema, arguments).error().message, expected);
}

TEST_F(ToolSchemaChecks, OutputThatBreaksItsSchemaIsWithheldWhole) {
  const std::string text = R"({"type":"object","additionalProperties":false,"required":["ok"],
    "properties":{"ok":{"type":"boolean"}}})";
  EmbeddedSchema output(text);
  EXPECT_TRUE(validate_tool_output(output, {{"ok", true}}));
  // An unknown field, a missing one and a wrong type are all refused with the same message. The
  // client learns neither the field nor its value, which the search for the extra key confirms.
  for (const nlohmann::json& result : {nlohmann::json{{"ok", true}, {"secret", "x"}}, nlohmann::json::object(),
                                       nlohmann::json{{"ok", 1}}}) {
    auto refused = validate_tool_output(output, result);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error_code, StableErrorCode::InternalError);
    EXPECT_EQ(refused.error().message, "工具输出不符合公开契约，已拒绝返回");
    EXPECT_EQ(refused.error().next_step, "请重试；本次调用未产生部分结果");
    EXPECT_EQ(refused.error().to_json_value().dump().find("secret"), std::string::npos);
  }
}

// The unresolved reference leaves no validator, and both checks then refuse instead of letting
// values through unchecked. The empty object shows this, as nothing in the schema's other rules
// would reject it.
TEST(ToolSchemaConstants, ASchemaThatDoesNotCompileRefusesEveryCall) {
  const std::string text = R"({"type":"object","additionalProperties":false,"properties":{"a":{"$ref":"#/nowhere"}}})";
  EmbeddedSchema schema(text);
  EXPECT_EQ(schema.validator(), nullptr);
  EXPECT_EQ(validate_tool_input(schema, nlohmann::json::object()).error().message, "参数 / 字段类型或格式无效");
  EXPECT_FALSE(validate_tool_output(schema, nlohmann::json::object()));
}

// The validator is first asked for inside the threads, so its creation is what they compete for. A
// call to validator() before they start would make the test pointless.
TEST(ToolSchemaConstants, ConcurrentFirstUsersShareOneValidator) {
  const std::string text = R"({"type":"object","additionalProperties":false})";
  EmbeddedSchema schema(text);
  std::vector<const JsonSchemaValidator*> seen(8);
  std::vector<std::thread> threads;
  // The vector already has its eight slots, so the threads write to separate elements without
  // reallocation. The index is captured by value because the loop goes on changing it.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = schema.validator(); });
  for (auto& thread : threads) thread.join();
  // Eight null pointers would also agree with one another, so a real validator is required first.
  ASSERT_NE(seen[0], nullptr);
  for (const auto* one : seen) EXPECT_EQ(one, seen[0]);
}

// Other spellings, nested flags and arrays must come through unchanged, leaving the schema to
// judge them.
TEST(NormalizeAtomicFlag, OnlyTheExactTopLevelTextBecomesTrue) {
  const std::vector<std::pair<nlohmann::json, nlohmann::json>> table = {
      {{{"atomic", "true"}}, {{"atomic", true}}},
      {{{"atomic", "True"}}, {{"atomic", "True"}}},
      {{{"atomic", "1"}}, {{"atomic", "1"}}},
      {{{"atomic", "false"}}, {{"atomic", "false"}}},
      {{{"atomic", false}}, {{"atomic", false}}},
      {{{"inner", {{"atomic", "true"}}}}, {{"inner", {{"atomic", "true"}}}}},
      {nlohmann::json::array({"true"}), nlohmann::json::array({"true"})},
  };
  // Copies the row, because the function rewrites its argument in place and the table is const.
  for (auto [arguments, expected] : table) {
    normalize_atomic_flag(arguments);
    EXPECT_EQ(arguments, expected);
  }
}

TEST(SchemaShape, DefectsAreNamedWithTheirPath) {
  // The "t" in the messages is the name passed in. Union branches must be closed and carry a type
  // property, but the row with null and a bare object shows that a nullable object is exempt. The
  // last row shows that definitions are not searched: its array without items draws no defect.
  const std::vector<std::pair<std::string, std::optional<std::string>>> table = {
      {R"({"type":"object","additionalProperties":false})", std::nullopt},
      {R"({"type":"array","items":{}})", "schema t root must be an object"},
      {R"({"type":"object"})", "schema t root must reject unknown fields"},
      {R"({"type":"object","additionalProperties":true})", "schema t root must reject unknown fields"},
      {R"({"type":"object","additionalProperties":false,"properties":{"a":{"type":"array"}}})",
       "schema t array at /properties/a must declare items"},
      {R"({"type":"object","additionalProperties":false,"properties":{"a":{"anyOf":[]}}})",
       "schema t union at /properties/a must not be empty"},
      {R"({"type":"object","additionalProperties":false,"properties":{"ops":{"type":"array","items":{"oneOf":[
          {"type":"object","additionalProperties":false,"properties":{"type":{"const":"a"}}},
          {"type":"object","additionalProperties":false,"properties":{"kind":{"const":"b"}}}]}}}})",
       "schema t union branch /properties/ops/items/oneOf/1 must carry a type discriminator"},
      {R"({"type":"object","additionalProperties":false,"anyOf":[
          {"type":"object","properties":{"type":{"enum":["a"]}}}]})",
       "schema t union branch /anyOf/0 must be closed"},
      {R"({"type":"object","additionalProperties":false,"properties":{"s":{"oneOf":[{"type":"null"},{"type":"object"}]}}})",
       std::nullopt},
      {R"({"type":"object","additionalProperties":false,"definitions":{"d":{"type":"array"}}})", std::nullopt},
  };
  for (const auto& [text, expected] : table) EXPECT_EQ(schema_shape_defect("t", nlohmann::json::parse(text)), expected) << text;
  // The schema documents used by the fixture above must meet the same rules.
  EXPECT_EQ(schema_shape_defect("t", nlohmann::json::parse(read_text("apply_operations.json"))), std::nullopt);
  EXPECT_EQ(schema_shape_defect("t", nlohmann::json::parse(read_text("ingest.json"))), std::nullopt);
}

TEST(EmbeddedSchemaDefect, NamesTheSchemaThatDoesNotCompileOrHasTheWrongShape) {
  // One schema per outcome: the first compiles but has an open root, the second has a closed root
  // but a reference that leads nowhere, and the third has neither defect. The messages thus show
  // which of the two checks spoke.
  const std::string open_root = R"({"type":"object"})";
  const std::string broken_ref = R"({"type":"object","additionalProperties":false,"$ref":"#/x"})";
  const std::string sound = R"({"type":"object","additionalProperties":false})";
  EmbeddedSchema open(open_root), broken(broken_ref), fine(sound);
  EXPECT_EQ(embedded_schema_defect("knowledge.list.input", open),
            "schema knowledge.list.input root must reject unknown fields");
  EXPECT_EQ(embedded_schema_defect("x.output", broken), "embedded MCP schema for x.output does not compile");
  EXPECT_EQ(embedded_schema_defect("x.input", fine), std::nullopt);
}

// The two schemas differ, so a descriptor that swapped or reused one would be noticed. Annotations
// are expected as an empty object, not null.
TEST(ToolDescriptorAssembly, CopiesBothSchemaDocuments) {
  const std::string input_text = R"({"type":"object","additionalProperties":false,"required":["q"],"properties":{"q":{"type":"string"}}})";
  const std::string output_text = R"({"type":"object","additionalProperties":false})";
  EmbeddedSchema input(input_text), output(output_text);
  const ToolDescriptor descriptor = tool_descriptor("search", "Search it.", input, output);
  EXPECT_EQ(descriptor.name, "search");
  EXPECT_EQ(descriptor.description, "Search it.");
  EXPECT_EQ(descriptor.input_schema, nlohmann::json::parse(input_text));
  EXPECT_EQ(descriptor.output_schema, nlohmann::json::parse(output_text));
  EXPECT_EQ(descriptor.annotations, nlohmann::json::object());
}

}  // namespace
}  // namespace ombrix::mcp
