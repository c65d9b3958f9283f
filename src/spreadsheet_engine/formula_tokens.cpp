/*
 * Splits formula text by trying token forms at the current byte in a fixed order, the first match
 * winning: blanks, strings, references, prefixed names, errors, numbers, words, then single
 * characters. The helpers ending in `_length` measure a match at an offset and return 0 for none;
 * they move nothing, so a failed attempt leaves the position free for the next form. Only the
 * tokenizer advances, by the measured length. Tokens are views into the given text, which must
 * outlive them.
 */
#include "spreadsheet_engine/formula_tokens.h"

#include <array>
#include <cstddef>

#include "spreadsheet_engine/spreadsheet_engine_messages.h"

namespace ombrix::spreadsheet_engine {
namespace {

// Both limits are one-based and inclusive: the last row is 1048576 and the last column is XFD.
constexpr std::uint32_t kMaxRow = 1'048'576;
constexpr std::uint32_t kMaxColumn = 16'384;

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Accepts any byte of a multi-byte UTF-8 character, so accented names pass without being decoded.
// The cast matters where char is signed, since such bytes would otherwise compare as negative.
bool is_high(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool is_name_start(char c) { return is_letter(c) || c == '_' || c == '\\' || is_high(c); }
bool is_name_char(char c) {
  return is_letter(c) || is_digit(c) || c == '_' || c == '.' || c == '\\' || c == '?' || is_high(c);
}
// Narrower than a name character: a sheet name with other characters, such as a blank, is
// recognised only in quotes.
bool is_sheet_char(char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '.' || is_high(c); }

// Kept in upper case because error_length folds only the input. No entry is the beginning of
// another, so their order does not affect the match.
constexpr std::array<std::string_view, 10> kErrors = {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?",
                                                      "#NUM!", "#N/A", "#GETTING_DATA", "#SPILL!", "#CALC!"};

std::size_t error_length(std::string_view rest) {
  for (const auto error : kErrors) {
    if (rest.size() >= error.size()) {
      bool same = true;
      for (std::size_t i = 0; i < error.size() && same; ++i) {
        char c = rest[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        same = c == error[i];
      }
      if (same) return error.size();
    }
  }
  return 0;
}

// Column letters (1 to 3, within the sheet) at `at`; their length or 0.
std::size_t column_length(std::string_view text, std::size_t at) {
  std::size_t i = at;
  std::uint32_t value = 0;
  // Letters act as base-26 digits from 1 to 26: "XFD" is 24*676 + 6*26 + 4 = 16384. The cap of
  // three keeps `value` small, and the test below refuses a fourth letter, so "SALES" does not
  // pass as column "SAL".
  while (i < text.size() && is_letter(text[i]) && i - at < 3) {
    const char upper = static_cast<char>(text[i] & ~0x20);
    value = value * 26 + static_cast<std::uint32_t>(upper - 'A' + 1);
    ++i;
  }
  if (i == at || (i < text.size() && is_letter(text[i])) || value > kMaxColumn) return 0;
  return i - at;
}

// A row number (1 to 1048576) at `at`; its length or 0.
std::size_t row_length(std::string_view text, std::size_t at) {
  std::size_t i = at;
  std::uint64_t value = 0;
  while (i < text.size() && is_digit(text[i]) && i - at < 8) value = value * 10 + static_cast<std::uint64_t>(text[i++] - '0');
  // Refuses row 0, anything above the limit and a ninth digit, so a longer number is never cut
  // short into a valid row.
  if (i == at || value == 0 || value > kMaxRow || (i < text.size() && is_digit(text[i]))) return 0;
  return i - at;
}

std::size_t dollar(std::string_view text, std::size_t at) { return at < text.size() && text[at] == '$' ? 1 : 0; }

// Each "$" is optional on its own. In "$B$12" the lengths add up as 1 + 1 + 1 + 2 = 5.
std::size_t cell_length(std::string_view text, std::size_t at) {
  std::size_t i = at + dollar(text, at);
  const std::size_t letters = column_length(text, i);
  if (letters == 0) return 0;
  i += letters;
  i += dollar(text, i);
  const std::size_t digits = row_length(text, i);
  return digits == 0 ? 0 : i + digits - at;
}

// A match is not yet a reference: "A" alone may be a name, so area_length also asks for ":" and a
// second column part.
std::size_t column_part_length(std::string_view text, std::size_t at) {
  const std::size_t d = dollar(text, at);
  const std::size_t letters = column_length(text, at + d);
  return letters == 0 ? 0 : d + letters;
}

std::size_t row_part_length(std::string_view text, std::size_t at) {
  const std::size_t d = dollar(text, at);
  const std::size_t digits = row_length(text, at + d);
  return digits == 0 ? 0 : d + digits;
}

// The area of a reference (after any sheet prefix): a cell or a cell range,
// a column range or a row range. Its length, or 0.
std::size_t area_length(std::string_view text, std::size_t at) {
  // A cell is tried before a column because both begin with letters. If no cell follows the ":",
  // as in "A1:INDEX(", only "A1" is taken and the colon becomes an operator token.
  std::size_t length = 0;
  if (const std::size_t cell = cell_length(text, at); cell != 0) {
    length = cell;
    if (at + cell < text.size() && text[at + cell] == ':') {
      if (const std::size_t second = cell_length(text, at + cell + 1); second != 0) length = cell + 1 + second;
    }
  } else if (const std::size_t column = column_part_length(text, at);
             column != 0 && at + column < text.size() && text[at + column] == ':') {
    if (const std::size_t second = column_part_length(text, at + column + 1); second != 0) {
      length = column + 1 + second;
    }
  } else if (const std::size_t row = row_part_length(text, at);
             row != 0 && at + row < text.size() && text[at + row] == ':') {
    if (const std::size_t second = row_part_length(text, at + row + 1); second != 0) length = row + 1 + second;
  }
  if (length == 0) return 0;
  const std::size_t end = at + length;
  // "A1B" and "LOG10(" are names and functions, not references.
  if (end < text.size() && (is_name_char(text[end]) || text[end] == '(' || text[end] == '[')) return 0;
  return length;
}

// A sheet prefix ending in "!" at `at`: "[1]", a quoted or a plain name,
// or two names around ":" for a span of sheets. Its length, or 0.
std::size_t sheet_prefix_length(std::string_view text, std::size_t at) {
  std::size_t i = at;
  if (i < text.size() && text[i] == '[') {
    while (i < text.size() && text[i] != ']') ++i;
    // A "[" that is never closed cannot begin a prefix.
    if (i == text.size()) return 0;
    ++i;
  }
  if (i < text.size() && text[i] == '\'') {
    ++i;
    for (;;) {
      if (i >= text.size()) return 0;
      if (text[i] == '\'') {
        // A doubled quote belongs to the name, so the scan steps over both and goes on; a single
        // one ends it.
        if (i + 1 < text.size() && text[i + 1] == '\'') {
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      ++i;
    }
    // The "!" must follow the closing quote directly and is counted, so "'Q 1'!" has length 6.
    return i < text.size() && text[i] == '!' ? i + 1 - at : 0;
  }
  const std::size_t start = i;
  while (i < text.size() && (is_sheet_char(text[i]) || (text[i] == ':' && i > start))) ++i;
  // The colon accepted by the loop lets "S1:S3!" through as one prefix. A plain "A1:B2" is scanned
  // the same way but has no "!" after it, so it yields 0 and is then read as an area.
  if (i == start || i >= text.size() || text[i] != '!') return 0;
  return i + 1 - at;
}

// The prefix of a defined name at `at`: a sheet prefix, or a book alone
// ("[0]!"). Its length, or 0.
std::size_t name_prefix_length(std::string_view text, std::size_t at) {
  // The longer form goes first. "[0]!" fails there because no sheet name follows the bracket, and
  // then counts as 4 bytes below.
  if (const std::size_t sheet = sheet_prefix_length(text, at); sheet != 0) return sheet;
  if (at >= text.size() || text[at] != '[') return 0;
  const auto close = text.find(']', at);
  return close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == '!' ? close + 2 - at : 0;
}

// A whole reference at `at`: an optional sheet prefix, then an area or
// "#REF!". Its length, or 0.
std::size_t reference_length(std::string_view text, std::size_t at) {
  const std::size_t prefix = sheet_prefix_length(text, at);
  if (prefix != 0) {
    if (const std::size_t area = area_length(text, at + prefix); area != 0) return prefix + area;
    const std::string_view rest = text.substr(at + prefix);
    // A prefixed "#REF!" stays one Reference token, so its sheet can still be read from it.
    // "#NUM!" also has five characters, hence the look at the second one; a "#REF!" without a
    // prefix becomes an Error token.
    if (rest.size() >= 5 && error_length(rest) == 5 && (rest[1] == 'R' || rest[1] == 'r')) return prefix + 5;
    return 0;
  }
  return area_length(text, at);
}

std::size_t number_length(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i < text.size() && is_digit(text[i])) ++i;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  // "5." and ".5" are numbers, but a lone "." is not.
  if (i == at || (i == at + 1 && text[at] == '.')) return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    // The exponent is taken only if a digit follows it. "1.5E-3" is one token of 6 bytes, while in
    // "2e" the number ends before the "e".
    if (j < text.size() && is_digit(text[j])) {
      while (j < text.size() && is_digit(text[j])) ++j;
      i = j;
    }
  }
  return i - at;
}

// A name with any bracketed table part that follows it ("T[[#This Row],[A]]").
std::size_t name_length(std::string_view text, std::size_t at) {
  // There may be no name characters at all: "[@Qty]" starts on its bracket. With a name in front,
  // 0 can only mean a bracket that never closes.
  std::size_t i = at;
  while (i < text.size() && is_name_char(text[i])) ++i;
  while (i < text.size() && text[i] == '[') {
    // Depth finds the outer closing bracket: "T[[#This Row],[A]]" runs 1, 2, 1, 2, 1, 0. The scan
    // stops on that bracket and the step after the loop passes it.
    int depth = 0;
    while (i < text.size()) {
      if (text[i] == '\'' && i + 1 < text.size()) {
        i += 2;  // an escaped bracket inside a column name
        continue;
      }
      if (text[i] == '[') ++depth;
      if (text[i] == ']' && --depth == 0) break;
      ++i;
    }
    if (i == text.size()) return 0;
    ++i;
  }
  return i - at;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] & ~0x20) != (b[i] & ~0x20)) return false;
  }
  return true;
}

