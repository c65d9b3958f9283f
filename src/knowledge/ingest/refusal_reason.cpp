#include "knowledge/ingest/refusal_reason.h"

#include <algorithm>
#include <string_view>

#include "core/user_messages.h"
#include "core/utf8.h"

namespace ombrix::knowledge {
namespace {

// Room left for a name in a reason that shows one: the rest of the reason
// is at most a few dozen bytes.
constexpr std::size_t kMaxShownNameBytes = 160;

// A character boundary at or before `at` (off UTF-8 continuation bytes).
std::size_t boundary_before(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// Valid UTF-8 on one line.
std::string one_line(std::string_view text) {
  std::string line = replace_invalid_utf8(text);
  for (char& c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  return line;
}

// A name taken from the file, shown back: one line of at most
// kMaxShownNameBytes, its start and end kept around an ellipsis (the end
// of a part's name tells most: its file). Only the kept ends are looked
// at, so a name of any length costs the same.
std::string shown_name(std::string_view name) {
  constexpr std::size_t kHalf = kMaxShownNameBytes / 2 - 2;
  if (name.size() <= kHalf * 2) {
    std::string whole = one_line(name);
    if (whole.size() <= kMaxShownNameBytes) return whole;
  }
  std::string head = one_line(name.substr(0, kHalf));
  head.resize(boundary_before(head, std::min(head.size(), kHalf)));
  std::string tail = one_line(name.substr(name.size() - std::min(name.size(), kHalf)));
  if (tail.size() > kHalf) {
    std::size_t from = tail.size() - kHalf;
    while (from < tail.size() && (static_cast<unsigned char>(tail[from]) & 0xC0) == 0x80) ++from;
    tail.erase(0, from);
  }
  return head + "…" + tail;
}

std::string figure(std::uint64_t value) { return std::to_string(value); }

}  // namespace

std::string document_refusal_reason(const Refusal& refusal) {
  const auto& r = refusal;
  switch (r.kind) {
    case RefusalKind::DoctypeDeclared:
      return user_message(MessageKey::doctype_declared_not_read);
    case RefusalKind::NestedTooDeep:
      return user_message_with(MessageKey::element_nesting_over_limit, {figure(r.limit)});
    case RefusalKind::ChapterTooDeep:
      return user_message(MessageKey::chapter_nesting_too_deep);
    case RefusalKind::PartInflatesTooFar:
      return user_message_with(MessageKey::part_inflates_too_far,
                               {shown_name(r.subject), figure(r.compressed), figure(r.size)});
    case RefusalKind::PartOverBudget:
      if (r.limit == 0) return user_message_with(MessageKey::part_over_read_limit, {shown_name(r.subject)});
      return user_message_with(MessageKey::part_over_read_byte_limit, {shown_name(r.subject), figure(r.limit)});
    case RefusalKind::PackageOverBudget:
      return user_message(MessageKey::package_parts_over_read_limit);
    case RefusalKind::Encrypted:
      return user_message(MessageKey::file_password_encrypted);
    case RefusalKind::PdfEncrypted:
      return user_message(MessageKey::pdf_password_encrypted);
    case RefusalKind::PdfTooLarge:
      return user_message(MessageKey::pdf_over_size_limit);
    case RefusalKind::PdfTooManyPages:
      if (r.size == 0) return user_message_with(MessageKey::pdf_pages_over_limit, {figure(r.limit)});
      return user_message_with(MessageKey::pdf_page_count_over_limit, {figure(r.size), figure(r.limit)});
    case RefusalKind::PdfUnopenable:
      return user_message(MessageKey::pdf_unopenable);
    case RefusalKind::NoText:
      return user_message(MessageKey::file_has_no_text);
    case RefusalKind::TextNotUtf8:
      return user_message(MessageKey::text_file_not_utf8);
    case RefusalKind::WorksheetTooSpread:
      return user_message_with(MessageKey::worksheet_too_spread,
                               {shown_name(r.subject), figure(r.rows), figure(r.columns)});
    case RefusalKind::TooManyChapters:
      return user_message(MessageKey::chapters_over_conversion_limit);
    case RefusalKind::TooManySlides:
      return user_message(MessageKey::slides_over_conversion_limit);
    case RefusalKind::TooManyCells:
      return user_message(MessageKey::worksheet_cells_over_conversion_limit);
    case RefusalKind::TooManySharedStrings:
      return user_message(MessageKey::shared_strings_over_conversion_limit);
    case RefusalKind::TooManyTableCells:
      return user_message(MessageKey::table_cells_over_conversion_limit);
    case RefusalKind::TooMuchText:
      return user_message(MessageKey::text_over_conversion_limit);
    case RefusalKind::NotZip:
      return user_message(MessageKey::file_not_readable_zip);
    case RefusalKind::UnsupportedType:
      return user_message(MessageKey::file_type_unsupported);
    case RefusalKind::MalformedXml:
      return user_message(MessageKey::file_xml_malformed);
    case RefusalKind::MissingPart:
      return user_message(MessageKey::file_missing_required_part);
    case RefusalKind::StoppedTheProgram:
      return user_message(MessageKey::import_stopped_the_program);
    case RefusalKind::ConversionOverTime:
      return user_message_with(MessageKey::conversion_over_time_limit, {figure(r.limit)});
    case RefusalKind::Unreadable:
      break;
  }
  return user_message(MessageKey::file_content_unparsable);
}

}  // namespace ombrix::knowledge
