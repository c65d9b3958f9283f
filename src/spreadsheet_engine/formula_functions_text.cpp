// Texts: joining, measuring and cutting by code point, finding, replacing, case and formatting.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/utf8.h"
#include "spreadsheet_engine/cell_display.h"

#include "spreadsheet_engine/formula_functions.h"

namespace ombrix::spreadsheet_engine::formula_detail {
namespace {

Operand fn_concat(Evaluator& e, Args& a) {
  std::string out;
  for (const auto& operand : a) {
    const Matrix g = e.grid(operand);
    for (const auto& value : g.values) {
      auto t = to_text(value);
      if (t.kind == Kind::Error) return t;
      out += t.text;
      if (out.size() > kMaxTextBytes) return err(FormulaError::Value);
    }
  }
  return text(std::move(out));
}

Operand fn_concatenate(Evaluator& e, Args& a) {
  std::string out;
  for (std::size_t i = 0; i < a.size(); ++i) {
    TEXT(t, i);
    out += t;
    if (out.size() > kMaxTextBytes) return err(FormulaError::Value);
  }
  return text(std::move(out));
}

Operand fn_textjoin(Evaluator& e, Args& a) {
  if (a.size() < 3) return err(FormulaError::Value);
  TEXT(delimiter, 0);
  SCALAR(skip_value, 1);
  auto skip = to_boolean(skip_value);
  if (skip.kind == Kind::Error) return skip;
  std::string out;
  bool first = true;
  for (std::size_t i = 2; i < a.size(); ++i) {
    const Matrix g = e.grid(a[i]);
    for (const auto& value : g.values) {
      auto t = to_text(value);
      if (t.kind == Kind::Error) return t;
      if (skip.number != 0 && t.text.empty()) continue;
      if (!first) out += delimiter;
      out += t.text;
      first = false;
      if (out.size() > kMaxTextBytes) return err(FormulaError::Value);
    }
  }
  return text(std::move(out));
}

bool is_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// The unit of an elapsed-time bracket ("[h]", "[mm]", "[sss]") at the start
// of `code`, and its length; nothing for any other bracket.
std::optional<std::pair<char, std::size_t>> elapsed_bracket(std::string_view code) {
  const std::size_t end = code.find(']');
  if (!code.starts_with('[') || end == std::string_view::npos || end < 2) return std::nullopt;
  const char unit = static_cast<char>(std::tolower(static_cast<unsigned char>(code[1])));
  if (unit != 'h' && unit != 'm' && unit != 's') return std::nullopt;
  for (std::size_t i = 1; i < end; ++i) {
    if (std::tolower(static_cast<unsigned char>(code[i])) != unit) return std::nullopt;
  }
  return std::pair{unit, end + 1};
}

// Calls `visit(i)` at each character of the code outside its quoted and
// escaped literals, until one call answers true; whether one did.
template <typename Visit>
bool any_unquoted(std::string_view code, Visit visit) {
  bool quoted = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (quoted) {
      quoted = c != '"';
    } else if (c == '"') {
      quoted = true;
    } else if (c == '\\') {
      ++i;
    } else if (visit(i)) {
      return true;
    }
  }
  return false;
}

// Whether the code shows an elapsed total ("[h]"), outside its literals.
bool has_elapsed_total(std::string_view code) {
  return any_unquoted(code, [&](std::size_t i) { return code[i] == '[' && elapsed_bracket(code.substr(i)); });
}

// Whether the display formatter gives what spreadsheet programs' TEXT gives
// for this code: digit placeholders, percent, literals, dates and times to
// the whole second, elapsed totals ("[h]:mm") with plain units after them,
// and a condition over a code of one section. Decimal and grouping
// separators, fractions, exponents, colours, fills, padding, text sections
// ("@", which format_text_section reads for texts), fractions of a second
// and a plain unit before the elapsed total of its kind are left to the
// program that stored the result.
bool text_format_is_modelled(std::string_view code) {
  bool conditional = false;
  if (code.starts_with('[') && !elapsed_bracket(code)) {
    const std::size_t end = code.find(']');
    if (end == std::string_view::npos || !format_condition(code.substr(0, end + 1))) return false;
    code.remove_prefix(end + 1);
    conditional = true;
  }
  std::size_t start = 0;
  int sections = 0;
  while (start <= code.size()) {
    std::size_t end = start;
    bool quoted = false;
    std::string plain;  // the section without its literals and elapsed brackets
    bool plain_before_elapsed = false;
    for (; end < code.size(); ++end) {
      const char c = code[end];
      if (quoted) {
        quoted = c != '"';
      } else if (c == '"') {
        quoted = true;
      } else if (c == '\\') {
        ++end;
      } else if (c == ';') {
        break;
      } else if (const auto bracket = c == '[' ? elapsed_bracket(code.substr(end)) : std::nullopt) {
        // Stands in the plain section as its unit, marked so that a plain
        // unit of its kind before it can be found.
        plain_before_elapsed = plain_before_elapsed || plain.find(bracket->first) != std::string::npos;
        plain += '!';
        plain += bracket->first;
        end += bracket->second - 1;
      } else {
        plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    if (quoted || plain_before_elapsed || ++sections > 3) return false;
    const bool date = plain.find_first_of("ymdhs") != std::string::npos;
    if (std::count(plain.begin(), plain.end(), '%') > 1) return false;
    for (std::size_t i = 0; i < plain.size(); ++i) {
      const char c = plain[i];
      if (c == '!') continue;  // an elapsed bracket, read above
      if (std::string_view("[*_@?e").find(c) != std::string_view::npos) return false;
      // Which of "." and "," separates decimals and which groups digits
      // depends on the language settings of the program that calculated
      // the file, which the file does not record.
      if ((c == ',' || c == '.') && !date) return false;
      if (!date && (c == '/' || is_letter(c))) return false;
      if (date && is_letter(c) && std::string_view("ymdhsamp/").find(c) == std::string_view::npos) return false;
      if (date && c == '.' && i > 0 && plain[i - 1] == 's') return false;
    }
    start = end + 1;
  }
  // Which sections a condition leaves to which values, and whether their
  // signs show, is modelled for one section only.
  return !conditional || sections == 1;
}

// The code's sections, split at ";" outside literals.
std::vector<std::string_view> code_sections(std::string_view code) {
  std::vector<std::string_view> sections;
  std::size_t start = 0;
  any_unquoted(code, [&](std::size_t i) {
    if (code[i] == ';') {
      sections.push_back(code.substr(start, i - start));
      start = i + 1;
    }
    return false;
  });
  sections.push_back(code.substr(std::min(start, code.size())));
  return sections;
}

// A text through the code's text section (the fourth, or the only one when
// it holds "@"): "@" stands for the text, quoted and escaped characters and
// the few that need no quotes stand for themselves. A section with anything
// else (padding, fills, colours, digit placeholders), or a code without
// such a section, is left to the program that stored the result.
std::optional<std::string> format_text_section(std::string_view code, std::string_view value) {
  const auto sections = code_sections(code);
  std::string_view section;
  if (sections.size() == 4) section = sections[3];
  else if (sections.size() == 1 && sections[0].find('@') != std::string_view::npos) section = sections[0];
  else return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < section.size(); ++i) {
    const char c = section[i];
    if (c == '"') {
      const std::size_t end = section.find('"', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      out.append(section.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '\\') {
      if (++i == section.size()) return std::nullopt;
      out += section[i];
    } else if (c == '@') {
      out.append(value);
    } else if (std::string_view("$-+/():!^&'~{}<>= ").find(c) != std::string_view::npos) {
      out += c;
    } else {
      return std::nullopt;
    }
    if (out.size() > kMaxTextBytes) return std::nullopt;
  }
  return out;
}

// A fourth section, or "@", formats texts.
bool has_text_section(std::string_view code) {
  int separators = 0;
  return any_unquoted(code, [&](std::size_t i) { return code[i] == '@' || (code[i] == ';' && ++separators == 3); });
}

Operand fn_text(Evaluator& e, Args& a) {
  ARITY(2, 2);
  SCALAR(value, 0);
  TEXT(format, 1);
  if (value.kind == Kind::Error) return value;
  // A boolean, and a text that is no number, come back as they are unless
  // the code has a section for texts.
  if (value.kind == Kind::Boolean || (value.kind == Kind::Text && !parse_number_text(value.text))) {
    const std::string shown = value.kind == Kind::Boolean ? (value.number != 0 ? "TRUE" : "FALSE") : value.text;
    if (has_text_section(format)) {
      if (auto formatted = format_text_section(format, shown)) return text(std::move(*formatted));
      e.inexact = true;
      return err(FormulaError::Value);
    }
    return text(shown);
  }
  if (format.empty()) return text("");
  auto n = to_number(value);
  if (n.kind == Kind::Error) return n;
  // Whole numbers are spelled alike everywhere in General; the digits it
  // keeps of other numbers, and their decimal separator, depend on the
  // program.
  const auto general_is_exact = [&] { return n.number == std::trunc(n.number) && std::fabs(n.number) < 1e10; };
  if (upper(format) == "GENERAL") {
    if (value.kind == Kind::Blank) return text("");
    if (!general_is_exact()) {
      e.inexact = true;
      return err(FormulaError::Value);
    }
    return text(format_number(n.number, "General", e.workbook().date1904));
  }
  if (!text_format_is_modelled(format)) {
    e.inexact = true;
    return err(FormulaError::Value);
  }
  // A value outside the condition of a conditional code shows as General.
  // A negative value under "<" or "<=" may be one the code means to spell
  // without its sign, as a negative section does; that is not modelled.
  if (const auto condition = format_condition(format)) {
    const bool below = condition->test == FormatCondition::Test::Less ||
                       condition->test == FormatCondition::Test::LessOrEqual;
    if (condition->holds(n.number) ? below && n.number < 0 : !general_is_exact()) {
      e.inexact = true;
      return err(FormulaError::Value);
    }
  }
  const bool date1904 = e.workbook().date1904;
  // A negative value under a code of one section with an elapsed total is
  // its size after a minus sign, as Excel's elapsed-format workbook shows.
  if (n.number < 0 && has_elapsed_total(format) && code_sections(format).size() == 1 && !format_condition(format)) {
    return text("-" + format_number(-n.number, format, date1904));
  }
  std::string shown = format_number(n.number, format, date1904);
  // Under any other date code programs differ on a negative value, which
  // the display shows as hashes.
  if (shown == kNegativeDateShown) {
    e.inexact = true;
    return err(FormulaError::Value);
  }
  return text(std::move(shown));
}

// Texts are counted in UTF-8 code points, as users count characters.
std::vector<std::size_t> code_point_starts(std::string_view t) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

std::string substring(std::string_view t, std::size_t start, std::size_t count) {
  const auto starts = code_point_starts(t);
  if (start >= starts.size()) return {};
  const std::size_t end = start + count >= starts.size() ? t.size() : starts[start + count];
  return std::string(t.substr(starts[start], end - starts[start]));
}

Operand fn_len(Evaluator& e, Args& a) {
  ARITY(1, 1);
  TEXT(t, 0);
  return num(static_cast<double>(count_code_points(t)));
}

Operand fn_left(Evaluator& e, Args& a) {
  ARITY(1, 2);
  TEXT(t, 0);
  double n = 1;
  if (a.size() == 2) {
    NUMBER(count, 1);
    n = count;
  }
  if (n < 0) return err(FormulaError::Value);
  return text(substring(t, 0, static_cast<std::size_t>(std::min(n, 1e9))));
}

Operand fn_right(Evaluator& e, Args& a) {
  ARITY(1, 2);
  TEXT(t, 0);
  double n = 1;
  if (a.size() == 2) {
    NUMBER(count, 1);
    n = count;
  }
  if (n < 0) return err(FormulaError::Value);
  const std::size_t length = count_code_points(t);
  const std::size_t take = static_cast<std::size_t>(std::min<double>(n, static_cast<double>(length)));
  return text(substring(t, length - take, take));
}

Operand fn_mid(Evaluator& e, Args& a) {
  ARITY(3, 3);
  TEXT(t, 0);
  NUMBER(start, 1);
  NUMBER(count, 2);
  if (start < 1 || count < 0) return err(FormulaError::Value);
  return text(substring(t, static_cast<std::size_t>(std::min(start, 1e9)) - 1, static_cast<std::size_t>(std::min(count, 1e9))));
}

Operand finding(Evaluator& e, Args& a, bool search) {
  ARITY(2, 3);
  TEXT(needle, 0);
  TEXT(haystack, 1);
  double start = 1;
  if (a.size() == 3) {
    NUMBER(s, 2);
    start = s;
  }
  const auto starts = code_point_starts(haystack);
  if (start < 1 || start > static_cast<double>(starts.size()) + 1) return err(FormulaError::Value);
  const std::size_t from = static_cast<std::size_t>(start) - 1;
  const std::size_t from_byte = from < starts.size() ? starts[from] : haystack.size();
  if (!search) {
    const auto at = haystack.find(needle, from_byte);
    if (at == std::string::npos) return err(FormulaError::Value);
    return num(static_cast<double>(count_code_points(std::string_view(haystack).substr(0, at)) + 1));
  }
  for (std::size_t i = from; i <= starts.size(); ++i) {
    const std::size_t byte = i < starts.size() ? starts[i] : haystack.size();
    const std::string_view rest = std::string_view(haystack).substr(byte);
    // The pattern must match a prefix of the rest.
    if (wildcard_match(needle + "*", rest)) return num(static_cast<double>(i + 1));
  }
  return err(FormulaError::Value);
}

Operand fn_find(Evaluator& e, Args& a) { return finding(e, a, false); }
Operand fn_search(Evaluator& e, Args& a) { return finding(e, a, true); }

Operand fn_substitute(Evaluator& e, Args& a) {
  ARITY(3, 4);
  TEXT(t, 0);
  TEXT(from, 1);
  TEXT(to, 2);
  double which = 0;
  if (a.size() == 4) {
    NUMBER(n, 3);
    if (n < 1) return err(FormulaError::Value);
    which = std::trunc(n);
  }
  if (from.empty()) return text(t);
  std::string out;
  std::size_t at = 0, seen = 0;
  for (;;) {
    const auto found = t.find(from, at);
    if (found == std::string::npos) break;
    ++seen;
    out.append(t, at, found - at);
    out += (which == 0 || static_cast<double>(seen) == which) ? to : from;
    at = found + from.size();
    if (out.size() > kMaxTextBytes) return err(FormulaError::Value);
  }
  out.append(t, at);
  return text(std::move(out));
}

Operand fn_replace(Evaluator& e, Args& a) {
  ARITY(4, 4);
  TEXT(t, 0);
  NUMBER(start, 1);
  NUMBER(count, 2);
  TEXT(with, 3);
  if (start < 1 || count < 0) return err(FormulaError::Value);
  const std::size_t s = static_cast<std::size_t>(std::min(start, 1e9)) - 1;
  const std::size_t length = count_code_points(t);
  const std::size_t n = static_cast<std::size_t>(std::min(count, 1e9));
  return text(substring(t, 0, s) + with + (s + n < length ? substring(t, s + n, length) : std::string()));
}

Operand fn_upper(Evaluator& e, Args& a) {
  ARITY(1, 1);
  TEXT(t, 0);
  return text(upper(t));
}

Operand fn_lower(Evaluator& e, Args& a) {
  ARITY(1, 1);
  TEXT(t, 0);
  return text(lower(t));
}

Operand fn_proper(Evaluator& e, Args& a) {
  ARITY(1, 1);
  TEXT(t, 0);
  bool start = true;
  for (char& c : t) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
      start = false;
    } else {
      start = u < 0x80;
    }
  }
  return text(std::move(t));
}

Operand fn_trim(Evaluator& e, Args& a) {
  ARITY(1, 1);
  TEXT(t, 0);
  std::string out;
  for (char c : t) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return text(std::move(out));
}

// CLEAN: the text without the control characters of 7-bit ASCII (codes 0
// to 31); every byte of a longer UTF-8 character is above them.
Operand fn_clean(Evaluator& e, Args& a) {
  ARITY(1, 1);
  TEXT(t, 0);
  std::string out;
  for (const char c : t) {
    if (static_cast<unsigned char>(c) >= 32) out.push_back(c);
  }
  return text(std::move(out));
}

// HYPERLINK(link, [shown]): the cell shows what it names, or the link.
Operand fn_hyperlink(Evaluator& e, Args& a) {
  ARITY(1, 2);
  if (a.size() == 2 && !e.missing(1)) {
    SCALAR(shown, 1);
    // An empty name shows as 0 in some programs and as nothing in others.
    if (shown.kind == Kind::Blank) e.inexact = true;
    return shown;
  }
  TEXT(link, 0);
  return text(std::move(link));
}

Operand fn_value(Evaluator& e, Args& a) {
  ARITY(1, 1);
  SCALAR(value, 0);
  if (value.kind == Kind::Boolean) return err(FormulaError::Value);
  FormulaValue number = to_number(value);
  // Texts read as numbers in more spellings than the plain ones modelled
  // here ("$1,000", "1 Jan 2020", "(5)").
  if (number.kind == Kind::Error && value.kind == Kind::Text) e.inexact = true;
  return number;
}

Operand fn_exact(Evaluator& e, Args& a) {
  ARITY(2, 2);
  TEXT(x, 0);
  TEXT(y, 1);
  return boolean(x == y);
}

Operand fn_rept(Evaluator& e, Args& a) {
  ARITY(2, 2);
  TEXT(t, 0);
  NUMBER(n, 1);
  if (n < 0 || t.size() * std::trunc(n) > kMaxTextBytes) return err(FormulaError::Value);
  std::string out;
  for (double i = 0; i < std::trunc(n); ++i) out += t;
  return text(std::move(out));
}

// CHAR: the character of a code. Above 127 the code names a character of
// the program's platform's code page (Windows-1252 or Mac Roman), which the
// file does not record; control characters other than tab and line breaks
// have no place in a worksheet part's text.
Operand fn_char(Evaluator& e, Args& a) {
  ARITY(1, 1);
  NUMBER(x, 0);
  const double code = std::trunc(x);
  if (code < 1 || code > 255) return err(FormulaError::Value);
  if (code > 126 || (code < 32 && code != 9 && code != 10 && code != 13)) {
    e.inexact = true;
    return err(FormulaError::Value);
  }
  return text(std::string(1, static_cast<char>(code)));
}

// T: a text as it is, anything else as the empty text.
Operand fn_t(Evaluator& e, Args& a) {
  ARITY(1, 1);
  // Which cell of a larger area it takes is not modelled.
  if (const auto* area = std::get_if<CellArea>(&a[0]);
      area != nullptr && (area->first_row != area->last_row || area->first_column != area->last_column)) {
    e.inexact = true;
    return err(FormulaError::Value);
  }
  SCALAR(value, 0);
  return value.kind == Kind::Text ? value : text("");
}

}  // namespace

void add_text_functions(FunctionTable& table) {
  table.insert({
      {"CONCAT", fn_concat, kPlain},
      {"T", fn_t, kPlain},
      {"CHAR", fn_char, kPlain},
      {"CONCATENATE", fn_concatenate, kPlain},
      {"TEXTJOIN", fn_textjoin, kPlain},
      {"TEXT", fn_text, kPlain},
      {"LEN", fn_len, kAppliesToEach},
      {"LEFT", fn_left, kAppliesToEach},
      {"RIGHT", fn_right, kAppliesToEach},
      {"MID", fn_mid, kAppliesToEach},
      {"FIND", fn_find, kAppliesToEach},
      {"SEARCH", fn_search, kAppliesToEach},
      {"SUBSTITUTE", fn_substitute, kAppliesToEach},
      {"REPLACE", fn_replace, kPlain},
      {"UPPER", fn_upper, kAppliesToEach},
      {"LOWER", fn_lower, kAppliesToEach},
      {"PROPER", fn_proper, kAppliesToEach},
      {"TRIM", fn_trim, kAppliesToEach},
      {"CLEAN", fn_clean, kAppliesToEach},
      {"HYPERLINK", fn_hyperlink, kPlain},
      {"VALUE", fn_value, kPlain},
      {"EXACT", fn_exact, kAppliesToEach},
      {"REPT", fn_rept, kAppliesToEach},
  });
}

}  // namespace ombrix::spreadsheet_engine::formula_detail
