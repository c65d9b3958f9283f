#pragma once
// The rows of a worksheet's cell data read without the XML parser: a row
// whose markup is the plain form generators write (cells holding a value,
// a formula or an inline string of one plain run, attributes and text in
// ASCII, the five predefined entities) is turned into the start tags, end
// tags and texts the parser would report for it. Anything else in a row
// (rich inline strings, other child elements, character references, bytes
// outside ASCII, markup the parser would refuse) makes the scanner decline
// the row, and the parser reads it and all after it. Pure functions over
// the text; any thread may call.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::spreadsheet_engine {

struct ScannedAttribute {
  std::string_view qualified;
  std::string_view value;  // entities resolved
};

struct ScannedEvent {
  enum class Kind : std::uint8_t { Start, End, Text };
  Kind kind = Kind::Text;
  std::string_view text;  // the qualified name of a start or end tag, or the text
  std::uint32_t first_attribute = 0;
  std::uint32_t attributes = 0;
};

// One row's events, reused from row to row. The views point into the
// scanned text or into `decoded`.
struct ScannedRow {
  std::vector<ScannedEvent> events;
  std::vector<ScannedAttribute> attributes;
  std::deque<std::string> decoded;  // a deque: its strings never move
  void clear() {
    events.clear();
    attributes.clear();
    decoded.clear();
  }
};

// Scans the row element starting at text[at] (its '<'). On success the
// row's events are in `row` and the offset just past its end tag is
// returned; nullopt when the row is not of the plain form (`row` then
// holds nothing of use).
std::optional<std::size_t> scan_plain_row(std::string_view text, std::size_t at, ScannedRow& row);

}  // namespace ombrix::spreadsheet_engine
