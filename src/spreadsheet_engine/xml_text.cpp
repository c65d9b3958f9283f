/*
 * Escapes cell text for XML, decodes stored text back, names the first character XML cannot hold,
 * checks parts for well-formedness and repairs raw forbidden characters in a stream. Writing and
 * checking share one strict UTF-8 decoder, while the stream repair scans bytes directly. The free
 * functions keep no state. The two streaming types take a part's pieces in order through feed()
 * and need finish() once after the last piece.
 */
#include "spreadsheet_engine/xml_text.h"

#include <cstdint>

#include <expat.h>

namespace ombrix::spreadsheet_engine {
namespace {

constexpr std::size_t kEscapeLength = 7;  // "_xHHHH_"

// Lower-case digits are accepted on reading although append_escape writes upper case only.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The code unit of an escape starting at `at`, or -1.
long escape_at(std::string_view text, std::size_t at) {
  // The length test comes first so that the indexes up to at + 6 stay in range. It also lets a
  // caller pass a position at the very end of the text, as decode_cell_text does when it looks for
  // a second surrogate.
  if (at + kEscapeLength > text.size() || text[at] != '_' || text[at + 1] != 'x' || text[at + 6] != '_') return -1;
  long value = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_value(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Only the low 16 bits are written, so the unit must be at most 0xFFFF. The code points
// is_xml_char refuses after a successful decode all meet this: 0x1 gives "_x0001_".
void append_escape(std::string& out, std::uint32_t unit) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += "_x";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(unit >> shift) & 0xF];
  out += '_';
}

// Surrogates and values above 0x10FFFF are not checked here; decode_cell_text filters or joins
// surrogates before it calls.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One UTF-8 sequence at `at`: its code point and length, or length 0 for
// bytes that are not one.
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;
};

Decoded decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 only code points past
  // 0x10FFFF, so neither gets a length.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return {};
  }
  if (at + length > text.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (next & 0x3F);
  }
  const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // The table is indexed by length and rejects overlong forms: E0 80 80 has length 3 but yields 0,
  // below 0x800.
  if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, length};
}

bool forbidden_control_byte(unsigned char byte) { return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r'; }

}  // namespace

bool is_xml_char(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Appends to whatever `out` already holds. Markup characters and underscores are settled in the
// switch; the rest is decoded as UTF-8.
void append_cell_text(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    switch (c) {
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '\r': out += "&#13;"; ++i; continue;  // a raw one would be read as a line feed
      case '_':
        // A literal escape keeps its meaning only with its underscore spelled out.
        if (escape_at(text, i) >= 0) out += "_x005F_";
        else out += c;
        ++i;
        continue;
      default: break;
    }
    const Decoded decoded = decode_at(text, i);
    if (decoded.length == 0) {
      out += "\xEF\xBF\xBD";  // not UTF-8: written as the replacement character
      // Only one byte is skipped, so decoding resumes at the very next one. A cut sequence E2 82
      // at the end therefore yields two replacement characters.
      ++i;
      continue;
    }
    if (is_xml_char(decoded.code_point)) {
      out.append(text.substr(i, decoded.length));
    } else {
      append_escape(out, static_cast<std::uint32_t>(decoded.code_point));
    }
    i += decoded.length;
  }
}

std::string decode_cell_text(std::string_view stored) {
  // Every escape contains "_x", so text without it needs no scan.
  if (stored.find("_x") == std::string_view::npos) return std::string(stored);
  std::string out;
  out.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size();) {
    // Decoded output is never scanned again: "_x005F_x0041_" gives an underscore, then the plain
    // characters "x0041_", and so ends as the literal "_x0041_".
    const long unit = stored[i] == '_' ? escape_at(stored, i) : -1;
    if (unit < 0) {
      out += stored[i++];
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = escape_at(stored, i + kEscapeLength);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // "_xD83D__xDE00_" gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, one four-byte sequence.
        append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                             (static_cast<std::uint32_t>(low) - 0xDC00));
        i += 2 * kEscapeLength;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      out.append(stored.substr(i, kEscapeLength));
    } else {
      append_utf8(out, static_cast<std::uint32_t>(unit));
    }
    i += kEscapeLength;
  }
  return out;
}

// Malformed UTF-8 is reported as "U+FFFD", the character append_cell_text would write in its
// place.
std::string first_forbidden_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded decoded = decode_at(text, i);
    if (decoded.length == 0) return "U+FFFD";
    if (!is_xml_char(decoded.code_point)) {
      std::string out = "U+";
      std::string hex;
      append_escape(hex, static_cast<std::uint32_t>(decoded.code_point));
      // Takes the four digits out of the escape: "_x0001_" becomes "U+0001".
      return out + hex.substr(2, 4);
    }
    i += decoded.length;
  }
  return {};
}

