// xlsx-sidecar: the spreadsheet engine program. Speaks the line protocol on
// its standard streams until its input ends.

#include <signal.h>
#include <unistd.h>

#include "sheets_engine/engine.h"
#include "sheets_engine/line_server.h"

int main() {
  // A host that goes away shows up as a failed write, not as a signal.
  ::signal(SIGPIPE, SIG_IGN);
  ombrix::sheets_engine::Engine engine;
  return ombrix::sheets_engine::serve_lines(engine, STDIN_FILENO, STDOUT_FILENO);
}
