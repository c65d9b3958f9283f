// The operations schema of apply_operations is written out for clients
// beside the records the items are read into. Both must name the same
// kinds and, kind by kind, the same keys with the same required ones, or a
// client following the schema is refused by the reader (or the reader takes
// what the schema forbids).

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "mcp/spreadsheet_tools.h"
#include "wire_records/spreadsheet_ops.h"

namespace ombrix::mcp {
namespace {

using nlohmann::json;

const EmbeddedSchema* apply_input_schema() {
  for (const auto& [name, schema] : spreadsheet_tool_schemas()) {
    if (name == "spreadsheet.apply_operations.input") return schema;
  }
  return nullptr;
}

const json& operation_alternatives() {
  if (const EmbeddedSchema* schema = apply_input_schema())
    return schema->document().at("properties").at("operations").at("items").at("oneOf");
  static const json none = json::array();
  return none;
}

struct Keys {
  std::set<std::string> all;
  std::set<std::string> required;
  bool operator==(const Keys&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Keys& keys) {
  out << "all:";
  for (const auto& key : keys.all) out << ' ' << key;
  out << "; required:";
  for (const auto& key : keys.required) out << ' ' << key;
  return out;
}

Keys schema_keys(const json& alternative) {
  Keys keys;
  for (const auto& [key, value] : alternative.at("properties").items()) {
    if (key != "type") keys.all.insert(key);
  }
  for (const auto& key : alternative.at("required")) {
    if (key != "type") keys.required.insert(key.get<std::string>());
  }
  return keys;
}

Keys record_keys(const RecordShape& shape) {
  Keys keys;
  for (const auto& field : shape.fields) {
    keys.all.insert(std::string(field.key));
    if (field.presence == Presence::Required) keys.required.insert(std::string(field.key));
  }
  return keys;
}

TEST(SpreadsheetSchemaRecords, EachPublicKindHasTheSchemaKeysOfItsRecord) {
  const json& alternatives = operation_alternatives();
  ASSERT_TRUE(alternatives.is_array());
  const auto shapes = sheet_op::member_shapes("McpOperation", UnknownKeys::Refuse);
  std::vector<std::string> kinds;
  for (const auto& alternative : alternatives) {
    const std::string kind = alternative.at("properties").at("type").at("const").get<std::string>();
    kinds.push_back(kind);
    const auto index = ApplyOp::variant_from_name(kind);
    ASSERT_TRUE(index.ok()) << kind;
    EXPECT_EQ(schema_keys(alternative), record_keys(shapes[*index])) << kind;
    // The reader refuses unknown keys, and so must the schema.
    EXPECT_EQ(alternative.value("additionalProperties", true), false) << kind;
  }
  const auto public_names = ApplyOp::public_names();
  EXPECT_EQ(kinds, std::vector<std::string>(public_names.begin(), public_names.end()));
}

// The item schemas are made from the kinds' descriptions; the schema
// handed out stays, as JSON, the one clients already know, descriptions,
// bounds and references included.
TEST(SpreadsheetSchemaRecords, ApplyInputSchemaIsTheKnownSchema) {
  std::ifstream in(std::string(OMBRIX_SOURCE_DIR) + "/src/mcp/tests/schemas/spreadsheet_apply_operations_input.json",
                   std::ios::binary);
  ASSERT_TRUE(in.good());
  const json known = json::parse(std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  const EmbeddedSchema* schema = apply_input_schema();
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(schema->document(), known);
  EXPECT_EQ(json::parse(std::string(schema->text())), known);
}

}  // namespace
}  // namespace ombrix::mcp
