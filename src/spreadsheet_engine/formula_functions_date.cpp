// Dates and times as 1900 serials: building, taking apart, shifting and the clock.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

#include "spreadsheet_engine/formula_eval.h"
#include "spreadsheet_engine/formula_functions.h"

namespace ombrix::spreadsheet_engine::formula_detail {
namespace {

// Turns calendar dates into 1900 serials and back, and builds the date and time worksheet
// functions on that conversion. Two day-count routines do the calendar arithmetic; date_serial and
// serial_date at the end wrap them and add the extra day at serial 60 and the day 0 at serial 0.
// The functions check their arguments, work on serials or split dates, and answer with a number or
// an error value. TODAY and NOW take the time from the evaluator's clock, and the last step
// registers them all by name.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of days_from_civil: finds the 400-year era of 146097 days, then the year, month and day
// inside it, all counted from 1 March so that a leap day ends its year.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they get one year added back.
  return {y + (m <= 2), m, d};
}

// Day zero of the serials: 1 January 1900 lies one day later and so gets serial 1.
const std::int64_t kEpoch = days_from_civil(1899, 12, 31);

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
// The month must be 1 to 12, since it indexes the table directly.
unsigned days_in_month(std::int64_t year, unsigned month) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

Operand fn_date(Evaluator& e, Args& a) {
  ARITY(3, 3);
  NUMBER(y, 0);
  NUMBER(m, 1);
  NUMBER(d, 2);
  y = std::trunc(y);
  if (y < 0 || y > 9999) return err(FormulaError::Num);
  // Years 0 to 1899 are offsets from 1900: 25 means 1925, and 1899 means 3799.
  if (y < 1900) y += 1900;
  const double serial = date_serial(static_cast<std::int64_t>(y), static_cast<std::int64_t>(std::trunc(m)),
                                    static_cast<std::int64_t>(std::trunc(d)));
  // Checked after the roll-over, because month 14 or day 0 may carry the date out of the calendar.
  if (serial < 0 || serial > 2958465) return err(FormulaError::Num);
  return num(serial);
}

Operand fn_time(Evaluator& e, Args& a) {
  ARITY(3, 3);
  NUMBER(h, 0);
  NUMBER(m, 1);
  NUMBER(s, 2);
  // Parts may be negative as long as the total is not: 1 hour and -30 minutes give 1800 seconds.
  const double seconds = std::trunc(h) * 3600 + std::trunc(m) * 60 + std::trunc(s);
  if (seconds < 0) return err(FormulaError::Num);
  // Whole days are dropped: 25 hours are 90000 seconds, which leaves 3600, or 1/24 of a day.
  return num(std::fmod(seconds, 86400) / 86400);
}

// An empty result means `error` has been filled in; on success `error` is left as it was.
std::optional<CivilDate> date_arg(const FormulaValue& value, FormulaValue& error) {
  auto n = to_number(value);
  if (n.kind == Kind::Error) {
    error = n;
    return std::nullopt;
  }
  auto date = serial_date(n.number);
  if (!date) error = err(FormulaError::Num);
  return date;
}

Operand date_part(Evaluator& e, Args& a, int part) {
  ARITY(1, 1);
  FormulaValue error;
  auto date = date_arg(e.scalar(a[0]), error);
  if (!date) return error;
  return num(part == 0 ? static_cast<double>(date->year) : part == 1 ? date->month : date->day);
}

Operand fn_year(Evaluator& e, Args& a) { return date_part(e, a, 0); }
Operand fn_month(Evaluator& e, Args& a) { return date_part(e, a, 1); }
Operand fn_day(Evaluator& e, Args& a) { return date_part(e, a, 2); }

Operand time_part(Evaluator& e, Args& a, int part) {
  ARITY(1, 1);
  NUMBER(value, 0);
  if (value < 0) return err(FormulaError::Num);
  // Rounded to the second, as the clock shows it.
  const double seconds = std::round((value - std::floor(value)) * 86400);
  // Rounding can reach 86400 just before midnight, as for 0.999999; the remainder makes that
  // 0:00:00 instead of hour 24.
  const auto whole = static_cast<std::int64_t>(seconds) % 86400;
  return num(static_cast<double>(part == 0 ? whole / 3600 : part == 1 ? (whole / 60) % 60 : whole % 60));
}

Operand fn_hour(Evaluator& e, Args& a) { return time_part(e, a, 0); }
Operand fn_minute(Evaluator& e, Args& a) { return time_part(e, a, 1); }
Operand fn_second(Evaluator& e, Args& a) { return time_part(e, a, 2); }

Operand fn_weekday(Evaluator& e, Args& a) {
  ARITY(1, 2);
  NUMBER(value, 0);
  double type = 1;
  if (a.size() == 2) {
    NUMBER(t, 1);
    type = t;
  }
  if (value < 0) return err(FormulaError::Num);
  // Serial 1 (1900-01-01) counts as a Sunday in the spreadsheet calendar.
  const auto day = static_cast<std::int64_t>(std::floor(value)) % 7;  // 0: Saturday
  const std::int64_t sunday_first = (day + 6) % 7 + 1;             // 1: Sunday .. 7: Saturday
  if (type == 1) return num(static_cast<double>(sunday_first));
  // Type 2 runs from Monday 1 to Sunday 7, type 3 from Monday 0 to Sunday 6. Sunday, 1 here,
  // becomes 7 or 6.
  if (type == 2) return num(static_cast<double>((sunday_first + 5) % 7 + 1));
  if (type == 3) return num(static_cast<double>((sunday_first + 5) % 7));
  return err(FormulaError::Num);
}

// WORKDAY: the day a number of working days (Monday to Friday, holidays
// left out) before or after a start day.
Operand fn_workday(Evaluator& e, Args& a) {
  ARITY(2, 3);
  NUMBER(start_value, 0);
  NUMBER(days_value, 1);
  std::vector<double> holidays;
  if (a.size() == 3) {
    for (const FormulaValue& value : e.grid(a[2]).values) {
      if (value.kind == Kind::Error) return value;
      if (value.kind == Kind::Blank) continue;
      if (value.kind != Kind::Number) return err(FormulaError::Value);
      // Floored because the loop below looks up whole days; the lookup also needs the list sorted.
      // Duplicates do no harm.
      holidays.push_back(std::floor(value.number));
    }
  }
  std::sort(holidays.begin(), holidays.end());
  constexpr double kLastDay = 2958465;  // 9999-12-31
  if (start_value < 0 || start_value > kLastDay) return err(FormulaError::Num);
  const double days = std::trunc(days_value);
  if (std::fabs(days) > kLastDay) return err(FormulaError::Num);
  // Serial 0 is a Saturday in the spreadsheet calendar.
  const auto weekend = [](double serial) {
    const auto day = static_cast<std::int64_t>(serial) % 7;
    return day == 0 || day == 1;
  };
  double day = std::floor(start_value);
  const double step = days < 0 ? -1 : 1;
  // Only working days use up the count. From Friday 6 with one day to go, 7 and 8 are skipped and
  // 9 is the answer. A count of 0 returns the start day even on a weekend.
  for (double left = std::fabs(days); left > 0;) {
    day += step;
    if (day < 0 || day > kLastDay) return err(FormulaError::Num);
    if (weekend(day) || std::binary_search(holidays.begin(), holidays.end(), day)) continue;
    --left;
  }
  return num(day);
}

Operand month_shift(Evaluator& e, Args& a, bool end) {
  ARITY(2, 2);
  FormulaValue error;
  auto date = date_arg(e.scalar(a[0]), error);
  if (!date) return error;
  NUMBER(months, 1);
  // Months counted from year 0, so that shifting is plain addition: January 2024 is 24288, and one
  // month more splits back into February 2024.
  std::int64_t total = date->year * 12 + (date->month - 1) + static_cast<std::int64_t>(std::trunc(months));
  const std::int64_t year = total / 12;
  const unsigned month = static_cast<unsigned>(total % 12) + 1;
  // Must come before days_in_month: a negative total gives a month outside the table, but also a
  // year rejected here.
  if (year < 1900 || year > 9999) return err(FormulaError::Num);
  const unsigned last = days_in_month(year, month);
  // Serial 0 is the day before 1 January 1900, and stays the day before
  // the first of the month it is moved to.
  const unsigned day = end ? last : std::min<unsigned>(date->day, last);
  return num(date_serial(year, month, day));
}

Operand fn_edate(Evaluator& e, Args& a) { return month_shift(e, a, false); }
Operand fn_eomonth(Evaluator& e, Args& a) { return month_shift(e, a, true); }

Operand fn_datedif(Evaluator& e, Args& a) {
  ARITY(3, 3);
  NUMBER(start, 0);
  NUMBER(finish, 1);
  TEXT(unit_text, 2);
  const std::string unit = upper(unit_text);
  // Compares the times of day too, so a later time on the same day as start is an error. Past this
  // point the month count cannot be negative.
  if (start > finish) return err(FormulaError::Num);
  auto s = serial_date(start), f = serial_date(finish);
  if (!s || !f) return err(FormulaError::Num);
  // Full months only: 31 January to 1 March is two months apart, less one because day 31 is not
  // reached.
  const std::int64_t months = (f->year - s->year) * 12 + (static_cast<std::int64_t>(f->month) - s->month) - (f->day < s->day ? 1 : 0);
  if (unit == "D") return num(std::floor(finish) - std::floor(start));
  if (unit == "M") return num(static_cast<double>(months));
  if (unit == "Y") return num(static_cast<double>(months / 12));
  if (unit == "YM") return num(static_cast<double>(months % 12));
  if (unit == "MD") {
    if (f->day >= s->day) return num(f->day - s->day);
    const unsigned pm = f->month == 1 ? 12 : f->month - 1;
    const std::int64_t py = f->month == 1 ? f->year - 1 : f->year;
    // Borrows the length of the month before finish: 15 January to 10 March 2023 gives 28 - 15 +
    // 10 = 23.
    return num(static_cast<double>(days_in_month(py, pm)) - s->day + f->day);
  }
  if (unit == "YD") {
    std::int64_t year = f->year;
    if (f->month < s->month || (f->month == s->month && f->day < s->day)) --year;
    // The latest anniversary of start not after finish; 29 February falls back to the 28th in a
    // common year.
    const double anchor = date_serial(year, s->month, std::min<unsigned>(s->day, days_in_month(year, s->month)));
    return num(std::floor(finish) - anchor);
  }
  return err(FormulaError::Num);
}

// Local time as a serial, the time of day being its fraction; tm counts years from 1900 and months
// from 0.
double now_serial(const Evaluator& e) {
  std::tm local{};
  const std::time_t now = e.clock();
  ::localtime_r(&now, &local);
  return date_serial(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) +
         (local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec) / 86400.0;
}

Operand fn_today(Evaluator& e, Args& a) { return a.empty() ? num(std::floor(now_serial(e))) : err(FormulaError::Value); }
Operand fn_now(Evaluator& e, Args& a) { return a.empty() ? num(now_serial(e)) : err(FormulaError::Value); }

}  // namespace

