/*
 * Turns a stored document into a small list of text fragments and then into the JSON answer of a
 * read. Chunks go through chunk_window, which sorts them and hands them to the page, paragraph or
 * character cut; normalised text goes through line_window, whose range must first have passed
 * validate_line_window. Both routes end in a ReadWindow, and its complete flag is lowered wherever
 * text was cut or the requested range ran past the end. read_result_json then measures the
 * finished JSON in bytes, since a budget counted in characters does not bound its size. Text is
 * passed about as views into strings the callers keep alive, and is copied when it enters a
 * fragment.
 */
#include "mcp/knowledge_windows.h"

#include <algorithm>

#include "core/utf8.h"
#include "documents/utf8_text.h"
#include "knowledge/knowledge_messages.h"
#include "mcp/mcp_messages.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"

namespace ombrix::mcp {
using nlohmann::json;

namespace {

ErrorEnvelope invalid(std::string message, std::string next_step) {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, std::move(message), std::move(next_step));
}

ErrorEnvelope too_large(std::string message, std::string next_step) {
  return ErrorEnvelope::make(StableErrorCode::PayloadTooLarge, std::move(message), std::move(next_step));
}

ErrorEnvelope not_serialisable() {
  return ErrorEnvelope::make(StableErrorCode::InternalError, user_message(McpMessageKey::result_not_serializable), user_message(SpreadsheetHostMessageKey::retry));
}

// The compact text, or nothing when the value holds text that is not UTF-8.
std::optional<std::string> compact_text(const json& value) {
  // nlohmann's json accepts arbitrary bytes when a string is stored and checks the encoding when
  // dumping, so bad text first shows up here as an exception. Turning it into nothing lets callers
  // answer with an error envelope.
  try {
    return value.dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  // The cut is made at a byte offset derived from a character count, so a multi-byte character is
  // not split between two pieces.
  return text.substr(0, documents::byte_offset_of_scalar(text, count));
}

// Pieces between occurrences of "\n\n", trimmed, blank ones dropped: any run
// of two or more line feeds separates paragraphs.
std::vector<std::string_view> split_on_blank_lines(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    // With "a\n\n\nb" the first piece is "a", the search resumes after two line feeds, and the
    // remaining "\nb" is trimmed to "b". A line holding just a space does not separate: "a\n \nb"
    // stays one paragraph. The returned views point into the argument, which must outlive them.
    const std::size_t found = text.find("\n\n", start);
    const std::string_view piece =
        trim_unicode_white_space(text.substr(start, found == std::string_view::npos ? std::string_view::npos : found - start));
    if (!piece.empty()) pieces.push_back(piece);
    if (found == std::string_view::npos) break;
    start = found + 2;
  }
  return pieces;
}

std::string join_with_blank_lines(const std::vector<std::string_view>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += parts[i];
  }
  return joined;
}

std::vector<const SourceChunk*> in_chunk_order(const std::vector<SourceChunk>& chunks) {
  std::vector<const SourceChunk*> ordered;
  // Pointers spare copying the chunk texts, so the vector passed in has to stay unchanged while
  // they are used. The stable sort leaves chunks with equal indexes in the order they came.
  for (const SourceChunk& chunk : chunks) ordered.push_back(&chunk);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const SourceChunk* a, const SourceChunk* b) { return a->chunk_index < b->chunk_index; });
  return ordered;
}

// Cuts the text to the budget and splits it into 500-character pieces.
ReadWindow pieces_of(std::string_view text, std::optional<std::string> label, bool complete, std::size_t budget) {
  // Text of exactly the budget's length is not a cut, so the caller's flag stands. For 1,200
  // characters and a budget of 1,000, two pieces of 500 result and complete becomes false. Empty
  // text yields no fragments and leaves the flag as given.
  if (count_code_points(text) > budget) {
    text = first_chars(text, budget);
    complete = false;
  }
  ReadWindow window;
  window.complete = complete;
  while (!text.empty()) {
    const std::string_view piece = first_chars(text, kReadPieceChars);
    window.fragments.push_back(ReadFragment{std::string(piece), label, std::nullopt, std::nullopt});
    // Advances by the piece's size in bytes, which exceeds its character count when the text is
    // not plain ASCII.
    text.remove_prefix(piece.size());
  }
  return window;
}

// A window that starts past the document's end is a successful, empty and incomplete answer, not
// an error.
ReadWindow beyond_the_end() { return ReadWindow{{}, false}; }

