// Time value of money, cash-flow returns, currency and fixed-decimal text,
// the 360-day year, number bases and matrix products.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "spreadsheet_engine/formula_eval.h"
#include "spreadsheet_engine/formula_functions.h"

namespace ombrix::spreadsheet_engine::formula_detail {
namespace {

// An optional trailing number argument: `fallback` when left out or absent.
#define OPTIONAL_NUMBER(var, i, fallback)                       \
  double var = (fallback);                                      \
  if (a.size() > (i) && !e.missing(i)) {                        \
    FormulaValue var##_value = to_number(e.scalar(a[i]));       \
    if (var##_value.kind == Kind::Error) return var##_value;    \
    var = var##_value.number;                                   \
  }

// Payments at the start of each period when `type` is not 0.
double future_value(double rate, double periods, double payment, double present, bool at_start) {
  if (rate == 0) return -(present + payment * periods);
  const double growth = std::pow(1 + rate, periods);
  return -(present * growth + payment * (1 + rate * (at_start ? 1 : 0)) * (growth - 1) / rate);
}

double payment_of(double rate, double periods, double present, double future, bool at_start) {
  if (rate == 0) return -(present + future) / periods;
  const double growth = std::pow(1 + rate, periods);
  return -rate * (future + present * growth) / ((1 + rate * (at_start ? 1 : 0)) * (growth - 1));
}

Operand fn_fv(Evaluator& e, Args& a) {
  ARITY(3, 5);
  NUMBER(rate, 0);
  NUMBER(periods, 1);
  NUMBER(payment, 2);
  OPTIONAL_NUMBER(present, 3, 0);
  OPTIONAL_NUMBER(type, 4, 0);
  return num(future_value(rate, periods, payment, present, type != 0));
}

Operand fn_pv(Evaluator& e, Args& a) {
  ARITY(3, 5);
  NUMBER(rate, 0);
  NUMBER(periods, 1);
  NUMBER(payment, 2);
  OPTIONAL_NUMBER(future, 3, 0);
  OPTIONAL_NUMBER(type, 4, 0);
  if (rate == 0) return num(-(future + payment * periods));
  const double growth = std::pow(1 + rate, periods);
  return num(-(future + payment * (1 + rate * (type != 0 ? 1 : 0)) * (growth - 1) / rate) / growth);
}

Operand fn_pmt(Evaluator& e, Args& a) {
  ARITY(3, 5);
  NUMBER(rate, 0);
  NUMBER(periods, 1);
  NUMBER(present, 2);
  OPTIONAL_NUMBER(future, 3, 0);
  OPTIONAL_NUMBER(type, 4, 0);
  if (periods == 0) return err(FormulaError::Num);
  return num(payment_of(rate, periods, present, future, type != 0));
}

// The interest part of payment `period` (1-based).
std::optional<double> interest_of(double rate, double period, double periods, double present, double future,
                                  bool at_start) {
  if (period < 1 || period > periods || periods == 0) return std::nullopt;
  const double payment = payment_of(rate, periods, present, future, at_start);
  double interest = 0;
  if (period == 1) {
    interest = at_start ? 0 : -present;
  } else if (at_start) {
    interest = future_value(rate, period - 2, payment, present, true) - payment;
  } else {
    interest = future_value(rate, period - 1, payment, present, false);
  }
  return interest * rate;
}

Operand payment_part(Evaluator& e, Args& a, bool principal) {
  ARITY(4, 6);
  NUMBER(rate, 0);
  NUMBER(period, 1);
  NUMBER(periods, 2);
  NUMBER(present, 3);
  OPTIONAL_NUMBER(future, 4, 0);
  OPTIONAL_NUMBER(type, 5, 0);
  const auto interest = interest_of(rate, period, periods, present, future, type != 0);
  if (!interest) return err(FormulaError::Num);
  if (!principal) return num(*interest);
  return num(payment_of(rate, periods, present, future, type != 0) - *interest);
}

Operand fn_ipmt(Evaluator& e, Args& a) { return payment_part(e, a, false); }
Operand fn_ppmt(Evaluator& e, Args& a) { return payment_part(e, a, true); }

Operand fn_nper(Evaluator& e, Args& a) {
  ARITY(3, 5);
  NUMBER(rate, 0);
  NUMBER(payment, 1);
  NUMBER(present, 2);
  OPTIONAL_NUMBER(future, 3, 0);
  OPTIONAL_NUMBER(type, 4, 0);
  if (rate == 0) {
    // No rate and no payment: no number of periods gets anywhere.
    if (payment == 0) return err(FormulaError::Num);
    return num(-(present + future) / payment);
  }
  const double due = payment * (1 + rate * (type != 0 ? 1 : 0));
  const double ratio = (due - future * rate) / (due + present * rate);
  if (!(ratio > 0) || rate <= -1) return err(FormulaError::Num);
  return num(std::log(ratio) / std::log(1 + rate));
}

// Newton's method on `f` (giving the value and the derivative) from
// `guess`. Spreadsheet programs stop after a few dozen steps and may stop
// on another root or none where this does not: only a root met from the
// guess in as few steps, and one the steps settled on closely, is given.
template <typename F>
std::optional<double> newton(double guess, F f) {
  double x = guess;
  for (int step = 0; step < 20; ++step) {
    const auto [value, slope] = f(x);
    if (!std::isfinite(value) || !std::isfinite(slope) || slope == 0) return std::nullopt;
    const double next = x - value / slope;
    if (!std::isfinite(next) || next <= -1) return std::nullopt;
    if (std::fabs(next - x) < 1e-7) {
      // Polished further, so the digits given do not depend on where
      // the steps stopped.
      double polished = next;
      for (int more = 0; more < 4; ++more) {
        const auto [v, s] = f(polished);
        if (!std::isfinite(v) || !std::isfinite(s) || s == 0) break;
        polished -= v / s;
      }
      return polished;
    }
    x = next;
  }
  return std::nullopt;
}

// The equation RATE solves, pv (1+r)^n + pmt (1 + r type) ((1+r)^n - 1) / r
// + fv, for rates below 0, and the same divided by (1 + r)^n above: each
// form stays finite and keeps its terms no larger than the inputs on its
// side, and both have the same roots. A rate of -1 solves the equation
// whenever payments fall at the start and nothing is left at the end (or
// when the payment is the negated future value), and means losing
// everything: never an answer.
double rate_equation(double r, double periods, double payment, double present, double future, double start) {
  if (r == 0) return present + payment * periods + future;
  // Through log1p and expm1, so that a rate near 0 loses no digits.
  const double exponent = periods * std::log1p(r);
  if (r < 0) return present * std::exp(exponent) + payment * (1 + r * start) * std::expm1(exponent) / r + future;
  return present + payment * (1 + r * start) * -std::expm1(-exponent) / r + future * std::exp(-exponent);
}

// The rates above -1 where the equation changes sign, each narrowed down
// by bisection, searched over a grid of 1 + r from 1e-6 to 1e10 spaced
// evenly in its logarithm. Newton's method from a guess walks away from
// the root of many plain loans (RATE(48,-1000,5000)), where the search
// finds it.
std::vector<double> rate_roots(double periods, double payment, double present, double future, double start) {
  constexpr int kSteps = 4000;
  const double low = std::log(1e-6), high = std::log(1e10);
  const auto equation = [&](double r) { return rate_equation(r, periods, payment, present, future, start); };
  std::vector<double> roots;
  double r0 = std::exp(low) - 1;
  double v0 = equation(r0);
  for (int k = 1; k <= kSteps; ++k) {
    const double r1 = std::exp(low + (high - low) * k / kSteps) - 1;
    const double v1 = equation(r1);
    if (!std::isfinite(v0) || !std::isfinite(v1)) {
      r0 = r1;
      v0 = v1;
      continue;
    }
    if (v1 == 0) {
      roots.push_back(r1);
    } else if (v0 != 0 && (v0 < 0) != (v1 < 0)) {
      double a = r0, b = r1, va = v0;
      for (int halving = 0; halving < 200 && b - a > 1e-16 * std::max(1.0, std::fabs(a)); ++halving) {
        const double middle = a + (b - a) / 2;
        const double vm = equation(middle);
        if (vm == 0) {
          a = b = middle;
          break;
        }
        if ((vm < 0) == (va < 0)) {
          a = middle;
          va = vm;
        } else {
          b = middle;
        }
      }
      roots.push_back(a + (b - a) / 2);
    }
    r0 = r1;
    v0 = v1;
  }
  return roots;
}

Operand fn_rate(Evaluator& e, Args& a) {
  ARITY(3, 6);
  NUMBER(periods, 0);
  NUMBER(payment, 1);
  NUMBER(present, 2);
  OPTIONAL_NUMBER(future, 3, 0);
  OPTIONAL_NUMBER(type, 4, 0);
  OPTIONAL_NUMBER(guess, 5, 0.1);
  if (periods <= 0) return err(FormulaError::Num);
  const double start = type != 0 ? 1 : 0;
  const auto root = newton(guess, [&](double r) {
    if (r == 0) {
      const double value = present + payment * periods + future;
      const double slope = present * periods + payment * (periods * (periods - 1) / 2 + start * periods);
      return std::pair{value, slope};
    }
    const double growth = std::pow(1 + r, periods);
    const double d_growth = periods * std::pow(1 + r, periods - 1);
    const double annuity = (growth - 1) / r;
    const double d_annuity = (d_growth * r - (growth - 1)) / (r * r);
    const double value = present * growth + payment * (1 + r * start) * annuity + future;
    const double slope = present * d_growth + payment * (start * annuity + (1 + r * start) * d_annuity);
    return std::pair{value, slope};
  });
  // Newton's steps settled on a rate above -1 that solves the equation
  // (in the form of rate_equation, whose terms stay within the inputs):
  // the root spreadsheet programs find from that guess.
  const auto solves = [&](double r) {
    const double scale = std::max({1.0, std::fabs(present), std::fabs(payment) * periods, std::fabs(future)});
    return 1 + r > 1e-6 && std::fabs(rate_equation(r, periods, payment, present, future, start)) <= 1e-9 * scale;
  };
  if (root && solves(*root)) return num(*root);
  // Otherwise one root the search finds is the answer; with none the
  // answer is #NUM!. Where there are several, which one a program lands
  // on depends on its steps, and the formula is left to the program that
  // opens the file, as it is when Newton's steps stalled by -1 and a root
  // may lie too close to it for the search.
  const std::vector<double> roots = rate_roots(periods, payment, present, future, start);
  if (roots.size() == 1 && solves(roots.front())) return num(roots.front());
  if (!roots.empty() || root) e.inexact = true;
  return err(FormulaError::Num);
}

// The numbers of the cash flows: in areas and arrays numbers only, as
// spreadsheet programs skip texts, booleans and blanks there.
std::optional<FormulaValue> flows(Evaluator& e, const Operand& operand, std::vector<double>& out) {
  std::optional<FormulaValue> error;
  if (is_direct(operand)) {
    const FormulaValue& value = std::get<FormulaValue>(operand);
    if (value.kind == Kind::Error) return value;
    if (value.kind != Kind::Number) {
      // Typed in, a boolean or a text counts differently between programs.
      e.inexact = true;
      return err(FormulaError::Value);
    }
    out.push_back(value.number);
    return std::nullopt;
  }
  e.each(operand, [&](const FormulaValue& value) {
    if (value.kind == Kind::Error && !error) error = value;
    if (value.kind == Kind::Number) out.push_back(value.number);
  });
  return error;
}

Operand fn_npv(Evaluator& e, Args& a) {
  if (a.size() < 2) return err(FormulaError::Value);
  NUMBER(rate, 0);
  std::vector<double> values;
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (auto error = flows(e, a[i], values)) return *error;
  }
  if (rate == -1) return err(FormulaError::Div0);
  double total = 0;
  for (std::size_t i = 0; i < values.size(); ++i) total += values[i] / std::pow(1 + rate, static_cast<double>(i + 1));
  return num(total);
}

// Flows of one sign have no rate of return; programs report it with
// different errors.
bool both_signs(const std::vector<double>& values) {
  return std::any_of(values.begin(), values.end(), [](double v) { return v > 0; }) &&
         std::any_of(values.begin(), values.end(), [](double v) { return v < 0; });
}

// The rate at which the flows, the i-th `years(i)` after the first, are
// worth nothing today, by Newton's method from `guess`. Flows of one sign
// have none, and a rate the method does not settle on is left to the
// program that opens the file.
template <typename Years>
FormulaValue rate_of_return(Evaluator& e, double guess, const std::vector<double>& values, Years years) {
  if (!both_signs(values)) {
    e.inexact = true;
    return err(FormulaError::Num);
  }
  const auto root = newton(guess, [&](double r) {
    double value = 0, slope = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double t = years(i);
      value += values[i] / std::pow(1 + r, t);
      slope -= t * values[i] / std::pow(1 + r, t + 1);
    }
    return std::pair{value, slope};
  });
  if (!root) {
    e.inexact = true;
    return err(FormulaError::Num);
  }
  return num(*root);
}

Operand fn_irr(Evaluator& e, Args& a) {
  ARITY(1, 2);
  std::vector<double> values;
  if (is_direct(a[0])) {
    e.inexact = true;
    return err(FormulaError::Value);
  }
  if (auto error = flows(e, a[0], values)) return *error;
  OPTIONAL_NUMBER(guess, 1, 0.1);
  return rate_of_return(e, guess, values, [](std::size_t i) { return static_cast<double>(i); });
}

// Values and dates of XNPV and XIRR, read in pairs: every one a number,
// the dates whole days, none before the first.
std::optional<FormulaValue> dated_flows(Evaluator& e, const Operand& values_operand, const Operand& dates_operand,
                                        std::vector<double>& values, std::vector<double>& days) {
  const Matrix v = e.grid(values_operand), d = e.grid(dates_operand);
  for (const auto* grid : {&v, &d}) {
    for (const FormulaValue& value : grid->values) {
      if (value.kind == Kind::Error) return value;
      if (value.kind != Kind::Number) {
        e.inexact = true;
        return err(FormulaError::Value);
      }
    }
  }
  if (v.values.size() != d.values.size() || v.values.empty()) return err(FormulaError::Num);
  for (std::size_t i = 0; i < v.values.size(); ++i) {
    const double day = std::trunc(d.values[i].number);
    if (day < 0 || (i > 0 && day < days.front())) {
      e.inexact = true;
      return err(FormulaError::Num);
    }
    values.push_back(v.values[i].number);
    days.push_back(day);
  }
  return std::nullopt;
}

Operand fn_xnpv(Evaluator& e, Args& a) {
  ARITY(3, 3);
  NUMBER(rate, 0);
  std::vector<double> values, days;
  if (auto error = dated_flows(e, a[1], a[2], values, days)) return *error;
  if (rate <= -1) {
    e.inexact = true;
    return err(FormulaError::Num);
  }
  double total = 0;
  for (std::size_t i = 0; i < values.size(); ++i) total += values[i] / std::pow(1 + rate, (days[i] - days[0]) / 365);
  return num(total);
}

Operand fn_xirr(Evaluator& e, Args& a) {
  ARITY(2, 3);
  std::vector<double> values, days;
  if (auto error = dated_flows(e, a[0], a[1], values, days)) return *error;
  OPTIONAL_NUMBER(guess, 2, 0.1);
  return rate_of_return(e, guess, values, [&](std::size_t i) { return (days[i] - days[0]) / 365; });
}

// `value` rounded half away from zero to `digits` decimals (negative:
// tens, hundreds), from its 15-digit decimal form.
double rounded(double value, int digits) {
  const double scale = std::pow(10.0, digits);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.15g", std::fabs(value) * scale);
  return std::copysign(std::floor(std::strtod(buffer, nullptr) + 0.5) / scale, value);
}

// The digits of a non-negative number with `decimals` decimals, grouped by
// thousands when asked.
std::string fixed_digits(double value, int decimals, bool grouped) {
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.*f", std::max(decimals, 0), value);
  std::string digits(buffer);
  const auto point = digits.find('.');
  std::string whole = digits.substr(0, point);
  const std::string fraction = point == std::string::npos ? "" : digits.substr(point);
  if (grouped) {
    for (std::size_t at = whole.size(); at > 3; at -= 3) whole.insert(at - 3, ",");
  }
  return whole + fraction;
}

// DOLLAR and FIXED: the number rounded and spelled with a point for
// decimals and commas for thousands, as in the English (United States)
// settings files of these programs carry.
Operand number_text(Evaluator& e, Args& a, bool currency) {
  ARITY(1, 3);
  if (currency && a.size() > 2) return err(FormulaError::Value);
  SCALAR(given, 0);
  const FormulaValue as_number = to_number(given);
  if (as_number.kind == Kind::Error) {
    // Texts such as "$1.00" or "1,000" are numbers to these functions in
    // the settings of the program that stored them.
    if (given.kind == Kind::Text) e.inexact = true;
    return as_number;
  }
  const double value = as_number.number;
  OPTIONAL_NUMBER(decimals_given, 1, 2);
  bool grouped = true;
  if (!currency && a.size() > 2 && !e.missing(2)) {
    FormulaValue plain = to_boolean(e.scalar(a[2]));
    if (plain.kind == Kind::Error) return plain;
    grouped = plain.number == 0;
  }
  const double decimals = std::trunc(decimals_given);
  if (decimals > 127) return err(FormulaError::Value);
  // Beyond 15 significant digits the programs spell the digits
  // differently; a negative amount of money is spelled by the settings.
  if (std::fabs(value) >= 1e15 || (currency && value < 0) || decimals < -15) {
    e.inexact = true;
    return err(FormulaError::Value);
  }
  const int places = static_cast<int>(decimals);
  const double amount = rounded(value, places);
  std::string out = fixed_digits(std::fabs(amount), places, grouped);
  if (currency) out = "$" + out;
  if (amount < 0) out = "-" + out;
  return text(std::move(out));
}

Operand fn_dollar(Evaluator& e, Args& a) { return number_text(e, a, true); }
Operand fn_fixed(Evaluator& e, Args& a) { return number_text(e, a, false); }

bool leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

Operand fn_days360(Evaluator& e, Args& a) {
  ARITY(2, 3);
  NUMBER(start, 0);
  NUMBER(finish, 1);
  bool european = false;
  if (a.size() > 2 && !e.missing(2)) {
    FormulaValue method = to_boolean(e.scalar(a[2]));
    if (method.kind == Kind::Error) return method;
    european = method.number != 0;
  }
  // Before March 1900 the calendar of serial numbers has its leap day that
  // never was.
  if (start < 61 || finish < 61) {
    e.inexact = true;
    return err(FormulaError::Num);
  }
  double sign = 1;
  if (european && finish < start) {
    std::swap(start, finish);
    sign = -1;
  }
  auto from = serial_date(std::floor(start)), to = serial_date(std::floor(finish));
  if (!from || !to) return err(FormulaError::Num);
  std::int64_t d1 = from->day, d2 = to->day;
  if (d1 == 31) {
    d1 = 30;
  } else if (!european && from->month == 2 && (d1 == 29 || (d1 == 28 && !leap(from->year)))) {
    d1 = 30;
  }
  if (d2 == 31 && (european || d1 == 30)) d2 = 30;
  const std::int64_t days = (to->year - from->year) * 360 + (std::int64_t{to->month} - from->month) * 30 + d2 - d1;
  return num(sign * static_cast<double>(days));
}

constexpr double kLargestWhole = 9007199254740992.0;  // 2^53

Operand fn_base(Evaluator& e, Args& a) {
  ARITY(2, 3);
  NUMBER(value, 0);
  NUMBER(radix_given, 1);
  OPTIONAL_NUMBER(length_given, 2, 0);
  const double number = std::trunc(value), radix = std::trunc(radix_given), length = std::trunc(length_given);
  if (number < 0 || number >= kLargestWhole || radix < 2 || radix > 36 || length < 0 || length > 255) {
    return err(FormulaError::Num);
  }
  auto rest = static_cast<std::uint64_t>(number);
  const auto base = static_cast<std::uint64_t>(radix);
  std::string digits;
  do {
    const auto digit = static_cast<int>(rest % base);
    digits.insert(digits.begin(), static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10));
    rest /= base;
  } while (rest > 0);
  if (digits.size() < static_cast<std::size_t>(length)) digits.insert(0, static_cast<std::size_t>(length) - digits.size(), '0');
  return text(std::move(digits));
}

