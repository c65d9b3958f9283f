/*
 * Turns XML bytes into calls on an XmlHandler by one of two routes: StreamingXmlReader pushes them
 * through expat piece by piece, while read_xml_tree has pugixml parse them whole and then replays
 * the elements. Both routes send their events through an XmlEventRouter, which keeps the element
 * path, bounds the nesting and picks alternate content branches before the handler sees anything.
 * The first failure is kept as text and ends the reading, and xml_error_for_user later recognises
 * that text to word it for the user. A streaming caller feeds as often as it likes and then calls
 * finish, which alone tells a complete document from one that stops with elements open. The
 * attribute helpers match local names, so handlers need not care about prefixes.
 */
#include "ooxml/xml_reading.h"

#include "ooxml/ooxml_messages.h"

#include <charconv>
#include <climits>

#include <expat.h>
#include <pugixml.hpp>

#include "core/utf8.h"
#include "core/work_stop.h"
#include "grid/number_text.h"

namespace ombrix::ooxml {
namespace {

// Office parts nest a few dozen levels at most; a deeper part is hostile and
// would only grow the element stack.
constexpr std::size_t kMaxDepth = kMaxXmlDepth;

// Both readers return exactly this text, and xml_error_kind recognises the case by comparing the
// whole of it, so nothing may be appended on the way.
constexpr std::string_view kDoctypeRefused = "document type declarations are not allowed";
// Has no kind of its own and no position suffix, so xml_error_for_user hands it back unchanged.
constexpr std::string_view kWorkStopped = "reading stopped: the work it served was stopped";

// Built here for the router and for xml_error_kind alike, because the latter compares the complete
// text.
std::string depth_refused() {
  return "elements nested deeper than " + std::to_string(kMaxDepth) + " levels";
}

// Numbers and flags in attributes may carry ASCII blanks around them.
std::string_view trim_ascii_white_space(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto begin = text.find_first_not_of(blanks);
  // Empty or all-blank text ends here; beyond this point a non-blank character exists, so the
  // search for the last one cannot fail. For " 12 " begin is 1 and end is 2, which keeps two
  // characters.
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}

}  // namespace

// Cuts at the first colon: "x:row" gives "row", and a name without a colon stays whole. The prefix
// is dropped, not resolved, so equal local names from different namespaces look the same to a
// handler.
std::string_view local_name_of(std::string_view qualified_name) {
  const auto colon = qualified_name.find(':');
  return colon == std::string_view::npos ? qualified_name : qualified_name.substr(colon + 1);
}

namespace {

const XmlAttribute* find_attribute(XmlAttributes attributes, std::string_view name) {
  for (const auto& attribute : attributes) {
    if (local_name_of(attribute.name) == name) return &attribute;
  }
  return nullptr;
}

}  // namespace

// A missing attribute gives nothing, while an empty one gives an empty string; callers can tell
// the two apart.
std::optional<std::string> read_attribute(XmlAttributes attributes, std::string_view name) {
  const auto* attribute = find_attribute(attributes, name);
  if (attribute == nullptr) return std::nullopt;
  return replace_invalid_utf8(attribute->value);
}

// Accepts one optional plus sign and then digits only, within 32 bits. " +12 " gives 12; "-1", "+
// 12", "12.0" and "4294967296" give nothing.
std::optional<std::uint32_t> parse_u32_text(std::string_view text) {
  text = trim_ascii_white_space(text);
  // std::from_chars accepts no leading plus, so it has to go first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters, which from_chars would otherwise leave unread while
  // still reporting success.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Nothing can mean either a missing attribute or one that is not a valid number; a caller that
// must tell them apart needs read_attribute.
std::optional<std::uint32_t> read_u32_attribute(XmlAttributes attributes, std::string_view name) {
  const auto* attribute = find_attribute(attributes, name);
  if (attribute == nullptr) return std::nullopt;
  return parse_u32_text(attribute->value);
}

// Nothing means only that the attribute is missing. Any present text other than "true" or "1",
// such as "0", "TRUE" or an empty value, reads as false.
std::optional<bool> read_bool_attribute(XmlAttributes attributes, std::string_view name) {
  const auto* attribute = find_attribute(attributes, name);
  if (attribute == nullptr) return std::nullopt;
  const auto text = trim_ascii_white_space(attribute->value);
  return text == "true" || text == "1";
}

// The value is passed on untrimmed, unlike in the integer and flag readers, so blanks are left to
// grid::parse_f64.
std::optional<double> read_f64_attribute(XmlAttributes attributes, std::string_view name) {
  const auto* attribute = find_attribute(attributes, name);
  if (attribute == nullptr) return std::nullopt;
  return grid::parse_f64(attribute->value);
}

bool ElementPath::ends_with(std::initializer_list<std::string_view> suffix) const {
  if (suffix.size() > names_.size()) return false;
  // Start of the tail to compare: with three names on the path and a suffix of two, k begins at 1.
  // An empty suffix matches every path.
  std::size_t k = names_.size() - suffix.size();
  for (const auto name : suffix) {
    if (names_[k++] != name) return false;
  }
  return true;
}

// ------------------------------------------------- markup compatibility --

namespace {

// Only prefixed declarations are recorded. A default namespace has no prefix, and the prefixes
// listed in `Requires` are the only thing looked up.
constexpr std::string_view kXmlnsPrefix = "xmlns:";

// The namespaces whose markup these readers implement; a choice that
// requires any other is passed over for a later one or the fallback.
constexpr std::string_view kUnderstoodNamespaces[] = {
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main",
    "http://purl.oclc.org/ooxml/spreadsheetml/main",
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
    "http://purl.oclc.org/ooxml/officeDocument/relationships",
    "http://schemas.openxmlformats.org/package/2006/relationships",
    "http://schemas.openxmlformats.org/drawingml/2006/main",
    "http://purl.oclc.org/ooxml/drawingml/main",
    "http://schemas.openxmlformats.org/markup-compatibility/2006",
};

bool is_understood_namespace(std::string_view uri) {
  for (const auto known : kUnderstoodNamespaces) {
    if (uri == known) return true;
  }
  return false;
}

}  // namespace

// Sits between a parser and a handler: keeps the path of local names, bounds
// the nesting and resolves alternate content, so that both readers report
// the same events. Of an `AlternateContent` block only the first `Choice`
// whose `Requires` prefixes all name understood namespaces, or else the
// `Fallback`, is read, as if its children stood in the block's place;
// every other branch is skipped whole.
class XmlEventRouter {
 public:
  // The handler is borrowed and must outlive the router.
  explicit XmlEventRouter(XmlHandler& handler) : handler_(handler) {}

  // False once reading must stop; error() then says why.
  bool start(std::string_view qualified_name, XmlAttributes attributes) {
    if (!polled_go_on()) return false;
    // Skipped elements and alternate content wrappers count too, since open_ holds every open
    // element and not just those on the path.
    if (open_.size() >= kMaxDepth) return fail(depth_refused());
    // Has to come before kind_of, because a `Choice` may itself declare the prefixes its
    // `Requires` uses, and before the push, so that open_.size() is still the index this element
    // will get.
    declare_namespaces(attributes);
    const Kind kind = kind_of(local_name_of(qualified_name), attributes);
    open_.push_back(kind);
    if (kind == Kind::Skipped) ++skipped_;
    // Wrappers and skipped elements stay on open_ so that their end tags match up, but they never
    // reach the path or the handler.
    if (kind != Kind::Element || skipped_ > 0) return true;
    path_.push(local_name_of(qualified_name));
    handler_.on_start(path_, attributes);
    return check_handler();
  }

  bool end() {
    if (open_.empty()) return true;
    const Kind kind = open_.back();
    open_.pop_back();
    // Relies on the pop above: open_.size() is now the index of the element that just closed.
    forget_namespaces();
    if (kind == Kind::Skipped) {
      --skipped_;
      return true;
    }
    if (kind == Kind::AlternateContent) branch_taken_.pop_back();
    if (kind != Kind::Element || skipped_ > 0) return true;
    // The handler is called before the pop, so it sees the same path here as at the element's
    // start.
    handler_.on_end(path_);
    path_.pop();
    return check_handler();
  }

  bool text(std::string_view characters) {
    if (!polled_go_on()) return false;
    // Text outside the root is dropped. Text directly inside a taken branch is reported under the
    // element around the block.
    if (skipped_ > 0 || path_.empty()) return true;
    handler_.on_text(path_, characters);
    return check_handler();
  }

  bool elements_open() const { return !open_.empty(); }
  const std::string& error() const { return error_; }

 private:
  // What each open element is to the router. Only Element appears on the path; AlternateContent
  // and Branch are transparent, and Skipped silences everything beneath it.
  enum class Kind : std::uint8_t { Element, AlternateContent, Branch, Skipped };

  struct Declaration {
    // Index in open_ of the declaring element, which decides when the declaration lapses.
    std::size_t depth;
    std::string prefix;
    std::string uri;
  };

  // Call this exactly once per start tag: it also records new blocks and taken branches in
  // branch_taken_.
  Kind kind_of(std::string_view local_name, XmlAttributes attributes) {
    // Comes first so that a block nested in a skipped branch adds no entry to branch_taken_, as
    // its end would not remove one.
    if (skipped_ > 0) return Kind::Skipped;
    const bool inside_block = !open_.empty() && open_.back() == Kind::AlternateContent;
    if (!inside_block) {
      if (local_name != "AlternateContent") return Kind::Element;
      branch_taken_.push_back(false);
      return Kind::AlternateContent;
    }
    const bool eligible =
        (local_name == "Choice" && requirements_understood(attributes)) || local_name == "Fallback";
    // The first eligible branch in document order takes the block. With a `Choice` needing an
    // unknown namespace, one needing a known one and then a `Fallback`, the results are Skipped,
    // Branch, Skipped.
    if (!eligible || branch_taken_.back()) return Kind::Skipped;
    branch_taken_.back() = true;
    return Kind::Branch;
  }

  bool requirements_understood(XmlAttributes attributes) const {
    const auto requires_list = read_attribute(attributes, "Requires");
    if (!requires_list) return false;
    std::string_view rest = *requires_list;
    bool any = false;
    while (!(rest = trim_ascii_white_space(rest)).empty()) {
      const auto blank = rest.find_first_of(" \t\r\n");
      const auto prefix = rest.substr(0, blank);
      rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank);
      const auto* uri = namespace_of(prefix);
      // One undeclared or unknown prefix is enough to reject the choice.
      if (uri == nullptr || !is_understood_namespace(*uri)) return false;
      any = true;
    }
    // A blank list names nothing, so it counts as not understood, like a missing one.
    return any;
  }

  const std::string* namespace_of(std::string_view prefix) const {
    // Searched from the newest, so that an inner declaration shadows an outer one of the same
    // prefix.
    for (auto it = declarations_.rbegin(); it != declarations_.rend(); ++it) {
      if (it->prefix == prefix) return &it->uri;
    }
    return nullptr;
  }

  void declare_namespaces(XmlAttributes attributes) {
    for (const auto& attribute : attributes) {
      if (attribute.name.starts_with(kXmlnsPrefix)) {
        declarations_.push_back(Declaration{open_.size(),
                                            std::string(attribute.name.substr(kXmlnsPrefix.size())),
                                            std::string(attribute.value)});
      }
    }
  }

  void forget_namespaces() {
    // After an element at index 3 closes, open_.size() is 3: declarations of depth 3 go and those
    // of depth 2 stay. Depths never decrease along the vector, so looking at the back suffices.
    while (!declarations_.empty() && declarations_.back().depth >= open_.size()) {
      declarations_.pop_back();
    }
  }

  bool check_handler() {
    if (!handler_.should_stop()) return true;
    return fail(handler_.stop_reason());
  }

  // Whether the work this read serves was stopped (work_stop.h), asked now
  // and then rather than at every event: asking costs more than most events.
  bool polled_go_on() {
    constexpr std::uint32_t kEventsPerPoll = 256;
    // Counts start and text events, skipped ones included, so the first check falls on the 256th.
    // The counter may wrap without disturbing the rhythm, as 256 divides its range.
    if (++events_ % kEventsPerPoll != 0 || !work_stop_requested()) return true;
    return fail(std::string(kWorkStopped));
  }

  bool fail(std::string reason) {
    if (error_.empty()) error_ = std::move(reason);
    return false;
  }

  XmlHandler& handler_;
  ElementPath path_;
  std::vector<Kind> open_;
  // One entry per open block that is not itself skipped, innermost last: whether a branch has been
  // taken.
  std::vector<bool> branch_taken_;
  std::vector<Declaration> declarations_;
  // Number of open Skipped elements; the handler hears nothing while it is above zero.
  std::size_t skipped_ = 0;
  std::uint32_t events_ = 0;
  std::string error_;
};

// ---------------------------------------------------------------- expat --

struct StreamingXmlReader::State {
  explicit State(XmlHandler& h) : router(h), parser(XML_ParserCreate(nullptr)) {}
  ~State() {
    if (parser != nullptr) XML_ParserFree(parser);
  }