Result<ReadWindow, ErrorEnvelope> page_window(const std::vector<const SourceChunk*>& chunks,
                                              const knowledge::ReadInput& input, std::size_t budget) {
  // One chunk with a page number of 1 or more makes the document count as paged. Without this
  // test, a document with no pages would look like one whose requested page is past the end.
  const bool paged = std::any_of(chunks.begin(), chunks.end(),
                                 [](const SourceChunk* c) { return c->page_number && *c->page_number >= 1; });
  if (!paged) return make_err(invalid(user_message(McpMessageKey::document_has_no_pages), user_message(McpMessageKey::read_with_paragraph_window)));
  // The input counts pages from zero and the chunks from one, so start_page 2 selects page 3, and
  // a request with page_limit alone selects page 1. The cast comes before the addition, which is
  // therefore done in 64 bits.
  const std::int64_t page = static_cast<std::int64_t>(input.start_page.value_or(0)) + 1;
  std::vector<std::string_view> texts;
  for (const SourceChunk* chunk : chunks) {
    // A chunk without a page number compares unequal to every page and is left out.
    if (chunk->page_number == page) texts.push_back(chunk->text);
  }
  if (texts.empty()) return beyond_the_end();
  // The joined string is a temporary that lives until this full expression ends, which is long
  // enough because pieces_of copies the text into its fragments.
  return pieces_of(
      join_with_blank_lines(texts),
      user_message_with(KnowledgeMessageKey::numbered_label, {std::to_string(page), user_message(KnowledgeMessageKey::page_unit)}), true,
      budget);
}

ReadWindow paragraph_window(const std::string& chunk_text, const knowledge::ReadInput& input, std::size_t budget) {
  const std::vector<std::string_view> paragraphs = split_on_blank_lines(chunk_text);
  const std::size_t n = paragraphs.size();
  // A negative start counts as the first paragraph. Comparing s with n before any iterator
  // arithmetic keeps the range below within the vector.
  const std::size_t s = static_cast<std::size_t>(std::max<std::int32_t>(0, input.start_paragraph.value_or(0)));
  if (s >= n) return beyond_the_end();
  const std::size_t k = static_cast<std::size_t>(std::clamp<std::int32_t>(input.paragraph_limit.value_or(4), 1, 4));
  const std::size_t end = std::min(n, s + k);
  const std::vector<std::string_view> window(paragraphs.begin() + static_cast<std::ptrdiff_t>(s),
                                             paragraphs.begin() + static_cast<std::ptrdiff_t>(end));
  std::string label =
      user_message_with(McpMessageKey::paragraph_window_label, {std::to_string(s + 1), std::to_string(end)});
  // Complete here means that as many paragraphs existed as were asked for. With 10 paragraphs,
  // start 8 and limit 4, the label names 9 to 10 and 12 <= 10 fails, so the window is incomplete;
  // start 6 gives 10 <= 10 and stays complete unless the budget cuts it.
  return pieces_of(join_with_blank_lines(window), std::move(label), s + k <= n, budget);
}

// Packs numbered lines into fragments of at most 2,000 characters, a line
// feed between lines, until the budget is spent.
ReadWindow pack_line_fragments(const std::vector<std::string_view>& lines, std::int64_t first_number,
                               std::size_t budget) {
  // Throughout the loop, current.start_line being set means a fragment is open, current_chars is
  // that fragment's length, and left is what remains of the budget for all fragments together.
  ReadWindow packed;
  packed.complete = true;
  std::size_t left = budget;
  ReadFragment current;
  std::size_t current_chars = 0;
  auto close = [&] {
    // With no fragment open nothing is pushed, so a surplus call adds no empty fragment. The reset
    // is needed because an optional that was moved from still holds a value and would look open.
    if (current.start_line) packed.fragments.push_back(std::move(current));
    current = ReadFragment{};
    current_chars = 0;
  };
  auto put = [&](std::string_view text, std::uint64_t number) {
    // An empty text still opens a fragment and sets its line numbers, which is how a blank line
    // gets recorded.
    if (!current.start_line) current.start_line = number;
    current.snippet += text;
    current.end_line = number;
    current_chars += count_code_points(text);
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto number = static_cast<std::uint64_t>(first_number) + i;
    if (i > 0) {
      // When the previous fragment is full, its end stands for the line break: no line feed is
      // written and none is charged to the budget.
      if (current_chars == kLineFragmentChars) close();
      if (current.start_line) {
        if (left == 0) {
          packed.complete = false;
          break;
        }
        // The line feed uses up room in the fragment as well as budget. After a line of 1,999
        // characters it fills the fragment to 2,000, so the next line starts a new one.
        current.snippet += '\n';
        ++current_chars;
        --left;
      }
    }
    std::string_view rest = lines[i];
    bool whole = true;
    // The body runs at least once so that a blank line reaches put. A line of 5,000 characters
    // with a budget of 4,000 gives two fragments of 2,000 carrying the same line number; the third
    // pass finds the budget spent with text left over and marks the window incomplete.
    do {
      if (current_chars == kLineFragmentChars) close();
      if (left == 0) {
        whole = rest.empty();
        break;
      }
      // Both terms are above zero here, because a full fragment was closed and a spent budget left
      // the loop. That is what makes each pass over remaining text advance.
      const std::size_t room = std::min(kLineFragmentChars - current_chars, left);
      const std::string_view part = first_chars(rest, room);
      put(part, number);
      left -= count_code_points(part);
      rest.remove_prefix(part.size());
    } while (!rest.empty());
    if (!whole) {
      packed.complete = false;
      break;
    }
  }
  // The last fragment is still open after a normal end or a break, and is pushed here.
  close();
  return packed;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    // Gives as many lines as count_text_lines counts: "a\nb\n" has three, the last one empty, and
    // an empty text has one. A carriage return stays at the end of its line.
    const std::size_t found = text.find('\n', start);
    if (found == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, found - start));
    start = found + 1;
  }
}

