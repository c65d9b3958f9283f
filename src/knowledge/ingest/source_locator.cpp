/*
 * Turns locators into JSON text and back, and merges two of them into one. Reading goes in stages:
 * the text becomes a JsonTree, from_tree picks the array or the object reader, known_kind settles
 * the kind, and both readers hand from_fields the same list of field nodes, so values are checked
 * in one place. That list holds bare pointers into the tree, which must stay alive until
 * from_fields has copied the values out. The first problem met ends the read and travels up as a
 * LocatorReadError.
 */
#include "knowledge/ingest/source_locator.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/json_writer.h"
#include "knowledge/ingest/json_tree.h"

namespace ombrix::knowledge {
namespace {

// Indexed by the variant's index in SourceLocator::kind(), so the order must match the
// alternatives of SourceLocator::Variant exactly. A new kind also needs its place in field_names
// and from_fields.
constexpr std::array<std::string_view, 6> kKinds = {"pdf_pages", "docx",      "text_lines",
                                                     "csv_rows",  "xlsx_rows", "unavailable"};

using Fields = std::vector<const JsonTree*>;
using Read = Result<SourceLocator, LocatorReadError>;

Err<LocatorReadError> refuse(std::string message) { return make_err(LocatorReadError{std::move(message)}); }

// This order is the contract between the readers and from_fields: it sets the positions in the
// array form and the slots the object form fills. The last return serves the three kinds that are
// a plain range.
std::vector<std::string_view> field_names(std::string_view kind) {
  if (kind == "docx") return {"paragraph_start", "paragraph_end", "heading_path"};
  if (kind == "xlsx_rows") return {"sheet", "start", "end"};
  if (kind == "unavailable") return {};
  return {"start", "end"};
}

// The bound is checked before the cast, so no value is cut down: 4294967295 passes, 4294967296
// gives nothing. Any node not typed Unsigned gives nothing as well.
std::optional<std::uint32_t> read_u32(const JsonTree& node) {
  if (node.type != JsonTree::Type::Unsigned || node.number > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(node.number);
}

// An empty array gives an empty list, which is a valid heading path; one item that is not a string
// refuses the whole array.
std::optional<std::vector<std::string>> read_strings(const JsonTree& node) {
  if (node.type != JsonTree::Type::Array) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : node.items) {
    if (item.type != JsonTree::Type::String) return std::nullopt;
    out.push_back(item.text);
  }
  return out;
}

// `first` is the index of the start field, with the end field right after it. It is 0 for the
// plain ranges and 1 for spreadsheet rows, whose sheet name comes first.
template <typename Range>
Read range_from(const Fields& f, std::size_t first) {
  const auto start = read_u32(*f[first]);
  const auto end = read_u32(*f[first + 1]);
  if (!start || !end) return refuse("locator range bounds must be integers from 0 to 4294967295");
  Range range;
  range.start = *start;
  range.end = *end;
  return SourceLocator(std::move(range));
}

// `f` holds exactly the variant's fields, in table order.
Read from_fields(std::string_view kind, const Fields& f) {
  if (kind == "pdf_pages") return range_from<PdfPagesLocator>(f, 0);
  if (kind == "text_lines") return range_from<TextLinesLocator>(f, 0);
  if (kind == "csv_rows") return range_from<CsvRowsLocator>(f, 0);
  if (kind == "unavailable") return SourceLocator(UnavailableLocator{});
  if (kind == "docx") {
    const auto start = read_u32(*f[0]);
    const auto end = read_u32(*f[1]);
    if (!start || !end) return refuse("locator paragraph bounds must be integers from 0 to 4294967295");
    auto path = read_strings(*f[2]);
    if (!path) return refuse("heading_path must be an array of strings");
    return SourceLocator(DocxLocator{*start, *end, std::move(*path)});
  }
  // Only xlsx_rows is left here, because known_kind has refused every name outside kKinds. A kind
  // added there without a branch above would be read as spreadsheet rows.
  if (f[0]->type != JsonTree::Type::String) return refuse("sheet must be a string");
  auto rows = range_from<XlsxRowsLocator>(f, 1);
  if (!rows) return rows;
  // range_from fills only the bounds, so the sheet name is put into a copy of its result.
  auto sheet_rows = std::get<XlsxRowsLocator>(rows->value());
  sheet_rows.sheet = f[0]->text;
  return SourceLocator(std::move(sheet_rows));
}

// Returns the view held in kKinds rather than one of the node's text, so the kind does not depend
// on the tree's lifetime.
Result<std::string_view, LocatorReadError> known_kind(const JsonTree& node) {
  if (node.type != JsonTree::Type::String) return refuse("locator kind must be a string");
  for (const auto kind : kKinds) {
    if (kind == node.text) return kind;
  }
  std::string message = "unknown locator kind `" + node.text + "`, expected one of ";
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    message += (i ? ", `" : "`") + std::string(kKinds[i]) + "`";
  }
  return refuse(std::move(message));
}

Read from_array(const JsonTree& node) {
  if (node.items.empty()) return refuse("locator array is empty");
  const auto kind = known_kind(node.items[0]);
  if (!kind) return make_err(kind.error());
  // The extra one is the kind itself. ["xlsx_rows","S",2,5] has 4 items against 3 names plus 1,
  // and its fields become "S", 2, 5. The check also keeps from_fields from indexing past the list.
  if (node.items.size() != field_names(*kind).size() + 1) return refuse("locator array has the wrong length");
  Fields fields;
  for (std::size_t i = 1; i < node.items.size(); ++i) fields.push_back(&node.items[i]);
  return from_fields(*kind, fields);
}

Read from_object(const JsonTree& node) {
  const JsonTree* kind_node = nullptr;
  // The kind needs a pass of its own, since it may come after the fields whose names depend on it.
  // keys[i] names the value in items[i].
  for (std::size_t i = 0; i < node.keys.size(); ++i) {
    if (node.keys[i] != "kind") continue;
    if (kind_node) return refuse("duplicate field `kind`");
    kind_node = &node.items[i];
  }
  if (!kind_node) return refuse("missing field `kind`");
  const auto kind = known_kind(*kind_node);
  if (!kind) return make_err(kind.error());
  const auto names = field_names(*kind);
  // A null slot means the field has not been seen. The loop below uses that to catch repeats, and
  // the check after it to catch gaps, so from_fields gets no null pointer.
  Fields fields(names.size(), nullptr);
  for (std::size_t i = 0; i < node.keys.size(); ++i) {
    const auto named = std::find(names.begin(), names.end(), node.keys[i]);
    // `kind` itself is skipped here too, as is a field that belongs only to another kind, such as
    // `sheet` beside pdf_pages.
    if (named == names.end()) continue;
    auto& slot = fields[static_cast<std::size_t>(named - names.begin())];
    if (slot) return refuse("duplicate field `" + node.keys[i] + "`");
    slot = &node.items[i];
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!fields[i]) return refuse("missing field `" + std::string(names[i]) + "`");
  }
  return from_fields(*kind, fields);
}