  XmlEventRouter router;
  XML_Parser parser;
  std::vector<XmlAttribute> attributes;
  std::string stop_error;
  // Lets finish() tell input without any element from other failures.
  bool root_seen = false;

  void stop(std::string reason) {
    if (stop_error.empty()) stop_error = std::move(reason);
    // XML_FALSE makes the stop final rather than a pause, so the running XML_Parse call returns an
    // error.
    XML_StopParser(parser, XML_FALSE);
  }
  void stop_if(bool go_on) {
    if (!go_on) stop(router.error());
  }

  std::string reader_error() const {
    // A recorded reason wins, since expat itself would report only that parsing was aborted.
    if (!stop_error.empty()) return stop_error;
    return std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " (line " +
           std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
           std::to_string(XML_GetCurrentColumnNumber(parser)) + ")";
  }

  static void on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto& self = *static_cast<State*>(data);
    // Expat may still deliver some callbacks after XML_StopParser; they must not reach the
    // handler.
    if (!self.stop_error.empty()) return;
    self.root_seen = true;
    self.attributes.clear();
    // Expat passes names and values alternately, ended by a null pointer.
    for (std::size_t i = 0; attrs[i] != nullptr; i += 2) {
      self.attributes.push_back(XmlAttribute{attrs[i], attrs[i + 1]});
    }
    self.stop_if(self.router.start(name, self.attributes));
  }

