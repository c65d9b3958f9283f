#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "core/markup_scan.h"
#include "core/work_stop.h"
#include "knowledge/ingest/convert/formats.h"
#include "knowledge/ingest/convert/package_reader.h"
#include "ooxml/xml_reading.h"

namespace ombrix::knowledge::convert {
namespace {

class ContainerCollector final : public ooxml::XmlHandler {
 public:
  void on_start(const ooxml::ElementPath& path, ooxml::XmlAttributes attributes) override {
    if (path.current() == "rootfile" && !package_path) package_path = ooxml::read_attribute(attributes, "full-path");
  }
  std::optional<std::string> package_path;
};

class PackageDocumentCollector final : public ooxml::XmlHandler {
 public:
  void on_start(const ooxml::ElementPath& path, ooxml::XmlAttributes attributes) override {
    if (path.ends_with({"manifest", "item"})) {
      auto id = ooxml::read_attribute(attributes, "id");
      auto href = ooxml::read_attribute(attributes, "href");
      if (id && href) manifest.emplace(*id, *href);
    } else if (path.ends_with({"spine", "itemref"})) {
      if (ooxml::read_attribute(attributes, "linear") == "no") return;
      if (auto idref = ooxml::read_attribute(attributes, "idref")) spine.push_back(*idref);
    }
  }
  std::map<std::string, std::string> manifest;  // id -> href
  std::vector<std::string> spine;
};

// Every block the HTML parser allocates for one chapter, freed together
// when the arena goes. A chapter of tens of megabytes takes the parser
// most of a minute in a sanitizer build, in one call that asks no one, so
// its allocator asks whether the work was stopped (every few thousand
// blocks) and leaves the parse at once when it was: the parser keeps no
// state outside its blocks, all of which the arena frees.
class ChapterArena {
 public:
  ChapterArena() = default;
  ChapterArena(const ChapterArena&) = delete;
  ChapterArena& operator=(const ChapterArena&) = delete;
  ~ChapterArena() {
    while (newest_ != nullptr) {
      Header* older = newest_->older;
      std::free(newest_);
      newest_ = older;
    }
  }

  GumboOptions options() {
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &ChapterArena::allocate;
    options.deallocator = &ChapterArena::deallocate;
    options.userdata = this;
    return options;
  }

  // Where a stop leaves the parse to.
  std::jmp_buf stopped_at;

 private:
  struct alignas(std::max_align_t) Header {
    Header* older;
    Header* newer;
  };
  static constexpr unsigned kAllocationsPerPoll = 4096;

  static void* allocate(void* userdata, std::size_t size) {
    auto* arena = static_cast<ChapterArena*>(userdata);
    if (++arena->allocations_ % kAllocationsPerPoll == 0 && work_stop_requested()) {
      std::longjmp(arena->stopped_at, 1);
    }
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (header == nullptr) std::abort();  // as the parser's own default allocator ends
    header->older = arena->newest_;
    header->newer = nullptr;
    if (arena->newest_ != nullptr) arena->newest_->newer = header;
    arena->newest_ = header;
    return header + 1;
  }

  static void deallocate(void* userdata, void* block) {
    if (block == nullptr) return;
    auto* arena = static_cast<ChapterArena*>(userdata);
    Header* header = static_cast<Header*>(block) - 1;
    if (header->newer != nullptr) header->newer->older = header->older;
    else arena->newest_ = header->older;
    if (header->older != nullptr) header->older->newer = header->newer;
    std::free(header);
  }

  Header* newest_ = nullptr;
  unsigned allocations_ = 0;
};

// The chapter's tree, or nullptr when a stop ended the parse. Nothing with
// a destructor lives in this frame, which the stop leaves by longjmp.
GumboOutput* parse_chapter(ChapterArena& arena, const GumboOptions& options, std::string_view markup) {
  if (setjmp(arena.stopped_at) != 0) return nullptr;
  return gumbo_parse_with_options(&options, markup.data(), markup.size());
}

bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_LI: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE:
    case GUMBO_TAG_TR: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_UL: case GUMBO_TAG_OL:
    case GUMBO_TAG_TABLE: case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_DD: case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
      return true;
    default:
      return false;
  }
}

