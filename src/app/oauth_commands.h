#pragma once
// The Settings commands of the authorisation server, served for the
// dispatcher: the OAuth client registry and the persistent grants. The
// bodies live in src/oauth; this file takes the runtime owner's service and
// the `input`, runs the body and answers. Preview and add may fetch a
// metadata document, so they run on a thread of their own.

#include <span>

#include "app/command_table.h"

namespace ombrix::app {

// The dispatcher's rows of the twelve OAuth commands.
std::span<const CommandEntry> oauth_command_entries();

}  // namespace ombrix::app
