#pragma once
// The input and output contracts of MCP tools: each tool's two JSON Schema
// texts compiled into the program, the start-up check of their shape, the
// input check that names the deepest fault to the client in one stable
// error, and the output check that withholds a non-conforming result whole.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error_envelope.h"
#include "core/result.h"
#include "mcp/json_schema.h"
#include "mcp/integration_registry.h"

namespace ombrix::mcp {

// One schema text of the program. Its document and validator are made once,
// on first use, by whichever thread comes first; later users share them
// without a lock. Not copyable: tools refer to their constants directly.
// The text is not copied; it is a string literal of the program.
class EmbeddedSchema {
 public:
  explicit EmbeddedSchema(std::string_view text) : text_(text) {}
  EmbeddedSchema(const EmbeddedSchema&) = delete;
  EmbeddedSchema& operator=(const EmbeddedSchema&) = delete;

  std::string_view text() const { return text_; }
  // The parsed text. A text that is not JSON, or whose root is not an
  // object, is a defect of the build and ends the process.
  const nlohmann::json& document() const;
  // The compiled validator, or null when the document does not compile.
  const JsonSchemaValidator* validator() const;

 private:
  std::string_view text_;
  mutable std::once_flag document_once_;
  mutable nlohmann::json document_;
  mutable std::once_flag validator_once_;
  mutable std::optional<JsonSchemaValidator> validator_;
};

enum class ViolationKind : std::uint8_t {
  MissingRequired,
  UnknownField,
  InvalidTypeOrFormat,
  UnsupportedOperationType,
  LimitExceeded,
};

struct SchemaViolation {
  std::string location;  // JSON Pointer into the checked value; "" is the value itself
  std::optional<std::string> field;
  std::optional<std::string> detail;
  ViolationKind kind = ViolationKind::InvalidTypeOrFormat;

  bool operator==(const SchemaViolation&) const = default;
};

// Every violation of `value`, deepest location first (stable for equal
// depths), with neighbours of the same location and kind reported once.
std::vector<SchemaViolation> collect_violations(const EmbeddedSchema& schema, const nlohmann::json& value);

// INVALID_ARGUMENT naming the deepest violation, or ok.
Status<ErrorEnvelope> validate_tool_input(const EmbeddedSchema& schema, const nlohmann::json& arguments);
// INTERNAL_ERROR when `result` breaks the schema in any way, or ok.
Status<ErrorEnvelope> validate_tool_output(const EmbeddedSchema& schema, const nlohmann::json& result);

// The client-facing INVALID_ARGUMENT record for one violation.
ErrorEnvelope schema_violation_error(const SchemaViolation& violation);
SchemaViolation unsupported_operation_violation(std::string location);
SchemaViolation invalid_type_violation(std::string location);

// A top-level "atomic" member holding the string "true" becomes the boolean
// true; every other spelling is left for the input check to refuse.
void normalize_atomic_flag(nlohmann::json& arguments);

// The shape defect of a schema document that the error reporting relies on
// not being there (closed roots and union branches, discriminated object
// unions, arrays with items), as the fatal text naming `name`; nothing when
// the shape holds.
std::optional<std::string> schema_shape_defect(std::string_view name, const nlohmann::json& document);

// The fatal text for a schema that does not compile or breaks a shape rule,
// or nothing; makes the schema ready.
std::optional<std::string> embedded_schema_defect(std::string_view name, const EmbeddedSchema& schema);

// Makes every schema ready and checks its shape, in order; any defect ends
// the process with its text. Integrations call it when they are built.
void check_embedded_schemas(const std::vector<std::pair<std::string_view, const EmbeddedSchema*>>& schemas);

// A tool's listing entry: name, description, copies of both schema
// documents, empty annotations.
ToolDescriptor tool_descriptor(std::string name, std::string description, const EmbeddedSchema& input,
                               const EmbeddedSchema& output);

}  // namespace ombrix::mcp
