// The built-in reader of simple, uncompressed PDF files: enough to recover
// page texts when the converter finds none, and nothing more.

#include <cstdint>
#include <limits>
#include <map>

#include "core/utf8.h"
#include "core/work_stop.h"
#include "knowledge/ingest/source_map.h"

namespace ombrix::knowledge {
namespace {

// The root is visited at depth 0, so nodes at depths 0 to 32 are read and one at depth 33 fails
// the whole walk. This bounds the recursion of PageWalk::collect.
constexpr std::size_t kMaxTreeDepth = 33;

using ObjectTable = std::map<std::uint32_t, std::string_view>;

bool is_pdf_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::size_t skip_space(std::string_view bytes, std::size_t i) {
  while (i < bytes.size() && is_pdf_space(bytes[i])) ++i;
  return i;
}

// The run of digits that ends at `end`, white space before `end` skipped.
std::optional<std::uint32_t> number_before(std::string_view bytes, std::size_t end) {
  while (end > 0 && is_pdf_space(bytes[end - 1])) --end;
  std::size_t begin = end;
  while (begin > 0 && is_digit(bytes[begin - 1])) --begin;
  if (begin == end) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = begin; i < end; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(bytes[i] - '0');
    // Checked after each digit, so the 64-bit value is at most ten times the 32-bit maximum plus 9
    // and cannot itself overflow.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Finds objects by scanning for their headers rather than through the file's cross-reference
// table. "12 0 obj<<...>>endobj" stores the bytes between the two keywords under 12. The bodies
// are views into `bytes`, which must outlive the table.
std::optional<ObjectTable> read_object_table(std::string_view bytes) {
  ObjectTable table;
  constexpr std::string_view kHeader = " 0 obj";
  std::size_t pos = 0;
  while (true) {
    const auto match = bytes.find(kHeader, pos);
    if (match == std::string_view::npos) break;
    const auto number = number_before(bytes, match);
    const auto body = match + kHeader.size();
    if (!number) {
      // No usable object number stands before this match, so the scan goes on behind it instead of
      // giving up.
      pos = body;
      continue;
    }
    const auto end = bytes.find("endobj", body);
    if (end == std::string_view::npos) return std::nullopt;
    // A later object with the same number replaces the earlier one, which suits PDF files updated
    // by appending new copies of changed objects.
    table[*number] = bytes.substr(body, end - body);
    // 6 is the length of "endobj". Going on behind the body keeps a " 0 obj" inside it from being
    // taken for a header.
    pos = end + 6;
  }
  if (table.empty()) return std::nullopt;
  return table;
}

bool pdf_object_has_type(std::string_view body, std::string_view type) {
  const auto entry = body.find("/Type");
  if (entry == std::string_view::npos) return false;
  auto i = skip_space(body, entry + 5);
  if (i >= body.size() || body[i] != '/') return false;
  ++i;
  if (body.substr(i, type.size()) != type) return false;
  i += type.size();
  // Without this test "Page" would also match "/Type /Pages", and a tree node would be taken for a
  // page.
  return i == body.size() || !is_ascii_letter(body[i]);
}

// The object numbers of "3 0 R 5 0 R" come back as 3 and 5, in the order written and with
// duplicates kept. Only references of generation 0 are matched.
std::vector<std::uint32_t> parse_object_refs(std::string_view bytes) {
  std::vector<std::uint32_t> refs;
  for (auto match = bytes.find(" 0 R"); match != std::string_view::npos; match = bytes.find(" 0 R", match + 4)) {
    if (const auto number = number_before(bytes, match)) refs.push_back(*number);
  }
  return refs;
}

// The page objects of the tree under `number`, in tree order. A page tree
// visits each of its objects once, so more visits than the table holds mean
// shared nodes, whose expansion could grow without bound.
class PageWalk {
 public:
  explicit PageWalk(const ObjectTable& table) : table_(table), budget_(table.size()) {}

  // Walks depth first, so `pages` fills in reading order. The first false ends the whole walk and
  // can leave `pages` partly filled, so the caller must then drop it.
  bool collect(std::uint32_t number, std::size_t depth, std::vector<std::uint32_t>& pages) {
    // A table of 5 objects allows 5 visits in all, so a node that lists itself or an ancestor as a
    // kid also ends here.
    if (depth >= kMaxTreeDepth || budget_ == 0) return false;
    --budget_;
    const auto object = table_.find(number);
    if (object == table_.end()) return false;
    const auto body = object->second;
    if (pdf_object_has_type(body, "Page")) {
      pages.push_back(number);
      return true;
    }
    if (!pdf_object_has_type(body, "Pages")) return false;
    const auto kids = body.find("/Kids");
    if (kids == std::string_view::npos) return false;
    const auto open = skip_space(body, kids + 5);
    if (open >= body.size() || body[open] != '[') return false;
    const auto close = body.find(']', open);
    if (close == std::string_view::npos) return false;
    // An empty list of kids is accepted and adds nothing, which is why the caller also tests for
    // an empty `pages`.
    for (const auto kid : parse_object_refs(body.substr(open + 1, close - open - 1))) {
      if (!collect(kid, depth + 1, pages)) return false;
    }
    return true;
  }

 private:
  const ObjectTable& table_;
  // Visits left, shared by the whole recursion and never refilled, so a PageWalk is good for one
  // walk from the root.
  std::size_t budget_;
};

std::optional<std::vector<std::uint32_t>> content_refs(std::string_view page) {
  const auto contents = page.find("/Contents");
  if (contents == std::string_view::npos) return std::nullopt;
  const auto i = skip_space(page, contents + 9);
  std::vector<std::uint32_t> refs;
  if (i < page.size() && page[i] == '[') {
    const auto close = page.find(']', i);
    if (close == std::string_view::npos) return std::nullopt;
    refs = parse_object_refs(page.substr(i + 1, close - i - 1));
  } else {
    // The search runs to the end of the page object, so "/Contents 4 0 R /Parent 2 0 R" yields 4
    // and 2, and 2 belongs to another entry.
    refs = parse_object_refs(page.substr(i));
    // Only the first reference is the page's content stream.
    if (refs.size() > 1) refs.erase(refs.begin() + 1, refs.end());
  }
  if (refs.empty()) return std::nullopt;
  return refs;
}

// The raw bytes between "stream" and "endstream", found by the keywords and not by the
// dictionary's length entry.
std::optional<std::string_view> stream_data(std::string_view body) {
  const auto keyword = body.find("stream");
  if (keyword == std::string_view::npos) return std::nullopt;
  // "/Filter" is 7 bytes long, so a shorter dictionary cannot hold it.
  if (keyword >= 7) {
    const auto dictionary = body.substr(0, keyword);
    if (dictionary.find("/Filter") != std::string_view::npos ||
        dictionary.find("/FlateDecode") != std::string_view::npos) {
      // Nothing here decompresses or decodes, so filtered data could only be read as noise.
      return std::nullopt;
    }
  }
  auto start = keyword + 6;
  // The line end after the keyword is not data. The pair is tested first, or a "\r\n" would lose
  // only its '\r'.
  if (body.substr(start, 2) == "\r\n") {
    start += 2;
  } else if (start < body.size() && (body[start] == '\n' || body[start] == '\r')) {
    ++start;
  }
  const auto end = body.find("endstream", start);
  if (end == std::string_view::npos) return std::nullopt;
  return body.substr(start, end - start);
}

void append_latin1(std::string& out, unsigned char byte) {
  if (byte == 0) return;
  // The byte is taken as a Latin-1 code point: 0xE9 becomes the two bytes 0xC3 0xA9.
  if (byte >= 0x80) {
    append_utf8(out, byte);
  } else {
    out.push_back(static_cast<char>(byte));
  }
}

// Literal strings only, escapes taken byte for byte, then white space runs
// collapsed to single spaces.
std::string stream_text(std::string_view data) {
  std::string raw;
  for (std::size_t i = 0; i < data.size();) {
    // Bytes outside parentheses are operators and numbers, not shown text.
    if (data[i++] != '(') continue;
    while (i < data.size()) {
      const char c = data[i++];
      if (c == ')') break;
      if (c == '\\') {
        // The byte after a backslash is taken without the test for ')', so "(a\)b)" gives "a)b"
        // instead of ending at the escaped parenthesis.
        if (i < data.size()) append_latin1(raw, static_cast<unsigned char>(data[i++]));
        continue;
      }
      append_latin1(raw, static_cast<unsigned char>(c));
    }
    // Keeps neighbouring strings apart: "(one)Tj(two)Tj" gives "one two".
    raw.push_back(' ');
  }
  std::string collapsed;
  bool pending_space = false;
  for (std::size_t i = 0; i < raw.size();) {
    const auto start = i;
    const auto scalar = decode_utf8_at(raw, i);
    // A byte that does not decode is stepped over singly and kept, so the loop moves on.
    if (!scalar) ++i;
    if (scalar && is_unicode_white_space(*scalar)) {
      // The space is written only when more text follows, so the result neither starts nor ends
      // with one.
      pending_space = !collapsed.empty();
      continue;
    }
    if (pending_space) collapsed.push_back(' ');
    pending_space = false;
    collapsed.append(raw, start, i - start);
  }
  return collapsed;
}

}  // namespace

std::optional<std::vector<std::string>> extract_pdf_page_texts(std::string_view bytes) {
  if (bytes.substr(0, 4) != "%PDF") return std::nullopt;
  const auto table = read_object_table(bytes);
  if (!table) return std::nullopt;
  std::optional<std::string_view> catalog;
  // The table is ordered by object number, so the catalog with the lowest number is used.
  for (const auto& [number, body] : *table) {
    if (pdf_object_has_type(body, "Catalog")) {
      catalog = body;
      break;
    }
  }
  if (!catalog) return std::nullopt;
  const auto pages_entry = catalog->find("/Pages");
  if (pages_entry == std::string_view::npos) return std::nullopt;
  // The search runs to the end of the catalog, so only the first reference is the page tree's
  // root.
  const auto roots = parse_object_refs(catalog->substr(pages_entry + 6));
  if (roots.empty()) return std::nullopt;
  std::vector<std::uint32_t> pages;
  if (!PageWalk(*table).collect(roots.front(), 0, pages) || pages.empty()) return std::nullopt;

  // Pages may name the same stream many times; the text read is capped at
  // twice the file's size (a Latin-1 byte takes at most two bytes of UTF-8)
  // so a small file cannot expand into a huge one.
  std::size_t budget = 2 * bytes.size();
  std::vector<std::string> texts;
  for (const auto page : pages) {
    if (work_stop_requested()) return std::nullopt;
    // at() cannot throw here, since collect adds only numbers it found in this same table.
    const auto refs = content_refs(table->at(page));
    if (!refs) return std::nullopt;
    std::string text;
    for (const auto ref : *refs) {
      const auto object = table->find(ref);
      if (object == table->end()) return std::nullopt;
      const auto data = stream_data(object->second);
      if (!data) return std::nullopt;
      const auto piece = stream_text(*data);
      if (piece.empty()) continue;
      if (!text.empty()) text.push_back(' ');
      text += piece;
    }
    // The budget is shared by all pages: a file of 1000 bytes may give 2000 bytes of text in
    // total, joining spaces included.
    if (text.size() > budget) return std::nullopt;
    budget -= text.size();
    // A page without text still adds an empty string, so an entry's index stays the page's index.
    texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace ombrix::knowledge
