// Conditions, logical operators and the IS* tests of a value's kind.

#include <optional>

#include "spreadsheet_engine/formula_functions.h"

namespace ombrix::spreadsheet_engine::formula_detail {
namespace {

// Evaluates conditions, logical operators and tests of a value's kind for spreadsheet formulas.
// Each function takes the evaluator and its arguments and returns an operand, with failures
// returned as error values. AND, OR and XOR run through one fold, and most of the IS* tests
// through one switch, each picked by a small integer that the thin wrappers pass. The choosing
// functions test a single value but hand back the chosen argument as it was given. The table
// filled at the end ties formula names to these functions.
Operand fn_if(Evaluator& e, Args& a) {
  ARITY(1, 3);
  SCALAR(test, 0);
  auto condition = to_boolean(test);
  if (condition.kind == Kind::Error) return condition;
  if (condition.number != 0) return a.size() >= 2 && !e.missing(1) ? a[1] : Operand(boolean(true));
  // An absent third argument and an empty one differ: IF(FALSE,5) gives FALSE, while IF(FALSE,5,)
  // gives 0.
  if (a.size() < 3) return boolean(false);
  return e.missing(2) ? Operand(num(0)) : a[2];
}

Operand fn_ifs(Evaluator& e, Args& a) {
  // Arguments come as condition and result pairs, so an even count keeps a[i + 1] in range below.
  if (a.empty() || a.size() % 2 != 0) return err(FormulaError::Value);
  for (std::size_t i = 0; i < a.size(); i += 2) {
    SCALAR(test, i);
    auto condition = to_boolean(test);
    // An error in a condition ends the search, even if a later pair would hold.
    // IFS(FALSE,1,TRUE,2) passes i = 0 and returns a[3], which is 2.
    if (condition.kind == Kind::Error) return condition;
    if (condition.number != 0) return a[i + 1];
  }
  return err(FormulaError::NA);
}

Operand fn_iferror(Evaluator& e, Args& a) {
  ARITY(2, 2);
  const FormulaValue value = e.scalar(a[0]);
  // The scalar only decides; the operand itself is returned, so an area stays an area.
  return value.kind == Kind::Error ? a[1] : a[0];
}

Operand fn_ifna(Evaluator& e, Args& a) {
  ARITY(2, 2);
  const FormulaValue value = e.scalar(a[0]);
  // Other errors, such as #DIV/0!, come back unchanged through a[0].
  return value.kind == Kind::Error && value.error == FormulaError::NA ? a[1] : a[0];
}

// AND/OR/XOR: booleans and numbers count, texts in areas are skipped, a
// text given directly is an error; nothing to test is #VALUE!.
Operand logical(Evaluator& e, Args& a, int mode) {
  // The start value is neutral for the mode: true for AND, false for OR and XOR. XOR flips on each
  // true, so three trues go true, false, true: an odd count gives TRUE.
  bool any = false, result = mode == 0;
  // A return inside the callback below leaves only the callback, so an area's error is carried out
  // through this variable.
  std::optional<FormulaValue> error;
  for (const auto& operand : a) {
    if (is_direct(operand)) {
      auto value = to_boolean(std::get<FormulaValue>(operand));
      // There is no early exit on a settled result: OR(TRUE,#N/A) is #N/A.
      if (value.kind == Kind::Error) return value;
      any = true;
      const bool b = value.number != 0;
      result = mode == 0 ? (result && b) : mode == 1 ? (result || b) : (result != b);
      continue;
    }
    e.each(operand, [&](const FormulaValue& value) {
      // Keeps the first error met; later cells are ignored.
      if (error) return;
      if (value.kind == Kind::Error) {
        error = value;
        return;
      }
      // Skipped cells leave any unset, so an area holding only texts counts as nothing to test.
      if (value.kind != Kind::Number && value.kind != Kind::Boolean) return;
      any = true;
      const bool b = value.number != 0;
      result = mode == 0 ? (result && b) : mode == 1 ? (result || b) : (result != b);
    });
    if (error) return *error;
  }
  // Without this check, AND over nothing would return its start value, TRUE.
  if (!any) return err(FormulaError::Value);
  return boolean(result);
}

Operand fn_and(Evaluator& e, Args& a) { return logical(e, a, 0); }
Operand fn_or(Evaluator& e, Args& a) { return logical(e, a, 1); }
Operand fn_xor(Evaluator& e, Args& a) { return logical(e, a, 2); }

Operand fn_not(Evaluator& e, Args& a) {
  ARITY(1, 1);
  SCALAR(value, 0);
  auto b = to_boolean(value);
  if (b.kind == Kind::Error) return b;
  return boolean(b.number == 0);
}

Operand fn_true(Evaluator&, Args& a) { return a.empty() ? boolean(true) : err(FormulaError::Value); }
Operand fn_false(Evaluator&, Args& a) { return a.empty() ? boolean(false) : err(FormulaError::Value); }

// An error is a value to test here, not a result to pass on. For #N/A, tests 3 and 4 give TRUE and
// test 5 gives FALSE.
Operand is_kind(Evaluator& e, Args& a, int test) {
  ARITY(1, 1);
  const FormulaValue value = e.scalar(a[0]);
  switch (test) {
    case 0: return boolean(value.kind == Kind::Blank);
    case 1: return boolean(value.kind == Kind::Number);
    case 2: return boolean(value.kind == Kind::Text);
    case 3: return boolean(value.kind == Kind::Error);
    case 4: return boolean(value.kind == Kind::Error && value.error == FormulaError::NA);
    default: return boolean(value.kind == Kind::Error && value.error != FormulaError::NA);
  }
}

Operand fn_isblank(Evaluator& e, Args& a) { return is_kind(e, a, 0); }
Operand fn_isnumber(Evaluator& e, Args& a) { return is_kind(e, a, 1); }
Operand fn_istext(Evaluator& e, Args& a) { return is_kind(e, a, 2); }
Operand fn_iserror(Evaluator& e, Args& a) { return is_kind(e, a, 3); }
Operand fn_isna(Evaluator& e, Args& a) { return is_kind(e, a, 4); }
Operand fn_iserr(Evaluator& e, Args& a) { return is_kind(e, a, 5); }

Operand fn_isnontext(Evaluator& e, Args& a) {
  ARITY(1, 1);
  // Blanks, numbers, booleans and errors all give TRUE.
  return boolean(e.scalar(a[0]).kind != Kind::Text);
}

Operand fn_islogical(Evaluator& e, Args& a) {
  ARITY(1, 1);
  return boolean(e.scalar(a[0]).kind == Kind::Boolean);
}

Operand fn_isref(Evaluator&, Args& a) {
  ARITY(1, 1);
  // Looks at the operand itself, since reading a scalar would lose whether it was a reference.
  return boolean(std::holds_alternative<CellArea>(a[0]));
}

// ERROR.TYPE: 1 for #NULL! to 7 for #N/A, as the errors are numbered.
Operand fn_error_type(Evaluator& e, Args& a) {
  ARITY(1, 1);
  const FormulaValue value = e.scalar(a[0]);
  // A value that is no error has no number, so the answer is itself #N/A.
  if (value.kind != Kind::Error) return err(FormulaError::NA);
  switch (value.error) {
    case FormulaError::Null: return num(1);
    case FormulaError::Div0: return num(2);
    case FormulaError::Value: return num(3);
    case FormulaError::Ref: return num(4);
    case FormulaError::Name: return num(5);
    case FormulaError::Num: return num(6);
    case FormulaError::NA: return num(7);
  }
  return err(FormulaError::NA);
}

Operand fn_na(Evaluator&, Args& a) { return a.empty() ? err(FormulaError::NA) : err(FormulaError::Value); }

}  // namespace

// An entry's function may be null, as for CELL and INFO, so it must be checked before it is
// called.
void add_logical_functions(FunctionTable& table) {
  table.insert({
      {"IF", fn_if, kPlain},
      {"IFS", fn_ifs, kPlain},
      {"IFERROR", fn_iferror, kPlain},
      {"IFNA", fn_ifna, kPlain},
      {"AND", fn_and, kPlain},
      {"OR", fn_or, kPlain},
      {"NOT", fn_not, kPlain},
      {"XOR", fn_xor, kPlain},
      {"TRUE", fn_true, kPlain},
      {"FALSE", fn_false, kPlain},
      {"ISBLANK", fn_isblank, kAppliesToEach},
      {"ISNUMBER", fn_isnumber, kAppliesToEach},
      {"ISTEXT", fn_istext, kAppliesToEach},
      {"ISERROR", fn_iserror, kAppliesToEach},
      {"ISNA", fn_isna, kPlain},
      {"ISERR", fn_iserr, kPlain},
      {"NA", fn_na, kPlain},
      {"ISNONTEXT", fn_isnontext, kPlain},
      {"ISLOGICAL", fn_islogical, kPlain},
      {"ISREF", fn_isref, kPlain},
      {"ERROR.TYPE", fn_error_type, kPlain},
      // Known to calculation, not computed here: their formulas keep the
      // results they hold, and may read any cell.
      {"CELL", nullptr, kReadsCellInfo},
      {"INFO", nullptr, kReadsCellInfo},
  });
}

}  // namespace ombrix::spreadsheet_engine::formula_detail
