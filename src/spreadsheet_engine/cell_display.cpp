/*
 * Turns a cell's number into the text shown for it under a number format code, and moves the cell
 * references of a formula. The code is split into sections, one is chosen by the value's sign, and
 * that section is cut into tokens, which go to the general, numeric or date writer. The numeric
 * writer gets a magnitude without a sign, so the minus sign is added afterwards, once the rounded
 * digits are known. Formula shifting stands apart from this: it scans the formula text and shares
 * no state with the formatting. The functions keep nothing between calls.
 */
#include "spreadsheet_engine/cell_display.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <utility>
#include <vector>

#include "grid/a1_reference.h"

namespace ombrix::spreadsheet_engine {
namespace {

// The cast to unsigned char matters because std::tolower is undefined for negative values, which a
// byte of 0x80 or above has where char is signed.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The sections of a code, split at ";" outside quotes and brackets.
std::vector<std::string_view> split_sections(std::string_view code) {
  // The last push below runs even for an empty code, so the result holds at least one section and
  // a caller may read sections[0] unchecked. The views point into the caller's code and live as
  // long as it does. For example, 0;"a;b" gives two sections, since the second semicolon is
  // quoted.
  std::vector<std::string_view> sections;
  std::size_t start = 0;
  bool quoted = false;
  int bracket = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    // A backslash escapes the next character, so \; does not split and \" does not open a quote.
    // Inside quotes it is an ordinary character.
    if (c == '\\' && !quoted) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '[') {
      ++bracket;
    } else if (!quoted && c == ']') {
      bracket = std::max(0, bracket - 1);
    } else if (!quoted && bracket == 0 && c == ';') {
      sections.push_back(code.substr(start, i - start));
      start = i + 1;
    }
  }
  sections.push_back(code.substr(start));
  return sections;
}

// One piece of a section: a literal or a format token.
struct Token {
  // A format token's text is a single character or an elapsed unit such as "[hh]", so it is never
  // empty and text[0] can be read. A literal may be empty, as from "" in the code, so test this
  // flag before reading text[0].
  bool literal = true;
  std::string text;
};

// Literals resolved, brackets other than elapsed time dropped.
std::vector<Token> tokenize(std::string_view section) {
  std::vector<Token> tokens;
  // Neighbouring literals merge into one token, while format characters stay one to a token; the
  // writers count runs such as "mmm" themselves.
  const auto add_literal = [&tokens](std::string_view text) {
    if (!tokens.empty() && tokens.back().literal) tokens.back().text += text;
    else tokens.push_back(Token{true, std::string(text)});
  };
  for (std::size_t i = 0; i < section.size(); ++i) {
    const char c = section[i];
    if (c == '"') {
      // A quote that is never closed takes the rest of the section as its text. Setting i to the
      // closing quote lets the loop's own step move past it.
      const std::size_t end = section.find('"', i + 1);
      add_literal(section.substr(i + 1, (end == std::string_view::npos ? section.size() : end) - i - 1));
      i = end == std::string_view::npos ? section.size() : end;
    } else if (c == '\\') {
      if (i + 1 < section.size()) add_literal(section.substr(++i, 1));
    } else if (c == '_') {
      // An underscore asks for a space as wide as the character after it; plain text shows one
      // space and skips that character.
      ++i;
      add_literal(" ");
    } else if (c == '*') {
      // An asterisk repeats the next character to fill the column; there is no column width here,
      // so both are dropped.
      ++i;
    } else if (c == '[') {
      const std::size_t end = section.find(']', i);
      const std::string_view inner = section.substr(i + 1, (end == std::string_view::npos ? section.size() : end) - i - 1);
      // Only a bracket made of one repeated h, m or s is kept, lower-cased, as in "[HH]" to
      // "[hh]". Colours, locales and conditions vanish here, so format_condition has to work on
      // the raw section instead.
      if (!inner.empty() && (lower(inner[0]) == 'h' || lower(inner[0]) == 'm' || lower(inner[0]) == 's') &&
          std::all_of(inner.begin(), inner.end(), [&](char x) { return lower(x) == lower(inner[0]); })) {
        tokens.push_back(Token{false, "[" + std::string(inner.size(), lower(inner[0])) + "]"});
      }
      i = end == std::string_view::npos ? section.size() : end;
    } else if (std::string_view("0#?.,%Ee+-@/").find(c) != std::string_view::npos ||
               std::isalpha(static_cast<unsigned char>(c))) {
      tokens.push_back(Token{false, std::string(1, c)});
    } else {
      add_literal(section.substr(i, 1));
    }
  }
  return tokens;
}

