#pragma once
// Table helpers for the record tests: JSON text in, a record or the exact
// refusal text out.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "wire_records/record_reader.h"

namespace ombrix::testing {

inline nlohmann::json parse_text(std::string_view text) {
  auto parsed = parse_json_value(text);
  EXPECT_TRUE(parsed.ok()) << "test JSON does not parse: " << text;
  return parsed.ok() ? std::move(parsed).value() : nlohmann::json();
}

// The refusal text, or "<read>" when the value reads.
template <RecordType T>
std::string refusal_of(std::string_view text) {
  auto read = from_json_value<T>(parse_text(text));
  return read.ok() ? "<read>" : read.error().message;
}

struct Refusal {
  std::string_view text;
  std::string_view message;
};

template <RecordType T>
void expect_refusals(std::initializer_list<Refusal> cases) {
  for (const auto& c : cases) EXPECT_EQ(refusal_of<T>(c.text), c.message) << "input: " << c.text;
}

template <RecordType T>
struct Reads {
  std::string_view text;
  T record;
};

template <RecordType T>
void expect_reads(std::initializer_list<Reads<T>> cases) {
  for (const auto& c : cases) {
    auto read = from_json_value<T>(parse_text(c.text));
    if (!read.ok()) {
      ADD_FAILURE() << "input: " << c.text << " refused with: " << read.error().message;
      continue;
    }
    EXPECT_TRUE(*read == c.record) << "input: " << c.text << " read other values";
  }
}

}  // namespace ombrix::testing
