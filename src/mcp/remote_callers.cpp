/*
 * Recognises tool calls that name a file on this machine by looking them up in a small table, and
 * builds the error for refusing them; deciding whether the caller is remote is left to the calling
 * code.
 */
#include "mcp/mcp_messages.h"
#include "mcp/remote_callers.h"

#include <array>
#include <utility>

namespace ombrix::mcp {
namespace {

// Every tool argument that names a file on this machine.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kLocalFileArguments{{
    {"knowledge.ingest", "path"},
}};

}  // namespace

std::optional<std::string_view> local_file_argument(std::string_view tool, const nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  for (const auto& [name, argument] : kLocalFileArguments) {
    // Presence alone counts, so a null path matches too.
    if (name == tool && arguments.contains(argument)) return argument;
  }
  return std::nullopt;
}

ErrorEnvelope remote_local_file_refusal() {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(McpMessageKey::remote_caller_cannot_import_paths),
                             user_message(McpMessageKey::send_content_with_title));
}

}  // namespace ombrix::mcp
