#pragma once
// Where a piece of parsed text comes from in its source file, and the stored
// form of a chunk's locator. One type for the parser, the chunker and the
// metadata store, so a locator written by one is read back by the others.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/result.h"

namespace ombrix::knowledge {

// Ranges count from 1 and include both ends.
struct PdfPagesLocator {
  std::uint32_t start = 0, end = 0;
  bool operator==(const PdfPagesLocator&) const = default;
};
struct DocxLocator {
  std::uint32_t paragraph_start = 0, paragraph_end = 0;
  std::vector<std::string> heading_path;  // outermost heading first
  bool operator==(const DocxLocator&) const = default;
};
struct TextLinesLocator {
  std::uint32_t start = 0, end = 0;
  bool operator==(const TextLinesLocator&) const = default;
};
struct CsvRowsLocator {
  std::uint32_t start = 0, end = 0;
  bool operator==(const CsvRowsLocator&) const = default;
};
struct XlsxRowsLocator {
  std::string sheet;
  std::uint32_t start = 0, end = 0;
  bool operator==(const XlsxRowsLocator&) const = default;
};
struct UnavailableLocator {
  bool operator==(const UnavailableLocator&) const = default;
};

struct LocatorReadError {
  std::string message;
};

class SourceLocator {
 public:
  using Variant = std::variant<PdfPagesLocator, DocxLocator, TextLinesLocator, CsvRowsLocator,
                               XlsxRowsLocator, UnavailableLocator>;

  SourceLocator() : value_(UnavailableLocator{}) {}
  template <typename T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::decay_t<T>, SourceLocator>)
  SourceLocator(T&& value) : value_(std::forward<T>(value)) {}

  const Variant& value() const { return value_; }
  bool is_unavailable() const { return std::holds_alternative<UnavailableLocator>(value_); }

  // "pdf_pages", "docx", "text_lines", "csv_rows", "xlsx_rows" or "unavailable".
  std::string_view kind() const;

  // Compact JSON object: "kind" first, then the variant's fields in order.
  std::string serialize() const;

  // Reads the object form (the "kind" member anywhere, foreign members
  // ignored, repeated members refused) or the array form (the kind, then
  // exactly the variant's fields in order).
  static Result<SourceLocator, LocatorReadError> from_json_content(std::string_view text);

  // One locator covering both: ranges widen to span both, heading paths
  // shrink to their common prefix; different kinds or sheets give
  // Unavailable.
  static SourceLocator merge(const SourceLocator& a, const SourceLocator& b);

  bool operator==(const SourceLocator&) const = default;

 private:
  Variant value_;
};

// The stored form of a chunk's locator.
struct ChunkSourceSpan {
  SourceLocator locator;

  // {"locator":...}, or the empty text when there is no locator.
  static std::string to_json(const std::optional<SourceLocator>& locator);

  // Reads {"locator":...} (other members ignored) or a one-element array
  // holding the locator.
  static Result<ChunkSourceSpan, LocatorReadError> from_json_content(std::string_view text);
};

}  // namespace ombrix::knowledge
