/*
 * Reads one row element by recursive descent and records its tags and texts as events: the row's
 * start tag, then each cell, then what the cell holds. The steps share one position, which moves
 * past what each accepted, and one set of row buffers. A step that meets something it does not
 * take fails, and the failure passes straight up as nullopt without undoing events already
 * recorded. Start tags refer to their attributes as a range in the row's single attribute list.
 */
#include "spreadsheet_engine/row_scanner.h"

namespace ombrix::spreadsheet_engine {
namespace {

// Elements are matched by what follows the last colon, so "x:row" and "row" both pass as "row",
// whatever namespace the prefix stands for.
std::string_view local_part(std::string_view qualified) {
  const std::size_t colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The colon belongs to a name but cannot start one, so "x:c" is read as one qualified name and
// ":c" declines the row.
bool name_char(char c) {
  return name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The five entities every XML parser knows, by the name between '&' and ';'.
std::optional<char> predefined_entity(std::string_view name) {
  if (name == "amp") return '&';
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "quot") return '"';
  if (name == "apos") return '\'';
  return std::nullopt;
}

class Scanner {
 public:
  Scanner(std::string_view text, std::size_t at, ScannedRow& row) : text_(text), at_(at), row_(row) {}

  std::optional<std::size_t> row() {
    // Clearing destroys the decoded strings, so views taken from the previous row's events must no
    // longer be in use by now.
    row_.clear();
    bool empty = false;
    const auto name = start_tag(empty);
    if (!name || local_part(*name) != "row") return std::nullopt;
    if (empty) return at_;
    for (;;) {
      skip_blanks();
      // Needs two characters, as the next test reads the one after '<'. Text other than blanks
      // between cells also declines the row here.
      if (at_ + 1 >= text_.size() || text_[at_] != '<') return std::nullopt;
      if (text_[at_ + 1] == '/') return end_tag(*name) ? std::optional(at_) : std::nullopt;
      if (!cell()) return std::nullopt;
    }
  }

 private:
  bool cell() {
    bool empty = false;
    // The attribute list serves the whole row, so this cell's own attributes begin at its present
    // size.
    const std::size_t first = row_.attributes.size();
    const auto name = start_tag(empty);
    if (!name || local_part(*name) != "c") return false;
    bool inline_string = false;
    for (std::size_t i = first; i < row_.attributes.size(); ++i) {
      // A match only makes cell_child() turn down a v element, so a prefixed attribute taken for
      // the type costs at most a declined row.
      if (local_part(row_.attributes[i].qualified) == "t" && row_.attributes[i].value == "inlineStr") inline_string = true;
    }
    if (empty) return true;
    for (;;) {
      skip_blanks();
      if (at_ + 1 >= text_.size() || text_[at_] != '<') return false;
      if (text_[at_ + 1] == '/') return end_tag(*name);
      if (!cell_child(inline_string)) return false;
    }
  }

  // A value, a formula or an inline string of one plain run. The value of
  // an inline-string cell, and a rich inline string, are kept as written,
  // which only the parser's positions can give.
  bool cell_child(bool inline_string) {
    bool empty = false;
    const auto name = start_tag(empty);
    if (!name) return false;
    const std::string_view local = local_part(*name);
    if (local == "is") return empty || plain_run(*name);
    // An f passes in either kind of cell, a v only where the cell is not an inline string; other
    // names decline.
    if ((local != "v" || inline_string) && local != "f") return false;
    return empty || text_content(*name);
  }

  bool plain_run(std::string_view name) {
    skip_blanks();
    bool empty = false;
    const auto run = start_tag(empty);
    if (!run || local_part(*run) != "t" || (!empty && !text_content(*run))) return false;
    skip_blanks();
    // A second t, or an r after the first, does not begin with "</" and so declines the row.
    return at_ + 1 < text_.size() && text_[at_] == '<' && text_[at_ + 1] == '/' && end_tag(name);
  }

  // The text of an element just opened, and its end tag.
  bool text_content(std::string_view name) {
    const std::size_t begin = at_;
    const std::size_t end = text_.find('<', at_);
    // The next '<' must open an end tag, so a child element, a comment or a CDATA section within
    // the text declines the row.
    if (end == std::string_view::npos || end + 1 >= text_.size() || text_[end + 1] != '/') return false;
    const auto content = decode(text_.substr(begin, end - begin), false);
    if (!content) return false;
    // Empty content records no text event, so an element opened and closed at once gives the same
    // two events as an empty-element tag.
    if (!content->empty()) row_.events.push_back({ScannedEvent::Kind::Text, *content, 0, 0});
    at_ = end;
    return end_tag(name);
  }

  // A start tag at at_; its name, with empty set for an empty-element tag.
  std::optional<std::string_view> start_tag(bool& empty) {
    if (at_ >= text_.size() || text_[at_] != '<') return std::nullopt;
    ++at_;
    const auto name = read_name();
    if (!name) return std::nullopt;
    const auto first = static_cast<std::uint32_t>(row_.attributes.size());
    for (;;) {
      const bool spaced = skip_blanks();
      if (at_ >= text_.size()) return std::nullopt;
      if (text_[at_] == '>' || text_[at_] == '/') {
        empty = text_[at_] == '/';
        if (empty && (at_ + 1 >= text_.size() || text_[at_ + 1] != '>')) return std::nullopt;
        at_ += empty ? 2 : 1;
        break;
      }
      // An attribute needs a blank before it: r="A1"s="2" is declined. A blank before the closing
      // '>' passes, because the close is tested first.
      if (!spaced || !attribute(first)) return std::nullopt;
    }
    const auto count = static_cast<std::uint32_t>(row_.attributes.size() - first);
    row_.events.push_back({ScannedEvent::Kind::Start, *name, first, count});
    if (empty) row_.events.push_back({ScannedEvent::Kind::End, *name, 0, 0});
    return name;
  }

  bool attribute(std::uint32_t first) {
    const auto name = read_name();
    if (!name) return false;
    for (std::size_t i = first; i < row_.attributes.size(); ++i) {
      if (row_.attributes[i].qualified == *name) return false;  // the parser refuses a repeated attribute
    }
    skip_blanks();
    if (at_ >= text_.size() || text_[at_] != '=') return false;
    ++at_;
    skip_blanks();
    if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) return false;
    const char quote = text_[at_++];
    const std::size_t end = text_.find(quote, at_);
    if (end == std::string_view::npos) return false;
    const auto value = decode(text_.substr(at_, end - at_), true);
    if (!value) return false;
    row_.attributes.push_back({*name, *value});
    at_ = end + 1;
    return true;
  }

  // REQUIRES: at_ at "</", which the callers have checked. The qualified names must match, so a
  // prefix on one tag alone declines the row.
  bool end_tag(std::string_view name) {
    at_ += 2;  // past "</"
    const auto closed = read_name();
    if (!closed || *closed != name) return false;
    skip_blanks();
    if (at_ >= text_.size() || text_[at_] != '>') return false;
    ++at_;
    row_.events.push_back({ScannedEvent::Kind::End, name, 0, 0});
    return true;
  }

  std::optional<std::string_view> read_name() {
    const std::size_t begin = at_;
    if (at_ >= text_.size() || !name_start(text_[at_])) return std::nullopt;
    while (at_ < text_.size() && name_char(text_[at_])) ++at_;
    return text_.substr(begin, at_ - begin);
  }

  bool skip_blanks() {
    const std::size_t begin = at_;
    while (at_ < text_.size() && blank(text_[at_])) ++at_;
    return at_ != begin;
  }

  // Text or an attribute's value with its entities resolved; nullopt for
  // anything the parser would refuse or report otherwise than as written:
  // a '<' in a value, a stray '&', "]]>" in text, line ends and tabs the
  // parser normalises (in values, and carriage returns anywhere), control
  // and non-ASCII bytes.
  std::optional<std::string_view> decode(std::string_view raw, bool in_value) {
    bool entities = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const auto c = static_cast<unsigned char>(raw[i]);
      if (c >= 0x80 || c == '\r' || (c < 0x20 && (in_value || (c != '\t' && c != '\n')))) return std::nullopt;
      if (c == '<') return std::nullopt;
      if (c == '&') entities = true;
      if (c == '>' && !in_value && i >= 2 && raw[i - 1] == ']' && raw[i - 2] == ']') return std::nullopt;
    }
    if (!entities) return raw;
    std::string& out = row_.decoded.emplace_back();
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        out += raw[i];
        continue;
      }
      const std::size_t semicolon = raw.find(';', i);
      if (semicolon == std::string_view::npos) return std::nullopt;
      // A character reference such as "&#10;" has the name "#10", which is none of the five, and
      // declines the row.
      const auto entity = predefined_entity(raw.substr(i + 1, semicolon - i - 1));
      if (!entity) return std::nullopt;
      out += *entity;
      // Resolved text is not read again: "&amp;lt;" gives '&' for its first five characters, then
      // "lt;" is copied, so the result is "&lt;".
      i = semicolon;
    }
    return std::string_view(out);
  }

  std::string_view text_;
  std::size_t at_;
  ScannedRow& row_;
};

}  // namespace

std::optional<std::size_t> scan_plain_row(std::string_view text, std::size_t at, ScannedRow& row) {
  return Scanner(text, at, row).row();
}

}  // namespace ombrix::spreadsheet_engine