bool is_date_letter(char c) {
  c = lower(c);
  return c == 'y' || c == 'm' || c == 'd' || c == 'h' || c == 's';
}

bool is_date_section(const std::vector<Token>& tokens) {
  for (const auto& token : tokens) {
    // tokenize keeps no bracket but elapsed time, so a leading "[" is enough to tell a date
    // section.
    if (!token.literal && (is_date_letter(token.text[0]) || token.text[0] == '[')) return true;
  }
  return false;
}

std::string general(double value) {
  // Negative zero compares equal to zero, so it also shows as "0" without a sign.
  if (value == 0) return "0";
  if (std::fabs(value) < 1e11 && value == std::floor(value)) {
    std::array<char, 32> buffer;
    std::snprintf(buffer.data(), buffer.size(), "%.0f", value);
    return buffer.data();
  }
  const double magnitude = std::fabs(value);
  std::array<char, 48> buffer;
  // Very large and very small magnitudes go to scientific form with at most six significant
  // digits, trailing zeros cut.
  if (magnitude >= 1e11 || magnitude < 1e-9) {
    std::snprintf(buffer.data(), buffer.size(), "%.5E", value);
    std::string text = buffer.data();
    // 1.23000E+11 -> 1.23E+11
    const std::size_t e = text.find('E');
    std::string mantissa = text.substr(0, e);
    while (!mantissa.empty() && mantissa.back() == '0') mantissa.pop_back();
    if (!mantissa.empty() && mantissa.back() == '.') mantissa.pop_back();
    std::string exponent = text.substr(e);
    // Brings a three-digit exponent that begins with zero down to two digits: "E+011" becomes
    // "E+11", while "E+100" stays.
    if (exponent.size() > 4 && exponent[2] == '0') exponent.erase(2, 1);
    return mantissa + exponent;
  }
  // Integer digits and decimals together come to ten, or eleven when the integer part alone has
  // eleven. For 1234.5 the logarithm gives 4 integer digits and so 6 decimals; "1234.500000" is
  // then trimmed to "1234.5".
  const int integer_digits = magnitude >= 1 ? static_cast<int>(std::floor(std::log10(magnitude))) + 1 : 1;
  const int decimals = std::max(0, 10 - integer_digits);
  std::snprintf(buffer.data(), buffer.size(), "%.*f", decimals, value);
  std::string text = buffer.data();
  // Trim only when there is a point. A value such as 12345678900.4 prints with no decimals as
  // "12345678900", and trimming that would remove zeros of the integer part.
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  if (text == "-0") text = "0";
  return text;
}

