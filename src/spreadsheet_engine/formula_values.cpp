/*
 * Reads stored cells as formula values, and coerces, compares and matches those values. A value
 * usually enters through stored_cell_value and value_of_cell; the coercions then give either a
 * value of the wanted kind or an error value, so a failure travels as data. A condition is parsed
 * once by make_criterion and then tried on cell after cell by criterion_matches, which builds on
 * the number parser, the comparison and the wildcard match. The functions here keep no state
 * between calls.
 */
#include "spreadsheet_engine/formula_values.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ombrix::spreadsheet_engine {

namespace formula_detail {

// Works byte by byte. The cast to unsigned char is needed because std::toupper is undefined for
// negative values, which bytes above 127 can be as plain char.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

namespace {
// std::tolower in the "C" locale the engine runs in, without its call.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

namespace {

// Strips the space character only; tabs and line breaks stay. A text of nothing but spaces returns
// early, since substr would throw on npos.
std::string trim_spaces(std::string_view value) {
  const auto first = value.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return std::string(value.substr(first, value.find_last_not_of(' ') - first + 1));
}

// Order of kinds for compare_values, which replaces blanks before it asks.
int kind_rank(Kind kind) {
  switch (kind) {
    case Kind::Number: return 0;
    case Kind::Text: return 1;
    case Kind::Boolean: return 2;
    default: return 0;
  }
}

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// Gives no value for a text that is not wholly a number. Examples: " 12.5% " gives 0.125, "12:00"
// gives 0.5, and "%" or "5 apples" give nothing.
std::optional<double> parse_number_text(std::string_view raw) {
  std::string value = trim_spaces(raw);
  if (value.empty()) return std::nullopt;
  bool percent = false;
  if (value.back() == '%') {
    percent = true;
    value.pop_back();
  }
  if (value.empty()) return std::nullopt;
  const char* begin = value.c_str();
  char* end = nullptr;
  const double parsed = std::strtod(begin, &end);
  // strtod must have used the whole text. It also accepts hexadecimal, "inf" and "nan", so texts
  // with those letters are turned down; a number too large, such as "1E999", comes back infinite
  // and fails the isfinite test.
  if (end == begin + value.size() && std::isfinite(parsed) &&
      value.find_first_of("xXnNiI") == std::string::npos) {
    return percent ? parsed / 100 : parsed;
  }
  // Only a time is left to read, and a text without a colon is none: the
  // texts of a status column are turned down before any scanf.
  if (percent || value.find(':') == std::string::npos) return std::nullopt;
  unsigned hours = 0, minutes = 0;
  double seconds = 0;
  int used = 0;
  // %n stores how many characters were read and is not counted in the result, hence 2. Hours have
  // no upper bound: "36:00" is a day and a half, 1.5.
  if (std::sscanf(value.c_str(), "%u:%u%n", &hours, &minutes, &used) == 2 && minutes < 60) {
    if (static_cast<std::size_t>(used) < value.size()) {
      int more = 0;
      // What follows the minutes must be a colon and seconds, up to the very end of the text, so
      // "12:30 PM" is no number.
      if (std::sscanf(value.c_str() + used, ":%lf%n", &seconds, &more) != 1 || used + more != static_cast<int>(value.size()) ||
          seconds >= 60 || seconds < 0) {
        return std::nullopt;
      }
    }
    // A time is a fraction of a day of 86400 seconds: "1:30" is 5400 / 86400 = 0.0625.
    return (hours * 3600.0 + minutes * 60.0 + seconds) / 86400.0;
  }
  return std::nullopt;
}

// Blank counts as 0 and a boolean as 0 or 1. An error passes through unchanged, so the result
// shows the first cause; a text that does not read as a number becomes #VALUE!.
FormulaValue to_number(const FormulaValue& value) {
  switch (value.kind) {
    case Kind::Blank: return num(0);
    case Kind::Number: return value;
    case Kind::Boolean: return num(value.number);
    case Kind::Error: return value;
    case Kind::Text: {
      if (auto parsed = parse_number_text(value.text)) return num(*parsed);
      return err(FormulaError::Value);
    }
  }
  return err(FormulaError::Value);
}

// An error stays an error and is not spelled out as text; a caller must check the kind of what it
// gets back.
FormulaValue to_text(const FormulaValue& value) {
  switch (value.kind) {
    case Kind::Blank: return text("");
    case Kind::Number: return text(number_to_text(value.number));
    case Kind::Boolean: return text(value.number != 0 ? "TRUE" : "FALSE");
    case Kind::Error: return value;
    case Kind::Text: return value;
  }
  return value;
}

// A text counts only as TRUE or FALSE, in either case and with spaces around it; "1" gives #VALUE!
// although the number 1 is true.
FormulaValue to_boolean(const FormulaValue& value) {
  switch (value.kind) {
    case Kind::Blank: return boolean(false);
    case Kind::Number:
    case Kind::Boolean: return boolean(value.number != 0);
    case Kind::Error: return value;
    case Kind::Text: {
      const std::string word = upper(trim_spaces(value.text));
      if (word == "TRUE") return boolean(true);
      if (word == "FALSE") return boolean(false);
      return err(FormulaError::Value);
    }
  }
  return err(FormulaError::Value);
}

// Numbers sort before texts, texts before booleans; texts without regard to case.
int compare_values(const FormulaValue& a_in, const FormulaValue& b_in) {
  if (a_in.kind == Kind::Text && b_in.kind == Kind::Text) {
    // As the lower-cased texts compare, byte by byte, without making them.
    const std::string_view x = a_in.text, y = b_in.text;
    // Bytes compare as unsigned, so those above 127 come after ASCII. If one text begins the
    // other, the shorter sorts first: "ab" before "ABC".
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
      const auto p = static_cast<unsigned char>(lower_ascii(x[i])), q = static_cast<unsigned char>(lower_ascii(y[i]));
      if (p != q) return p < q ? -1 : 1;
    }
    return x.size() < y.size() ? -1 : (x.size() == y.size() ? 0 : 1);
  }
  FormulaValue a = a_in, b = b_in;
  // A blank takes the empty value of the other side's kind, so it equals 0, "" and FALSE alike.
  // Two blanks both become 0: the next line already sees the replaced a.
  if (a.kind == Kind::Blank) a = b.kind == Kind::Text ? FormulaValue::of_text("") : b.kind == Kind::Boolean ? boolean(false) : num(0);
  if (b.kind == Kind::Blank) b = a.kind == Kind::Text ? FormulaValue::of_text("") : a.kind == Kind::Boolean ? boolean(false) : num(0);
  // Between kinds the values play no part: the number 5 sorts before the text "1".
  if (a.kind != b.kind) return kind_rank(a.kind) < kind_rank(b.kind) ? -1 : 1;
  // Two texts were settled at the top, so this is reached only when one side was a blank turned
  // into "".
  if (a.kind == Kind::Text) {
    const std::string x = lower(a.text), y = lower(b.text);
    return x < y ? -1 : (x == y ? 0 : 1);
  }
  return a.number < b.number ? -1 : (a.number == b.number ? 0 : 1);
}

// Wildcard match: * any run, ? one character, ~ escapes; no regard to case.
bool wildcard_match(std::string_view pattern, std::string_view value) {
  // star is the place of the last * met, mark the place in value where its run now ends. On a
  // mismatch the run grows by one and matching resumes after the star. For "a*c" on "abcc", mark
  // goes 1, 2, 3 before the last c fits. Retrying the last star alone is enough, so no recursion
  // is needed.
  std::size_t p = 0, v = 0, star = std::string_view::npos, mark = 0;
  auto same = [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); };
  while (v < value.size()) {
    // An escaped character uses two places of the pattern and one of the value: "~*" matches only
    // a star. A tilde itself is written "~~".
    if (p < pattern.size() && pattern[p] == '~' && p + 1 < pattern.size() && same(pattern[p + 1], value[v])) {
      p += 2;
      ++v;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = v;
    } else if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '~' && same(pattern[p], value[v])))) {
      ++p;
      ++v;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      v = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The tilde counts too: "~*" has to go through wildcard_match to lose its escape, as same_text
// would compare the tilde literally.
bool has_wildcards(std::string_view text) { return text.find_first_of("*?~") != std::string_view::npos; }

// Splits a condition into operator and typed operand: ">=10" becomes ">=" and the number 10,
// "apple" becomes "=" and a text. A value that is not text is compared for equality as it stands.
Criterion make_criterion(const FormulaValue& value) {
  Criterion criterion;
  if (value.kind != Kind::Text) {
    criterion.operand = value;
    return criterion;
  }
  std::string_view body = value.text;
  // The two-character operators come first; otherwise "<=5" would be read as "<" with the operand
  // "=5".
  for (std::string_view op : {"<=", ">=", "<>", "<", ">", "="}) {
    if (body.starts_with(op)) {
      criterion.op = std::string(op);
      body.remove_prefix(op.size());
      break;
    }
  }
  // The operand is read as a number before anything else, so "50%" becomes 0.5 and "1:30" becomes
  // 0.0625. Nothing after the operator leaves an empty text as operand, which criterion_matches
  // treats specially.
  if (auto number = parse_number_text(body); number && !body.empty()) {
    criterion.operand = num(*number);
  } else if (upper(body) == "TRUE" || upper(body) == "FALSE") {
    criterion.operand = boolean(upper(body) == "TRUE");
  } else if (auto error = error_from_text(upper(body))) {
    criterion.operand = err(*error);
  } else {
    criterion.operand = FormulaValue::of_text(std::string(body));
  }
  return criterion;
}

bool criterion_matches(const Criterion& criterion, const FormulaValue& cell) {
  const FormulaValue& want = criterion.operand;
  // "=" or an empty condition looks for cells that are blank or hold an empty text, "<>" for the
  // others. The ordering operators go on below.
  if (want.kind == Kind::Text && want.text.empty()) {
    const bool empty = cell.kind == Kind::Blank || (cell.kind == Kind::Text && cell.text.empty());
    if (criterion.op == "=") return empty;
    if (criterion.op == "<>") return !empty;
  }
  if (criterion.op == "=" || criterion.op == "<>") {
    bool equal = false;
    if (want.kind == Kind::Error) {
      equal = cell.kind == Kind::Error && cell.error == want.error;
    } else if (want.kind == Kind::Text) {
      equal = cell.kind == Kind::Text && (has_wildcards(want.text) ? wildcard_match(want.text, cell.text)
                                                                    : same_text(want.text, cell.text));
    } else if (want.kind == Kind::Blank) {
      equal = cell.kind == Kind::Blank;
    } else if (cell.kind == Kind::Text && want.kind == Kind::Number) {
      // make_criterion has already turned "10" into a number, so a cell holding the text "10" can
      // match only by being parsed here.
      const auto parsed = parse_number_text(cell.text);
      equal = parsed && *parsed == want.number;
    } else {
      // The kinds must agree as well: TRUE is stored as 1 but does not match 1, and a blank cell
      // does not match 0.
      equal = cell.kind == want.kind && cell.number == want.number;
    }
    // "<>" is the plain negation, so "<>5" also matches texts, blanks and errors.
    return criterion.op == "=" ? equal : !equal;
  }
  // Ordering compares like with like only.
  if (cell.kind != want.kind || cell.kind == Kind::Error || cell.kind == Kind::Blank) return false;
  // Both sides have the same kind here: ">5" has already passed over a cell holding the text "10".
  const int order = compare_values(cell, want);
  if (criterion.op == "<") return order < 0;
  if (criterion.op == ">") return order > 0;
  if (criterion.op == "<=") return order <= 0;
  return order >= 0;
}

FormulaValue value_of_cell(const Workbook& workbook, const Sheet& sheet, const Cell& cell) {
  // Tested before the kind, so that a cell flagged this way reads as #N/A whatever it still
  // stores.
  if ((cell.flags & (kResultUnavailable | kResultCycle)) != 0) return err(FormulaError::NA);
  switch (cell.kind) {
    case CellKind::Blank: return {};
    case CellKind::Number: return FormulaValue::of_number(cell.value.number);
    case CellKind::Boolean: return FormulaValue::of_boolean(cell.value.number != 0);
    // An index past the shared strings reads as a blank cell.
    case CellKind::SharedString:
      return cell.value.index < workbook.shared_strings.size() ? FormulaValue::of_text(workbook.shared_strings[cell.value.index])
                                                               : FormulaValue{};
    // An error cell stores its spelling; one that error_from_text does not know becomes #VALUE!.
    case CellKind::Error: return err(error_from_text(sheet.texts[cell.value.index]).value_or(FormulaError::Value));
    case CellKind::FormulaText:
    case CellKind::InlineString: return FormulaValue::of_text(std::string(sheet.texts[cell.value.index]));
    case CellKind::Date: return FormulaValue::of_text(std::string(sheet.texts[cell.value.index]));
  }
  return {};
}

}  // namespace formula_detail

