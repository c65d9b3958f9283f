#include "mcp/input_conversions.h"

#include <optional>
#include <type_traits>
#include <variant>

#include "core/utf8.h"
#include "knowledge/ingest/source_excerpt.h"
#include "mcp/mcp_messages.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"

namespace ombrix::mcp {
namespace {

bool is_drive_prefix(std::string_view segment) {
  return segment.size() == 2 && segment[1] == ':' &&
         ((segment[0] >= 'A' && segment[0] <= 'Z') || (segment[0] >= 'a' && segment[0] <= 'z'));
}

// The last name a path ends in; nothing for a bare root or drive, or a
// path ending in "..".
std::optional<std::string_view> final_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    auto separator = path.find_first_of("/\\", start);
    if (separator == std::string_view::npos) separator = path.size();
    std::string_view segment = path.substr(start, separator - start);
    start = separator + 1;
    if (first && segment.size() > 2 && is_drive_prefix(segment.substr(0, 2))) segment.remove_prefix(2);
    else if (first && is_drive_prefix(segment)) segment = {};
    first = false;
    if (segment.empty() || segment == ".") continue;
    last = segment;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

}  // namespace

Result<documents::InputOperation, ErrorEnvelope> into_document_op(documents::InputOperation operation) {
  const bool too_long = std::visit(
      [](const auto& op) {
        if constexpr (std::is_same_v<std::decay_t<decltype(op)>, documents::Clear>) {
          return false;
        } else {
          return count_code_points(op.text) > kOperationTextMaxChars;
        }
      },
      operation);
  if (too_long) {
    return make_err(ErrorEnvelope::make(StableErrorCode::PayloadTooLarge, user_message(McpMessageKey::operation_text_over_65536_characters),
                                        user_message(SpreadsheetHostMessageKey::shorten_text)));
  }
  return operation;
}

Result<std::vector<documents::InputOperation>, ErrorEnvelope> into_document_ops(
    std::vector<documents::InputOperation> operations) {
  std::vector<documents::InputOperation> converted;
  converted.reserve(operations.size());
  for (auto& operation : operations) {
    auto one = into_document_op(std::move(operation));
    if (!one) return make_err(std::move(one).error());
    converted.push_back(std::move(one).value());
  }
  return converted;
}

std::string ingest_display_name_from_path(std::string_view path) {
  auto component = final_component(path);
  const std::string_view candidate = component && is_valid_utf8(*component) ? *component : "document";
  return knowledge::display_filename_from_path(candidate);
}

}  // namespace ombrix::mcp