std::string at_offset(std::string_view what, std::size_t offset) {
  // Positions are zero-based inside and one-based in messages. For "=1+?" the caller passes "1+?"
  // with a written offset of 1, and the "?" at index 2 is reported as byte 4.
  return user_message_with(SpreadsheetEngineMessageKey::at_byte_offset, {what, std::to_string(offset + 1)});
}

}  // namespace

Result<std::vector<FormulaToken>, std::string> tokenize_formula(std::string_view text, std::size_t written_offset) {
  std::vector<FormulaToken> tokens;
  int parens = 0;
  int braces = 0;
  std::size_t i = 0;
  // `length` counts from the current `i` and must not be 0, or the loop would not advance; this is
  // why each helper's result is tested, or known to be positive, before it gets here.
  const auto push = [&](FormulaTokenKind kind, std::size_t length) {
    tokens.push_back(FormulaToken{kind, text.substr(i, length)});
    i += length;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      std::size_t j = i;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\n' || text[j] == '\r' || text[j] == '\t')) ++j;
      push(FormulaTokenKind::Whitespace, j - i);
      continue;
    }
    if (c == '"') {
      std::size_t j = i + 1;
      for (;;) {
        // The offset named is that of the opening quote, not the end of the text where the search
        // gave up.
        if (j >= text.size()) return make_err(at_offset(user_message(SpreadsheetEngineMessageKey::string_missing_closing_quote), written_offset + i));
        if (text[j] == '"') {
          if (j + 1 < text.size() && text[j + 1] == '"') {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      push(FormulaTokenKind::String, j + 1 - i);
      continue;
    }
    // References come before numbers and names because they share their first characters: "3:5"
    // starts like a number and "A1" would also pass as a name. In "3+5" no ":" follows the 3, so
    // it falls through to the number branch.
    if (const std::size_t reference = reference_length(text, i); reference != 0) {
      push(FormulaTokenKind::Reference, reference);
      continue;
    }
    // A defined name behind a sheet or book prefix: "Sheet1!Total",
    // "'Q 1'!Total", "[0]!Total".
    if (const std::size_t prefix = name_prefix_length(text, i);
        prefix != 0 && i + prefix < text.size() && is_name_start(text[i + prefix])) {
      const std::size_t name = name_length(text, i + prefix);
      if (name != 0 && !(i + prefix + name < text.size() && text[i + prefix + name] == '(')) {
        push(FormulaTokenKind::Name, prefix + name);
        continue;
      }
    }
    if (c == '\'' || c == '[') {
      // A quoted sheet name or external prefix that no reference follows.
      if (c == '[') {
        // A table reference may omit the table's name, as "[@Qty]" does, and is kept as a Name
        // token.
        if (const std::size_t name = name_length(text, i); name != 0) {
          push(FormulaTokenKind::Name, name);
          continue;
        }
      }
      return make_err(at_offset(user_message(SpreadsheetEngineMessageKey::unrecognised_reference), written_offset + i));
    }
    if (c == '#') {
      if (const std::size_t error = error_length(text.substr(i)); error != 0) {
        push(FormulaTokenKind::Error, error);
      } else {
        push(FormulaTokenKind::Operator, 1);  // the spill operator after a reference
      }
      continue;
    }
    // The digit required after a leading "." guarantees that number_length returns more than 0.
    if (is_digit(c) || (c == '.' && i + 1 < text.size() && is_digit(text[i + 1]))) {
      push(FormulaTokenKind::Number, number_length(text, i));
      continue;
    }
    if (is_name_start(c)) {
      const std::size_t length = name_length(text, i);
      // The first character is already a valid name start, so a length of 0 comes from an unclosed
      // bracket.
      if (length == 0) return make_err(at_offset(user_message(SpreadsheetEngineMessageKey::table_reference_missing_bracket), written_offset + i));
      const std::string_view word = text.substr(i, length);
      // Tested before the booleans, so "TRUE()" starts with a Function token and a bare "TRUE" is
      // a Boolean.
      if (i + length < text.size() && text[i + length] == '(') {
        push(FormulaTokenKind::Function, length);
      } else if (equals_ignoring_case(word, "TRUE") || equals_ignoring_case(word, "FALSE")) {
        push(FormulaTokenKind::Boolean, length);
      } else {
        push(FormulaTokenKind::Name, length);
      }
      continue;
    }
    switch (c) {
      case '(':
        ++parens;
        push(FormulaTokenKind::OpenParen, 1);
        continue;
      case ')':
        // Checking at each closer catches ")(" where it goes wrong; its total alone would come out
        // as zero.
        if (--parens < 0) return make_err(at_offset(user_message(SpreadsheetEngineMessageKey::extra_closing_parenthesis), written_offset + i));
        push(FormulaTokenKind::CloseParen, 1);
        continue;
      case '{':
        ++braces;
        push(FormulaTokenKind::ArrayOpen, 1);
        continue;
      case '}':
        if (--braces < 0) return make_err(at_offset(user_message(SpreadsheetEngineMessageKey::extra_closing_brace), written_offset + i));
        push(FormulaTokenKind::ArrayClose, 1);
        continue;
      case ',':
      case ';':
        push(FormulaTokenKind::Separator, 1);
        continue;
      case '<':
        // Two-character comparisons are taken whole, or "<>" would reach a reader as two
        // operators.
        push(FormulaTokenKind::Operator, i + 1 < text.size() && (text[i + 1] == '>' || text[i + 1] == '=') ? 2 : 1);
        continue;
      case '>':
        push(FormulaTokenKind::Operator, i + 1 < text.size() && text[i + 1] == '=' ? 2 : 1);
        continue;
      // Signs are operators, so "-5" gives two tokens. A colon gets here only when it was not
      // taken into a reference, a sheet prefix or a table part.
      case '+': case '-': case '*': case '/': case '^': case '&': case '=': case '%': case ':': case '@':
        push(FormulaTokenKind::Operator, 1);
        continue;
      default:
        return make_err(at_offset(user_message(SpreadsheetEngineMessageKey::unrecognised_character), written_offset + i));
    }
  }
  // Only a count is kept, not where each parenthesis opened, so this message carries no offset.
  if (parens != 0) return make_err(std::string(user_message(SpreadsheetEngineMessageKey::parenthesis_not_closed)));
  if (braces != 0) return make_err(std::string(user_message(SpreadsheetEngineMessageKey::brace_not_closed)));
  return tokens;
}

// Nothing is put between the texts, so a replacement text must bring its own quotes and prefix,
// and the storage behind every view must still exist.
std::string join_tokens(const std::vector<FormulaToken>& tokens) {
  std::string out;
  for (const auto& token : tokens) out.append(token.text);
  return out;
}

}  // namespace ombrix::spreadsheet_engine