using namespace formula_detail;

std::string_view error_text(FormulaError error) {
  switch (error) {
    case FormulaError::Null: return "#NULL!";
    case FormulaError::Div0: return "#DIV/0!";
    case FormulaError::Value: return "#VALUE!";
    case FormulaError::Ref: return "#REF!";
    case FormulaError::Name: return "#NAME?";
    case FormulaError::Num: return "#NUM!";
    case FormulaError::NA: return "#N/A";
  }
  return "#N/A";
}

// The inverse of error_text, found by comparing with its spellings, so a new error must be added
// to this list as well. Case matters: make_criterion upper-cases first.
std::optional<FormulaError> error_from_text(std::string_view text) {
  for (auto error : {FormulaError::Null, FormulaError::Div0, FormulaError::Value, FormulaError::Ref, FormulaError::Name,
                     FormulaError::Num, FormulaError::NA}) {
    if (text == error_text(error)) return error;
  }
  return std::nullopt;
}

std::string number_to_text(double value) {
  // Catches negative zero too, which would otherwise print as "-0".
  if (value == 0) return "0";
  char buffer[40];
  // Fifteen digits hide binary rounding: 0.1 + 0.2 gives "0.3".
  std::snprintf(buffer, sizeof buffer, "%.15G", value);
  std::string out = buffer;
  // "1.5E+20" keeps its form; "1.50000000000000E+20" never appears with %G.
  const auto e = out.find('E');
  if (e != std::string::npos) {
    std::string mantissa = out.substr(0, e), exponent = out.substr(e + 1);
    // %G puts a sign at the start of the exponent. Leading zeros go until two digits are left, so
    // "020" becomes "20".
    const char sign = exponent[0];
    exponent.erase(0, 1);
    while (exponent.size() > 2 && exponent[0] == '0') exponent.erase(0, 1);
    out = mantissa + "E" + sign + exponent;
  }
  return out;
}

// A binary search, which needs sheet.cells sorted by row and then column. A place without a cell
// gives a blank value.
FormulaValue stored_cell_value(const Workbook& workbook, const Sheet& sheet, std::uint32_t row, std::uint32_t column) {
  const auto found = std::lower_bound(sheet.cells.begin(), sheet.cells.end(), std::pair{row, column},
                                      [](const Cell& cell, const std::pair<std::uint32_t, std::uint32_t>& key) {
                                        return cell.row != key.first ? cell.row < key.first : cell.column < key.second;
                                      });
  // lower_bound gives the first cell not before the place asked for, which may be a later one.
  if (found == sheet.cells.end() || found->row != row || found->column != column) return {};
  return value_of_cell(workbook, sheet, *found);
}

}  // namespace ombrix::spreadsheet_engine
