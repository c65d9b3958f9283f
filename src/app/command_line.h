#pragma once
// The program's command line: `ombrix` runs the application, `ombrix invoke`
// and `ombrix events` talk to the running one, `--help` and `--version` only
// print.

#include <string>
#include <vector>

#include "platform/cli_client.h"

namespace ombrix::app {

inline constexpr int kCommandLineMisuse = 2;

// Runs the form that `words` (the arguments after the program name) ask for
// and returns the process exit status. With no words the application runs
// until it is asked to stop. `--help`/`-h`, `--version` and `invoke --help`
// print on `io.out` and return 0; any other word, or a word after those,
// prints the usage on `io.err` and returns kCommandLineMisuse. None of these
// looks at the data folder or the runtime folder.
int run_command_line(const std::vector<std::string>& words, const platform::CliStreams& io);

}  // namespace ombrix::app