Operand fn_decimal(Evaluator& e, Args& a) {
  ARITY(2, 2);
  TEXT(digits, 0);
  NUMBER(radix_given, 1);
  const double radix = std::trunc(radix_given);
  if (radix < 2 || radix > 36) return err(FormulaError::Num);
  if (digits.empty() || digits.size() > 255) {
    e.inexact = true;
    return err(FormulaError::Value);
  }
  double total = 0;
  for (const char c : digits) {
    int digit = 36;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'z') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') digit = c - 'A' + 10;
    // Prefixes and suffixes ("0x", "h") and blanks are read differently
    // between programs.
    if (digit >= radix) {
      e.inexact = true;
      return err(FormulaError::Num);
    }
    total = total * radix + digit;
  }
  if (total >= kLargestWhole) return err(FormulaError::Num);
  return num(total);
}

// An operand as a grid of numbers, or the error a matrix function gives:
// a blank, text or boolean element makes it #VALUE!.
std::optional<FormulaValue> numeric_grid(Evaluator& e, const Operand& operand, Matrix& out) {
  out = e.grid(operand);
  for (const FormulaValue& value : out.values) {
    if (value.kind == Kind::Error) return value;
    if (value.kind != Kind::Number) return err(FormulaError::Value);
  }
  return std::nullopt;
}