  static void on_end(void* data, const XML_Char*) {
    auto& self = *static_cast<State*>(data);
    if (!self.stop_error.empty()) return;
    self.stop_if(self.router.end());
  }

  // Expat may split one run of text over several calls, so a handler has to join the pieces
  // itself.
  static void on_text(void* data, const XML_Char* text, int length) {
    auto& self = *static_cast<State*>(data);
    if (!self.stop_error.empty()) return;
    self.stop_if(self.router.text(std::string_view(text, static_cast<std::size_t>(length))));
  }

  static void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<State*>(data)->stop(std::string(kDoctypeRefused));
  }

  static void on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                        const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<State*>(data)->stop(std::string(kDoctypeRefused));
  }
};

StreamingXmlReader::StreamingXmlReader(XmlHandler& handler)
    : state_(std::make_unique<State>(handler)) {
  XML_Parser parser = state_->parser;
  // The callbacks are static and find their State through this pointer.
  XML_SetUserData(parser, state_.get());
  XML_SetElementHandler(parser, &State::on_start, &State::on_end);
  // Without this handler expat reports no text at all, which spares a call per run for handlers
  // that have no use for it.
  if (handler.wants_text()) XML_SetCharacterDataHandler(parser, &State::on_text);
  XML_SetStartDoctypeDeclHandler(parser, &State::on_doctype);
  XML_SetEntityDeclHandler(parser, &State::on_entity);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

// Defined here because destroying the unique_ptr needs the complete State type.
StreamingXmlReader::~StreamingXmlReader() = default;

// Success means only that no error has shown up so far. A tag or character may be split between
// two calls, as expat keeps the unfinished part.
Status<std::string> StreamingXmlReader::feed(std::string_view bytes) {
  if (state_->parser == nullptr) return make_err(std::string("out of memory"));
  constexpr std::size_t kChunk = 1 << 20;
  while (!bytes.empty()) {
    const auto piece = bytes.substr(0, kChunk);
    bytes.remove_prefix(piece.size());
    // XML_Parse takes its length as an int, hence pieces of at most 1 MiB: 2.5 MiB goes in as 1, 1
    // and 0.5.
    if (XML_Parse(state_->parser, piece.data(), static_cast<int>(piece.size()), XML_FALSE) !=
        XML_STATUS_OK) {
      return make_err(state_->reader_error());
    }
  }
  return Unit{};
}

Result<XmlEnd, std::string> StreamingXmlReader::finish() {
  if (state_->parser == nullptr) return make_err(std::string("out of memory"));
  if (XML_Parse(state_->parser, nullptr, 0, XML_TRUE) == XML_STATUS_OK) return XmlEnd::Complete;
  // Expat gives this code both for input with no element and for input that ends between tags with
  // elements open. "<a><b>" yields OpenElements and empty input Complete, while "<a", cut inside a
  // tag, is an ordinary error.
  if (state_->stop_error.empty() && XML_GetErrorCode(state_->parser) == XML_ERROR_NO_ELEMENTS) {
    if (state_->router.elements_open()) return XmlEnd::OpenElements;
    if (!state_->root_seen) return XmlEnd::Complete;
  }
  return make_err(state_->reader_error());
}

XmlErrorKind xml_error_kind(std::string_view reader_error) {
  if (reader_error == kDoctypeRefused) return XmlErrorKind::DoctypeDeclared;
  if (reader_error == depth_refused()) return XmlErrorKind::NestedTooDeep;
  return XmlErrorKind::Other;
}

std::string xml_error_for_user(std::string_view reader_error) {
  switch (xml_error_kind(reader_error)) {
    case XmlErrorKind::DoctypeDeclared: return user_message(OoxmlMessageKey::doctype_not_accepted);
    case XmlErrorKind::NestedTooDeep:
      return user_message_with(OoxmlMessageKey::element_nesting_over_limit, {std::to_string(kMaxXmlDepth)});
    case XmlErrorKind::Other: break;
  }
  // The parser's own errors end in " (line L, column C)".
  constexpr std::string_view kLine = " (line ";
  constexpr std::string_view kColumn = ", column ";
  // Searched from the end, because the position comes last whatever the message before it
  // contains.
  const std::size_t line = reader_error.rfind(kLine);
  const std::size_t column = line == std::string_view::npos ? line : reader_error.find(kColumn, line);
  if (column == std::string_view::npos || !reader_error.ends_with(")")) return std::string(reader_error);
  const std::string_view line_number = reader_error.substr(line + kLine.size(), column - line - kLine.size());
  const std::string_view column_number =
      reader_error.substr(column + kColumn.size(), reader_error.size() - 1 - column - kColumn.size());
  return user_message_with(OoxmlMessageKey::xml_malformed_at, {line_number, column_number});
}

// Events seen before an error have already reached the handler, so a caller must discard what it
// gathered when this fails.
Result<XmlEnd, std::string> read_xml_stream(std::string_view bytes, XmlHandler& handler) {
  StreamingXmlReader reader(handler);
  if (auto fed = reader.feed(bytes); !fed) return make_err(std::move(fed).error());
  return reader.finish();
}

// -------------------------------------------------------------- pugixml --

namespace {

// Comments, text and the like are nodes too in pugixml and are passed over. The empty node
// returned when none is left tests as false.
pugi::xml_node first_element_child(pugi::xml_node node) {
  for (auto child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) return child;
  }
  return {};
}

pugi::xml_node next_element_sibling(pugi::xml_node node) {
  for (auto sibling = node.next_sibling(); sibling; sibling = sibling.next_sibling()) {
    if (sibling.type() == pugi::node_element) return sibling;
  }
  return {};
}

// Replays the tree in document order without recursion. Error: a handler's
// stop reason or the depth bound.
Status<std::string> replay_tree(const pugi::xml_document& document, XmlHandler& handler) {
  // Only elements are replayed: a handler on this route gets starts and ends but no text.
  XmlEventRouter router(handler);
  std::vector<XmlAttribute> attributes;
  auto enter = [&](pugi::xml_node node) {
    attributes.clear();
    for (auto attribute : node.attributes()) {
      attributes.push_back(XmlAttribute{attribute.name(), attribute.value()});
    }
    return router.start(node.name(), attributes);
  };

  pugi::xml_node node = first_element_child(document);
  while (node) {
    if (!enter(node)) return make_err(router.error());
    if (auto child = first_element_child(node)) {
      node = child;
      continue;
    }
    // Closes the current element, then moves to its next sibling or climbs to its parent, which
    // the next round closes. For <a><b/><c/></a> the calls are start a, start b, end b, start c,
    // end c, end a.
    while (node) {
      if (!router.end()) return make_err(router.error());
      if (auto sibling = next_element_sibling(node)) {
        node = sibling;
        break;
      }
      node = node.parent();
      // The root's parent is the document itself, which was never entered; the empty node ends
      // both loops.
      if (node.type() == pugi::node_document) node = pugi::xml_node();
    }
  }
  return Unit{};
}

}  // namespace