// TODAY and NOW alone carry kReadsClock, as their answers change without any change of arguments.
void add_date_functions(FunctionTable& table) {
  table.insert({
      {"DATE", fn_date, kPlain},
      {"TIME", fn_time, kPlain},
      {"YEAR", fn_year, kPlain},
      {"MONTH", fn_month, kPlain},
      {"DAY", fn_day, kPlain},
      {"HOUR", fn_hour, kPlain},
      {"MINUTE", fn_minute, kPlain},
      {"SECOND", fn_second, kPlain},
      {"WEEKDAY", fn_weekday, kPlain},
      {"WORKDAY", fn_workday, kPlain},
      {"EDATE", fn_edate, kPlain},
      {"EOMONTH", fn_eomonth, kPlain},
      {"DATEDIF", fn_datedif, kPlain},
      {"TODAY", fn_today, kReadsClock},
      {"NOW", fn_now, kReadsClock},
  });
}

}  // namespace ombrix::spreadsheet_engine::formula_detail

namespace ombrix::spreadsheet_engine {

using namespace formula_detail;

double date_serial(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Months and days outside their range roll over into the next unit.
  year += (month - 1) >= 0 ? (month - 1) / 12 : -((12 - month) / 12);
  // Month 0 of 2024 becomes December 2023; the added 12 keeps the remainder from being negative.
  month = ((month - 1) % 12 + 12) % 12 + 1;
  // Serial 60 is the 29 February 1900 that spreadsheet calendars count;
  // days past the month's first are added to the first's serial, so a day
  // count that runs past February 1900 counts that day too, as they do.
  const std::int64_t first = days_from_civil(year, static_cast<unsigned>(month), 1) - kEpoch;
  // 1 March 1900 is 60 days after the epoch and gets 61, while day 29 of February 1900 gives 32 +
  // 28 = 60.
  return static_cast<double>((first >= 60 ? first + 1 : first) + day - 1);
}

std::optional<CivilDate> serial_date(double serial) {
  // The limit is exclusive so that times during the last day, 2958465, still count; infinities and
  // NaN are refused before the cast to an integer.
  if (!std::isfinite(serial) || serial < 0 || serial >= 2958466) return std::nullopt;
  std::int64_t days = static_cast<std::int64_t>(std::floor(serial));
  // Neither 60 nor 0 can go through civil_from_days: 60 would come out as 1 March, the same as 61,
  // and 0 as 31 December 1899.
  if (days == 60) return CivilDate{1900, 2, 29};
  if (days == 0) return CivilDate{1900, 1, 0};
  if (days > 60) --days;
  return civil_from_days(kEpoch + days);
}

}  // namespace ombrix::spreadsheet_engine