Operand fn_mmult(Evaluator& e, Args& a) {
  ARITY(2, 2);
  Matrix x, y;
  if (auto error = numeric_grid(e, a[0], x)) return *error;
  if (auto error = numeric_grid(e, a[1], y)) return *error;
  if (x.columns != y.rows) return err(FormulaError::Value);
  Matrix out;
  out.rows = x.rows;
  out.columns = y.columns;
  e.hold(std::uint64_t{out.rows} * out.columns);
  out.values.reserve(std::size_t{out.rows} * out.columns);
  for (std::uint32_t r = 0; r < out.rows; ++r) {
    for (std::uint32_t c = 0; c < out.columns; ++c) {
      double total = 0;
      for (std::uint32_t k = 0; k < x.columns; ++k) total += x.at(r, k).number * y.at(k, c).number;
      out.values.push_back(num(total));
    }
  }
  return out;
}

// Elimination over n rows costs n³ steps: past the evaluation's budget of
// visits the evaluation ends, as a read of too many cells does.
void spend_elimination(std::size_t n) {
  if (std::uint64_t{n} * n * n > kMaxVisits) throw BudgetSpent{};
}

// The determinant by elimination with partial pivoting.
Operand fn_mdeterm(Evaluator& e, Args& a) {
  ARITY(1, 1);
  Matrix x;
  if (auto error = numeric_grid(e, a[0], x)) return *error;
  if (x.rows != x.columns || x.rows == 0) return err(FormulaError::Value);
  const std::size_t n = x.rows;
  e.hold(std::uint64_t{n} * n);
  spend_elimination(n);
  std::vector<double> m(n * n);
  for (std::size_t i = 0; i < n * n; ++i) m[i] = x.values[i].number;
  double determinant = 1;
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t pivot = k;
    for (std::size_t r = k + 1; r < n; ++r) {
      if (std::fabs(m[r * n + k]) > std::fabs(m[pivot * n + k])) pivot = r;
    }
    if (m[pivot * n + k] == 0) return num(0);
    if (pivot != k) {
      for (std::size_t c = 0; c < n; ++c) std::swap(m[k * n + c], m[pivot * n + c]);
      determinant = -determinant;
    }
    determinant *= m[k * n + k];
    for (std::size_t r = k + 1; r < n; ++r) {
      const double factor = m[r * n + k] / m[k * n + k];
      for (std::size_t c = k; c < n; ++c) m[r * n + c] -= factor * m[k * n + c];
    }
  }
  return num(determinant);
}

