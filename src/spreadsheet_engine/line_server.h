#pragma once
// The engine's side of the line protocol: one JSON request per line on the
// input, one response line per request on the output, answered by id in
// whatever order the work finishes. Requests run on a pool of workers, so a
// long export never holds up a read; "cancel" is answered at once.

#include <cstddef>
#include <cstdint>

#include "spreadsheet_engine/engine.h"

namespace ombrix::spreadsheet_engine {

struct ServerLimits {
  std::size_t line_bytes = 16 * 1024 * 1024;  // one request line
  std::size_t workers = 4;                    // requests in flight
  std::size_t queued = 256;                   // requests waiting for a worker
};

// Reads requests from `input_fd` until it ends, answers on `output_fd`, and
// returns once every accepted request has been answered. Returns 0, or 1
// when the output can no longer be written.
int serve_lines(Engine& engine, int input_fd, int output_fd, const ServerLimits& limits = {});

}  // namespace ombrix::spreadsheet_engine
