// Rounding and arithmetic.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <string>
#include <limits>
#include <optional>

#include "spreadsheet_engine/formula_functions.h"

namespace ombrix::spreadsheet_engine::formula_detail {
namespace {

double round_digits(double value, double digits, int mode) {
  digits = std::trunc(digits);
  const double scale = std::pow(10.0, digits);
  if (!std::isfinite(scale) || scale == 0) return value;
  // Work from the value's 15-digit decimal form so 2.675 is 2.675.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.15g", std::fabs(value) * scale);
  double scaled = std::strtod(buffer, nullptr);
  if (mode == 0) scaled = std::floor(scaled + 0.5);
  else if (mode == 1) scaled = std::ceil(scaled);
  else scaled = std::floor(scaled);
  return std::copysign(scaled / scale, value);
}

Operand rounding(Evaluator& e, Args& a, int mode) {
  ARITY(1, 2);
  NUMBER(value, 0);
  double digits = 0;
  if (a.size() == 2) {
    NUMBER(d, 1);
    digits = d;
  }
  return num(round_digits(value, digits, mode));
}

Operand fn_round(Evaluator& e, Args& a) { return rounding(e, a, 0); }
Operand fn_roundup(Evaluator& e, Args& a) { return rounding(e, a, 1); }
Operand fn_rounddown(Evaluator& e, Args& a) { return rounding(e, a, 2); }
Operand fn_trunc(Evaluator& e, Args& a) { return rounding(e, a, 2); }

Operand fn_int(Evaluator& e, Args& a) {
  ARITY(1, 1);
  NUMBER(value, 0);
  return num(std::floor(value));
}

Operand fn_mod(Evaluator& e, Args& a) {
  ARITY(2, 2);
  NUMBER(x, 0);
  NUMBER(y, 1);
  if (y == 0) return err(FormulaError::Div0);
  return num(x - y * std::floor(x / y));
}

Operand fn_abs(Evaluator& e, Args& a) {
  ARITY(1, 1);
  NUMBER(x, 0);
  return num(std::fabs(x));
}

Operand fn_power(Evaluator& e, Args& a) {
  ARITY(2, 2);
  NUMBER(x, 0);
  NUMBER(y, 1);
  if (x == 0 && y == 0) return err(FormulaError::Num);
  if (x == 0 && y < 0) return err(FormulaError::Div0);
  return num(std::pow(x, y));
}

Operand fn_sqrt(Evaluator& e, Args& a) {
  ARITY(1, 1);
  NUMBER(x, 0);
  return x < 0 ? err(FormulaError::Num) : num(std::sqrt(x));
}

Operand fn_exp(Evaluator& e, Args& a) {
  ARITY(1, 1);
  NUMBER(x, 0);
  return num(std::exp(x));
}

Operand fn_ln(Evaluator& e, Args& a) {
  ARITY(1, 1);
  NUMBER(x, 0);
  return x <= 0 ? err(FormulaError::Num) : num(std::log(x));
}

Operand fn_log10(Evaluator& e, Args& a) {
  ARITY(1, 1);
  NUMBER(x, 0);
  return x <= 0 ? err(FormulaError::Num) : num(std::log10(x));
}

Operand fn_log(Evaluator& e, Args& a) {
  ARITY(1, 2);
  NUMBER(x, 0);
  double base = 10;
  if (a.size() == 2) {
    NUMBER(b, 1);
    base = b;
  }
  if (x <= 0 || base <= 0) return err(FormulaError::Num);
  if (base == 1) return err(FormulaError::Div0);
  return num(std::log(x) / std::log(base));
}

Operand fn_pi(Evaluator&, Args& a) { return a.empty() ? num(3.14159265358979323846) : err(FormulaError::Value); }

// One number in, one out; `domain` says where the function is defined.
template <double (*F)(double)>
Operand unary_number(Evaluator& e, Args& a, bool (*domain)(double)) {
  ARITY(1, 1);
  NUMBER(x, 0);
  if (domain != nullptr && !domain(x)) return err(FormulaError::Num);
  return num(F(x));
}

constexpr double kPi = 3.14159265358979323846;
double radians(double x) { return x * (kPi / 180.0); }
double degrees(double x) { return x * (180.0 / kPi); }
// Spreadsheet programs take SIN and COS by reducing the angle with pi
// held to 64 bits (as the x87 unit holds it), not with pi exact: their
// results at multiples of pi/2, which the reduction alone makes, are those
// of that pi (SIN(PI()) is 1.22514845490862E-16, not 1.2246467991473532E-16).
// Elsewhere the two agree to the last digit kept.
constexpr long double kPi64 = 3.14159265358979323846264338327950288L;
static_assert(std::numeric_limits<long double>::digits >= 64, "the reduction needs an 80-bit long double");

// sin(x - turns * pi64), signed for the turns taken.
double reduced_sine(double x, long double turns) {
  const long double rest = std::fmal(-turns, kPi64, static_cast<long double>(x));
  const long double value = std::sin(rest);
  return static_cast<double>(std::fmod(turns, 2.0L) == 0 ? value : -value);
}
double sine(double x) { return reduced_sine(x, std::nearbyint(static_cast<long double>(x) / kPi64)); }
// cos(x) = -sin(x - pi/2 - k pi) for whole k.
double cosine(double x) {
  const long double turns = std::nearbyint(static_cast<long double>(x) / kPi64 - 0.5L);
  const long double rest = std::fmal(-(turns + 0.5L), kPi64, static_cast<long double>(x));
  const long double value = std::sin(rest);
  return static_cast<double>(std::fmod(turns, 2.0L) == 0 ? -value : value);
}
double tangent(double x) { return std::tan(x); }
double arc_sine(double x) { return std::asin(x); }
double arc_cosine(double x) { return std::acos(x); }
double arc_tangent(double x) { return std::atan(x); }
bool unit_interval(double x) { return x >= -1 && x <= 1; }
// Spreadsheet programs refuse the angles whose sine they cannot take
// precisely (|x| at or above 2^27).
bool precise_angle(double x) { return std::fabs(x) < 134217728.0; }

Operand fn_radians(Evaluator& e, Args& a) { return unary_number<radians>(e, a, nullptr); }
Operand fn_degrees(Evaluator& e, Args& a) { return unary_number<degrees>(e, a, nullptr); }
Operand fn_sin(Evaluator& e, Args& a) { return unary_number<sine>(e, a, precise_angle); }
Operand fn_cos(Evaluator& e, Args& a) { return unary_number<cosine>(e, a, precise_angle); }
Operand fn_tan(Evaluator& e, Args& a) { return unary_number<tangent>(e, a, precise_angle); }
Operand fn_asin(Evaluator& e, Args& a) { return unary_number<arc_sine>(e, a, unit_interval); }
Operand fn_acos(Evaluator& e, Args& a) { return unary_number<arc_cosine>(e, a, unit_interval); }
Operand fn_atan(Evaluator& e, Args& a) { return unary_number<arc_tangent>(e, a, nullptr); }

// ATAN2 takes x before y.
Operand fn_atan2(Evaluator& e, Args& a) {
  ARITY(2, 2);
  NUMBER(x, 0);
  NUMBER(y, 1);
  if (x == 0 && y == 0) return err(FormulaError::Div0);
  return num(std::atan2(y, x));
}

// A multiple of `step` next to value/step, rounded `up` or down. A
// quotient within a few units in the last place of a whole number is that
// number, so FLOOR(0.3,0.1) is 0.3 as in spreadsheet programs and not 0.2.
double to_multiple(double value, double step, bool up) {
  const double quotient = value / step;
  const double nearest = std::nearbyint(quotient);
  double whole = 0;
  if (std::fabs(quotient - nearest) <= 1e-12 * std::max(1.0, std::fabs(quotient))) whole = nearest;
  else whole = up ? std::ceil(quotient) : std::floor(quotient);
  return whole * step;
}

// CEILING and FLOOR: a positive number takes a positive significance; a
// negative number rounds toward zero (CEILING) or away from it (FLOOR) for
// a positive significance, and the other way for a negative one, which is
// the quotient rounded up or down either way.
Operand legacy_rounding(Evaluator& e, Args& a, bool up) {
  ARITY(2, 2);
  NUMBER(value, 0);
  NUMBER(step, 1);
  if (step == 0) return up || value == 0 ? num(0) : err(FormulaError::Div0);
  if (value > 0 && step < 0) return err(FormulaError::Num);
  return num(to_multiple(value, step, up));
}

// MROUND: the nearest multiple, halves away from zero; the two must not
// differ in sign.
Operand fn_mround(Evaluator& e, Args& a) {
  ARITY(2, 2);
  NUMBER(value, 0);
  NUMBER(step, 1);
  if (step == 0) return num(0);
  if ((value > 0 && step < 0) || (value < 0 && step > 0)) return err(FormulaError::Num);
  const double quotient = value / step;
  double whole = std::nearbyint(quotient);
  if (std::fabs(quotient - whole) > 1e-12 * std::max(1.0, std::fabs(quotient))) whole = std::round(quotient);
  return num(whole * step);
}

Operand fn_ceiling(Evaluator& e, Args& a) { return legacy_rounding(e, a, true); }
Operand fn_floor(Evaluator& e, Args& a) { return legacy_rounding(e, a, false); }

// CEILING.MATH and FLOOR.MATH: the significance's sign is ignored; a
// nonzero mode turns the rounding of negative numbers the other way.
Operand math_rounding(Evaluator& e, Args& a, bool up) {
  ARITY(1, 3);
  NUMBER(value, 0);
  double step = 1, mode = 0;
  if (a.size() >= 2 && !e.missing(1)) {
    NUMBER(s, 1);
    step = std::fabs(s);
  }
  if (a.size() == 3 && !e.missing(2)) {
    NUMBER(m, 2);
    mode = m;
  }
  if (step == 0) return num(0);
  const bool direction = value < 0 && mode != 0 ? !up : up;
  return num(to_multiple(value, step, direction));
}

Operand fn_ceiling_math(Evaluator& e, Args& a) { return math_rounding(e, a, true); }
Operand fn_floor_math(Evaluator& e, Args& a) { return math_rounding(e, a, false); }

// CEILING.PRECISE, ISO.CEILING and FLOOR.PRECISE: toward plus or minus
// infinity whatever the signs.
Operand precise_rounding(Evaluator& e, Args& a, bool up) {
  ARITY(1, 2);
  NUMBER(value, 0);
  double step = 1;
  if (a.size() == 2 && !e.missing(1)) {
    NUMBER(s, 1);
    step = std::fabs(s);
  }
  if (step == 0) return num(0);
  return num(to_multiple(value, step, up));
}

Operand fn_ceiling_precise(Evaluator& e, Args& a) { return precise_rounding(e, a, true); }
Operand fn_floor_precise(Evaluator& e, Args& a) { return precise_rounding(e, a, false); }

double hyperbolic_sine(double x) { return std::sinh(x); }
double hyperbolic_cosine(double x) { return std::cosh(x); }
double hyperbolic_tangent(double x) { return std::tanh(x); }
double area_sine(double x) { return std::asinh(x); }
double area_cosine(double x) { return std::acosh(x); }
double area_tangent(double x) { return std::atanh(x); }
bool at_least_one(double x) { return x >= 1; }
bool inside_unit(double x) { return x > -1 && x < 1; }
double sign(double x) { return x > 0 ? 1 : x < 0 ? -1 : 0; }

Operand fn_sinh(Evaluator& e, Args& a) { return unary_number<hyperbolic_sine>(e, a, nullptr); }
Operand fn_cosh(Evaluator& e, Args& a) { return unary_number<hyperbolic_cosine>(e, a, nullptr); }
Operand fn_tanh(Evaluator& e, Args& a) { return unary_number<hyperbolic_tangent>(e, a, nullptr); }
Operand fn_asinh(Evaluator& e, Args& a) { return unary_number<area_sine>(e, a, nullptr); }
Operand fn_acosh(Evaluator& e, Args& a) { return unary_number<area_cosine>(e, a, at_least_one); }
Operand fn_atanh(Evaluator& e, Args& a) { return unary_number<area_tangent>(e, a, inside_unit); }
Operand fn_sign(Evaluator& e, Args& a) { return unary_number<sign>(e, a, nullptr); }

// EVEN and ODD round away from zero to the next even or odd whole number.
Operand fn_even(Evaluator& e, Args& a) {
  ARITY(1, 1);
  NUMBER(x, 0);
  return num(std::copysign(std::ceil(std::fabs(x) / 2) * 2, x));
}

Operand fn_odd(Evaluator& e, Args& a) {
  ARITY(1, 1);
  NUMBER(x, 0);
  double whole = std::ceil(std::fabs(x));
  if (std::fmod(whole, 2) == 0) whole += 1;
  return num(x < 0 ? -whole : whole);
}

// ISEVEN, ISODD and DELTA take numbers and numbers spelled as text; a
// boolean is no number to them.
std::optional<FormulaValue> whole_number_argument(Evaluator& e, const Operand& operand, double& out) {
  const FormulaValue value = e.scalar(operand);
  if (value.kind == Kind::Error) return value;
  if (value.kind == Kind::Boolean) return err(FormulaError::Value);
  const FormulaValue number = to_number(value);
  if (number.kind == Kind::Error) return number;
  out = number.number;
  return std::nullopt;
}

Operand parity(Evaluator& e, Args& a, bool even) {
  ARITY(1, 1);
  double x = 0;
  if (auto error = whole_number_argument(e, a[0], x)) return *error;
  return boolean((std::fmod(std::fabs(std::trunc(x)), 2) == 0) == even);
}
Operand fn_iseven(Evaluator& e, Args& a) { return parity(e, a, true); }
Operand fn_isodd(Evaluator& e, Args& a) { return parity(e, a, false); }

Operand fn_delta(Evaluator& e, Args& a) {
  ARITY(1, 2);
  double x = 0, y = 0;
  if (auto error = whole_number_argument(e, a[0], x)) return *error;
  if (a.size() == 2) {
    if (auto error = whole_number_argument(e, a[1], y)) return *error;
  }
  return num(x == y ? 1 : 0);
}

Operand fn_fact(Evaluator& e, Args& a) {
  ARITY(1, 1);
  NUMBER(x, 0);
  if (x < 0) return err(FormulaError::Num);
  const double n = std::trunc(x);
  if (n > 170) return err(FormulaError::Num);
  double product = 1;
  for (double i = 2; i <= n; ++i) product *= i;
  return num(product);
}

// POISSON(x, mean, cumulative), POISSON.DIST: the chance of x events
// (truncated to a whole number), or of at most x, when mean are expected.
Operand fn_poisson(Evaluator& e, Args& a) {
  ARITY(3, 3);
  NUMBER(x_value, 0);
  NUMBER(mean, 1);
  SCALAR(flag, 2);
  const FormulaValue cumulative = to_boolean(flag);
  if (cumulative.kind == Kind::Error) return cumulative;
  const double x = std::trunc(x_value);
  if (x < 0 || mean < 0) return err(FormulaError::Num);
  // A mean of 0 is outside LibreOffice's domain and not documented for
  // Excel.
  if (mean == 0) {
    e.inexact = true;
    return err(FormulaError::Num);
  }
  const auto term = [&](double k) { return std::exp(k * std::log(mean) - mean - std::lgamma(k + 1)); };
  if (cumulative.number == 0) return num(term(x));
  // The sum over a mean this large runs too long to be worth it; the
  // program that opens the file computes it.
  if (mean > 1e6) {
    e.inexact = true;
    return err(FormulaError::Num);
  }
  double sum = 0;
  for (double k = 0; k <= x; ++k) {
    const double next = term(k);
    sum += next;
    // Past the mean every further term is smaller than the last.
    if (k > mean && next < sum * 1e-17) break;
  }
  return num(std::min(sum, 1.0));
}

Operand fn_combin(Evaluator& e, Args& a) {
  ARITY(2, 2);
  NUMBER(n_value, 0);
  NUMBER(k_value, 1);
  const double n = std::trunc(n_value), k = std::trunc(k_value);
  if (n < 0 || k < 0 || n < k) return err(FormulaError::Num);
  const double smaller = std::min(k, n - k);
  double result = 1;
  for (double i = 1; i <= smaller; ++i) result = result * (n - smaller + i) / i;
  return num(std::nearbyint(result));
}

// HEX2DEC: up to ten hexadecimal digits, the tenth's high bit a sign (two's
// complement over 40 bits).
Operand fn_hex2dec(Evaluator& e, Args& a) {
  ARITY(1, 1);
  SCALAR(value, 0);
  if (value.kind == Kind::Boolean) return err(FormulaError::Value);
  const FormulaValue spelled = e.text_of(value);
  if (spelled.kind == Kind::Error) return spelled;
  const std::string& digits = spelled.text;
  if (digits.size() > 10) return err(FormulaError::Num);
  std::int64_t result = 0;
  for (const char c : digits) {
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                  : -1;
    if (digit < 0) return err(FormulaError::Num);
    result = result * 16 + digit;
  }
  if (result >= (std::int64_t{1} << 39)) result -= std::int64_t{1} << 40;
  return num(static_cast<double>(result));
}

Operand fn_rand(Evaluator& e, Args& a) {
  ARITY(0, 0);
  return num(e.random_draw());
}

// Whole numbers from the bottom rounded up to the top rounded down.
Operand fn_randbetween(Evaluator& e, Args& a) {
  ARITY(2, 2);
  NUMBER(bottom_value, 0);
  NUMBER(top_value, 1);
  const double bottom = std::ceil(bottom_value), top = std::floor(top_value);
  if (bottom > top) return err(FormulaError::Num);
  const double span = top - bottom + 1;
  return num(std::min(top, bottom + std::floor(e.random_draw() * span)));
}

}  // namespace

void add_math_functions(FunctionTable& table) {
  table.insert({
      {"RAND", fn_rand, kDrawsRandom},
      {"RANDBETWEEN", fn_randbetween, kDrawsRandom},
      // Known to calculation, not computed here: its formula keeps the
      // result it holds, and is drawn again at every calculation.
      {"RANDARRAY", nullptr, kDrawsRandom},
      {"ROUND", fn_round, kAppliesToEach},
      {"ROUNDUP", fn_roundup, kAppliesToEach},
      {"ROUNDDOWN", fn_rounddown, kAppliesToEach},
      {"INT", fn_int, kAppliesToEach},
      {"TRUNC", fn_trunc, kPlain},
      {"MOD", fn_mod, kAppliesToEach},
      {"ABS", fn_abs, kAppliesToEach},
      {"POWER", fn_power, kPlain},
      {"SQRT", fn_sqrt, kAppliesToEach},
      {"EXP", fn_exp, kAppliesToEach},
      {"LN", fn_ln, kAppliesToEach},
      {"LOG", fn_log, kPlain},
      {"LOG10", fn_log10, kPlain},
      {"PI", fn_pi, kPlain},
      {"RADIANS", fn_radians, kPlain},
      {"SINH", fn_sinh, kPlain},
      {"COSH", fn_cosh, kPlain},
      {"TANH", fn_tanh, kPlain},
      {"ASINH", fn_asinh, kPlain},
      {"ACOSH", fn_acosh, kPlain},
      {"ATANH", fn_atanh, kPlain},
      {"SIGN", fn_sign, kAppliesToEach},
      {"EVEN", fn_even, kPlain},
      {"ODD", fn_odd, kPlain},
      {"FACT", fn_fact, kPlain},
      {"ISEVEN", fn_iseven, kPlain},
      {"ISODD", fn_isodd, kPlain},
      {"DELTA", fn_delta, kPlain},
      {"COMBIN", fn_combin, kPlain},
      {"POISSON", fn_poisson, kAppliesToEach},
      {"POISSON.DIST", fn_poisson, kAppliesToEach},
      {"HEX2DEC", fn_hex2dec, kPlain},
      {"DEGREES", fn_degrees, kPlain},
      {"SIN", fn_sin, kPlain},
      {"COS", fn_cos, kPlain},
      {"TAN", fn_tan, kPlain},
      {"ASIN", fn_asin, kPlain},
      {"ACOS", fn_acos, kPlain},
      {"ATAN", fn_atan, kPlain},
      {"ATAN2", fn_atan2, kPlain},
      {"CEILING", fn_ceiling, kPlain},
      {"MROUND", fn_mround, kPlain},
      {"FLOOR", fn_floor, kPlain},
      {"CEILING.MATH", fn_ceiling_math, kPlain},
      {"FLOOR.MATH", fn_floor_math, kPlain},
      {"CEILING.PRECISE", fn_ceiling_precise, kPlain},
      {"ISO.CEILING", fn_ceiling_precise, kPlain},
      {"FLOOR.PRECISE", fn_floor_precise, kPlain},
  });
}

}  // namespace ombrix::spreadsheet_engine::formula_detail