std::string group_thousands(std::string digits) {
  std::string out;
  const std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three: "1234567" gets
    // one with 6 left and one with 3 left, giving "1,234,567". The input must be digits alone,
    // since a sign would be counted as one.
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Works in two passes: the first reads the shape of the number from the tokens, the second writes
// the value once in place of the span from the first to the last number token. The caller passes a
// magnitude and adds any minus sign itself. For example, "#,##0.00" counts one integer zero, two
// decimals and grouping, so 1234.5 becomes "1,234.50".
std::string format_numeric(double value, const std::vector<Token>& tokens) {
  int integer_zeros = 0, decimals = 0, optional_decimals = 0;
  bool grouping = false, percent = false, scientific = false, in_decimals = false;
  // Starting first at tokens.size() marks that no number token was found; the check after the loop
  // depends on it.
  std::size_t first = tokens.size(), last = 0;
  int exponent_zeros = 0;
  bool in_exponent = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (token.literal) continue;
    const char c = token.text[0];
    const bool placeholder = c == '0' || c == '#' || c == '?';
    if (placeholder || c == '.' || c == ',' || c == 'E' || c == 'e') {
      first = std::min(first, i);
      last = i;
    }
    if (c == '%') percent = true;
    if (c == 'E' || c == 'e') {
      scientific = true;
      in_exponent = true;
    } else if (in_exponent && c == '0') {
      ++exponent_zeros;
    } else if (c == '.') {
      in_decimals = true;
    } else if (c == ',' && !in_decimals) {
      grouping = true;
    } else if (placeholder && in_decimals) {
      if (c == '0') ++decimals;
      else ++optional_decimals;
    } else if (c == '0') {
      ++integer_zeros;
    }
  }
  if (first == tokens.size()) {
    // No digit placeholder: the literals alone (a percent sign may remain).
    std::string out;
    for (const auto& token : tokens) out += token.literal ? token.text : (token.text == "%" ? "%" : "");
    return out;
  }
  // Scaling comes before rounding so that the decimals of the code apply to the percentage: 0.125
  // under "0.0%" is rounded as 12.5.
  if (percent) value *= 100;
  std::string number;
  // The largest double needs 309 integer digits in "%f", so this leaves room for a point and
  // decimals; snprintf cuts longer text at the buffer's end.
  std::array<char, 400> buffer;
  if (scientific) {
    const int precision = decimals + optional_decimals;
    std::snprintf(buffer.data(), buffer.size(), "%.*E", precision, std::fabs(value));
    std::string text = buffer.data();
    // The exponent is taken apart and rebuilt because printf writes at least two digits, while the
    // code sets its own minimum. 12345 is "1.23E+04" under "0.00E+00" and "1E+4" under "0E+0".
    const std::size_t e = text.find('E');
    int exponent = std::atoi(text.c_str() + e + 1);
    std::string digits = std::to_string(std::abs(exponent));
    while (static_cast<int>(digits.size()) < exponent_zeros) digits.insert(0, "0");
    number = text.substr(0, e) + "E" + (exponent < 0 ? "-" : "+") + digits;
  } else {
    const int precision = decimals + optional_decimals;
    // Halves round away from zero, as spreadsheet programs show them, not
    // to even as printf does.
    // Rounded as the value's 15 significant digits read, as spreadsheet
    // programs round: 0.0345 shown to two places of a percent is 0.04,
    // though its double lies just below.
    double magnitude = std::fabs(value);
    const double scale = std::pow(10.0, precision);
    // From 1e15 up, fifteen significant digits no longer hold the whole integer part, so such
    // values go to printf unrounded. Below it, 1.005 to two places scales to just under 100.5,
    // reads as "100.5" and rounds to 101, giving 1.01.
    if (magnitude * scale < 1e15) {
      std::array<char, 64> digits;
      std::snprintf(digits.data(), digits.size(), "%.15g", magnitude * scale);
      magnitude = std::round(std::strtod(digits.data(), nullptr)) / scale;
    }
    std::snprintf(buffer.data(), buffer.size(), "%.*f", precision, magnitude);
    std::string text = buffer.data();
    std::string integer = text.substr(0, text.find('.'));
    std::string fraction = text.find('.') == std::string::npos ? "" : text.substr(text.find('.') + 1);
    // Decimals asked for with "0" stay, while those from "#" or "?" go when they are trailing
    // zeros: under "0.0##" 1.5 prints as "500" after the point and is cut to "5".
    while (static_cast<int>(fraction.size()) > decimals && !fraction.empty() && fraction.back() == '0') {
      fraction.pop_back();
    }
    // Without a "0" before the point a lone zero is not shown, so 0.5 under "#.00" is ".50".
    // Padding must come before grouping, so that 5 under "0,000" becomes "0005" and then "0,005".
    if (integer == "0" && integer_zeros == 0) integer.clear();
    while (static_cast<int>(integer.size()) < integer_zeros) integer.insert(0, "0");
    if (grouping) integer = group_thousands(integer);
    number = integer;
    // The point stays even when no optional decimal is left: 2 under "0.##" shows as "2.".
    if (!fraction.empty() || decimals > 0) number += "." + fraction;
    else if (precision > 0 && optional_decimals > 0) number += ".";
  }
  std::string out;
  for (std::size_t i = 0; i < first; ++i) out += tokens[i].literal ? tokens[i].text : (tokens[i].text == "%" ? "%" : "");
  out += number;
  for (std::size_t i = last + 1; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (token.literal) out += token.text;
    else if (token.text == "%") out += "%";
  }
  return out;
}