int heading_level(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_H1: return 1;
    case GUMBO_TAG_H2: return 2;
    case GUMBO_TAG_H3: return 3;
    case GUMBO_TAG_H4: return 4;
    case GUMBO_TAG_H5: return 5;
    case GUMBO_TAG_H6: return 6;
    default: return 0;
  }
}

constexpr std::size_t kMaxChapterDepth = 4096;
// Above the markup's own depth: the parser adds the implied html, body and
// table section elements.
constexpr int kMaxWalkDepth = 2 * kMaxChapterDepth;
// Stands for <br> until white space has been collapsed.
constexpr char kLineBreak = '\x1e';

// Collects the text of a chapter as Markdown blocks: headings with "#",
// list items with "- ", every other block as a paragraph; white space
// inside a block collapsed except in <pre>.
class ChapterWriter {
 public:
  explicit ChapterWriter(std::vector<std::string>& blocks) : blocks_(blocks) {}

  // Whether a stop ended the walk before its end.
  bool stopped() const { return stopped_; }

  void walk(const GumboNode* node, int depth) {
    if (depth > kMaxWalkDepth || stopped_) return;
    if (++nodes_ % kNodesPerPoll == 0 && work_stop_requested()) {
      stopped_ = true;
      return;
    }
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA || node->type == GUMBO_NODE_WHITESPACE) {
      append_text(node->v.text.text);
      return;
    }
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT) return;
    const GumboVector* children = node->type == GUMBO_NODE_ELEMENT ? &node->v.element.children : &node->v.document.children;
    GumboTag tag = node->type == GUMBO_NODE_ELEMENT ? node->v.element.tag : GUMBO_TAG_UNKNOWN;
    if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_TEMPLATE) return;
    if (tag == GUMBO_TAG_BR) {
      current_ += kLineBreak;
      return;
    }
    if (tag == GUMBO_TAG_TABLE && table_depth_ == 0) {
      write_table(*children, depth);
      return;
    }
    if (table_depth_ > 0) {
      walk_in_table(tag, *children, depth);
      return;
    }
    const bool block = is_block(tag);
    if (block) flush();
    if (tag == GUMBO_TAG_PRE) ++preformatted_;
    if (heading_level(tag)) prefix_ = std::string(static_cast<std::size_t>(heading_level(tag)), '#') + " ";
    if (tag == GUMBO_TAG_LI) prefix_ = "- ";
    walk_children(*children, depth);
    if (block) flush();
    if (tag == GUMBO_TAG_PRE) --preformatted_;
  }

  void flush() {
    std::string text = preformatted_ ? current_ : collapse(current_);
    for (char& c : text) {
      if (c == kLineBreak) c = '\n';
    }
    if (!text.empty()) blocks_.push_back(prefix_ + text);
    current_.clear();
    prefix_.clear();
  }

 private:
  void walk_children(const GumboVector& children, int depth) {
    for (unsigned i = 0; i < children.length; ++i) walk(static_cast<const GumboNode*>(children.data[i]), depth + 1);
  }

  // An outermost table becomes one Markdown table of its rows' cells; text
  // of the table outside any cell (its caption) is a paragraph before it.
  void write_table(const GumboVector& children, int depth) {
    flush();
    ++table_depth_;
    rows_.clear();
    walk_children(children, depth);
    --table_depth_;
    flush();
    std::vector<std::vector<std::string>> rows;
    for (auto& row : rows_) {
      if (!row.empty()) rows.push_back(std::move(row));
    }
    rows_.clear();
    if (!rows.empty()) blocks_.push_back(markdown_table(rows));
  }

  // Inside a table: rows and cells of the outermost one are collected;
  // anything nested in a cell (paragraphs, lists, inner tables) is run
  // together as the cell's text.
  void walk_in_table(GumboTag tag, const GumboVector& children, int depth) {
    const bool outermost = table_depth_ == 1;
    if (tag == GUMBO_TAG_TABLE) ++table_depth_;
    if (outermost && tag == GUMBO_TAG_TR) rows_.emplace_back();
    const bool cell = outermost && (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) && !rows_.empty();
    std::string outside;
    if (cell) outside = std::exchange(current_, std::string());
    if (is_block(tag) || tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) current_ += ' ';
    walk_children(children, depth);
    if (is_block(tag) || tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) current_ += ' ';
    if (tag == GUMBO_TAG_TABLE) --table_depth_;
    if (!cell) return;
    for (char& c : current_) {
      if (c == kLineBreak) c = ' ';
    }
    rows_.back().push_back(table_cell_text(collapse(current_)));
    current_ = std::move(outside);
  }

  void append_text(std::string_view text) { current_.append(text); }

  static std::string collapse(std::string_view text) {
    std::string out;
    bool space = false;
    for (const char c : text) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        space = !out.empty();
        continue;
      }
      if (space) out += ' ';
      space = false;
      out += c;
    }
    return out;
  }

  std::vector<std::string>& blocks_;
  std::string current_;
  std::string prefix_;
  int preformatted_ = 0;
  int table_depth_ = 0;
  std::vector<std::vector<std::string>> rows_;
  // Asking whether the work was stopped costs more than visiting a node.
  static constexpr unsigned kNodesPerPoll = 1024;
  unsigned nodes_ = 0;
  bool stopped_ = false;
};

