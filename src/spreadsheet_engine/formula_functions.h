/*
 * Library functions unpack their arguments with these macros, which expect the evaluator as `e`
 * and the arguments as `a`, and return from the enclosing function at the first error. ARITY has
 * to run before the others, since `a[i]` is not bounds-checked.
 */
#pragma once
// What the functions of the library share: the argument-reading macros,
// and one registration per family of functions. Private to the engine's
// folder.

#include <variant>

#include "spreadsheet_engine/formula_evaluator.h"
#include "spreadsheet_engine/formula_values.h"

namespace ombrix::spreadsheet_engine::formula_detail {

// Expands to several statements and declares `var` in the caller's scope, so it cannot be the
// unbraced body of an `if`.
#define SCALAR(var, i)                         \
  FormulaValue var = e.scalar(a[i]);           \
  if (var.kind == Kind::Error) return var
#define NUMBER(var, i)                                    \
  double var = 0;                                         \
  {                                                       \
    FormulaValue var##_value = to_number(e.scalar(a[i])); \
    if (var##_value.kind == Kind::Error) return var##_value; \
    var = var##_value.number;                             \
  }
// Going through text_of() marks the evaluation inexact when a number's text has an exponent, such
// as "1E-05".
#define TEXT(var, i)                                   \
  std::string var;                                     \
  {                                                    \
    FormulaValue var##_value = e.text_of(e.scalar(a[i])); \
    if (var##_value.kind == Kind::Error) return var##_value; \
    var = std::move(var##_value.text);                 \
  }
// Both bounds are inclusive: ARITY(1, 2) gives #VALUE! for 0 or 3 arguments.
#define ARITY(low, high) \
  if (a.size() + 1 < std::size_t{low} + 1 || a.size() > (high)) return err(FormulaError::Value)

// False for an area or an array, even one of a single cell or element.
inline bool is_direct(const Operand& operand) { return std::holds_alternative<FormulaValue>(operand); }

// Each family adds its functions to the library's table.
void add_aggregate_functions(FunctionTable& table);
void add_logical_functions(FunctionTable& table);
void add_math_functions(FunctionTable& table);
void add_text_functions(FunctionTable& table);
void add_date_functions(FunctionTable& table);
void add_lookup_functions(FunctionTable& table);
void add_finance_functions(FunctionTable& table);

}  // namespace ombrix::spreadsheet_engine::formula_detail
