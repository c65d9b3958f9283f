/*
 * Maps each kind of refusal to one message key and passes along the fields that message shows.
 * Names from the file go through shown_name, which bounds their length, and numbers through
 * figure. Kinds without arguments ignore the other fields, so a caller need only fill those its
 * kind uses. The order of the arguments is part of the contract with the message texts and must
 * change together with them.
 */
#include "knowledge/ingest/refusal_reason.h"

#include <string_view>

#include "core/reason_text.h"
#include "knowledge/knowledge_messages.h"
#include "ooxml/ooxml_messages.h"

namespace ombrix::knowledge {
namespace {

// Room left for a name in a reason that shows one: the rest of the reason
// is at most a few dozen bytes.
constexpr std::size_t kMaxShownNameBytes = 160;

// A name taken from the file, shown back on one line that reads as written,
// its start and end kept around an ellipsis (the end of a part's name tells
// most: its file).
std::string shown_name(std::string_view name) { return name_for_reason(name, kMaxShownNameBytes); }

// Plain decimal digits without a unit or grouping: 1048576 gives "1048576". A unit has to come
// from the message text.
std::string figure(std::uint64_t value) { return std::to_string(value); }

}  // namespace

std::string document_refusal_reason(const Refusal& refusal) {
  const auto& r = refusal;
  // There is no default case, so a compiler that checks enum switches can point out a kind added
  // without a message. A value outside the enum falls through to the general message at the end.
  switch (r.kind) {
    case RefusalKind::DoctypeDeclared:
      return user_message(KnowledgeMessageKey::doctype_declared_not_read);
    case RefusalKind::NestedTooDeep:
      // This message comes from the OOXML keys, unlike the others, which come from the knowledge
      // keys.
      return user_message_with(OoxmlMessageKey::element_nesting_over_limit, {figure(r.limit)});
    case RefusalKind::ChapterTooDeep:
      return user_message(KnowledgeMessageKey::chapter_nesting_too_deep);
    case RefusalKind::PartInflatesTooFar:
      // Name first, then the packed size, then the inflated one. Both figures are strings, so
      // swapping them would still compile and mislead the reader.
      return user_message_with(KnowledgeMessageKey::part_inflates_too_far,
                               {shown_name(r.subject), figure(r.compressed), figure(r.size)});
    case RefusalKind::PartOverBudget:
      // A limit of 0 means that no figure was given, and the message without one is used so the
      // user does not read of a limit of 0 bytes.
      if (r.limit == 0) return user_message_with(KnowledgeMessageKey::part_over_read_limit, {shown_name(r.subject)});
      return user_message_with(KnowledgeMessageKey::part_over_read_byte_limit, {shown_name(r.subject), figure(r.limit)});
    case RefusalKind::PackageInflatesTooFar:
      // This concerns the parts taken together, so `subject` is not shown.
      return user_message_with(KnowledgeMessageKey::package_parts_inflate_too_far, {figure(r.compressed), figure(r.size)});
    case RefusalKind::PackageOverBudget:
      return user_message(KnowledgeMessageKey::package_parts_over_read_limit);
    case RefusalKind::Encrypted:
      return user_message(KnowledgeMessageKey::file_password_encrypted);
    case RefusalKind::PdfEncrypted:
      return user_message(KnowledgeMessageKey::pdf_password_encrypted);
    case RefusalKind::PdfTooLarge:
      return user_message(KnowledgeMessageKey::pdf_over_size_limit);
    case RefusalKind::PdfTooManyPages:
      // With a limit of 1000, a size of 1200 passes "1200" and "1000", while a size of 0, pages
      // not counted, passes only "1000".
      if (r.size == 0) return user_message_with(KnowledgeMessageKey::pdf_pages_over_limit, {figure(r.limit)});
      return user_message_with(KnowledgeMessageKey::pdf_page_count_over_limit, {figure(r.size), figure(r.limit)});
    case RefusalKind::PdfUnopenable:
      return user_message(KnowledgeMessageKey::pdf_unopenable);
    case RefusalKind::NoText:
      return user_message(KnowledgeMessageKey::file_has_no_text);
    case RefusalKind::TextNotUtf8:
      return user_message(KnowledgeMessageKey::text_file_not_utf8);
    case RefusalKind::WorksheetTooSpread:
      // Rows come before columns, after the sheet's name.
      return user_message_with(KnowledgeMessageKey::worksheet_too_spread,
                               {shown_name(r.subject), figure(r.rows), figure(r.columns)});
    case RefusalKind::TooManyChapters:
      return user_message(KnowledgeMessageKey::chapters_over_conversion_limit);
    case RefusalKind::TooManySlides:
      return user_message(KnowledgeMessageKey::slides_over_conversion_limit);
    case RefusalKind::TooManyCells:
      return user_message(KnowledgeMessageKey::worksheet_cells_over_conversion_limit);
    case RefusalKind::TooManySharedStrings:
      return user_message(KnowledgeMessageKey::shared_strings_over_conversion_limit);
    case RefusalKind::TooManyTableCells:
      return user_message(KnowledgeMessageKey::table_cells_over_conversion_limit);
    case RefusalKind::TooMuchText:
      return user_message(KnowledgeMessageKey::text_over_conversion_limit);
    case RefusalKind::NotZip:
      return user_message(KnowledgeMessageKey::file_not_readable_zip);
    case RefusalKind::UnsupportedType:
      return user_message(KnowledgeMessageKey::file_type_unsupported);
    case RefusalKind::MalformedXml:
      return user_message(KnowledgeMessageKey::file_xml_malformed);
    case RefusalKind::MissingPart:
      return user_message(KnowledgeMessageKey::file_missing_required_part);
    case RefusalKind::EntityTextOverLimit:
      // `size` is the chapter's own size and `limit` the most its entities may add, so the two are
      // separate figures and not a total against its maximum.
      return user_message_with(KnowledgeMessageKey::chapter_entities_over_limit, {figure(r.size), figure(r.limit)});
    case RefusalKind::StoppedTheProgram:
      return user_message(KnowledgeMessageKey::import_stopped_the_program);
    case RefusalKind::ConversionOverTime:
      // The limit is in seconds and is passed as a bare number.
      return user_message_with(KnowledgeMessageKey::conversion_over_time_limit, {figure(r.limit)});
    // Shares the general message below with values outside the enum, so a default-constructed
    // Refusal also gets a reason.
    case RefusalKind::Unreadable:
      break;
  }
  return user_message(KnowledgeMessageKey::file_content_unparsable);
}

}  // namespace ombrix::knowledge
