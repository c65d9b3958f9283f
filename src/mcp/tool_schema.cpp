/*
 * Checks tool arguments and results against embedded JSON Schemas and boils the validator's errors
 * down to one fault a client can act on. An EmbeddedSchema parses its text and compiles its
 * validator on first use; collect_violations runs that validator, maps its errors to
 * SchemaViolation records, then sorts and thins the list. The input check words the first
 * violation for the client, while the output check only asks whether there is one. Failed unions
 * are the hard case: the member's "type" picks a branch, which is compiled alone to find the fault
 * inside. The start-up shape check insists on the discriminators this needs.
 */
#include "mcp/tool_schema.h"

#include <algorithm>

#include "core/emergency_log.h"
#include "core/json_parse.h"
#include "mcp/mcp_messages.h"

namespace ombrix::mcp {
namespace {

constexpr std::size_t kSchemaMaxDepth = 512;
constexpr std::string_view kInputNextStep = "请按 tools/list 返回的 inputSchema 修正对应字段后重试";

// "/operations/0/type" gives "type"; a location without a slash, such as the root's "", comes back
// whole. Pointer escapes like "~1" are not decoded.
std::string last_pointer_segment(std::string_view location) {
  const auto slash = location.rfind('/');
  if (slash == std::string_view::npos) return std::string(location);
  return std::string(location.substr(slash + 1));
}

std::optional<std::string> field_from_location(std::string_view location) {
  std::string segment = last_pointer_segment(location);
  if (segment == "-") return std::nullopt;
  return segment;
}

// Only null and boolean constants are spelled out: an expected false gives "契约固定为布尔值 false". For
// other constants the absent detail makes message_for fall back to its general wording.
std::optional<std::string> constant_detail(const nlohmann::json& constant) {
  if (constant.is_null()) return std::string("契约固定为 null");
  if (constant.is_boolean()) return std::string("契约固定为布尔值 ") + (constant.get<bool>() ? "true" : "false");
  return std::nullopt;
}

// Null for a non-object node as well as a missing key, so callers can probe schema nodes of
// unknown shape. The result points into `node` and is good only while that document lives
// unchanged.
const nlohmann::json* member_at(const nlohmann::json& node, std::string_view key) {
  if (!node.is_object()) return nullptr;
  auto found = node.find(key);
  return found == node.end() ? nullptr : &*found;
}

const nlohmann::json* at_path(const nlohmann::json& node, std::initializer_list<std::string_view> keys) {
  const nlohmann::json* current = &node;
  for (std::string_view key : keys) {
    current = member_at(*current, key);
    if (!current) return nullptr;
  }
  return current;
}

// Matches the single-name form only: "type": ["array", "null"] is not an array here.
bool is_type(const nlohmann::json& node, std::string_view type) {
  const nlohmann::json* declared = member_at(node, "type");
  return declared && declared->is_string() && declared->get_ref<const std::string&>() == type;
}

// The schema node a location leads to, following items for arrays and
// properties otherwise; segments are used as written.
const nlohmann::json* schema_node_at(const nlohmann::json& document, std::string_view location) {
  const nlohmann::json* node = &document;
  std::size_t start = 0;
  // The bound is <= so that "" takes one turn with an empty segment and yields the document
  // itself; after the last segment start is size + 1, which ends the loop.
  while (start <= location.size()) {
    auto slash = location.find('/', start);
    if (slash == std::string_view::npos) slash = location.size();
    const std::string_view segment = location.substr(start, slash - start);
    start = slash + 1;
    if (segment.empty()) continue;
    // For "/operations/0/type" the walk takes properties.operations, then items whatever the index
    // says, then properties.type. A node that offers neither, such as a bare union, has no such
    // entry and ends the walk with null.
    node = is_type(*node, "array") ? member_at(*node, "items") : at_path(*node, {"properties", segment});
    if (!node) return nullptr;
  }
  return node;
}

const nlohmann::json* value_at(const nlohmann::json& value, const std::string& location) {
  try {
    const nlohmann::json::json_pointer pointer(location);
    if (!value.contains(pointer)) return nullptr;
    return &value.at(pointer);
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
}

// A "const" that differs does not settle it; "enum" is still consulted. The search compares JSON
// values, so a non-string enum entry never equals the type text.
bool branch_names_type(const nlohmann::json& branch, const std::string& type) {
  if (const auto* constant = at_path(branch, {"properties", "type", "const"})) {
    if (constant->is_string() && constant->get_ref<const std::string&>() == type) return true;
  }
  if (const auto* allowed = at_path(branch, {"properties", "type", "enum"}); allowed && allowed->is_array()) {
    return std::find(allowed->begin(), allowed->end(), nlohmann::json(type)) != allowed->end();
  }
  return false;
}

// Declared ahead because it and resolve_union call each other: the fault found inside a branch may
// itself be a failed union.
SchemaViolation violation_from_error(const SchemaError& error, const nlohmann::json& document,
                                     const nlohmann::json& root, const nlohmann::json& value);

// A oneOf or anyOf that failed at `location`: for a union of typed objects
// the fault inside the branch the member names, else a plain type fault.
// `document` is the schema (or union branch) the location is relative to,
// `root` the whole schema its "$ref" pointers lead into.
SchemaViolation resolve_union(const std::string& location, const nlohmann::json& document,
                              const nlohmann::json& root, const nlohmann::json& value) {
  const nlohmann::json* node = schema_node_at(document, location);
  if (!node) return unsupported_operation_violation(location);
  const nlohmann::json* branches = member_at(*node, "oneOf");
  if (!branches || !branches->is_array()) branches = member_at(*node, "anyOf");
  if (!branches || !branches->is_array()) return unsupported_operation_violation(location);
  // A single branch without a "type" member means the union cannot be told apart by type, so no
  // branch is singled out and the whole value is reported.
  for (const auto& branch : *branches) {
    if (!at_path(branch, {"properties", "type"})) {
      return SchemaViolation{location, last_pointer_segment(location), std::nullopt, ViolationKind::InvalidTypeOrFormat};
    }
  }
  const nlohmann::json* member = value_at(value, location);
  const nlohmann::json* type = member ? member_at(*member, "type") : nullptr;
  if (!type || !type->is_string()) {
    return SchemaViolation{location, std::string("type"), std::nullopt, ViolationKind::MissingRequired};
  }
  const std::string& type_text = type->get_ref<const std::string&>();
  const SchemaViolation unsupported{location, type_text, std::nullopt, ViolationKind::UnsupportedOperationType};
  auto chosen = std::find_if(branches->begin(), branches->end(),
                             [&](const nlohmann::json& branch) { return branch_names_type(branch, type_text); });
  if (chosen == branches->end()) return unsupported;
  // The branch keeps its "$ref" pointers into the whole schema: compiled
  // without it, a branch with a shared definition would fail and a known
  // type would be reported as unsupported.
  auto validator = JsonSchemaValidator::compile_part(*chosen, root);
  if (!validator) return unsupported;
  auto errors = validator->errors(*member);
  // The branch alone accepts the member, so the union failed for another reason, such as a second
  // matching oneOf branch, and there is no inner fault to show.
  if (errors.empty()) return unsupported;
  // Only the validator's first error in the branch is used. It is resolved against the branch and
  // the member, so its location starts at the member.
  SchemaViolation inner = violation_from_error(errors.front(), *chosen, root, *member);
  // Makes the location absolute again: "/operations/2" plus "/range/start" gives
  // "/operations/2/range/start", and an inner "" leaves the member's own location.
  inner.location = location + inner.location;
  return inner;
}

SchemaViolation violation_from_error(const SchemaError& error, const nlohmann::json& document,
                                     const nlohmann::json& root, const nlohmann::json& value) {
  const std::string& location = error.instance_location;
  auto plain = [&](ViolationKind kind, std::optional<std::string> field, std::optional<std::string> detail = {}) {
    return SchemaViolation{location, std::move(field), std::move(detail), kind};
  };
  switch (error.kind) {
    // With several missing or unknown names only the first is reported; a client meets the next
    // one on its retry.
    case SchemaErrorKind::Required:
      return plain(ViolationKind::MissingRequired,
                   error.names.empty() ? std::nullopt : std::optional<std::string>(error.names.front()));
    case SchemaErrorKind::AdditionalProperties:
      return plain(ViolationKind::UnknownField,
                   error.names.empty() ? std::nullopt : std::optional<std::string>(error.names.front()));
    case SchemaErrorKind::Const:
      return plain(ViolationKind::InvalidTypeOrFormat, field_from_location(location), constant_detail(error.expected));
    case SchemaErrorKind::Type:
    case SchemaErrorKind::Enum:
    case SchemaErrorKind::Pattern:
      return plain(ViolationKind::InvalidTypeOrFormat, field_from_location(location));
    case SchemaErrorKind::MinLength:
    case SchemaErrorKind::MaxLength:
    case SchemaErrorKind::MinItems:
    case SchemaErrorKind::MaxItems:
    case SchemaErrorKind::Minimum:
    case SchemaErrorKind::Maximum:
      return plain(ViolationKind::LimitExceeded, field_from_location(location));
    case SchemaErrorKind::AnyOf:
    case SchemaErrorKind::OneOfNotValid:
    case SchemaErrorKind::OneOfMultipleValid:
      return resolve_union(location, document, root, value);
    case SchemaErrorKind::Not:
    case SchemaErrorKind::FalseSchema:
      break;
  }
  return plain(ViolationKind::InvalidTypeOrFormat, std::nullopt);
}

std::string message_for(const SchemaViolation& violation) {
  const std::string subject =
      violation.location.empty() ? "参数根对象" : user_message_with(McpMessageKey::parameter_named, {violation.location});
  const auto& field = violation.field;
  if (violation.detail) {
    if (field) {
      return user_message_with(McpMessageKey::field_type_or_format_invalid_because, {subject, *field, *violation.detail});
    }
    return user_message_with(McpMessageKey::type_or_format_invalid_because, {subject, *violation.detail});
  }
  switch (violation.kind) {
    case ViolationKind::MissingRequired:
      return field ? subject + " 缺少必填字段 " + *field : subject + " 缺少必填字段";
    case ViolationKind::UnknownField:
      return field ? subject + " 包含未知字段 " + *field : subject + " 包含未知字段";
    case ViolationKind::InvalidTypeOrFormat:
      return field ? user_message_with(McpMessageKey::field_type_or_format_invalid, {subject, *field})
                   : subject + " 字段类型或格式无效";
    case ViolationKind::UnsupportedOperationType:
      return field ? subject + " 的 operation 类型不支持：" + *field : subject + " 的 operation 类型不支持";
    case ViolationKind::LimitExceeded:
      return field ? user_message_with(McpMessageKey::field_count_or_length_over_limit, {subject, *field})
                   : user_message_with(McpMessageKey::count_or_length_over_limit, {subject});
  }
  return subject;
}

// ---- shape check ----

std::optional<std::string> union_defect(std::string_view name, const nlohmann::json& node, const std::string& path,
                                        std::string_view keyword) {
  const nlohmann::json* branches = member_at(node, keyword);
  if (!branches || !branches->is_array()) return std::nullopt;
  const std::string prefix = "schema " + std::string(name) + " union";
  // Tested before all_of, which is true for no branches and would let an empty union through.
  if (branches->empty()) return prefix + " at " + path + " must not be empty";
  const bool all_objects =
      std::all_of(branches->begin(), branches->end(), [](const nlohmann::json& b) { return is_type(b, "object"); });
  // A union with any branch not declared "object", such as string or null, needs no discriminator.
  if (!all_objects) return std::nullopt;
  for (std::size_t i = 0; i < branches->size(); ++i) {
    const nlohmann::json& branch = (*branches)[i];
    const std::string where = prefix + " branch " + path + "/" + std::string(keyword) + "/" + std::to_string(i);
    // resolve_union chooses a branch by exactly these two keywords; without them a known type
    // could not be matched to its branch.
    if (!at_path(branch, {"properties", "type", "const"}) && !at_path(branch, {"properties", "type", "enum"})) {
      return where + " must carry a type discriminator";
    }
    const nlohmann::json* closed = member_at(branch, "additionalProperties");
    if (!closed || *closed != nlohmann::json(false)) return where + " must be closed";
  }
  return std::nullopt;
}

// Depth first, returning the first defect met. `path` grows as a pointer into the schema document,
// for example "/properties/operations/items", and goes into the fatal text.
std::optional<std::string> node_defect(std::string_view name, const nlohmann::json& node, const std::string& path) {
  if (is_type(node, "array") && !member_at(node, "items")) {
    return "schema " + std::string(name) + " array at " + path + " must declare items";
  }
  for (std::string_view keyword : {"oneOf", "anyOf"}) {
    if (auto defect = union_defect(name, node, path, keyword)) return defect;
  }
  if (const nlohmann::json* properties = member_at(node, "properties"); properties && properties->is_object()) {
    for (const auto& [member, subschema] : properties->items()) {
      if (auto defect = node_defect(name, subschema, path + "/properties/" + member)) return defect;
    }
  }
  if (const nlohmann::json* items = member_at(node, "items")) {
    if (auto defect = node_defect(name, *items, path + "/items")) return defect;
  }
  return std::nullopt;
}

}  // namespace

const nlohmann::json& EmbeddedSchema::document() const {
  std::call_once(document_once_, [this] {
    auto parsed = parse_json(text_, kSchemaMaxDepth);
    if (!parsed) panic_formatted("embedded MCP schema is not valid JSON: " + parsed.error().message);
    if (!parsed->is_object()) panic("embedded MCP schema root must be an object");
    document_ = std::move(parsed).value();
  });
  return document_;
}

const JsonSchemaValidator* EmbeddedSchema::validator() const {
  // A flag of its own is needed, since document() runs its call_once inside this one and sharing a
  // flag would deadlock. A failed compile still spends the flag, so every later call returns null.
  std::call_once(validator_once_, [this] {
    auto compiled = JsonSchemaValidator::compile(document());
    if (compiled) validator_.emplace(std::move(compiled).value());
  });
  return validator_ ? &*validator_ : nullptr;
}

std::vector<SchemaViolation> collect_violations(const EmbeddedSchema& schema, const nlohmann::json& value) {
  const JsonSchemaValidator* validator = schema.validator();
  // A schema that does not compile refuses every value, with one general fault at "/", rather than
  // letting it through unchecked.
  if (!validator) return {SchemaViolation{"/", std::nullopt, std::nullopt, ViolationKind::InvalidTypeOrFormat}};
  if (validator->is_valid(value)) return {};
  std::vector<SchemaViolation> violations;
  for (const SchemaError& error : validator->errors(value)) {
    violations.push_back(violation_from_error(error, schema.document(), schema.document(), value));
  }
  // Length in characters serves as depth: a location is longer than those of its parents, so
  // "/operations/0/range" comes before "/operations". Equal lengths keep the validator's order.
  std::stable_sort(violations.begin(), violations.end(), [](const SchemaViolation& a, const SchemaViolation& b) {
    return a.location.size() > b.location.size();
  });
  // std::unique keeps the first of each run: two missing fields of one object become one violation
  // carrying the first field's name. It sees neighbours only, so it has to follow the sort.
  auto repeated = std::unique(violations.begin(), violations.end(), [](const SchemaViolation& a, const SchemaViolation& b) {
    return a.location == b.location && a.kind == b.kind;
  });
  violations.erase(repeated, violations.end());
  return violations;
}

Status<ErrorEnvelope> validate_tool_input(const EmbeddedSchema& schema, const nlohmann::json& arguments) {
  auto violations = collect_violations(schema, arguments);
  if (violations.empty()) return Unit{};
  return make_err(schema_violation_error(violations.front()));
}

// The violations only decide yes or no; unlike for input, the message names no field or location
// of the withheld result.
Status<ErrorEnvelope> validate_tool_output(const EmbeddedSchema& schema, const nlohmann::json& result) {
  if (collect_violations(schema, result).empty()) return Unit{};
  return make_err(ErrorEnvelope::make(StableErrorCode::InternalError, "工具输出不符合公开契约，已拒绝返回",
                                      "请重试；本次调用未产生部分结果"));
}

ErrorEnvelope schema_violation_error(const SchemaViolation& violation) {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, message_for(violation), std::string(kInputNextStep));
}

SchemaViolation unsupported_operation_violation(std::string location) {
  return SchemaViolation{std::move(location), std::nullopt, std::nullopt, ViolationKind::UnsupportedOperationType};
}

SchemaViolation invalid_type_violation(std::string location) {
  return SchemaViolation{std::move(location), std::nullopt, std::nullopt, ViolationKind::InvalidTypeOrFormat};
}

void normalize_atomic_flag(nlohmann::json& arguments) {
  if (!arguments.is_object()) return;
  auto atomic = arguments.find("atomic");
  // Compares type and text together, so "True", "1" and the number 1 stay as they are. The flag
  // has to be rewritten before validate_tool_input sees the arguments.
  if (atomic != arguments.end() && *atomic == nlohmann::json("true")) *atomic = true;
}

std::optional<std::string> schema_shape_defect(std::string_view name, const nlohmann::json& document) {
  if (!is_type(document, "object")) return "schema " + std::string(name) + " root must be an object";
  // An absent "additionalProperties" means open in JSON Schema, so it counts as a defect just like
  // true.
  const nlohmann::json* closed = member_at(document, "additionalProperties");
  if (!closed || *closed != nlohmann::json(false)) {
    return "schema " + std::string(name) + " root must reject unknown fields";
  }
  return node_defect(name, document, "");
}

std::optional<std::string> embedded_schema_defect(std::string_view name, const EmbeddedSchema& schema) {
  // Compiling comes first: validator() also parses the text, so document() is ready for the shape
  // check.
  if (!schema.validator()) return "embedded MCP schema for " + std::string(name) + " does not compile";
  return schema_shape_defect(name, schema.document());
}

void check_embedded_schemas(const std::vector<std::pair<std::string_view, const EmbeddedSchema*>>& schemas) {
  for (const auto& [name, schema] : schemas) {
    if (auto defect = embedded_schema_defect(name, *schema)) panic_formatted(std::move(*defect));
  }
}

ToolDescriptor tool_descriptor(std::string name, std::string description, const EmbeddedSchema& input,
                               const EmbeddedSchema& output) {
  ToolDescriptor descriptor;
  descriptor.name = std::move(name);
  descriptor.description = std::move(description);
  // Copied member by member; document() has made sure the root is an object, so each item has its
  // real key.
  for (const auto& [key, value] : input.document().items()) descriptor.input_schema[key] = value;
  for (const auto& [key, value] : output.document().items()) descriptor.output_schema[key] = value;
  descriptor.annotations = nlohmann::json::object();
  return descriptor;
}

}  // namespace ombrix::mcp