bool is_void_element(std::string_view name) {
  for (std::string_view known : {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source",
                                 "track", "wbr", "param"}) {
    if (name.size() == known.size() &&
        std::equal(name.begin(), name.end(), known.begin(), [](char a, char b) { return (a | 0x20) == b; })) {
      return true;
    }
  }
  return false;
}

// The deepest element nesting of a chapter's markup, counted from its tags
// (comments, declarations, void and self-closed elements left out), so that
// a hostile chapter never reaches the HTML parser, whose tree is built and
// freed recursively.
std::size_t markup_depth(std::string_view html, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  for (std::size_t i = html.find('<'); i != std::string_view::npos && deepest <= limit; i = html.find('<', i + 1)) {
    if (html.compare(i, 4, "<!--") == 0) {
      const auto end = html.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    }
    const auto close = html.find('>', i);
    if (close == std::string_view::npos) break;
    const std::string_view tag = html.substr(i + 1, close - i - 1);
    // A tag ends at its '>': a '<' inside it starts nothing, and skipping
    // past it keeps a chapter of unclosed '<' to one pass.
    i = close;
    if (tag.empty() || tag[0] == '!' || tag[0] == '?') continue;
    if (tag[0] == '/') {
      if (depth > 0) --depth;
      continue;
    }
    const auto name_end = tag.find_first_of(" \t\r\n/");
    if (tag.back() == '/' || is_void_element(tag.substr(0, name_end))) continue;
    deepest = std::max(deepest, ++depth);
  }
  return deepest;
}

bool starts_with_folded(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  return std::equal(word.begin(), word.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char w, char t) { return w == (t | 0x20); });
}

ConvertError declaration_refused() {
  return refused(RefusalKind::DoctypeDeclared, "document type declarations are not allowed");
}

// The leading document type declaration of a chapter: where it starts and
// ends (one past its '>'), and its internal subset ("[ ... ]"), if any.
struct Declaration {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view subset;
};

