// xlsx-sidecar: the spreadsheet engine program. Speaks the line protocol on
// its standard streams until its input ends.

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include "sheets_engine/engine.h"
#include "sheets_engine/line_server.h"

int main() {
  // A host that goes away shows up as a failed write, not as a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // One heap for all workers: a workbook loaded on one worker and read or
  // exported on another then reuses the same freed memory instead of
  // growing a second arena.
  ::mallopt(M_ARENA_MAX, 1);
  ombrix::sheets_engine::Engine engine;
  return ombrix::sheets_engine::serve_lines(engine, STDIN_FILENO, STDOUT_FILENO);
}
