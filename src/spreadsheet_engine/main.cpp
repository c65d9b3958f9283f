// xlsx-sidecar: the spreadsheet engine program. Speaks the line protocol on
// its standard streams until its input ends.

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include "spreadsheet_engine/engine.h"
#include "spreadsheet_engine/line_server.h"

int main() {
  // A host that goes away shows up as a failed write, not as a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // One heap for all workers: a workbook loaded on one worker and read or
  // exported on another then reuses the same freed memory instead of
  // growing a second arena.
  ::mallopt(M_ARENA_MAX, 1);
  // Large blocks (cell tables, answers, compressed parts) always get pages
  // of their own: freed, they go back to the system at once, and grown,
  // they are remapped rather than copied. Left to itself the allocator
  // raises this bound after each such block is freed and then serves the
  // next ones from the heap, where freed pages stay resident.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  ombrix::spreadsheet_engine::Engine engine;
  return ombrix::spreadsheet_engine::serve_lines(engine, STDIN_FILENO, STDOUT_FILENO);
}