// The chapter's document type declaration before its first element,
// nothing when it has none, an error when it never ends. The HTML parser
// ends a declaration at its first '>', even inside the subset, and reads
// the rest of the subset and the head it then pushed into the body as
// text; so the whole declaration is found here instead, with every
// comment, processing instruction and quoted literal of its subset.
Result<std::optional<Declaration>, ConvertError> leading_declaration(std::string_view html) {
  std::size_t at = 0;
  for (;;) {
    at = html.find('<', at);
    if (at == std::string_view::npos) return std::optional<Declaration>();
    if (html.compare(at, 4, "<!--") != 0 && html.compare(at, 2, "<?") != 0) break;
    at = markup_construct_end(html, at);
    if (at == std::string_view::npos) return std::optional<Declaration>();
  }
  if (!starts_with_folded(html, at, "<!doctype")) return std::optional<Declaration>();
  Declaration found{.start = at};
  bool had_subset = false;
  char quote = 0;
  for (std::size_t i = at + 9; i < html.size(); ++i) {
    const char c = html[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      found.end = i + 1;
      return std::optional<Declaration>(found);
    } else if (c == '[' && !had_subset) {
      had_subset = true;
      const std::size_t open = i + 1;
      std::size_t j = open;
      while (j < html.size() && html[j] != ']') {
        if (html[j] == '<') {
          j = markup_construct_end(html, j);
          if (j == std::string_view::npos) break;
        } else {
          ++j;
        }
      }
      if (j == std::string_view::npos || j >= html.size()) break;
      found.subset = html.substr(open, j - open);
      i = j;
    }
  }
  return make_err(declaration_refused());
}

bool is_name_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':';
}

// The general entities an internal subset declares, by name, as the text a
// reference to each stands for: a literal of plain text, character
// references and the five references every XML reader knows ("&amp;" in a
// publisher's name) is that text, read once and never expanded again; any other
// (one holding markup or other references, or an external one) stands
// for nothing, as the subset is not kept for it to mean anything.
std::map<std::string, std::string, std::less<>> declared_entities(std::string_view subset) {
  std::map<std::string, std::string, std::less<>> entities;
  constexpr std::string_view kOpen = "<!ENTITY";
  for (std::size_t at = subset.find('<'); at != std::string_view::npos; at = subset.find('<', at)) {
    const std::size_t end = markup_construct_end(subset, at);
    if (end == std::string_view::npos) break;
    std::string_view markup = subset.substr(at, end - at);
    at = end;
    if (!markup.starts_with(kOpen)) continue;
    std::size_t i = kOpen.size();
    while (i < markup.size() && std::isspace(static_cast<unsigned char>(markup[i]))) ++i;
    if (i < markup.size() && markup[i] == '%') continue;  // a parameter entity
    const std::size_t name_start = i;
    while (i < markup.size() && is_name_byte(markup[i])) ++i;
    const std::string name(markup.substr(name_start, i - name_start));
    if (name.empty() || entities.contains(name)) continue;
    while (i < markup.size() && std::isspace(static_cast<unsigned char>(markup[i]))) ++i;
    std::string text;
    if (i < markup.size() && (markup[i] == '"' || markup[i] == '\'')) {
      const std::size_t close = markup.find(markup[i], i + 1);
      const std::string_view value =
          markup.substr(i + 1, (close == std::string_view::npos ? markup.size() : close) - i - 1);
      bool plain = value.find('<') == std::string_view::npos;
      for (std::size_t amp = value.find('&'); plain && amp != std::string_view::npos; amp = value.find('&', amp + 1)) {
        const std::string_view rest = value.substr(amp);
        plain = rest.starts_with("&#") || rest.starts_with("&amp;") || rest.starts_with("&lt;") ||
                rest.starts_with("&gt;") || rest.starts_with("&quot;") || rest.starts_with("&apos;");
      }
      if (plain) text = value;
    }
    entities.emplace(name, std::move(text));
  }
  return entities;
}