struct DateParts {
  // The weekday counts from 0 for Sunday and indexes kDays directly; the month counts from 1, so
  // kMonths is read at month - 1.
  int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0, weekday = 0;
  double serial = 0;
};

// Splits a serial into a calendar date, from its whole days, and a clock time, from its fraction.
DateParts date_parts(double serial, bool date1904) {
  DateParts parts;
  parts.serial = serial;
  double whole = std::floor(serial);
  double seconds = std::round((serial - whole) * 86400.0);
  // Rounding can reach a full day, which must carry over or the hour would be 24. Serial 1.999999
  // gives 86399.9 seconds, rounds to 86400 and becomes midnight of day 2.
  if (seconds >= 86400) {
    seconds -= 86400;
    whole += 1;
  }
  parts.hour = static_cast<int>(seconds) / 3600;
  parts.minute = (static_cast<int>(seconds) / 60) % 60;
  parts.second = static_cast<int>(seconds) % 60;
  std::int64_t days = static_cast<std::int64_t>(whole);
  if (!date1904 && days == 60) {  // the 1900 calendar's 29 February
    parts.year = 1900;
    parts.month = 2;
    parts.day = 29;
    parts.weekday = 3;
    return parts;
  }
  // Days since 1970-01-01.
  std::int64_t unix_days = 0;
  if (date1904) {
    unix_days = days - 24107;  // 1904-01-01 is serial 0
  } else {
    // Serials after 60 count a day that never existed, so those before it need one more day to
    // line up. Serial 1 gives -25567, which is 1 January 1900, and serial 61 gives -25508, which
    // is 1 March.
    unix_days = days - 25569 + (days < 60 ? 1 : 0);
  }
  // The remainder of a negative number may be negative, so 7 is added before the last remainder.
  // Day -1 gives -1 + 7 + 4 = 10 and so 3, a Wednesday.
  parts.weekday = static_cast<int>(((unix_days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  // Civil date from days (H. Hinnant's algorithm).
  std::int64_t z = unix_days + 719468;
  // Years are counted here from 1 March, which puts the leap day last, in cycles of 400 years or
  // 146097 days. The adjustment for negative z makes the division round down. Day 0 has z =
  // 719468, which is era 4 and day 135080 within it.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0. Continuing with day 0 of the Unix count, the year of era is
  // 369 and the day of year 306, so mp is 10, which is January, day 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  parts.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  parts.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year but belong to the next calendar year: 369 +
  // 1600 + 1 = 1970.
  parts.year = static_cast<int>(yoe + era * 400 + (parts.month <= 2 ? 1 : 0));
  return parts;
}

constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March", "April", "May", "June",
                                                     "July", "August", "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kDays = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};

std::string two(int value) {
  std::string text = std::to_string(value);
  return text.size() < 2 ? "0" + text : text;
}

// Walks the tokens, taking a run of the same letter as one field whose length picks its form. The
// value must not be negative; format_number returns before calling this for one that is.
std::string format_date(double value, const std::vector<Token>& tokens, bool date1904) {
  const DateParts parts = date_parts(value, date1904);
  bool twelve_hour = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // The marker usually stands after the hour, as in "h:mm AM/PM", so the whole section is
    // searched before the first hour is written.
    if (!tokens[i].literal && (tokens[i].text == "A" || tokens[i].text == "a")) twelve_hour = true;
  }
  // An elapsed total counts whole seconds rounded as the clock's parts
  // are, so 1:59:59.6 shows 2:00:00; "[hh]" pads to two digits.
  const auto elapsed = [&](char unit, std::size_t width) {
    // The total comes from the whole value and not from the clock's parts, so days count too: 1.5
    // under "[h]:mm" gives 36:00.
    const double seconds = std::round(value * 86400.0);
    const double total = unit == 'h' ? std::floor(seconds / 3600) : unit == 'm' ? std::floor(seconds / 60) : seconds;
    std::string digits = std::to_string(static_cast<long long>(total));
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
  };
  std::string out;
  bool after_hour = false, after_second = false;
  // Once "[h]" (or "[s]") has been shown, a later "h" ("ss") shows the
  // elapsed total again, as Excel does.
  bool elapsed_hours = false, elapsed_seconds = false;
  const bool has_elapsed =
      std::any_of(tokens.begin(), tokens.end(), [](const Token& t) { return !t.literal && t.text[0] == '['; });
  for (std::size_t i = 0; i < tokens.size();) {
    const Token& token = tokens[i];
    if (token.literal) {
      // A literal leaves after_hour and after_second as they are. That is how the "mm" of "h:mm"
      // still knows it follows an hour across the colon.
      out += token.text;
      ++i;
      continue;
    }
    if (token.text[0] == '[') {
      const char unit = lower(token.text[1]);
      // The width is the number of letters between the brackets, so "[hh]" has size 4 and pads to
      // 2.
      out += elapsed(unit, token.text.size() - 2);
      after_hour = unit == 'h';
      after_second = unit == 's';
      elapsed_hours = elapsed_hours || unit == 'h';
      elapsed_seconds = elapsed_seconds || unit == 's';
      ++i;
      continue;
    }
    const char c = lower(token.text[0]);
    std::size_t run = 1;
    while (i + run < tokens.size() && !tokens[i + run].literal && lower(tokens[i + run].text[0]) == c) ++run;
    if (c == 'a') {
      // AM/PM or A/P
      std::string rest;
      // Each letter and the slash is a token of its own, so up to five are joined to tell "AM/PM"
      // from "A/P"; i then moves on by 5 or 3 tokens to match.
      std::size_t j = i;
      while (j < tokens.size() && !tokens[j].literal && rest.size() < 5) rest += tokens[j++].text;
      const bool long_form = rest.size() >= 5 && lower(rest[1]) == 'm';
      if (long_form) {
        out += parts.hour < 12 ? "AM" : "PM";
      } else {
        // "a/p" shows in the case the code spells each letter.
        const char shown = parts.hour < 12 ? rest[0] : (rest.size() > 2 ? rest[2] : 'P');
        out += std::islower(static_cast<unsigned char>(shown)) ? (parts.hour < 12 ? "a" : "p")
                                                                : (parts.hour < 12 ? "A" : "P");
      }
      i += long_form ? 5 : 3;
      continue;
    }
    bool minutes = false;
    // One or two m's may mean month or minutes, and three or more are a month name. It is minutes
    // after an hour, or when the next date token is a second. In "m/d/yy h:mm" the first m meets d
    // and is the month, and the last follows h and is minutes.
    if (c == 'm' && run <= 2) {
      // Excel's elapsed-format workbook shows an "m" after "s" in a code
      // with an elapsed total as minutes ("s:m [hh]").
      if (after_hour || (after_second && has_elapsed)) minutes = true;
      for (std::size_t j = i + run; j < tokens.size(); ++j) {
        if (tokens[j].literal) continue;
        const char next = lower(tokens[j].text[0]);
        if (next == 's') minutes = true;
        if (is_date_letter(next) || next == '[') break;
      }
    }
    // On a twelve-hour clock hour 0 and hour 12 both show as 12, and 13 shows as 1.
    const int hour = twelve_hour ? (parts.hour % 12 == 0 ? 12 : parts.hour % 12) : parts.hour;
    switch (c) {
      case 'y': out += run <= 2 ? two(parts.year % 100) : std::to_string(parts.year); break;
      case 'm':
        if (minutes) out += run == 1 ? std::to_string(parts.minute) : two(parts.minute);
        else if (run == 1) out += std::to_string(parts.month);
        else if (run == 2) out += two(parts.month);
        else if (run == 3) out += std::string(kMonths[parts.month - 1].substr(0, 3));
        else if (run == 5) out += std::string(kMonths[parts.month - 1].substr(0, 1));
        else out += std::string(kMonths[parts.month - 1]);
        break;
      case 'd':
        if (run == 1) out += std::to_string(parts.day);
        else if (run == 2) out += two(parts.day);
        else if (run == 3) out += std::string(kDays[parts.weekday].substr(0, 3));
        else out += std::string(kDays[parts.weekday]);
        break;
      case 'h':
        if (elapsed_hours) out += elapsed('h', run);
        else out += run == 1 ? std::to_string(hour) : two(hour);
        break;
      case 's':
        if (elapsed_seconds) out += elapsed('s', run);
        else out += run == 1 ? std::to_string(parts.second) : two(parts.second);
        break;
      case 'e': out += std::to_string(parts.year); break;
      // Separators such as "-" and "/" are format tokens and are written here. Setting run back to
      // 1 writes a repeated one each time; otherwise i would jump over the repeats.
      default: out += token.text; run = 1; break;
    }
    after_hour = c == 'h';
    after_second = c == 's';
    i += run;
  }
  return out;
}

bool is_general(std::string_view section) {
  std::string lowered;
  for (char c : section) lowered += lower(c);
  // The word may stand anywhere in the section, so General" kg" counts as well; format_number puts
  // the text around it back.
  return lowered.find("general") != std::string::npos;
}

}  // namespace

bool FormatCondition::holds(double value) const {
  switch (test) {
    case Test::Less: return value < operand;
    case Test::LessOrEqual: return value <= operand;
    // The comparison is exact, with no tolerance for rounding in the value.
    case Test::Equal: return value == operand;
    case Test::NotEqual: return value != operand;
    case Test::GreaterOrEqual: return value >= operand;
    case Test::Greater: return value > operand;
  }
  return false;
}

// Looks through the brackets at the start of a raw section and returns the first comparison:
// "[Red][<100]0" skips the colour and gives Less with 100. There is no result when no bracket
// holds a comparison, a bracket is not closed or the operand is not a number.
std::optional<FormatCondition> format_condition(std::string_view section) {
  while (section.starts_with('[')) {
    const std::size_t end = section.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view inner = section.substr(1, end - 1);
    section.remove_prefix(end + 1);
    FormatCondition condition;
    // The two-character signs must come first. If "<" were tried before "<=", "[<=5]" would leave
    // "=5", which does not parse as a number.
    static constexpr std::pair<std::string_view, FormatCondition::Test> kTests[] = {
        {"<=", FormatCondition::Test::LessOrEqual}, {">=", FormatCondition::Test::GreaterOrEqual},
        {"<>", FormatCondition::Test::NotEqual},    {"<", FormatCondition::Test::Less},
        {">", FormatCondition::Test::Greater},      {"=", FormatCondition::Test::Equal},
    };
    const auto found = std::find_if(std::begin(kTests), std::end(kTests),
                                    [&](const auto& t) { return inner.starts_with(t.first); });
    if (found == std::end(kTests)) continue;  // a colour, a locale or elapsed time
    condition.test = found->second;
    inner.remove_prefix(found->first.size());
    while (!inner.empty() && inner.front() == ' ') inner.remove_prefix(1);
    const std::string operand(inner);
    char* stop = nullptr;
    condition.operand = std::strtod(operand.c_str(), &stop);
    // The number must use up the whole operand, so "[<5x]" is turned down instead of being read as
    // 5.
    if (operand.empty() || stop != operand.c_str() + operand.size()) return std::nullopt;
    return condition;
  }
  return std::nullopt;
}

// The view returned points at a string constant or, for id 14, at the caller's short_date, whose
// text must outlive it. Ids not listed give no result, so the caller has to deal with that.
std::optional<std::string_view> builtin_number_format(std::uint32_t id, std::string_view short_date) {
  switch (id) {
    case 0: return "General";
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 12: return "# ?/?";
    case 13: return "# ?\?/?\?";
    case 14: return short_date;
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "m/d/yy h:mm";
    case 37: return "#,##0 ;(#,##0)";
    case 38: return "#,##0 ;[Red](#,##0)";
    case 39: return "#,##0.00;(#,##0.00)";
    case 40: return "#,##0.00;[Red](#,##0.00)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mmss.0";
    case 48: return "##0.0E+0";
    case 49: return "@";
    default: return std::nullopt;
  }
}

std::string format_number(double value, std::string_view code, bool date1904) {
  // This has to come first: the writers below turn the value into integers, which is undefined for
  // infinity and NaN.
  if (!std::isfinite(value)) return "#NUM!";
  const auto sections = split_sections(code);
  std::string_view section = sections[0];
  // With a single section, a value that fails the condition falls back to the general form: 250
  // under "[<100]0.0" shows as "250".
  if (sections.size() == 1) {
    if (const auto condition = format_condition(section); condition && !condition->holds(value)) {
      return general(value);
    }
  }
  bool drop_sign = false;
  if (value < 0 && sections.size() >= 2 && !sections[1].empty()) {
    section = sections[1];
    // The second section brings its own mark for negative values, so the sign is dropped: -1234
    // under "#,##0 ;(#,##0)" shows as "(1,234)".
    drop_sign = true;
  } else if (value == 0 && sections.size() >= 3 && !sections[2].empty()) {
    section = sections[2];
  }
  if (section.empty() || is_general(section)) {
    std::string text = general(drop_sign ? std::fabs(value) : value);
    if (!section.empty()) {
      // Literals around "General" stay.
      const auto tokens = tokenize(section);
      std::string prefix, suffix;
      bool seen = false;
      // The letters of "General" come through as format tokens, so literals before the first of
      // them form the prefix and later ones the suffix: 5 under General" kg" shows as "5 kg".
      for (const auto& token : tokens) {
        if (!token.literal) {
          seen = true;
          continue;
        }
        (seen ? suffix : prefix) += token.text;
      }
      text = prefix + text + suffix;
    }
    return text;
  }
  const auto tokens = tokenize(section);
  // "@" stands for the cell's content as text, so a number takes its general form.
  if (std::any_of(tokens.begin(), tokens.end(), [](const Token& t) { return !t.literal && t.text == "@"; })) {
    return general(value);
  }
  // Dates are tested before numbers because a date code may hold digit placeholders too, as
  // "mmss.0" does.
  if (is_date_section(tokens)) {
    if (value < 0) return std::string(kNegativeDateShown);
    return format_date(value, tokens, date1904);
  }
  std::string text = format_numeric(drop_sign ? std::fabs(value) : std::fabs(value), tokens);
  const bool negative = value < 0 && !drop_sign;
  // A negative value that rounds to nothing shows no sign: -0.001 under "0.00" is "0.00", not
  // "-0.00".
  const bool all_zero = text.find_first_of("123456789") == std::string::npos;
  return negative && !all_zero ? "-" + text : text;
}

// Moves the relative references as if the formula were copied that many rows and columns away, and
// copies the other text as it stands. Parts marked "$" stay put: with one row and one column,
// "$A1+B$2" becomes "$A2+C$2". The two ends of a range such as A1:B2 are moved one by one, since
// the colon ends a word.
std::string shift_formula(std::string_view formula, std::int64_t rows, std::int64_t columns) {
  std::string out;
  out.reserve(formula.size() + 8);
  std::size_t i = 0;
  // Counting dots, underscores and bytes from 0x80 up as name characters keeps a name whole, so
  // the "A1" at the end of "rate.A1" is not taken for a cell.
  const auto is_name_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  while (i < formula.size()) {
    const char c = formula[i];
    if (c == '"' || c == '\'') {
      // A string literal or a quoted sheet name, doubled quotes inside.
      std::size_t j = i + 1;
      while (j < formula.size()) {
        if (formula[j] == c) {
          if (j + 1 < formula.size() && formula[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // If the closing quote is absent, j stops at the end of the formula, and the minimum keeps
      // the copied length within it.
      out.append(formula.substr(i, std::min(formula.size(), j + 1) - i));
      i = j + 1;
      continue;
    }
    if (!is_name_char(c)) {
      out += c;
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < formula.size() && is_name_char(formula[j])) ++j;
    const std::string_view word = formula.substr(i, j - i);
    // A word before "(" is a function even when it looks like a cell, as LOG10 does.
    const bool call = j < formula.size() && formula[j] == '(';
    // [$]letters[$]digits and nothing else.
    std::size_t k = 0;
    const bool column_absolute = k < word.size() && word[k] == '$';
    if (column_absolute) ++k;
    const std::size_t letters_start = k;
    while (k < word.size() && std::isalpha(static_cast<unsigned char>(word[k]))) ++k;
    const std::size_t letters_end = k;
    const bool row_absolute = k < word.size() && word[k] == '$';
    if (row_absolute) ++k;
    const std::size_t digits_start = k;
    while (k < word.size() && std::isdigit(static_cast<unsigned char>(word[k]))) ++k;
    // The pattern must cover the whole word, with one to three letters and at least one digit, so
    // names such as "total" or "ABCD1" are copied unchanged.
    const bool reference = !call && k == word.size() && letters_end > letters_start &&
                           letters_end - letters_start <= 3 && k > digits_start;
    if (!reference) {
      out.append(word);
      i = j;
      continue;
    }
    std::string letters(word.substr(letters_start, letters_end - letters_start));
    for (char& l : letters) l = static_cast<char>(std::toupper(static_cast<unsigned char>(l)));
    const auto parsed = grid::parse_stored_a1_cell(letters + std::string(word.substr(digits_start)));
    if (!parsed) {
      out.append(word);
      i = j;
      continue;
    }
    // Signed 64-bit values let a move past the top or left edge show up as a negative index. A1
    // moved up one row gives row -1 and becomes "#REF!".
    std::int64_t row = parsed->row + (row_absolute ? 0 : rows);
    std::int64_t column = parsed->column + (column_absolute ? 0 : columns);
    if (row < 0 || column < 0 || row >= grid::kSheetRows || column >= grid::kSheetColumns) {
      out += "#REF!";
    } else {
      if (column_absolute) out += '$';
      out += grid::column_index_to_letters(static_cast<std::uint32_t>(column));
      if (row_absolute) out += '$';
      // Rows are counted from 0 here and from 1 in the formula's text.
      out += std::to_string(row + 1);
    }
    i = j;
  }
  return out;
}

}  // namespace ombrix::spreadsheet_engine
