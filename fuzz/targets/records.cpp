// Command inputs as the socket, the CLI and MCP tools hand them over: one
// JSON text parsed by the shared reader and read as one input record,
// picked by the first byte.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json_parse.h"
#include "wire_records/knowledge_inputs.h"
#include "wire_records/mcp_tool_inputs.h"
#include "wire_records/record_reader.h"
#include "wire_records/sheet_inputs.h"

namespace {
template <typename T>
void read_as(const nlohmann::json& value) {
  (void)ombrix::read_value<T>(value);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto value = ombrix::parse_json(text);
  if (!value) return 0;
  switch (data[0] % 6) {
    case 0: read_as<ombrix::mcp::spreadsheet::ApplyInput>(*value); break;
    case 1: read_as<ombrix::mcp::document::ApplyInput>(*value); break;
    case 2: read_as<ombrix::mcp::knowledge::SearchInput>(*value); break;
    case 3: read_as<ombrix::BriskoSheetsEditsApplyInput>(*value); break;
    case 4: read_as<ombrix::KnowledgeProviderSaveInput>(*value); break;
    default: read_as<ombrix::BriskoSheetsRangeReadInput>(*value); break;
  }
  return 0;
}
