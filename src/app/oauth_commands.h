#pragma once
// The Settings commands of the authorisation server, served for the
// dispatcher: the OAuth client registry and the persistent grants. The
// bodies live in src/oauth; this file takes the runtime owner's service and
// the `input`, runs the body and answers. Preview and add may fetch a
// metadata document, so they run on a thread of their own.

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/command_channel.h"
#include "platform/shell.h"

namespace ombrix::app {

// Whether `command` is one of the twelve OAuth commands.
bool is_oauth_command(std::string_view command);
std::vector<std::string_view> oauth_command_names();

void serve_oauth_command(platform::Shell& shell, std::string_view command, const nlohmann::json& payload,
                         platform::CommandResponder& responder);

}  // namespace ombrix::app