// How much text entity references may add to a chapter: a few times the
// chapter's own bytes, with room for a short one, and never more than an
// absolute bound. Books declare entities for a character or a phrase; a
// long literal referred to thousands of times is a bomb of its own kind,
// and is refused before it is built.
constexpr std::size_t kEntityGrowthFactor = 4;
constexpr std::size_t kMinEntityGrowthBytes = 64u << 10;
constexpr std::size_t kMaxEntityGrowthBytes = 16u << 20;

std::size_t entity_growth_allowance(std::size_t chapter_bytes) {
  const std::size_t relative = chapter_bytes > kMaxEntityGrowthBytes ? kMaxEntityGrowthBytes
                                                                     : chapter_bytes * kEntityGrowthFactor;
  return std::min(kMaxEntityGrowthBytes, std::max(kMinEntityGrowthBytes, relative));
}

ConvertError entity_growth_refused(std::size_t allowance, std::size_t chapter_bytes) {
  return ConvertError{"a chapter's entities would add more than " + std::to_string(allowance) + " bytes to its " +
                          std::to_string(chapter_bytes),
                      std::nullopt,
                      {.kind = RefusalKind::EntityTextOverLimit, .limit = allowance, .size = chapter_bytes}};
}

// `html` with each reference to a declared entity replaced by what it
// stands for; an error when that would make the chapter larger than
// `limit`, or add more than entity_growth_allowance() of `chapter_bytes`.
Result<std::string, ConvertError> with_entities_replaced(std::string_view html,
                                                        const std::map<std::string, std::string, std::less<>>& entities,
                                                        std::size_t limit, std::size_t chapter_bytes) {
  const std::size_t allowance = entity_growth_allowance(chapter_bytes);
  std::size_t added = 0;
  std::string out;
  out.reserve(html.size());
  std::size_t from = 0;
  for (std::size_t amp = html.find('&'); amp != std::string_view::npos; amp = html.find('&', amp + 1)) {
    std::size_t end = amp + 1;
    while (end < html.size() && is_name_byte(html[end])) ++end;
    if (end == amp + 1 || end >= html.size() || html[end] != ';') continue;
    const auto entity = entities.find(html.substr(amp + 1, end - amp - 1));
    if (entity == entities.end()) continue;
    // A reference is at least three bytes ("&a;"), replaced by its text.
    const std::size_t reference_bytes = end + 1 - amp;
    if (entity->second.size() > reference_bytes) {
      added += entity->second.size() - reference_bytes;
      if (added > allowance) return make_err(entity_growth_refused(allowance, chapter_bytes));
    }
    out.append(html.substr(from, amp - from));
    out.append(entity->second);
    if (out.size() > limit) return make_err(refused(RefusalKind::TooMuchText, "book text exceeds the conversion limit"));
    from = end + 1;
    amp = end;
  }
  out.append(html.substr(from));
  return out;
}

// Whether a document type declaration with an internal subset stands
// anywhere past the leading one, where the HTML parser would end it at its
// first '>' and read the rest of it as text.
bool later_subset(std::string_view html) {
  for (std::size_t at = html.find("<!"); at != std::string_view::npos; at = html.find("<!", at + 2)) {
    if (!starts_with_folded(html, at, "<!doctype")) continue;
    // What follows decides: a '[' before the declaration's '>'. Every
    // declaration that starts before that '>' ends there too and has seen
    // the same text, so the search goes on past it: each byte is read once.
    const std::size_t stop = html.find_first_of("[>", at + 9);
    if (stop == std::string_view::npos) return false;
    if (html[stop] == '[') return true;
    at = stop - 1;
  }
  return false;
}

