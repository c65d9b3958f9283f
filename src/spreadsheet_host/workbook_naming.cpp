/*
 * Finds a display name that no workbook holds, or builds the refusal when a name is taken. The
 * three entry points all ask the host's display_name_taken and differ in what they do with a
 * clash: try numbered variants, refuse, or explain a refusal that has already happened. The answer
 * is a snapshot and reserves nothing.
 */
#include "spreadsheet_host/workbook_naming.h"

#include "core/utf8.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"

namespace ombrix::spreadsheet_host {
namespace {

constexpr std::size_t kMaxNameChars = 100;
constexpr int kMaxNameSuffix = 999;

ErrorEnvelope name_taken() {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, std::string(user_message(SpreadsheetHostMessageKey::workbook_name_taken)),
                             std::string(user_message(SpreadsheetHostMessageKey::choose_unique_name)));
}

// The first `count` characters of a UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t taken = 0; i < text.size() && taken < count; ++taken) {
    // Steps over one lead byte, then over its continuation bytes (10xxxxxx), so a cut never splits
    // a code point. For "aé", a count of 1 gives 1 byte and a count of 2 gives 3 bytes.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

}  // namespace

Result<std::string, ErrorEnvelope> free_workbook_display_name(SheetsHost& host, std::string_view wanted) {
  auto taken = host.display_name_taken(wanted);
  if (!taken) return make_err(std::move(taken).error());
  // A free name is returned exactly as given; the length limit applies only to numbered variants.
  if (!taken.value()) return std::string(wanted);
  for (int n = 2; n <= kMaxNameSuffix; ++n) {
    const std::string suffix = " (" + std::to_string(n) + ")";
    // The suffix is ASCII, so its byte size is also its character count: " (2)" leaves 96
    // characters for the name, " (10)" leaves 95. Trimming after the cut avoids a doubled space
    // before the suffix when the cut falls just behind a blank.
    const std::string candidate =
        std::string(trim_unicode_white_space(first_chars(wanted, kMaxNameChars - suffix.size()))) + suffix;
    auto again = host.display_name_taken(candidate);
    if (!again) return make_err(std::move(again).error());
    if (!again.value()) return candidate;
  }
  return make_err(ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::too_many_same_named_workbooks),
                                      user_message(SpreadsheetHostMessageKey::rename_or_delete_same_named_workbooks)));
}

Status<ErrorEnvelope> require_free_workbook_name(SheetsHost& host, std::string_view name) {
  auto taken = host.display_name_taken(name);
  if (!taken) return make_err(std::move(taken).error());
  if (*taken) return make_err(name_taken());
  return Unit{};
}

std::optional<ErrorEnvelope> name_taken_refusal(SheetsHost& host, std::string_view name) {
  auto taken = host.display_name_taken(name);
  // A failed lookup counts as no clash, so the function adds no second error to the one being
  // explained.
  if (taken && *taken) return name_taken();
  return std::nullopt;
}

}  // namespace ombrix::spreadsheet_host
