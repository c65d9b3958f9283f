// Tool arguments as an MCP client sends them, checked against the document
// tools' schemas: the first byte picks the schema, the rest is the JSON
// text of the arguments. Every violation reported must point into the
// checked value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json_parse.h"
#include "mcp/document_tools.h"
#include "mcp/tool_schema.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& schemas = ombrix::mcp::document_tool_schemas();
  const auto& schema = *schemas[data[0] % schemas.size()].second;
  auto value = ombrix::parse_json(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!value) return 0;
  ombrix::mcp::normalize_atomic_flag(*value);
  for (const auto& violation : ombrix::mcp::collect_violations(schema, *value)) {
    if (!violation.location.empty()) {
      const nlohmann::json::json_pointer pointer(violation.location);
      // An unknown member is reported at its own location, which the value holds.
      if (!value->contains(pointer)) __builtin_trap();
    }
  }
  (void)ombrix::mcp::validate_tool_input(schema, *value);
  return 0;
}