// The chapter as the HTML parser should see it: its document type
// declaration dropped whole, as it holds no text of the book, and the
// references to the entities its subset declares replaced by their text.
Result<std::string, ConvertError> without_declaration(std::string_view html, std::size_t limit) {
  auto declaration = leading_declaration(html);
  if (!declaration) return make_err(std::move(declaration).error());
  if (!*declaration) {
    if (later_subset(html)) return make_err(declaration_refused());
    return std::string(html);
  }
  const std::string_view rest = html.substr((*declaration)->end);
  if (later_subset(rest)) return make_err(declaration_refused());
  const std::string before(html.substr(0, (*declaration)->start));
  auto replaced = with_entities_replaced(rest, declared_entities((*declaration)->subset), limit, html.size());
  if (!replaced) return make_err(std::move(replaced).error());
  return before + *replaced;
}

}  // namespace

Result<std::string, ConvertError> epub_markdown(std::string_view bytes, const ConverterLimits& limits) {
  auto package = PackageReader::open(bytes, limits);
  if (!package) return make_err(std::move(package).error());
  auto container = package->read("META-INF/container.xml");
  if (!container) return make_err(std::move(container).error());
  if (!*container) return make_err(refused(RefusalKind::MissingPart, "the book has no META-INF/container.xml"));
  ContainerCollector root;
  if (auto read = ooxml::read_xml_stream(**container, root); !read || !root.package_path) {
    return make_err(refused(RefusalKind::MissingPart, "the book's container names no package document"));
  }
  const std::string opf_name = resolve_part_name("", *root.package_path);
  auto opf = package->read(opf_name);
  if (!opf) return make_err(std::move(opf).error());
  if (!*opf) return make_err(refused(RefusalKind::MissingPart, "the book has no package document " + shortened(opf_name)));
  PackageDocumentCollector manifest;
  if (auto read = ooxml::read_xml_stream(**opf, manifest); !read) {
    return make_err(xml_part_refusal("the package document", read.error(), {}));
  }
  if (manifest.spine.size() > limits.max_chapters) {
    return make_err(refused(RefusalKind::TooManyChapters, "the book has more chapters than the conversion limit"));
  }

  std::string markdown;
  // A spine may name one file many times by fragment (chapter.xhtml#part2)
  // or by several manifest items; its text is written once, where it is
  // first referred to.
  std::set<std::string> emitted;
  for (const std::string& idref : manifest.spine) {
    auto href = manifest.manifest.find(idref);
    if (href == manifest.manifest.end()) continue;
    if (work_stop_requested()) return make_err(ConvertError{"the conversion was stopped"});
    std::string part_name = resolve_part_name(opf_name, href->second);
    if (!emitted.insert(part_name).second) continue;
    auto chapter = package->read(part_name);
    if (!chapter) return make_err(std::move(chapter).error());
    if (!*chapter) continue;
    if (markup_depth(**chapter, kMaxChapterDepth) > kMaxChapterDepth) {
      return make_err(refused(RefusalKind::ChapterTooDeep, "a chapter nests its elements too deeply"));
    }
    auto chapter_markup = without_declaration(**chapter, limits.max_text_bytes);
    if (!chapter_markup) return make_err(std::move(chapter_markup).error());
    const std::string_view markup = *chapter_markup;
    ChapterArena arena;
    const GumboOptions options = arena.options();
    const GumboOutput* tree = parse_chapter(arena, options, markup);
    if (tree == nullptr && work_stop_requested()) return make_err(ConvertError{"the conversion was stopped"});
    if (tree == nullptr) return make_err(ConvertError{"a chapter cannot be parsed"});
    std::vector<std::string> blocks;
    ChapterWriter writer(blocks);
    writer.walk(tree->document, 0);
    if (writer.stopped()) return make_err(ConvertError{"the conversion was stopped"});
    writer.flush();
    for (const std::string& block : blocks) {
      if (!markdown.empty()) markdown += "\n\n";
      markdown += block;
    }
    if (markdown.size() > limits.max_text_bytes) {
      return make_err(refused(RefusalKind::TooMuchText, "book text exceeds the conversion limit"));
    }
  }
  return markdown;
}

}  // namespace ombrix::knowledge::convert