// Owns the expat handle; a copy would free the same handle twice.
struct WellFormedCheck::Parser {
  Parser() = default;
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() { XML_ParserFree(expat); }
  XML_Parser expat = XML_ParserCreate(nullptr);
  std::string failure;
};

WellFormedCheck::WellFormedCheck() : parser_(std::make_unique<Parser>()) {}

// Defined here, where Parser is complete, because unique_ptr needs the full type to delete it.
WellFormedCheck::~WellFormedCheck() = default;

void WellFormedCheck::feed(std::string_view piece) {
  // The first failure is kept and later pieces are ignored.
  if (!parser_->failure.empty() || piece.empty()) return;
  if (XML_Parse(parser_->expat, piece.data(), static_cast<int>(piece.size()), 0) == XML_STATUS_ERROR) {
    parser_->failure = std::string(XML_ErrorString(XML_GetErrorCode(parser_->expat))) + " (line " +
                       std::to_string(XML_GetCurrentLineNumber(parser_->expat)) + ")";
  }
}

std::string WellFormedCheck::finish() {
  // The final flag makes expat report what only the end can show, such as an element left open.
  if (parser_->failure.empty() && XML_Parse(parser_->expat, "", 0, 1) == XML_STATUS_ERROR) {
    parser_->failure = XML_ErrorString(XML_GetErrorCode(parser_->expat));
  }
  return parser_->failure;
}

// The returned view may point into the caller's piece or into out_, so the piece must also stay
// alive while the view is used.
std::string_view ForbiddenCharacterRepair::feed(std::string_view piece) {
  if (!started_ && !piece.empty()) {
    started_ = true;
    // A part in UTF-16 is full of zero bytes that are no fault.
    const auto first = static_cast<unsigned char>(piece[0]);
    passthrough_ = first == 0xFF || first == 0xFE || first == 0 || (piece.size() > 1 && piece[1] == '\0');
  }
  if (passthrough_) return piece;
  std::string_view input = piece;
  if (!held_.empty()) {
    // The held bytes go in front of the new piece. With EF BF held and BE arriving, the joined
    // sequence becomes "_xFFFE_".
    held_.append(piece);
    out_.swap(held_);
    held_.clear();
    input = out_;
  }
  // Most parts hold nothing to repair: they pass through uncopied.
  bool clean = true;
  for (const char c : input) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes below 0x20 never occur inside a multi-byte UTF-8 sequence, and U+FFFE and U+FFFF both
    // start with 0xEF, so these two tests find every candidate.
    if (forbidden_control_byte(byte) || byte == 0xEF) {
      clean = false;
      break;
    }
  }
  if (clean) return input;
  // Built apart from out_, since `input` may be a view of out_.
  std::string repaired;
  repaired.reserve(input.size() + 16);
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Plain runs are copied whole.
    std::size_t run = i;
    while (run < input.size() && !forbidden_control_byte(static_cast<unsigned char>(input[run])) &&
           static_cast<unsigned char>(input[run]) != 0xEF) {
      ++run;
    }
    repaired.append(input.substr(i, run - i));
    if (run == input.size()) break;
    i = run;
    const auto byte = static_cast<unsigned char>(input[i]);
    if (forbidden_control_byte(byte)) {
      append_escape(repaired, byte);
      repaired_ = true;
    } else {  // the lead byte of U+F000 to U+FFFF
      // At most two bytes are held, and they are left out of this call's result.
      if (i + 3 > input.size()) {
        held_.assign(input.substr(i));
        break;
      }
      const auto second = static_cast<unsigned char>(input[i + 1]);
      const auto third = static_cast<unsigned char>(input[i + 2]);
      if (second == 0xBF && (third == 0xBE || third == 0xBF)) {
        // The low six bits of the third byte complete the value: 0xBE gives 0xFFC0 | 0x3E =
        // 0xFFFE.
        append_escape(repaired, 0xFFC0u | (third & 0x3Fu));
        repaired_ = true;
        i += 2;
      } else {
        // Only the lead byte is copied; the other two go out with the next plain run.
        repaired += input[i];
      }
    }
  }
  out_ = std::move(repaired);
  return out_;
}

// A sequence still incomplete at the end is returned as it came, unescaped.
std::string_view ForbiddenCharacterRepair::finish() {
  out_.swap(held_);
  held_.clear();
  return out_;
}

}  // namespace ombrix::spreadsheet_engine
