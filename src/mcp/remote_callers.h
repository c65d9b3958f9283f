#pragma once
// What a caller on another machine may not ask for. A client authenticated
// by an OAuth access token through the tunnel ingress acts from elsewhere:
// a tool argument that names a file on this machine would let it read any
// file the user can, so such calls are refused and the client is told to
// send the content itself. Local clients keep every argument.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error_envelope.h"
#include "http_server/authenticated_caller.h"

namespace ombrix::mcp {

using http::CallerReach;

// The argument of the qualified tool `tool` that names a local file, when
// `arguments` carries it; nothing otherwise.
std::optional<std::string_view> local_file_argument(std::string_view tool, const nlohmann::json& arguments);

// The error record of a remote call that named a local file.
ErrorEnvelope remote_local_file_refusal();

}  // namespace ombrix::mcp
