#pragma once
// Edit operations for engine tests, read from their JSON form as the host
// sends them; an operation that does not read fails the test.

#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "spreadsheet_engine/workbook_edits.h"

namespace ombrix::spreadsheet_engine::testing {

inline std::vector<ApplyOp> ops_of(const nlohmann::json& list) {
  std::vector<ApplyOp> out;
  for (const auto& item : list) {
    auto op = ApplyOp::from_json_value(item);
    EXPECT_TRUE(op) << item.dump() << ": " << (op ? "" : op.error().message);
    if (op) out.push_back(std::move(op).value());
  }
  return out;
}

}  // namespace ombrix::spreadsheet_engine::testing