// The inverse by Gauss-Jordan elimination with partial pivoting. A matrix
// with no inverse is #NUM!; one so close to having none that rounding
// decides between #NUM! and large numbers is left to the program that
// opens the file.
Operand fn_minverse(Evaluator& e, Args& a) {
  ARITY(1, 1);
  Matrix x;
  if (auto error = numeric_grid(e, a[0], x)) return *error;
  if (x.rows != x.columns || x.rows == 0) return err(FormulaError::Value);
  const std::size_t n = x.rows;
  e.hold(std::uint64_t{n} * n * 2);
  spend_elimination(n);
  std::vector<double> m(n * n), inverse(n * n, 0.0);
  double largest = 0;
  for (std::size_t i = 0; i < n * n; ++i) {
    m[i] = x.values[i].number;
    largest = std::max(largest, std::fabs(m[i]));
  }
  for (std::size_t i = 0; i < n; ++i) inverse[i * n + i] = 1;
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t pivot = k;
    for (std::size_t r = k + 1; r < n; ++r) {
      if (std::fabs(m[r * n + k]) > std::fabs(m[pivot * n + k])) pivot = r;
    }
    if (m[pivot * n + k] == 0) return err(FormulaError::Num);
    if (std::fabs(m[pivot * n + k]) < largest * 1e-10) {
      e.inexact = true;
      return err(FormulaError::Num);
    }
    if (pivot != k) {
      for (std::size_t c = 0; c < n; ++c) {
        std::swap(m[k * n + c], m[pivot * n + c]);
        std::swap(inverse[k * n + c], inverse[pivot * n + c]);
      }
    }
    const double scale = m[k * n + k];
    for (std::size_t c = 0; c < n; ++c) {
      m[k * n + c] /= scale;
      inverse[k * n + c] /= scale;
    }
    for (std::size_t r = 0; r < n; ++r) {
      const double factor = m[r * n + k];
      if (r == k || factor == 0) continue;
      for (std::size_t c = 0; c < n; ++c) {
        m[r * n + c] -= factor * m[k * n + c];
        inverse[r * n + c] -= factor * inverse[k * n + c];
      }
    }
  }
  Matrix out;
  out.rows = out.columns = x.rows;
  out.values.reserve(n * n);
  for (const double value : inverse) out.values.push_back(num(value));
  return out;
}

