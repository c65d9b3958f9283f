// Rounding and arithmetic.

#include <cmath>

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

}  // namespace

void add_math_functions(FunctionTable& table) {
  table.insert({
      {"ROUND", fn_round},
      {"ROUNDUP", fn_roundup},
      {"ROUNDDOWN", fn_rounddown},
      {"INT", fn_int},
      {"TRUNC", fn_trunc},
      {"MOD", fn_mod},
      {"ABS", fn_abs},
      {"POWER", fn_power},
      {"SQRT", fn_sqrt},
      {"EXP", fn_exp},
      {"LN", fn_ln},
      {"LOG", fn_log},
      {"LOG10", fn_log10},
      {"PI", fn_pi},
  });
}

}  // namespace ombrix::spreadsheet_engine::formula_detail