Read from_tree(const JsonTree& node) {
  if (node.type == JsonTree::Type::Array) return from_array(node);
  if (node.type == JsonTree::Type::Object) return from_object(node);
  return refuse("a locator must be a JSON object or array");
}

// Copying `a` first keeps members other than the bounds, such as the sheet name, which merge has
// already found equal. A gap is covered as well: 3 to 5 with 9 to 12 gives 3 to 12.
template <typename Range>
Range widen(const Range& a, const Range& b) {
  Range out = a;
  out.start = std::min(a.start, b.start);
  out.end = std::max(a.end, b.end);
  return out;
}

// The form of mismatch that takes both ends stops at the shorter list, so paths of different depth
// are fine: {A, B, C} and {A, B} give {A, B}.
std::vector<std::string> common_prefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const auto mismatch = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return {a.begin(), mismatch.first};
}

}  // namespace

std::string_view SourceLocator::kind() const { return kKinds[value_.index()]; }

std::string SourceLocator::serialize() const {
  JsonWriter writer;
  writer.begin_object().member("kind", kind());
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        // The member names must stay equal to those in field_names, or from_object would report
        // them missing. An unavailable locator matches no branch and is written with its kind
        // alone.
        if constexpr (std::is_same_v<T, DocxLocator>) {
          writer.member("paragraph_start", value.paragraph_start).member("paragraph_end", value.paragraph_end);
          writer.key("heading_path").begin_array();
          for (const auto& heading : value.heading_path) writer.string(heading);
          writer.end_array();
        } else if constexpr (std::is_same_v<T, XlsxRowsLocator>) {
          writer.member("sheet", value.sheet).member("start", value.start).member("end", value.end);
        } else if constexpr (!std::is_same_v<T, UnavailableLocator>) {
          writer.member("start", value.start).member("end", value.end);
        }
      },
      value_);
  writer.end_object();
  return writer.take();
}

