#pragma once
// The one-line JSON text of a request to the spreadsheet engine: the three
// fixed members, then the parameters flattened into the same object with
// every object's keys in ascending byte order, numbers keeping their kind.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "wire_records/spreadsheet_ops.h"

namespace ombrix::spreadsheet_host {

struct SidecarRequest {
  std::uint8_t version = 1;
  std::string request_id;
  std::string command;
  nlohmann::json params;  // an object, or null for none

  // Appends the compact request text (no line break) to `out`. Params that
  // are not an object or null cannot be flattened: "can only flatten structs
  // and maps (got a boolean)" and the like; `out` then holds a partial text
  // the caller discards.
  Status<std::string> serialize(std::string& out) const;
};

// The operations of one engine_apply request, each the object its line
// carries ("type" and the kind's keys), written from an ApplyOp without
// passing through text.
using EngineOperations = std::vector<nlohmann::json>;

// One {"name"?, "type": "sheet.create"} object per creation, in order; the
// name, as given, only when it holds more than Unicode white space.
void map_sheet_create_ops(std::span<const sheet_op::SheetCreate> creations, EngineOperations& out);

}  // namespace ombrix::spreadsheet_host
