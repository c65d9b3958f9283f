#pragma once
// The Settings commands of the authorisation server, served for the
// dispatcher: the OAuth client registry and the persistent grants. The
// bodies live in src/oauth; this file takes the runtime owner's service and
// the `input`, runs the body and answers. Preview and add may fetch a
// metadata document, so they run on a thread of their own.

#include <string_view>
#include <vector>

#include "app/command_call.h"

namespace ombrix::app {

// Whether `command` is one of the twelve OAuth commands.
bool is_oauth_command(std::string_view command);
std::vector<std::string_view> oauth_command_names();

void serve_oauth_command(CommandCall& call);

}  // namespace ombrix::app