Result<SourceLocator, LocatorReadError> SourceLocator::from_json_content(std::string_view text) {
  const auto tree = read_json_tree(text);
  if (!tree) return refuse("locator is not JSON text");
  return from_tree(*tree);
}

SourceLocator SourceLocator::merge(const SourceLocator& a, const SourceLocator& b) {
  // Equal indexes also guarantee that the std::get below finds the same alternative in `b` and
  // cannot throw. The empty braces build the default locator, which is Unavailable.
  if (a.value_.index() != b.value_.index()) return {};
  return std::visit(
      [&](const auto& left) -> SourceLocator {
        using T = std::decay_t<decltype(left)>;
        const auto& right = std::get<T>(b.value_);
        if constexpr (std::is_same_v<T, UnavailableLocator>) {
          return {};
        } else if constexpr (std::is_same_v<T, DocxLocator>) {
          return DocxLocator{std::min(left.paragraph_start, right.paragraph_start),
                             std::max(left.paragraph_end, right.paragraph_end),
                             common_prefix(left.heading_path, right.heading_path)};
        } else if constexpr (std::is_same_v<T, XlsxRowsLocator>) {
          if (left.sheet != right.sheet) return {};
          return widen(left, right);
        } else {
          return widen(left, right);
        }
      },
      a.value_);
}

std::string ChunkSourceSpan::to_json(const std::optional<SourceLocator>& locator) {
  if (!locator) return {};
  // serialize() already gives JSON, so it is pasted in as it is; writing it as a string member
  // would quote it.
  return "{\"locator\":" + locator->serialize() + "}";
}

Result<ChunkSourceSpan, LocatorReadError> ChunkSourceSpan::from_json_content(std::string_view text) {
  const auto tree = read_json_tree(text);
  if (!tree) return refuse("source span is not JSON text");
  const JsonTree* locator = nullptr;
  if (tree->type == JsonTree::Type::Array) {
    // The one element is a whole locator, so its array form is nested: [["text_lines",3,7]]. A
    // bare ["text_lines",3,7] is refused for its size, and ["unavailable"] because its element is
    // a string.
    if (tree->items.size() != 1) return refuse("source span array must hold one locator");
    locator = &tree->items[0];
  } else if (tree->type == JsonTree::Type::Object) {
    for (std::size_t i = 0; i < tree->keys.size(); ++i) {
      if (tree->keys[i] != "locator") continue;
      if (locator) return refuse("duplicate field `locator`");
      locator = &tree->items[i];
    }
    if (!locator) return refuse("missing field `locator`");
  } else {
    return refuse("a source span must be a JSON object or array");
  }
  auto read = from_tree(*locator);
  if (!read) return make_err(std::move(read).error());
  return ChunkSourceSpan{std::move(*read)};
}

}  // namespace ombrix::knowledge