json fragment_json(std::string_view doc_id, std::string_view basename, const ReadFragment& fragment) {
  json object = {{"doc_id", doc_id},
                 {"basename", basename},
                 {"locator_unavailable", !fragment.locator.has_value()},
                 {"snippet", fragment.snippet},
                 {"untrusted_content", true}};
  if (fragment.locator) object["locator"] = *fragment.locator;
  // Line numbers are held to the largest signed 32-bit value, and members without a value are left
  // out instead of being written as null.
  if (fragment.start_line) object["start_line"] = std::min(*fragment.start_line, kMaxReportedLine);
  if (fragment.end_line) object["end_line"] = std::min(*fragment.end_line, kMaxReportedLine);
  return object;
}

}  // namespace

Result<std::optional<LineWindow>, ErrorEnvelope> validate_line_window(const knowledge::ReadInput& input) {
  // Success holding an empty optional means that no line window was asked for, which callers must
  // tell apart from an error.
  if (!input.start_line && !input.end_line) return std::optional<LineWindow>{};
  // char_limit is not in this list, so it may accompany a line range and sets its budget.
  if (input.start_page || input.page_limit || input.start_paragraph || input.paragraph_limit) {
    return make_err(invalid(user_message(McpMessageKey::line_and_page_windows_exclusive),
                            user_message(McpMessageKey::line_parameters_one_based)));
  }
  if (!input.start_line || !input.end_line) {
    return make_err(invalid(user_message(McpMessageKey::line_bounds_come_in_pairs), user_message(McpMessageKey::give_one_based_closed_line_range)));
  }
  const std::int64_t first = *input.start_line;
  const std::int64_t last = *input.end_line;
  if (first < 1 || last < 1) return make_err(invalid(user_message(McpMessageKey::line_numbers_start_at_one), user_message(McpMessageKey::line_bounds_one_based)));
  if (last < first) {
    return make_err(invalid(user_message(McpMessageKey::start_line_after_end_line), user_message(McpMessageKey::give_ordered_line_range)));
  }
  if (last - first >= kMaxLineWindowSpan) {
    return make_err(invalid(user_message(McpMessageKey::line_window_over_500), user_message(McpMessageKey::narrow_line_range)));
  }
  return std::optional<LineWindow>{LineWindow{first, last}};
}

std::size_t read_char_budget(std::optional<std::int32_t> char_limit) {
  if (!char_limit) return kDefaultReadBudget;
  // Zero and negative limits become 1, so a window always starts with some budget.
  return static_cast<std::size_t>(std::clamp<std::int64_t>(*char_limit, 1, kDefaultReadBudget));
}

