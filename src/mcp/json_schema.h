#pragma once
// A JSON Schema validator for the keywords our tool schemas use, with their
// draft 2020-12 meanings: type, properties, required, additionalProperties,
// const, enum, oneOf, anyOf, allOf, not, items, minItems, maxItems,
// minLength, maxLength (in code points), minimum, maximum, pattern and
// local "$ref" pointers. Other keywords are annotations and are ignored.
//
// Errors are enumerated in a fixed order: keywords of one schema in
// ascending byte order of their names, members of an object in ascending
// byte order, array items by index. A failed oneOf, anyOf or not is one
// error at its own location; allOf branches and "$ref" targets report the
// errors of the keywords that failed inside them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace ombrix::mcp {

enum class SchemaErrorKind : std::uint8_t {
  Required,              // names: the missing member
  AdditionalProperties,  // names: the refused members, ascending
  Const,                 // expected: the constant
  Type,
  Enum,
  Pattern,
  MinLength,
  MaxLength,
  MinItems,
  MaxItems,
  Minimum,
  Maximum,
  OneOfNotValid,       // no branch matched
  OneOfMultipleValid,  // more than one branch matched
  AnyOf,
  Not,
  FalseSchema,
};

struct SchemaError {
  SchemaErrorKind kind = SchemaErrorKind::FalseSchema;
  std::string instance_location;  // RFC 6901 pointer into the validated value
  std::vector<std::string> names;
  nlohmann::json expected;
};

class JsonSchemaValidator {
 public:
  // Compiles a schema document (an object or a boolean). The error text
  // names the keyword that could not be compiled and its schema location.
  static Result<JsonSchemaValidator, std::string> compile(const nlohmann::json& document);
  // Compiles `schema`, a part of `document`, on its own, with its "$ref"
  // pointers resolved in `document`.
  static Result<JsonSchemaValidator, std::string> compile_part(const nlohmann::json& schema,
                                                               const nlohmann::json& document);

  bool is_valid(const nlohmann::json& value) const;
  // Every error of `value`, empty when it is valid.
  std::vector<SchemaError> errors(const nlohmann::json& value) const;

  struct Compiled;

 private:
  explicit JsonSchemaValidator(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

// `segment` escaped for a JSON Pointer ("~" as "~0", "/" as "~1").
std::string escape_pointer_segment(std::string_view segment);

}  // namespace ombrix::mcp