Result<XmlEnd, std::string> read_xml_tree(std::string_view bytes, XmlHandler& handler) {
  pugi::xml_document document;
  // The default options drop the document type declaration without a trace, leaving the check
  // below nothing to find.
  const auto options = pugi::parse_default | pugi::parse_doctype;
  const pugi::xml_parse_result parsed =
      document.load_buffer(bytes.data(), bytes.size(), options, pugi::encoding_auto);
  // Done before the parse status is looked at, so that a declaration is named as the cause even
  // when the text after it is malformed.
  for (auto child = document.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_doctype) return make_err(std::string(kDoctypeRefused));
  }
  // Input without any element counts as complete, as it does in StreamingXmlReader::finish.
  if (parsed.status == pugi::status_no_document_element) return XmlEnd::Complete;
  // pugixml holds back the last byte while parsing, so an input that ends
  // with elements open is reported at its last byte; a mismatched end tag
  // is reported at its name, at least two bytes before the end.
  if (parsed.status == pugi::status_end_element_mismatch &&
      static_cast<std::size_t>(parsed.offset) + 1 >= bytes.size()) {
    // The tree holds only what came before the end; its unclosed elements
    // would be replayed as closed, so the events stop here.
    return XmlEnd::OpenElements;
  } else if (parsed.status != pugi::status_ok) {
    // Gives an offset instead of a line and column, so xml_error_for_user returns this text as it
    // is.
    return make_err(std::string(parsed.description()) + " (offset " +
                    std::to_string(parsed.offset) + ")");
  }
  // Runs only once the whole input has parsed, so a malformed part causes no handler calls here,
  // unlike on the streaming route.
  if (auto replayed = replay_tree(document, handler); !replayed) {
    return make_err(std::move(replayed).error());
  }
  return XmlEnd::Complete;
}

}  // namespace ombrix::ooxml