std::uint64_t count_text_lines(std::string_view text) {
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

Result<ReadWindow, ErrorEnvelope> chunk_window(const std::vector<SourceChunk>& chunks,
                                               const knowledge::ReadInput& input) {
  const std::size_t budget = read_char_budget(input.char_limit);
  const std::vector<const SourceChunk*> ordered = in_chunk_order(chunks);
  // Either page field selects this route, and paragraph fields given with it are ignored.
  if (input.start_page || input.page_limit) return page_window(ordered, input, budget);
  std::vector<std::string_view> texts;
  for (const SourceChunk* chunk : ordered) texts.push_back(chunk->text);
  // Joining with a blank line makes each chunk border a paragraph border too. The string has to
  // live until the return, since the paragraph cut works on views into it.
  const std::string chunk_text = join_with_blank_lines(texts);
  if (input.start_paragraph || input.paragraph_limit) return paragraph_window(chunk_text, input, budget);
  // No label is passed, so these fragments are reported with locator_unavailable set to true.
  return pieces_of(chunk_text, std::nullopt, true, budget);
}

ReadWindow line_window(std::string_view text, const LineWindow& window, std::size_t budget) {
  const std::vector<std::string_view> lines = split_lines(text);
  const auto count = static_cast<std::int64_t>(lines.size());
  if (window.start_line > count) return beyond_the_end();
  const std::int64_t last = std::min(window.end_line, count);
  const std::vector<std::string_view> selected(lines.begin() + (window.start_line - 1), lines.begin() + last);
  ReadWindow packed = pack_line_fragments(selected, window.start_line, budget);
  for (ReadFragment& fragment : packed.fragments) {
    // Both numbers are present in every packed fragment, because put sets them together and close
    // drops a fragment that was never opened.
    const std::uint64_t a = std::min(*fragment.start_line, kMaxReportedLine);
    const std::uint64_t b = std::min(*fragment.end_line, kMaxReportedLine);
    const std::string_view lines = user_message(KnowledgeMessageKey::line_unit);
    fragment.locator =
        a == b ? user_message_with(KnowledgeMessageKey::numbered_label, {std::to_string(a), lines})
               : user_message_with(KnowledgeMessageKey::numbered_range_label, {std::to_string(a), std::to_string(b), lines});
  }
  // A range reaching past the last line is incomplete even when all the lines that exist did fit.
  packed.complete = packed.complete && count >= window.end_line;
  return packed;
}

std::optional<ErrorEnvelope> line_window_refusal(const std::optional<std::string>& kind) {
  if (!kind) {
    return invalid(user_message(McpMessageKey::document_has_no_normalized_text), user_message(McpMessageKey::reimport_to_read_by_line));
  }
  if (*kind == "text_lines") return std::nullopt;
  if (*kind == "docx") return invalid(user_message(McpMessageKey::document_located_by_paragraph), user_message(McpMessageKey::read_with_paragraph_limit_window));
  if (*kind == "pdf_pages") return invalid(user_message(McpMessageKey::document_located_by_page), user_message(McpMessageKey::read_with_page_window));
  if (*kind == "csv_rows") {
    return invalid(user_message(McpMessageKey::csv_has_no_line_window), user_message(McpMessageKey::read_by_paragraph_or_character_or_search));
  }
  if (*kind == "xlsx_rows") return invalid(user_message(McpMessageKey::document_located_by_sheet_row), user_message(McpMessageKey::read_by_paragraph_or_character));
  if (*kind == "unavailable") return invalid(user_message(McpMessageKey::document_has_no_line_structure), user_message(McpMessageKey::read_by_paragraph_or_character_window));
  // A kind outside the list above is reported as a failure of the store, not as a mistake in the
  // caller's input.
  return ErrorEnvelope::make(StableErrorCode::InternalError, user_message(KnowledgeMessageKey::knowledge_store_failed), user_message(KnowledgeMessageKey::retry_knowledge_kept));
}

Result<json, ErrorEnvelope> read_result_json(std::string_view doc_id, std::string_view basename,
                                             std::optional<std::uint64_t> total_lines, const ReadWindow& window) {
  if (window.fragments.size() > kMaxReadFragments) {
    return make_err(too_large(user_message(McpMessageKey::fragments_over_8), user_message(McpMessageKey::narrow_window)));
  }
  json fragments = json::array();
  for (const ReadFragment& fragment : window.fragments) fragments.push_back(fragment_json(doc_id, basename, fragment));
  // The size is taken from the written JSON, so escapes and multi-byte characters count in full.
  // 4,000 control characters, each escaped to six bytes, already take 24,000 bytes before any
  // member names.
  const auto fragments_text = compact_text(fragments);
  if (!fragments_text) return make_err(not_serialisable());
  if (fragments_text->size() > kReadFragmentsJsonCap) {
    return make_err(too_large(user_message(McpMessageKey::fragment_content_over_24_kib), user_message(McpMessageKey::narrow_window_or_char_limit)));
  }
  json result = {{"untrusted_content", true},
                 {"source_boundary", kSourceBoundary},
                 {"doc_id", doc_id},
                 {"basename", basename},
                 {"projectionComplete", window.complete},
                 {"fragments", std::move(fragments)}};
  // A line total above the limit is left out, unlike fragment line numbers, which are lowered to
  // it.
  if (total_lines && *total_lines <= kMaxReportedLine) result["total_lines"] = *total_lines;
  const auto text = compact_text(result);
  if (!text) return make_err(not_serialisable());
  if (text->size() > kToolJsonCap) {
    return make_err(too_large(user_message(McpMessageKey::response_over_32_kib), user_message(McpMessageKey::narrow_line_window_or_char_limit)));
  }
  return result;
}

Result<json, ErrorEnvelope> cap_tool_result(json value) {
  // The text is written just to measure it and to find bad UTF-8; the value itself is handed back
  // unchanged.
  const auto text = compact_text(value);
  if (!text) return make_err(not_serialisable());
  if (text->size() > kToolJsonCap) return make_err(too_large(user_message(McpMessageKey::response_over_32_kib), user_message(McpMessageKey::narrow_query_or_page)));
  return value;
}

}  // namespace ombrix::mcp
