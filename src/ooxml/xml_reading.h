#pragma once
// How every XML part of a workbook package is read: elements are matched by
// local name (the part of the tag name after its first ":"; namespaces are
// never resolved), attributes likewise, and the reader keeps a stack of the
// open elements' local names. Document type declarations are refused, so no
// entity can be declared and nothing outside the part is ever loaded.
//
// Two readers share these conventions: a streaming one over expat for parts
// of any size (worksheets, styles, shared strings), fed in chunks, and one
// over pugixml for the small parts (workbook, relationships, theme), which
// replays the parsed tree as the same events.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ombrix::ooxml {

// The part of a tag or attribute name after its first ":" (the whole name
// without one).
std::string_view local_name_of(std::string_view qualified_name);

// One attribute: its name as written and its value with character and
// entity references resolved.
struct XmlAttribute {
  std::string_view name;
  std::string_view value;
};

// The attributes of the element whose start (or empty-element) tag is being
// reported.
using XmlAttributes = std::span<const XmlAttribute>;

// Attribute readers. The first attribute whose local name equals `name`
// answers, so "r:id" answers "id".
// The attribute's value, with ill-formed UTF-8 replaced by U+FFFD.
std::optional<std::string> read_attribute(XmlAttributes attributes, std::string_view name);
// The value trimmed of blanks as an unsigned 32-bit decimal number with an
// optional leading "+"; nothing when absent or not such a number.
std::optional<std::uint32_t> read_u32_attribute(XmlAttributes attributes, std::string_view name);
// Nothing when absent; true when the trimmed value is "true" or "1"; false
// for any other value.
std::optional<bool> read_bool_attribute(XmlAttributes attributes, std::string_view name);
// The untrimmed value as a 64-bit float (sizes such as `width` and `ht`);
// nothing when absent or when it does not read as a finite number.
std::optional<double> read_f64_attribute(XmlAttributes attributes, std::string_view name);

// The unsigned-number rule of read_u32_attribute() applied to a text.
std::optional<std::uint32_t> parse_u32_text(std::string_view text);

// The stack of open elements' local names, outermost first.
class ElementPath {
 public:
  std::size_t depth() const { return names_.size(); }
  bool empty() const { return names_.empty(); }
  // The name `k` places from the end: 0 is the current element.
  std::string_view from_end(std::size_t k) const { return names_[names_.size() - 1 - k]; }
  std::string_view current() const { return names_.back(); }
  // True when the last names are `suffix`, the current element last.
  bool ends_with(std::initializer_list<std::string_view> suffix) const;

  void push(std::string_view name) { names_.emplace_back(name); }
  void pop() { names_.pop_back(); }

 private:
  std::vector<std::string> names_;
};

// Receives the events of one part. `path` holds the element itself (pushed
// before on_start, popped after on_end); an empty-element tag gives
// on_start then on_end.
class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void on_start(const ElementPath& path, XmlAttributes attributes) = 0;
  virtual void on_end(const ElementPath& path) { (void)path; }
  // Character data inside the current element (only when wants_text()).
  virtual void on_text(const ElementPath& path, std::string_view text) {
    (void)path;
    (void)text;
  }
  virtual bool wants_text() const { return false; }
  // Checked after every event: true stops the reader with `stop_reason()`
  // as its error text (a handler that met a bound it must not pass).
  virtual bool should_stop() const { return false; }
  virtual std::string stop_reason() const { return {}; }
};

// How a part ended.
enum class XmlEnd : std::uint8_t {
  // Every element was closed.
  Complete,
  // The input ended while elements were still open (no broken token).
  OpenElements,
};

// Streaming reader over expat. Feed the part in chunks, then finish().
class StreamingXmlReader {
 public:
  explicit StreamingXmlReader(XmlHandler& handler);
  ~StreamingXmlReader();
  StreamingXmlReader(const StreamingXmlReader&) = delete;
  StreamingXmlReader& operator=(const StreamingXmlReader&) = delete;

  // Parses the next bytes. Error: the reader's text for malformed input, a
  // document type declaration or a handler's stop reason. After an error
  // the reader must not be fed again.
  Status<std::string> feed(std::string_view bytes);
  // Ends the input. An empty part is Complete (no events).
  Result<XmlEnd, std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The readers' refusals that are no malformed input, told apart from their
// error texts by the readers' own constants (a handler's stop reason is its
// handler's to tell): a document type declaration, or elements nested
// deeper than kMaxXmlDepth.
inline constexpr std::size_t kMaxXmlDepth = 1024;
enum class XmlErrorKind : std::uint8_t { Other, DoctypeDeclared, NestedTooDeep };
XmlErrorKind xml_error_kind(std::string_view reader_error);

// A reader's error as the user is told it, in the product's language: the
// construct it refused, or that the XML is malformed at its line and
// column. A handler's own stop reason is already the user's and is given
// as it is.
std::string xml_error_for_user(std::string_view reader_error);

// Reads a whole part with the streaming reader.
Result<XmlEnd, std::string> read_xml_stream(std::string_view bytes, XmlHandler& handler);

// Reads a small part with pugixml and replays it to `handler` in document
// order. Same conventions and outcomes as read_xml_stream().
Result<XmlEnd, std::string> read_xml_tree(std::string_view bytes, XmlHandler& handler);

}  // namespace ombrix::ooxml