Operand fn_transpose(Evaluator& e, Args& a) {
  ARITY(1, 1);
  const Matrix x = e.grid(a[0]);
  Matrix out;
  out.rows = x.columns;
  out.columns = x.rows;
  out.values.reserve(x.values.size());
  for (std::uint32_t r = 0; r < out.rows; ++r) {
    for (std::uint32_t c = 0; c < out.columns; ++c) {
      const FormulaValue& value = x.at(c, r);
      // An empty cell of the area is 0 in the array.
      out.values.push_back(value.kind == Kind::Blank ? num(0) : value);
    }
  }
  return out;
}

#undef OPTIONAL_NUMBER

}  // namespace

void add_finance_functions(FunctionTable& table) {
  table.insert({
      {"FV", fn_fv, kPlain},
      {"PV", fn_pv, kPlain},
      {"PMT", fn_pmt, kPlain},
      {"IPMT", fn_ipmt, kPlain},
      {"PPMT", fn_ppmt, kPlain},
      {"NPER", fn_nper, kPlain},
      {"RATE", fn_rate, kPlain},
      {"NPV", fn_npv, kPlain},
      {"IRR", fn_irr, kPlain},
      {"XNPV", fn_xnpv, kPlain},
      {"XIRR", fn_xirr, kPlain},
      {"DOLLAR", fn_dollar, kPlain},
      {"FIXED", fn_fixed, kPlain},
      {"DAYS360", fn_days360, kPlain},
      {"BASE", fn_base, kPlain},
      {"DECIMAL", fn_decimal, kPlain},
      {"MMULT", fn_mmult, kPlain},
      {"MDETERM", fn_mdeterm, kPlain},
      {"MINVERSE", fn_minverse, kPlain},
      {"TRANSPOSE", fn_transpose, kPlain},
  });
}

}  // namespace ombrix::spreadsheet_engine::formula_detail
