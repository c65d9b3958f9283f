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
    if (name == tool && arguments.contains(argument)) return argument;
  }
  return std::nullopt;
}

ErrorEnvelope remote_local_file_refusal() {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, "远程连接不能按本机路径导入文件",
                             "请改为在 content 中发送文件的文本内容，并提供 title");
}

}  // namespace ombrix::mcp
