#include "diagnostics/export_refusals.h"

#include <optional>

#include "core/utf8.h"
#include "diagnostics/diagnostics_messages.h"
#include "diagnostics/export_writer.h"

namespace ombrix::diagnostics {

namespace {

bool must_escape(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;
  switch (c) {
    case 0x061C:                                    // Arabic letter mark
    case 0x200E: case 0x200F:                       // left-to-right and right-to-left marks
    case 0x2028: case 0x2029:                       // line and paragraph separators
    case 0x202A: case 0x202B: case 0x202C: case 0x202D: case 0x202E:  // embeddings and overrides
    case 0x2066: case 0x2067: case 0x2068: case 0x2069:               // isolates
      return true;
    default:
      return false;
  }
}

void append_hex(std::string& out, std::string_view prefix, std::uint32_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  out.append(prefix).append(digits).push_back('}');
}

}  // namespace

std::string escape_export_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size();) {
    std::size_t next = i;
    const std::optional<char32_t> c = decode_utf8_at(field, next);
    if (!c) {
      append_hex(out, "\\x{", static_cast<unsigned char>(field[i]));
      ++i;
      continue;
    }
    if (must_escape(*c)) {
      append_hex(out, "\\u{", static_cast<std::uint32_t>(*c));
    } else {
      out.append(field.substr(i, next - i));
    }
    i = next;
  }
  return out;
}

ErrorEnvelope export_too_large_error() {
  return ErrorEnvelope::make(StableErrorCode::PayloadTooLarge, user_message(DiagnosticsMessageKey::export_over_1_mib),
                             user_message(DiagnosticsMessageKey::narrow_time_range_no_file_created));
}

std::optional<ErrorEnvelope> export_size_refusal(std::string_view content) {
  if (content.size() > kMaxExportBytes) return export_too_large_error();
  return std::nullopt;
}

}  // namespace ombrix::diagnostics
