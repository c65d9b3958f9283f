/*
 * Parses a spreadsheet formula into a tree, computes it against a workbook and lists the areas it
 * reads. parse_formula() runs the tokenizer and the Parser and shares the tree as a constant;
 * evaluate_formula() walks it with an Evaluator, which passes Operands to the functions found by
 * name in library(). An area stays a reference until a function asks for one value, a visit of its
 * stored cells or a dense grid. Cells are found by binary search, so a sheet's cells must be
 * sorted by row, then column. Formula errors travel as ordinary values.
 */
#include "sheets_engine/formula_eval.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <unordered_map>
#include <variant>

#include "sheets_engine/cell_display.h"
#include "sheets_engine/formula_references.h"
#include "sheets_engine/formula_tokens.h"
#include "sheets_engine/xml_text.h"

namespace ombrix::sheets_engine {

using Kind = FormulaValue::Kind;

// Which fields matter depends on `type`: `number` serves Number and, as 1 or 0, Boolean, while
// Binary keeps its operator in `text`. Children are held by value, so copying a node copies the
// whole subtree.
struct FormulaNode {
  enum class Type : std::uint8_t { Number, Text, Boolean, Error, Reference, Name, Call, Unary, Percent, Binary, Array, Missing };
  // Missing is also the default type, so a child that is added and left untouched stands for an
  // argument the formula omitted.
  Type type = Type::Missing;
  double number = 0;
  std::string text;  // text literal, name, upper-case function name, operator
  FormulaError error = FormulaError::NA;
  Reference reference;
  // In formula order: left and right for Binary, the arguments for Call, the elements row after
  // row for Array.
  std::vector<FormulaNode> children;
  // {1,2;3,4} has four children and a width of 2, from which eval() works out 2 rows.
  std::uint32_t array_columns = 0;
  // Levels below and including this node: evaluation and every walk of the
  // tree recurse this deep.
  std::uint32_t height = 1;
};

namespace {

// Row and column indexes count from 0, so this is the sheet's row 1,048,576. Whole-column and
// whole-row references are stretched to these two limits.
constexpr std::uint32_t kMaxRow = 1'048'575;
constexpr std::uint32_t kMaxColumn = 16'383;
// Counted in bytes, so text outside ASCII reaches the limit with fewer characters.
constexpr std::size_t kMaxTextBytes = 32'767;
// Limits recursion inside the parser. Each nested parenthesis or call argument adds one, and so
// does each leading sign.
constexpr int kMaxDepth = 200;
// A chain of operators builds a tree as tall as the chain is long; 8,192
// characters allow some 4,000 links, more than the evaluator's stack
// should be asked to follow.
constexpr std::uint32_t kMaxHeight = 1024;
// What one evaluation may spend: values held in dense grids at once and
// cells visited. A formula over whole columns of a large sheet stays well
// inside; "A:AMJ+1" on a million rows would otherwise ask for gigabytes.
constexpr std::uint64_t kMaxGridValues = 8'000'000;
// Counts each stored cell that a scan stops at, even one it then skips because its column lies
// outside the area.
constexpr std::uint64_t kMaxVisits = 64'000'000;

// Goes byte by byte. The cast to unsigned char matters, because std::toupper is undefined for
// negative values, which bytes of non-ASCII text may have.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---------------------------------------------------------------------------
// Parsing

class Parser {
 public:
  // Whitespace is dropped here so that the grammar rules never have to step over it. tokens_
  // doesn't change afterwards, which keeps the pointers handed out by peek() valid while pos_
  // moves on.
  explicit Parser(std::vector<FormulaToken> tokens) {
    for (const auto& token : tokens) {
      if (token.kind != FormulaTokenKind::Whitespace) tokens_.push_back(token);
    }
  }

  // The expression has to use up the tokens: for "1)" the 1 parses and the leftover parenthesis
  // then makes the whole parse fail.
  Result<FormulaNode, std::string> parse() {
    auto node = comparison();
    if (!node) return node;
    if (pos_ < tokens_.size()) return fail("unexpected \"" + std::string(tokens_[pos_].text) + "\"");
    return node;
  }

  // Set when parsing failed because an operand is missing or the formula
  // is too deep, rather than on syntax this parser does not model.
  std::optional<std::string> refusal;

 private:
  using Parsed = Result<FormulaNode, std::string>;

  static Parsed fail(std::string message) { return make_err(std::move(message)); }
  // Fails as fail() does and also keeps the message in `refusal`, which is what formula_refusal()
  // reports. Choose between the two with care: after a plain fail() the formula counts as not
  // understood and is not refused.
  Parsed refuse(std::string message) {
    refusal = message;
    return make_err(std::move(message));
  }
  Parsed too_deep() { return refuse("formula nests too deeply"); }
  // A node over its children, as tall as the tallest of them plus one.
  Parsed rooted(FormulaNode node) {
    // In 1+2+3 the leaves have height 1, the inner sum 2 and the outer sum 3. A node that gets
    // children must pass through here, or the height limit would not see it.
    std::uint32_t below = 0;
    for (const auto& child : node.children) below = std::max(below, child.height);
    node.height = below + 1;
    if (node.height > kMaxHeight) return too_deep();
    return node;
  }
  // Null at the end of the tokens, so callers test for it before they look at the kind.
  const FormulaToken* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  bool at_operator(std::string_view op) const {
    const FormulaToken* token = peek();
    return token != nullptr && token->kind == FormulaTokenKind::Operator && token->text == op;
  }

  // Reads one level of precedence: first an operand from the next tighter level, then as long as
  // operators of this level follow, another operand for each. Level 5 is past the table and hands
  // over to unary().
  Parsed binary_level(int level) {
    // From loosest to tightest. Signs are read below the last level and so bind tighter than ^:
    // -2^2 is (-2)^2 = 4. All levels group from the left, ^ included: 2^3^2 is (2^3)^2 = 64.
    static const std::vector<std::vector<std::string_view>> levels = {
        {"=", "<>", "<=", ">=", "<", ">"}, {"&"}, {"+", "-"}, {"*", "/"}, {"^"}};
    if (level == static_cast<int>(levels.size())) return unary();
    auto left = binary_level(level + 1);
    if (!left) return left;
    for (;;) {
      const FormulaToken* token = peek();
      if (token == nullptr || token->kind != FormulaTokenKind::Operator) return left;
      const auto& ops = levels[level];
      if (std::find(ops.begin(), ops.end(), token->text) == ops.end()) return left;
      ++pos_;
      auto right = binary_level(level + 1);
      if (!right) return right;
      FormulaNode node;
      node.type = FormulaNode::Type::Binary;
      node.text = std::string(token->text);
      node.children.push_back(std::move(left).value());
      node.children.push_back(std::move(right).value());
      // What has been built so far becomes the left child of the next operator, so 1-2-3 is
      // (1-2)-3. Long chains therefore grow to the left without recursion here, and it is rooted()
      // that stops them.
      left = rooted(std::move(node));
      if (!left) return left;
    }
  }

  Parsed comparison() {
    // Parentheses and call arguments come back to this rule, so counting here measures how deeply
    // they nest. A failed parse is passed straight up and never resumed, so the early return
    // needn't undo the count.
    if (++depth_ > kMaxDepth) return too_deep();
    auto node = binary_level(0);
    --depth_;
    return node;
  }

  // Each minus makes a node, so --5 is negated twice. A plus leaves no trace in the tree: +A1
  // stays a plain reference and can still be used as an area.
  Parsed unary() {
    if (at_operator("-") || at_operator("+")) {
      const bool negate = tokens_[pos_].text == "-";
      ++pos_;
      if (++depth_ > kMaxDepth) return too_deep();
      auto operand = unary();
      --depth_;
      if (!operand) return operand;
      if (!negate) return operand;
      FormulaNode node;
      node.type = FormulaNode::Type::Unary;
      node.children.push_back(std::move(operand).value());
      return rooted(std::move(node));
    }
    auto node = postfix();
    return node;
  }

  // Percent binds tighter than a sign, so -50% negates 50%. Each further % wraps one more node.
  Parsed postfix() {
    auto node = range();
    if (!node) return node;
    while (at_operator("%")) {
      ++pos_;
      FormulaNode wrapped;
      wrapped.type = FormulaNode::Type::Percent;
      wrapped.children.push_back(std::move(node).value());
      node = rooted(std::move(wrapped));
      if (!node) return node;
    }
    return node;
  }

  // Joins two operands into a ":" node, as in A1:INDEX(A1:A9,3). Whether both ends really are
  // areas is known only on evaluation, so combine() checks it.
  Parsed range() {
    auto left = primary();
    if (!left) return left;
    while (at_operator(":")) {
      ++pos_;
      auto right = primary();
      if (!right) return right;
      FormulaNode node;
      node.type = FormulaNode::Type::Binary;
      node.text = ":";
      node.children.push_back(std::move(left).value());
      node.children.push_back(std::move(right).value());
      left = rooted(std::move(node));
      if (!left) return left;
    }
    return left;
  }

  Parsed primary() {
    const FormulaToken* token = peek();
    if (token == nullptr) return refuse("formula ends early");
    FormulaNode node;
    switch (token->kind) {
      case FormulaTokenKind::Number: {
        ++pos_;
        node.type = FormulaNode::Type::Number;
        node.number = std::strtod(std::string(token->text).c_str(), nullptr);
        return node;
      }
      case FormulaTokenKind::String: {
        ++pos_;
        node.type = FormulaNode::Type::Text;
        // Cuts off the enclosing quotes. Inside, a doubled quote stands for one: after copying a
        // quote the loop steps over its twin, so "a""b" yields a"b.
        std::string_view body = token->text.substr(1, token->text.size() - 2);
        for (std::size_t i = 0; i < body.size(); ++i) {
          node.text.push_back(body[i]);
          if (body[i] == '"') ++i;
        }
        return node;
      }
      case FormulaTokenKind::Boolean:
        ++pos_;
        node.type = FormulaNode::Type::Boolean;
        node.number = upper(token->text) == "TRUE" ? 1 : 0;
        return node;
      case FormulaTokenKind::Error: {
        ++pos_;
        node.type = FormulaNode::Type::Error;
        // An error word that error_text() doesn't produce is read as #NAME?.
        node.error = error_from_text(upper(token->text)).value_or(FormulaError::Name);
        return node;
      }
      case FormulaTokenKind::Reference: {
        ++pos_;
        // A reference that can't be followed doesn't fail the parse. It becomes a #REF! constant,
        // so that IFERROR and the like can still deal with it.
        auto reference = parse_reference(token->text);
        if (!reference || reference->shape == ReferenceShape::Invalid || !reference->external.empty() ||
            reference->last_sheet) {
          node.type = FormulaNode::Type::Error;
          node.error = FormulaError::Ref;
          return node;
        }
        node.type = FormulaNode::Type::Reference;
        node.reference = std::move(*reference);
        return node;
      }
      case FormulaTokenKind::Name:
        ++pos_;
        node.type = FormulaNode::Type::Name;
        node.text = std::string(token->text);
        return node;
      case FormulaTokenKind::Function:
        return call();
      case FormulaTokenKind::OpenParen: {
        ++pos_;
        // The inner node is returned as it is. Parentheses shape the tree but leave no node and
        // add no height.
        auto inner = comparison();
        if (!inner) return inner;
        if (peek() == nullptr || peek()->kind != FormulaTokenKind::CloseParen) return fail("missing \")\"");
        ++pos_;
        return inner;
      }
      case FormulaTokenKind::ArrayOpen:
        return array();
      case FormulaTokenKind::Operator:
      case FormulaTokenKind::CloseParen:
      case FormulaTokenKind::Separator:
        // Where an operand must stand: "=1+*2", "=(1+)", "=1+,".
        return refuse("operand missing before \"" + std::string(token->text) + "\"");
      default:
        return fail("unexpected \"" + std::string(token->text) + "\"");
    }
  }

  // Reads a name and its arguments. The name isn't looked up here, so a formula with an unknown
  // function still parses and the gap shows only in eval().
  Parsed call() {
    FormulaNode node;
    node.type = FormulaNode::Type::Call;
    std::string name = upper(tokens_[pos_].text);
    // Workbook files put these prefixes before newer functions. Without stripping them the name
    // would miss its key in library(): _XLFN.XLOOKUP has to become XLOOKUP.
    for (std::string_view prefix : {"_XLFN._XLWS.", "_XLFN.", "_XLWS."}) {
      if (name.starts_with(prefix)) name.erase(0, prefix.size());
    }
    node.text = std::move(name);
    ++pos_;
    if (peek() == nullptr || peek()->kind != FormulaTokenKind::OpenParen) return fail("missing \"(\" after a function");
    ++pos_;
    // Empty parentheses mean no arguments at all. Without this case TODAY() would get one Missing
    // argument and fail its check for an empty list.
    if (peek() != nullptr && peek()->kind == FormulaTokenKind::CloseParen) {
      ++pos_;
      return rooted(std::move(node));
    }
    for (;;) {
      // IF(A1,,2) gets three children with a Missing one in the middle. IF(A1,) gets two, because
      // a closing parenthesis right after a comma also marks an argument left out.
      const FormulaToken* token = peek();
      if (token == nullptr) return fail("missing \")\"");
      if (token->kind == FormulaTokenKind::Separator || token->kind == FormulaTokenKind::CloseParen) {
        node.children.emplace_back();  // an argument left out
      } else {
        auto argument = comparison();
        if (!argument) return argument;
        node.children.push_back(std::move(argument).value());
      }
      token = peek();
      if (token == nullptr) return fail("missing \")\"");
      ++pos_;
      if (token->kind == FormulaTokenKind::CloseParen) return rooted(std::move(node));
      if (token->kind != FormulaTokenKind::Separator || token->text != ",") return fail("expected \",\"");
    }
  }

  // Reads {1,2;3,4}: commas go on within a row, semicolons end it, and the elements land in one
  // list row by row.
  Parsed array() {
    ++pos_;
    FormulaNode node;
    node.type = FormulaNode::Type::Array;
    std::uint32_t columns = 0;
    std::uint32_t in_row = 0;
    for (;;) {
      // unary() is used rather than primary() so that {-1,2} works; operators between elements are
      // not read at this point.
      auto element = unary();
      if (!element) return element;
      const auto type = element->type;
      if (type != FormulaNode::Type::Number && type != FormulaNode::Type::Text && type != FormulaNode::Type::Boolean &&
          type != FormulaNode::Type::Error && type != FormulaNode::Type::Unary) {
        return fail("an array holds constants only");
      }
      node.children.push_back(std::move(element).value());
      ++in_row;
      const FormulaToken* token = peek();
      if (token == nullptr) return fail("missing \"}\"");
      ++pos_;
      if (token->kind == FormulaTokenKind::ArrayClose || token->text == ";") {
        // The first row sets the width and each later one must match. {1,2;3} fails, as its second
        // row holds 1 element where 2 are needed.
        if (columns == 0) columns = in_row;
        if (in_row != columns) return fail("array rows differ in length");
        in_row = 0;
        if (token->kind == FormulaTokenKind::ArrayClose) break;
      } else if (token->text != ",") {
        return fail("unexpected \"" + std::string(token->text) + "\" in an array");
      }
    }
    node.array_columns = columns;
    return rooted(std::move(node));
  }

  std::vector<FormulaToken> tokens_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// ---------------------------------------------------------------------------
// Values while evaluating: a single value, an area of cells or an array.

struct Matrix {
  // Values are stored row by row and there must be rows * columns of them. at() checks no bounds,
  // so callers compare the indexes with rows and columns first.
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::vector<FormulaValue> values;
  const FormulaValue& at(std::uint32_t r, std::uint32_t c) const { return values[std::size_t{r} * columns + c]; }
};

using Operand = std::variant<FormulaValue, CellArea, Matrix>;

FormulaValue err(FormulaError e) { return FormulaValue::of_error(e); }
// Results of arithmetic go through here, so an overflow to infinity or a NaN turns into #NUM! at
// once.
FormulaValue num(double v) { return std::isfinite(v) ? FormulaValue::of_number(v) : err(FormulaError::Num); }
FormulaValue boolean(bool v) { return FormulaValue::of_boolean(v); }
// An overlong text turns into #VALUE!, so the result isn't sure to be of kind Text.
FormulaValue text(std::string v) {
  return v.size() > kMaxTextBytes ? err(FormulaError::Value) : FormulaValue::of_text(std::move(v));
}

// Strips the space character alone; tabs and line breaks stay and make a number text unreadable.
std::string trim_spaces(std::string_view value) {
  const auto first = value.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return std::string(value.substr(first, value.find_last_not_of(' ') - first + 1));
}

// Text that reads as a number: digits with an optional sign, decimals,
// exponent, a trailing percent sign, or a time of day.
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
  // strtod stops at the first character it can't use. Comparing `end` with the end of the string
  // is what rejects "12abc".
  const double parsed = std::strtod(begin, &end);
  // strtod would also accept hexadecimal, "inf" and "nan". The letters excluded here rule those
  // out and leave e and E for exponents.
  if (end == begin + value.size() && std::isfinite(parsed) &&
      value.find_first_of("xXnNiI") == std::string::npos) {
    return percent ? parsed / 100 : parsed;
  }
  if (percent) return std::nullopt;
  unsigned hours = 0, minutes = 0;
  double seconds = 0;
  int used = 0;
  // "12:30" gives 12 and 30 with 5 characters used, hence (43200 + 1800) / 86400, about 0.5208 of
  // a day. Hours have no upper limit, so "36:00" is 1.5, but minutes must stay below 60.
  if (std::sscanf(value.c_str(), "%u:%u%n", &hours, &minutes, &used) == 2 && minutes < 60) {
    if (static_cast<std::size_t>(used) < value.size()) {
      int more = 0;
      // Whatever follows the minutes must be seconds and reach the end of the text. %n reports how
      // far sscanf got, so "1:30:15x" is refused.
      if (std::sscanf(value.c_str() + used, ":%lf%n", &seconds, &more) != 1 || used + more != static_cast<int>(value.size()) ||
          seconds >= 60 || seconds < 0) {
        return std::nullopt;
      }
    }
    return (hours * 3600.0 + minutes * 60.0 + seconds) / 86400.0;
  }
  return std::nullopt;
}

// A blank counts as 0, a boolean as 1 or 0, the text "50%" as 0.5, and text that is no number
// gives #VALUE!. Errors come back unchanged, so callers need only check the kind of the result.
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

// The text form that & and the text functions use: a blank is empty, a number has at most 15
// significant digits. Errors pass through as errors and must be checked before .text is read.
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

// Stricter with text than to_number() is: only the words TRUE and FALSE count, in any case, and
// "1" is #VALUE!.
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

// Blanks have no rank of their own because compare_values() replaces them before it asks.
int kind_rank(Kind kind) {
  switch (kind) {
    case Kind::Number: return 0;
    case Kind::Text: return 1;
    case Kind::Boolean: return 2;
    default: return 0;
  }
}

// Numbers sort before texts, texts before booleans; texts without regard to case.
int compare_values(const FormulaValue& a_in, const FormulaValue& b_in) {
  // A blank takes the neutral value of the other side: empty text, FALSE or 0. So a blank cell
  // equals both 0 and "", and two blanks are equal as 0 and 0. Callers sort out errors beforehand,
  // as they have no meaningful order.
  FormulaValue a = a_in, b = b_in;
  if (a.kind == Kind::Blank) a = b.kind == Kind::Text ? FormulaValue::of_text("") : b.kind == Kind::Boolean ? boolean(false) : num(0);
  if (b.kind == Kind::Blank) b = a.kind == Kind::Text ? FormulaValue::of_text("") : a.kind == Kind::Boolean ? boolean(false) : num(0);
  if (a.kind != b.kind) return kind_rank(a.kind) < kind_rank(b.kind) ? -1 : 1;
  if (a.kind == Kind::Text) {
    const std::string x = lower(a.text), y = lower(b.text);
    return x < y ? -1 : (x == y ? 0 : 1);
  }
  return a.number < b.number ? -1 : (a.number == b.number ? 0 : 1);
}

// Wildcard match: * any run, ? one character, ~ escapes; no regard to case.
bool wildcard_match(std::string_view pattern, std::string_view value) {
  // Runs through both texts once and remembers only the last *. `star` is its place in the
  // pattern, `mark` the place in the value up to which it has swallowed characters.
  std::size_t p = 0, v = 0, star = std::string_view::npos, mark = 0;
  auto same = [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); };
  while (v < value.size()) {
    // An escape takes two pattern characters and one value character, so "~*" matches a real
    // asterisk. It must be tested before the * branch.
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
      // On a mismatch the last * takes one more character and matching resumes behind it. For
      // "a*cd" against "acxcd", the c after * fits the first c, d fails on x, and the star grows
      // until "cd" fits at the end.
      p = star + 1;
      v = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// ~ counts too: a pattern with an escape but no real wildcard still has to go through
// wildcard_match().
bool has_wildcards(std::string_view text) { return text.find_first_of("*?~") != std::string_view::npos; }

// A parsed condition such as ">=10". Without an operator the comparison is for equality.
struct Criterion {
  std::string op = "=";
  FormulaValue operand;
};

// Splits a condition into operator and operand. Conditions that aren't text, such as the number 5
// or TRUE, are compared for equality as they are.
Criterion make_criterion(const FormulaValue& value) {
  Criterion criterion;
  if (value.kind != Kind::Text) {
    criterion.operand = value;
    return criterion;
  }
  std::string_view body = value.text;
  // Two-character operators come first. If "<" were tried before "<=", the condition "<=5" would
  // become "less than the text =5".
  for (std::string_view op : {"<=", ">=", "<>", "<", ">", "="}) {
    if (body.starts_with(op)) {
      criterion.op = std::string(op);
      body.remove_prefix(op.size());
      break;
    }
  }
  // The rest takes the most specific kind it can be read as: "10" a number, "true" a boolean,
  // "#n/a" an error, anything else text. The kind matters, as criterion_matches() compares by
  // kind.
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

// Equal lengths are required first, then bytes are compared without regard to ASCII case.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Decides one cell against one condition. Errors in cells are just cells that match or don't; they
// don't become the result.
bool criterion_matches(const Criterion& criterion, const FormulaValue& cell) {
  const FormulaValue& want = criterion.operand;
  // An empty operand asks for emptiness: "=" finds blank cells and empty texts, "<>" finds the
  // rest.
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
      // A number also finds text that reads as that number, so the condition 5 matches the text
      // "5". A blank cell doesn't match 0 here, unlike in compare_values().
      const auto parsed = parse_number_text(cell.text);
      equal = parsed && *parsed == want.number;
    } else {
      equal = cell.kind == want.kind && cell.number == want.number;
    }
    // "<>" is the plain opposite of "=", so a blank cell satisfies "<>5". matching_offsets() has
    // to allow for this before it skips blank cells.
    return criterion.op == "=" ? equal : !equal;
  }
  // Ordering compares like with like only.
  if (cell.kind != want.kind || cell.kind == Kind::Error || cell.kind == Kind::Blank) return false;
  const int order = compare_values(cell, want);
  if (criterion.op == "<") return order < 0;
  if (criterion.op == ">") return order > 0;
  if (criterion.op == "<=") return order <= 0;
  return order >= 0;
}

// Days from 1970-01-01 to a date in the Gregorian calendar. The year is taken to begin in March,
// which puts the leap day at its end, and years are grouped into eras of 400, each 146,097 days
// long. For 1970-01-01 the era days add up to 719,468, which the last line takes off again, giving
// 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months count from March as 0, so January is 10 and February 11. The fraction 153/5 follows the
  // 31 and 30 day pattern: for 1 January it gives (1530 + 2) / 5 = 306 days since 1 March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The exact reverse of days_from_civil(): era, year within the era, day of the March-based year,
// then month and day. Day 0 gives month index 10, which turns back into January and adds 1 to the
// year.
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
  return {y + (m <= 2), m, d};
}

// The day before serial 1, so 1900-01-01 lies one day after it and gets serial 1. It must stay
// above the functions that subtract it.
const std::int64_t kEpoch = days_from_civil(1899, 12, 31);

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
unsigned days_in_month(std::int64_t year, unsigned month) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

}  // namespace

// Day number of a date as cells store it. Month 14 of 2023 becomes February 2024, and month 0
// becomes December of the year before. 28 February 1900 is 59 and 1 March 1900 is 61.
double date_serial(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Months and days outside their range roll over into the next unit.
  year += (month - 1) >= 0 ? (month - 1) / 12 : -((12 - month) / 12);
  // The remainder is lifted by 12 because % keeps the sign of the left side: for month 0 it is -1,
  // which becomes 11 and then 12. The year has to be adjusted first, while `month` still holds the
  // original number.
  month = ((month - 1) % 12 + 12) % 12 + 1;
  // The day is added to the first of the month as a plain count, so day 0 is the last day of the
  // month before and day 32 of January is 1 February.
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), 1) + day - 1 - kEpoch;
  // Serial 60 is the 29 February 1900 that spreadsheet calendars count.
  return static_cast<double>(days >= 60 ? days + 1 : days);
}

// Reverse of date_serial(), ignoring the time of day. Negative, non-finite and too large serials
// give nothing.
std::optional<CivilDate> serial_date(double serial) {
  if (!std::isfinite(serial) || serial < 0 || serial >= 2958466) return std::nullopt;
  std::int64_t days = static_cast<std::int64_t>(std::floor(serial));
  // Serials 60 and 0 have no real calendar day behind them, so they are answered directly. Serial
  // 0 yields a day of 0, which callers that compute with the day must be ready for.
  if (days == 60) return CivilDate{1900, 2, 29};
  if (days == 0) return CivilDate{1900, 1, 0};
  // Takes out the day that date_serial() put in from serial 61 on; without this each later date
  // would be one day late.
  if (days > 60) --days;
  return civil_from_days(kEpoch + days);
}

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

// Compares exactly, so callers pass upper-case text when the case may vary.
std::optional<FormulaError> error_from_text(std::string_view text) {
  for (auto error : {FormulaError::Null, FormulaError::Div0, FormulaError::Value, FormulaError::Ref, FormulaError::Name,
                     FormulaError::Num, FormulaError::NA}) {
    if (text == error_text(error)) return error;
  }
  return std::nullopt;
}

// Uses 15 significant digits, which hides the noise of binary fractions: 0.1+0.2 gives "0.3".
// Testing for zero first also keeps a negative zero from showing its sign.
std::string number_to_text(double value) {
  if (value == 0) return "0";
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.15G", value);
  std::string out = buffer;
  // "1.5E+20" keeps its form; "1.50000000000000E+20" never appears with %G.
  const auto e = out.find('E');
  // The exponent is split into sign and digits, and leading zeros go until two digits are left.
  // 1E+20 therefore stays as it is.
  if (e != std::string::npos) {
    std::string mantissa = out.substr(0, e), exponent = out.substr(e + 1);
    const char sign = exponent[0];
    exponent.erase(0, 1);
    while (exponent.size() > 2 && exponent[0] == '0') exponent.erase(0, 1);
    out = mantissa + "E" + sign + exponent;
  }
  return out;
}

// The tree is shared and constant, so one parsed formula can be evaluated many times and copied
// cheaply.
Result<ParsedFormula, std::string> parse_formula(std::string_view formula) {
  auto tokens = tokenize_formula(formula);
  if (!tokens) return make_err(std::move(tokens).error());
  Parser parser(std::move(tokens).value());
  auto node = parser.parse();
  if (!node) return make_err(std::move(node).error());
  return ParsedFormula{std::make_shared<const FormulaNode>(std::move(node).value())};
}

// Gives a reason only when a formula should be turned away: a forbidden character, text the
// tokenizer can't split, a missing operand or too much nesting. For other parse failures `refusal`
// is still empty, so nothing is returned and the formula may stand although it can't be computed.
std::optional<std::string> formula_refusal(std::string_view formula) {
  if (auto forbidden = first_forbidden_character(formula); !forbidden.empty()) {
    return "holds " + forbidden + ", a character a workbook cannot store in a formula";
  }
  auto tokens = tokenize_formula(formula);
  if (!tokens) return std::move(tokens).error();
  Parser parser(std::move(tokens).value());
  if (parser.parse()) return std::nullopt;
  return parser.refusal;
}

namespace {
FormulaValue value_of_cell(const Workbook& workbook, const Sheet& sheet, const Cell& cell);
}  // namespace

// Binary search by row, then column. It returns a blank for a cell that isn't stored.
FormulaValue stored_cell_value(const Workbook& workbook, const Sheet& sheet, std::uint32_t row, std::uint32_t column) {
  const auto found = std::lower_bound(sheet.cells.begin(), sheet.cells.end(), std::pair{row, column},
                                      [](const Cell& cell, const std::pair<std::uint32_t, std::uint32_t>& key) {
                                        return cell.row != key.first ? cell.row < key.first : cell.column < key.second;
                                      });
  // lower_bound gives the first cell not before the wanted one, which may be a later cell, so the
  // position has to be compared again.
  if (found == sheet.cells.end() || found->row != row || found->column != column) return {};
  return value_of_cell(workbook, sheet, *found);
}

namespace {

// Translates a stored cell into a formula value. For a cell with a formula this is the stored
// result; nothing is computed again here, so the order in which cells are recalculated is up to
// the caller.
FormulaValue value_of_cell(const Workbook& workbook, const Sheet& sheet, const Cell& cell) {
  switch (cell.kind) {
    case CellKind::Blank: return {};
    case CellKind::Number: return FormulaValue::of_number(cell.value.number);
    case CellKind::Boolean: return FormulaValue::of_boolean(cell.value.number != 0);
    case CellKind::SharedString:
      // An index past the end of the shared strings reads as blank instead of reaching outside the
      // table.
      return cell.value.index < workbook.shared_strings.size() ? FormulaValue::of_text(workbook.shared_strings[cell.value.index])
                                                               : FormulaValue{};
    case CellKind::Error: return err(error_from_text(sheet.texts[cell.value.index]).value_or(FormulaError::Value));
    case CellKind::FormulaText:
    case CellKind::InlineString: return FormulaValue::of_text(std::string(sheet.texts[cell.value.index]));
    case CellKind::Date: return FormulaValue::of_text(std::string(sheet.texts[cell.value.index]));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Evaluation

std::optional<std::uint32_t> find_sheet(const Workbook& workbook, std::string_view name) {
  for (std::uint32_t i = 0; i < workbook.sheets.size(); ++i) {
    if (same_sheet_name(workbook.sheets[i].name, name)) return i;
  }
  return std::nullopt;
}

// Turns a parsed reference into a concrete area. A named sheet that isn't in the workbook gives
// nothing, which eval() turns into #REF! and collect_precedents() leaves out; a reference without
// a sheet belongs to `own_sheet`.
std::optional<CellArea> resolve_reference(const Reference& reference, const Workbook& workbook, std::uint32_t own_sheet) {
  CellArea area;
  if (reference.sheet) {
    auto sheet = find_sheet(workbook, *reference.sheet);
    if (!sheet) return std::nullopt;
    area.sheet = *sheet;
  } else {
    area.sheet = own_sheet;
  }
  area.first_row = reference.first_row;
  area.first_column = reference.first_column;
  area.last_row = reference.last_row;
  area.last_column = reference.last_column;
  // Fills in what the shape leaves open: a cell ends where it begins, A:C runs over all rows, 2:5
  // over all columns.
  if (reference.shape == ReferenceShape::Cell) {
    area.last_row = area.first_row;
    area.last_column = area.first_column;
  } else if (reference.shape == ReferenceShape::Columns) {
    area.first_row = 0;
    area.last_row = kMaxRow;
  } else if (reference.shape == ReferenceShape::Rows) {
    area.first_column = 0;
    area.last_column = kMaxColumn;
  }
  // References may be written backwards. B5:A1 becomes A1:B5, and later code relies on first not
  // being above last when it subtracts.
  if (area.first_row > area.last_row) std::swap(area.first_row, area.last_row);
  if (area.first_column > area.last_column) std::swap(area.first_column, area.last_column);
  return area;
}

// Looks up a defined name as seen from a sheet: one local to that sheet wins over one of the whole
// workbook, wherever they stand in the list.
const DefinedName* find_name(const Workbook& workbook, std::string_view name, std::uint32_t sheet) {
  // "[0]!Total" is the workbook's own name; "Sheet1!Total" or "'Q 1'!Total"
  // the name as that sheet sees it.
  if (name.starts_with("[0]!")) {
    name.remove_prefix(4);
    // No sheet has this index, so local names can't match and only the workbook's own is found.
    sheet = std::numeric_limits<std::uint32_t>::max();
  } else if (const auto bang = name.rfind('!'); bang != std::string_view::npos && name.find('[') > bang) {
    std::string owner(name.substr(0, bang));
    // Takes off the quotes around a sheet name and turns doubled apostrophes into one, so
    // 'It''s'!Total looks for the sheet It's.
    if (owner.size() >= 2 && owner.front() == '\'' && owner.back() == '\'') {
      std::string plain;
      for (std::size_t i = 1; i + 1 < owner.size(); ++i) {
        plain += owner[i];
        if (owner[i] == '\'' && owner[i + 1] == '\'') ++i;
      }
      owner = std::move(plain);
    }
    name.remove_prefix(bang + 1);
    // If no sheet carries the given name, this value stays and only a workbook-wide name can
    // match.
    sheet = std::numeric_limits<std::uint32_t>::max();
    for (std::uint32_t i = 0; i < workbook.sheets.size(); ++i) {
      if (same_sheet_name(workbook.sheets[i].name, owner)) sheet = i;
    }
  }
  const DefinedName* global = nullptr;
  for (const auto& defined : workbook.defined_names) {
    if (!same_sheet_name(defined.name, name)) continue;
    // A local name can be returned at once. A workbook-wide one has to wait until the loop ends,
    // since a local one may still follow.
    if (defined.local_sheet && *defined.local_sheet == sheet) return &defined;
    if (!defined.local_sheet) global = &defined;
  }
  return global;
}

struct Unsupported {
  std::string name;
};

// Thrown when an evaluation has spent its budget; caught where it began.
struct BudgetSpent {};

class Evaluator;
using Args = std::vector<Operand>;
using Function = Operand (*)(Evaluator&, Args&);

// Declared ahead because the Evaluator calls the functions and the functions in turn need the
// complete Evaluator.
const std::unordered_map<std::string, Function>& library();

// Computes one formula. It holds the workbook by reference, so that must outlive it, and it counts
// its spending over its whole life, so use a fresh one for each evaluation.
class Evaluator {
 public:
  Evaluator(const Workbook& workbook, const EvaluationContext& context) : workbook_(workbook), context_(context) {}

  const Workbook& workbook() const { return workbook_; }
  const EvaluationContext& context() const { return context_; }
  // First function name that library() doesn't know. Once set, evaluate_formula() discards the
  // value, even if that function stood in a branch that wasn't chosen.
  std::optional<std::string> unsupported;

  // Computes a node as seen from `sheet`, which references without a sheet name refer to. The
  // result may be an area or an array; only at the end or inside a function is it cut down to one
  // value.
  Operand eval(const FormulaNode& node, std::uint32_t sheet) {
    using T = FormulaNode::Type;
    switch (node.type) {
      case T::Number: return num(node.number);
      case T::Text: return FormulaValue::of_text(node.text);
      case T::Boolean: return boolean(node.number != 0);
      case T::Error: return err(node.error);
      case T::Missing: return FormulaValue{};
      case T::Reference: {
        // The area is passed on unread. ROW, INDEX, SUMIF and the ":" operator need to know where
        // the cells are, not only what they hold.
        auto area = resolve_reference(node.reference, workbook_, sheet);
        if (!area) return err(FormulaError::Ref);
        return *area;
      }
      case T::Name: return eval_name(node.text, sheet);
      case T::Unary: return map_unary(eval(node.children[0], sheet), [](const FormulaValue& v) {
          auto n = to_number(v);
          return n.kind == Kind::Error ? n : num(-n.number);
        });
      case T::Percent: return eval_percent(node, sheet);
      case T::Binary: return eval_binary(node, sheet);
      case T::Array: {
        Matrix matrix;
        matrix.columns = node.array_columns;
        // An array literal has a width of at least 1; the max() guards the division all the same.
        matrix.rows = static_cast<std::uint32_t>(node.children.size() / std::max<std::uint32_t>(1, node.array_columns));
        for (const auto& child : node.children) matrix.values.push_back(scalar(eval(child, sheet)));
        return matrix;
      }
      case T::Call: {
        const auto& functions = library();
        const auto found = functions.find(node.text);
        if (found == functions.end()) {
          if (!unsupported) unsupported = node.text;
          return err(FormulaError::Name);
        }
        // All arguments are computed before the function runs, both branches of IF included. An
        // error in one of them is just a value, and it affects the result only if the function
        // uses it.
        Args args;
        args.reserve(node.children.size());
        std::vector<std::size_t> left_out;
        for (const auto& child : node.children) {
          if (child.type == T::Missing) left_out.push_back(args.size());
          args.push_back(child.type == T::Missing ? Operand(FormulaValue{}) : eval(child, sheet));
        }
        // Must be set after the loop above: a call among the arguments sets this pointer for
        // itself and clears it when done. It points at a local list, so it has to be cleared
        // before the return.
        current_missing_ = &left_out;
        Operand result = found->second(*this, args);
        current_missing_ = nullptr;
        return result;
      }
    }
    return err(FormulaError::Value);
  }

  // Whether argument `index` of the call being run was left out ("IF(A1,,2)").
  bool missing(std::size_t index) const {
    return current_missing_ != nullptr &&
           std::find(current_missing_->begin(), current_missing_->end(), index) != current_missing_->end();
  }

  FormulaValue cell(std::uint32_t sheet, std::uint32_t row, std::uint32_t column) const {
    return stored_cell_value(workbook_, workbook_.sheets[sheet], row, column);
  }

  // A single value from an operand: an area gives the cell in the formula's
  // own row or column (or its only cell), an array its first element.
  FormulaValue scalar(const Operand& operand) const {
    // Example for an area: =A1:A10 in row 3 gives A3, and in row 20, which the area doesn't reach,
    // #VALUE!. Areas with several rows and columns have no single answer and give #VALUE! too.
    if (const auto* value = std::get_if<FormulaValue>(&operand)) return *value;
    if (const auto* matrix = std::get_if<Matrix>(&operand)) {
      return matrix->values.empty() ? err(FormulaError::Value) : matrix->values[0];
    }
    const CellArea& area = std::get<CellArea>(operand);
    if (area.first_row == area.last_row && area.first_column == area.last_column) {
      return cell(area.sheet, area.first_row, area.first_column);
    }
    if (area.first_column == area.last_column && context_.row >= area.first_row && context_.row <= area.last_row) {
      return cell(area.sheet, context_.row, area.first_column);
    }
    if (area.first_row == area.last_row && context_.column >= area.first_column && context_.column <= area.last_column) {
      return cell(area.sheet, area.first_row, context_.column);
    }
    return err(FormulaError::Value);
  }

  // Every value of an operand in row order; areas visit stored cells only
  // unless `dense`.
  template <typename Visit>
  void each(const Operand& operand, Visit&& visit) const {
    if (const auto* value = std::get_if<FormulaValue>(&operand)) {
      visit(*value);
      return;
    }
    if (const auto* matrix = std::get_if<Matrix>(&operand)) {
      for (const auto& value : matrix->values) visit(value);
      return;
    }
    const CellArea& area = std::get<CellArea>(operand);
    const Sheet& sheet = workbook_.sheets[area.sheet];
    // Starts at the first stored cell at or after the top-left corner and moves in row order.
    // Cells are sorted across the full width of the sheet, so those beside the area have to be
    // jumped over.
    auto it = lower(sheet, area.first_row, area.first_column);
    while (it != sheet.cells.end() && it->row <= area.last_row) {
      visited();
      // Right of the area: continue in the next row. Left of it: jump to the first wanted column
      // in the same row. Both are fresh binary searches, so a narrow area in a wide sheet doesn't
      // walk through each cell in between.
      if (it->column > area.last_column) {
        it = lower(sheet, it->row + 1, area.first_column);
        continue;
      }
      if (it->column < area.first_column) {
        it = lower(sheet, it->row, area.first_column);
        continue;
      }
      visit(value_of_cell(workbook_, sheet, *it));
      ++it;
    }
  }

  // Throws from deep inside a scan, so callers of each() and each_position() must not rely on code
  // after them being reached.
  void visited() const {
    if (++visits_ > kMaxVisits) throw BudgetSpent{};
  }

  // Room for `values` more grid values, or the evaluation ends.
  void hold(std::uint64_t values) const {
    // A running total for the whole evaluation; a grid that has been dropped is not taken off
    // again. 8 grids of a million values just fit. Call it before the memory is reserved.
    grid_values_ += values;
    if (grid_values_ > kMaxGridValues) throw BudgetSpent{};
  }

  // The operand as a dense grid (areas limited to the sheet's used rows).
  Matrix grid(const Operand& operand) const {
    // Used where cells must line up by position, blanks included. The copy may be large, so
    // functions that only add up or count use each() instead.
    Matrix matrix;
    if (const auto* value = std::get_if<FormulaValue>(&operand)) {
      matrix.rows = matrix.columns = 1;
      matrix.values.push_back(*value);
      return matrix;
    }
    if (const auto* array = std::get_if<Matrix>(&operand)) return *array;
    CellArea area = std::get<CellArea>(operand);
    const Sheet& sheet = workbook_.sheets[area.sheet];
    // Cells are sorted by row, so the last one gives the highest used row. Columns have no such
    // order and need a look at each cell.
    const std::uint32_t used_rows = sheet.cells.empty() ? 0 : sheet.cells.back().row;
    std::uint32_t used_columns = 0;
    // Only wide spans are trimmed, to the last used column. max() keeps the last column from
    // falling before the first when the area lies right of all the data.
    if (area.last_column - area.first_column > 1024) {
      for (const auto& c : sheet.cells) used_columns = std::max<std::uint32_t>(used_columns, c.column);
      area.last_column = std::max(area.first_column, std::min(area.last_column, used_columns));
    }
    // With data down to row 100, A:A shrinks from 1,048,576 rows to 100. An area spanning up to
    // 1,025 rows keeps its full size.
    if (area.last_row - area.first_row > 1024) area.last_row = std::max(area.first_row, std::min(area.last_row, used_rows));
    matrix.rows = area.last_row - area.first_row + 1;
    matrix.columns = area.last_column - area.first_column + 1;
    hold(std::uint64_t{matrix.rows} * matrix.columns);
    // Starts out all blank, so that only stored cells have to be filled in below.
    matrix.values.assign(std::size_t{matrix.rows} * matrix.columns, FormulaValue{});
    // Positions are made relative to the area: in B2:C3, cell C3 is row offset 1 and column offset
    // 1, hence index 1 * 2 + 1 = 3.
    each_position(area, [&](std::uint32_t r, std::uint32_t c, FormulaValue value) {
      matrix.values[std::size_t{r - area.first_row} * matrix.columns + (c - area.first_column)] = std::move(value);
    });
    return matrix;
  }

  template <typename Visit>
  void each_position(const CellArea& area, Visit&& visit) const {
    const Sheet& sheet = workbook_.sheets[area.sheet];
    auto it = lower(sheet, area.first_row, area.first_column);
    while (it != sheet.cells.end() && it->row <= area.last_row) {
      visited();
      if (it->column > area.last_column) {
        it = lower(sheet, it->row + 1, area.first_column);
        continue;
      }
      if (it->column < area.first_column) {
        it = lower(sheet, it->row, area.first_column);
        continue;
      }
      visit(it->row, it->column, value_of_cell(workbook_, sheet, *it));
      ++it;
    }
  }

 private:
  // First stored cell at or after a position. The comparison must agree with the order the cells
  // are sorted in. Inside the class it hides the free function lower() for texts.
  static std::vector<Cell>::const_iterator lower(const Sheet& sheet, std::uint32_t row, std::uint32_t column) {
    return std::lower_bound(sheet.cells.begin(), sheet.cells.end(), std::pair{row, column},
                            [](const Cell& cell, const std::pair<std::uint32_t, std::uint32_t>& key) {
                              return cell.row != key.first ? cell.row < key.first : cell.column < key.second;
                            });
  }

  Operand eval_name(const std::string& name, std::uint32_t sheet) {
    const DefinedName* defined = find_name(workbook_, name, sheet);
    // Without the depth count, a name whose definition leads back to itself would recurse without
    // end.
    if (defined == nullptr || ++name_depth_ > 16) return err(FormulaError::Name);
    auto parsed = parse_formula(defined->text);
    // References inside the definition are read from the sheet the name belongs to, or from the
    // sheet of the formula for a workbook-wide name. A definition that doesn't parse gives #NAME?.
    Operand result = parsed ? eval(*parsed->root, defined->local_sheet.value_or(sheet)) : Operand(err(FormulaError::Name));
    --name_depth_;
    return result;
  }

  template <typename F>
  Operand map_unary(const Operand& operand, F f) {
    // A single value stays single; areas and arrays become an array of the same shape with `f`
    // applied to each element, blanks included.
    if (std::holds_alternative<FormulaValue>(operand)) return f(std::get<FormulaValue>(operand));
    Matrix matrix = grid(operand);
    for (auto& value : matrix.values) value = f(value);
    return matrix;
  }

  // Computes one operator on two single values. The left error wins if both sides hold one.
  // Everything not named above the last three lines is ^.
  static FormulaValue apply_binary(const std::string& op, const FormulaValue& a, const FormulaValue& b) {
    if (op == "&") {
      auto x = to_text(a);
      if (x.kind == Kind::Error) return x;
      auto y = to_text(b);
      if (y.kind == Kind::Error) return y;
      return text(x.text + y.text);
    }
    if (op == "=" || op == "<>" || op == "<" || op == ">" || op == "<=" || op == ">=") {
      if (a.kind == Kind::Error) return a;
      if (b.kind == Kind::Error) return b;
      const int order = compare_values(a, b);
      if (op == "=") return boolean(order == 0);
      if (op == "<>") return boolean(order != 0);
      if (op == "<") return boolean(order < 0);
      if (op == ">") return boolean(order > 0);
      if (op == "<=") return boolean(order <= 0);
      return boolean(order >= 0);
    }
    auto x = to_number(a);
    if (x.kind == Kind::Error) return x;
    auto y = to_number(b);
    if (y.kind == Kind::Error) return y;
    if (op == "+") return num(x.number + y.number);
    if (op == "-") return num(x.number - y.number);
    if (op == "*") return num(x.number * y.number);
    // Blanks count as 0, so dividing by an empty cell gives #DIV/0! as well.
    if (op == "/") return y.number == 0 ? err(FormulaError::Div0) : num(x.number / y.number);
    // The two special cases of ^ with a base of 0. Other results that aren't real numbers, such as
    // (-8)^0.5, come out of std::pow as NaN, and num() makes them #NUM!.
    if (x.number == 0 && y.number == 0) return err(FormulaError::Num);
    if (x.number == 0 && y.number < 0) return err(FormulaError::Div0);
    return num(std::pow(x.number, y.number));
  }

  // "1%%%…" nests as deep as it is long; taken in a loop like operator chains.
  Operand eval_percent(const FormulaNode& node, std::uint32_t sheet) {
    std::size_t times = 0;
    const FormulaNode* operand = &node;
    // Counts the percent nodes down to the first other node, then divides by 100 that many times.
    while (operand->type == FormulaNode::Type::Percent) {
      ++times;
      operand = &operand->children[0];
    }
    Operand value = eval(*operand, sheet);
    for (; times > 0; --times) {
      value = map_unary(value, [](const FormulaValue& v) {
        auto n = to_number(v);
        return n.kind == Kind::Error ? n : num(n.number / 100);
      });
    }
    return value;
  }

  // A chain of operators ("1+2+3+…") is a tree leaning left as far as the
  // chain is long: its left spine is walked in a loop, so the stack grows
  // only with the nesting of right operands and parentheses.
  Operand eval_binary(const FormulaNode& node, std::uint32_t sheet) {
    std::vector<const FormulaNode*> spine;
    const FormulaNode* leftmost = &node;
    // For 1+2+3 the spine holds the outer sum, then the inner one, and leftmost is the 1.
    while (leftmost->type == FormulaNode::Type::Binary) {
      spine.push_back(leftmost);
      leftmost = &leftmost->children[0];
    }
    Operand value = eval(*leftmost, sheet);
    // Runs backwards, innermost operator first: 1+2, then +3. Left operands are thus computed
    // before right ones, as in plain recursion.
    for (auto at = spine.rbegin(); at != spine.rend(); ++at) {
      Operand right = eval((*at)->children[1], sheet);
      value = combine(**at, std::move(value), std::move(right));
    }
    return value;
  }

  // Applies one operator to two finished operands. ":" is handled first, as it alone needs the
  // areas and not their values.
  Operand combine(const FormulaNode& node, Operand left, Operand right) {
    if (node.text == ":") {
      const auto* a = std::get_if<CellArea>(&left);
      const auto* b = std::get_if<CellArea>(&right);
      // Both ends must be areas on the same sheet. The result is the box around both, so
      // A1:INDEX(A1:A9,3) becomes A1:A3.
      if (a == nullptr || b == nullptr || a->sheet != b->sheet) return err(FormulaError::Value);
      return CellArea{a->sheet, std::min(a->first_row, b->first_row), std::min(a->first_column, b->first_column),
                      std::max(a->last_row, b->last_row), std::max(a->last_column, b->last_column)};
    }
    // The common case skips building grids, so such a step adds nothing to the count that hold()
    // keeps.
    const bool left_single = is_single(left), right_single = is_single(right);
    if (left_single && right_single) return apply_binary(node.text, scalar(left), scalar(right));
    // Arrays combine element by element; a single value or a single row or
    // column is repeated to the other's size.
    const Matrix x = grid(left), y = grid(right);
    Matrix out;
    // A column of 3 rows with a row of 2 cells gives 3 x 2. With 3 rows against 2, the third row
    // has no partner and each of its elements is #N/A.
    out.rows = std::max(x.rows, y.rows);
    out.columns = std::max(x.columns, y.columns);
    hold(std::uint64_t{out.rows} * out.columns);
    out.values.reserve(std::size_t{out.rows} * out.columns);
    for (std::uint32_t r = 0; r < out.rows; ++r) {
      for (std::uint32_t c = 0; c < out.columns; ++c) {
        const FormulaValue* a = element(x, r, c);
        const FormulaValue* b = element(y, r, c);
        out.values.push_back(a == nullptr || b == nullptr ? err(FormulaError::NA) : apply_binary(node.text, *a, *b));
      }
    }
    return out;
  }

  static const FormulaValue* element(const Matrix& m, std::uint32_t r, std::uint32_t c) {
    // An extent of 1 is read at index 0 for any position, which is how single rows and columns
    // repeat. Past the end the answer is null.
    const std::uint32_t rr = m.rows == 1 ? 0 : r, cc = m.columns == 1 ? 0 : c;
    if (rr >= m.rows || cc >= m.columns) return nullptr;
    return &m.at(rr, cc);
  }

  static bool is_single(const Operand& operand) {
    if (std::holds_alternative<FormulaValue>(operand)) return true;
    if (const auto* area = std::get_if<CellArea>(&operand)) {
      return area->first_row == area->last_row && area->first_column == area->last_column;
    }
    const auto& m = std::get<Matrix>(operand);
    return m.rows == 1 && m.columns == 1;
  }

  const Workbook& workbook_;
  EvaluationContext context_;
  // Valid only while a library function is running; null the rest of the time.
  const std::vector<std::size_t>* current_missing_ = nullptr;
  int name_depth_ = 0;
  // These two counters are mutable because the scans and grid() are const but still have to be
  // paid for.
  mutable std::uint64_t grid_values_ = 0;
  mutable std::uint64_t visits_ = 0;
};

}  // namespace

// Outcomes to tell apart: a value, which may be a formula error; a budget that ran out; or an
// unknown function, with its name in `unsupported`. In the last two `evaluated` is false and no
// value should be taken from the result.
Evaluation evaluate_formula(const ParsedFormula& formula, const Workbook& workbook, const EvaluationContext& context) {
  Evaluator evaluator(workbook, context);
  Evaluation out;
  Operand result;
  try {
    result = evaluator.eval(*formula.root, context.sheet);
  } catch (const BudgetSpent&) {
    // Too costly to compute here: the cell keeps the result it has, as
    // for a function outside the library.
    out.evaluated = false;
    return out;
  }
  // Checked before the value is used. The unknown function left a #NAME? behind that might
  // otherwise be taken for the true result, or be hidden by IFERROR.
  if (evaluator.unsupported) {
    out.evaluated = false;
    out.unsupported = *evaluator.unsupported;
    return out;
  }
  // A cell holds one value, so an area is cut down to the cell in its own row or column and an
  // array to its first element.
  out.value = evaluator.scalar(result);
  if (out.value.kind == Kind::Number && !std::isfinite(out.value.number)) out.value = err(FormulaError::Num);
  return out;
}

namespace {

// Walks the whole tree and adds each reference as an area, following defined names into their
// definitions. Only a step into a name raises `depth`, so plain nesting isn't limited here, while
// names that refer to each other come to an end.
void collect_precedents(const FormulaNode& node, const Workbook& workbook, std::uint32_t sheet, std::vector<CellArea>& out,
                        int depth) {
  if (node.type == FormulaNode::Type::Reference) {
    if (auto area = resolve_reference(node.reference, workbook, sheet)) out.push_back(*area);
  } else if (node.type == FormulaNode::Type::Name && depth < 16) {
    if (const DefinedName* defined = find_name(workbook, node.text, sheet)) {
      if (auto parsed = parse_formula(defined->text)) {
        collect_precedents(*parsed->root, workbook, defined->local_sheet.value_or(sheet), out, depth + 1);
      }
    }
  }
  for (const auto& child : node.children) collect_precedents(child, workbook, sheet, out, depth);
}

}  // namespace

// Areas may repeat or overlap. They come from the text of the formula: cells that INDEX picks lie
// within the area listed for its argument, and both branches of an IF are included.
std::vector<CellArea> formula_precedents(const ParsedFormula& formula, const Workbook& workbook, std::uint32_t own_sheet) {
  std::vector<CellArea> out;
  collect_precedents(*formula.root, workbook, own_sheet, out, 0);
  return out;
}


// ---------------------------------------------------------------------------
// The function library

namespace {

// The macros below return from the function that uses them as soon as an error turns up. They
// expect parameters named `e` and `a`, and they expand to several statements, so they can't serve
// as the body of an if without braces.
#define SCALAR(var, i)                         \
  FormulaValue var = e.scalar(a[i]);           \
  if (var.kind == Kind::Error) return var
// Reads argument i as a number into a new variable, returning #VALUE! for text that is no number.
// Check the argument count first, since a[i] isn't checked.
#define NUMBER(var, i)                                    \
  double var = 0;                                         \
  {                                                       \
    FormulaValue var##_value = to_number(e.scalar(a[i])); \
    if (var##_value.kind == Kind::Error) return var##_value; \
    var = var##_value.number;                             \
  }
#define TEXT(var, i)                                   \
  std::string var;                                     \
  {                                                    \
    FormulaValue var##_value = to_text(e.scalar(a[i])); \
    if (var##_value.kind == Kind::Error) return var##_value; \
    var = std::move(var##_value.text);                 \
  }
// Rejects a wrong number of arguments with #VALUE!. It belongs at the top, before any a[i] is
// touched.
#define ARITY(low, high) \
  if (a.size() + 1 < std::size_t{low} + 1 || a.size() > (high)) return err(FormulaError::Value)

// A value typed into the call or computed by an operator or function, as opposed to cells or an
// array. Several functions are stricter with the former.
bool is_direct(const Operand& operand) { return std::holds_alternative<FormulaValue>(operand); }

// Numbers of the arguments as SUM sees them: values given directly are
// coerced (text that is no number is an error); in areas and arrays only
// numbers count. The first error met is the result.
std::optional<FormulaValue> collect_numbers(Evaluator& e, const Args& a, std::vector<double>& out) {
  // SUM("3",TRUE) is 4, while the text "3" or a TRUE inside an area is passed over. each() can't
  // be stopped early, so after the first error the visitor merely ignores the rest.
  std::optional<FormulaValue> error;
  for (const auto& operand : a) {
    if (is_direct(operand)) {
      const auto& value = std::get<FormulaValue>(operand);
      // Covers arguments left out, so AVERAGE(4,) is 4 and not 2.
      if (value.kind == Kind::Blank) continue;
      auto number = to_number(value);
      if (number.kind == Kind::Error) return number;
      out.push_back(number.number);
      continue;
    }
    e.each(operand, [&](const FormulaValue& value) {
      if (error) return;
      if (value.kind == Kind::Error) error = value;
      else if (value.kind == Kind::Number) out.push_back(value.number);
    });
    if (error) return error;
  }
  return std::nullopt;
}

Operand fn_sum(Evaluator& e, Args& a) {
  std::vector<double> values;
  if (auto error = collect_numbers(e, a, values)) return *error;
  double total = 0;
  for (double v : values) total += v;
  return num(total);
}

Operand fn_average(Evaluator& e, Args& a) {
  std::vector<double> values;
  if (auto error = collect_numbers(e, a, values)) return *error;
  // No numbers means no average; SUM, MIN and MAX give 0 in the same case.
  if (values.empty()) return err(FormulaError::Div0);
  double total = 0;
  for (double v : values) total += v;
  return num(total / static_cast<double>(values.size()));
}

Operand fn_min(Evaluator& e, Args& a) {
  std::vector<double> values;
  if (auto error = collect_numbers(e, a, values)) return *error;
  return num(values.empty() ? 0 : *std::min_element(values.begin(), values.end()));
}

Operand fn_max(Evaluator& e, Args& a) {
  std::vector<double> values;
  if (auto error = collect_numbers(e, a, values)) return *error;
  return num(values.empty() ? 0 : *std::max_element(values.begin(), values.end()));
}

Operand fn_count(Evaluator& e, Args& a) {
  double count = 0;
  for (const auto& operand : a) {
    if (is_direct(operand)) {
      const auto& value = std::get<FormulaValue>(operand);
      // A direct value that can't be read as a number is just not counted. COUNT raises no error,
      // not even for an error in an area.
      if (value.kind == Kind::Number || value.kind == Kind::Boolean ||
          (value.kind == Kind::Text && parse_number_text(value.text))) {
        ++count;
      }
      continue;
    }
    e.each(operand, [&](const FormulaValue& value) { count += value.kind == Kind::Number; });
  }
  return num(count);
}

Operand fn_counta(Evaluator& e, Args& a) {
  double count = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (is_direct(a[i])) {
      // An omitted argument and a blank value look the same, so the list of missing arguments has
      // to decide. Errors count as values too.
      count += !e.missing(i);
      continue;
    }
    e.each(a[i], [&](const FormulaValue& value) { count += value.kind != Kind::Blank; });
  }
  return num(count);
}

Operand fn_countblank(Evaluator& e, Args& a) {
  ARITY(1, 1);
  const auto* area = std::get_if<CellArea>(&a[0]);
  if (area == nullptr) return err(FormulaError::Value);
  // Begins with the size of the area and takes off each stored cell that holds something. For
  // A1:A10 with three filled cells that is 10 - 3 = 7, without looking at cells that aren't
  // stored. Empty texts count as blank.
  double total = (double{1} + area->last_row - area->first_row) * (double{1} + area->last_column - area->first_column);
  e.each(a[0], [&](const FormulaValue& value) {
    if (value.kind != Kind::Blank && !(value.kind == Kind::Text && value.text.empty())) --total;
  });
  return num(total);
}

// SUMIF/SUMIFS/COUNTIF(S)/AVERAGEIF(S): pairs of (area, criterion); the
// offsets that match every pair. A blank criterion cell matches blank cells
// only as "=" of an empty text would, so areas are read dense.
std::optional<FormulaValue> matching_offsets(Evaluator& e, const Args& a, std::size_t first_pair,
                                             std::vector<std::pair<std::uint32_t, std::uint32_t>>& out,
                                             std::uint32_t& rows, std::uint32_t& columns) {
  // The first pair fills `out` and fixes the size, later pairs only remove from it. An offset that
  // is left at the end has matched every condition.
  bool first = true;
  for (std::size_t i = first_pair; i + 1 < a.size(); i += 2) {
    FormulaValue criterion_value = e.scalar(a[i + 1]);
    // A condition taken from an empty cell means 0, not "is blank".
    if (criterion_value.kind == Kind::Blank) criterion_value = num(0);
    const Criterion criterion = make_criterion(criterion_value);
    const auto* area = std::get_if<CellArea>(&a[i]);
    // The test asks whether a blank would match. For ">5" it doesn't, and a scan of stored cells
    // is enough; for "<>5" it does, so the grid further down has to supply the blanks.
    if (first && area != nullptr && !criterion_matches(criterion, FormulaValue{})) {
      // Blank cells cannot match: only the stored cells need a look.
      rows = area->last_row - area->first_row + 1;
      columns = area->last_column - area->first_column + 1;
      e.each_position(*area, [&](std::uint32_t r, std::uint32_t c, const FormulaValue& value) {
        if (criterion_matches(criterion, value)) out.emplace_back(r - area->first_row, c - area->first_column);
      });
      first = false;
      continue;
    }
    if (!first && area != nullptr && area->last_row - area->first_row + 1 == rows &&
        area->last_column - area->first_column + 1 == columns) {
      // Looks up only the offsets still left rather than scanning the second area, which pays off
      // when the first condition was narrow.
      const Sheet& sheet = e.workbook().sheets[area->sheet];
      std::erase_if(out, [&](const auto& at) {
        return !criterion_matches(criterion, stored_cell_value(e.workbook(), sheet, area->first_row + at.first,
                                                               area->first_column + at.second));
      });
      continue;
    }
    const Matrix grid = e.grid(a[i]);
    if (first) {
      rows = grid.rows;
      columns = grid.columns;
      for (std::uint32_t r = 0; r < grid.rows; ++r) {
        for (std::uint32_t c = 0; c < grid.columns; ++c) {
          if (criterion_matches(criterion, grid.at(r, c))) out.emplace_back(r, c);
        }
      }
      first = false;
      continue;
    }
    // Ranges of different shape can't be paired cell by cell, so they give #VALUE!.
    if (grid.rows != rows || grid.columns != columns) return err(FormulaError::Value);
    std::erase_if(out, [&](const auto& at) { return !criterion_matches(criterion, grid.at(at.first, at.second)); });
  }
  return std::nullopt;
}

// The values of `range` at the matched offsets, the range taken with the
// criteria area's size from its top-left cell.
Matrix sized_like(Evaluator& e, const Operand& range, std::uint32_t rows, std::uint32_t columns) {
  if (const auto* area = std::get_if<CellArea>(&range)) {
    CellArea sized = *area;
    sized.last_row = std::min(kMaxRow, sized.first_row + rows - 1);
    sized.last_column = std::min(kMaxColumn, sized.first_column + columns - 1);
    Matrix m = e.grid(sized);
    return m;
  }
  return e.grid(range);
}

// Adds up the values that belong to the matched offsets. `values_at` is the argument with the
// values, `first_pair` the first criteria area. SUMIFS and AVERAGEIFS already have this order, and
// SUMIF and AVERAGEIF are rearranged to fit.
Operand conditional(Evaluator& e, Args& a, std::size_t values_at, std::size_t first_pair, bool average) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> offsets;
  std::uint32_t rows = 0, columns = 0;
  if (auto error = matching_offsets(e, a, first_pair, offsets, rows, columns)) return *error;
  const auto* area = std::get_if<CellArea>(&a[values_at]);
  // Only a computed array is needed in full. For an area the matched cells are read one by one
  // below.
  const Matrix values = area != nullptr ? Matrix{} : sized_like(e, a[values_at], rows, columns);
  double total = 0, count = 0;
  for (const auto& [r, c] : offsets) {
    FormulaValue value;
    if (area != nullptr) {
      // Only the top-left corner of the value area counts: SUMIF(A1:A3,">1",C1) takes from C1:C3.
      // Offsets that would run off the sheet are skipped.
      if (std::uint64_t{area->first_row} + r > kMaxRow || std::uint64_t{area->first_column} + c > kMaxColumn) continue;
      value = stored_cell_value(e.workbook(), e.workbook().sheets[area->sheet], area->first_row + r, area->first_column + c);
    } else {
      if (r >= values.rows || c >= values.columns) continue;
      value = values.at(r, c);
    }
    // Only errors in matched cells reach the result; text and booleans there are ignored and don't
    // enter the average's count.
    if (value.kind == Kind::Error) return value;
    if (value.kind == Kind::Number) {
      total += value.number;
      ++count;
    }
  }
  if (average) return count == 0 ? err(FormulaError::Div0) : num(total / count);
  return num(total);
}

Operand fn_sumif(Evaluator& e, Args& a) {
  ARITY(2, 3);
  const Operand& values = a.size() == 3 ? a[2] : a[0];
  // Puts the values first, as conditional() expects them; without a third argument the tested area
  // is also the one added up.
  Args all{values, a[0], a[1]};
  return conditional(e, all, 0, 1, false);
}

Operand fn_averageif(Evaluator& e, Args& a) {
  ARITY(2, 3);
  const Operand& values = a.size() == 3 ? a[2] : a[0];
  Args all{values, a[0], a[1]};
  return conditional(e, all, 0, 1, true);
}

Operand fn_sumifs(Evaluator& e, Args& a) {
  // One value area plus pairs always makes an odd number.
  if (a.size() < 3 || a.size() % 2 == 0) return err(FormulaError::Value);
  return conditional(e, a, 0, 1, false);
}

Operand fn_averageifs(Evaluator& e, Args& a) {
  if (a.size() < 3 || a.size() % 2 == 0) return err(FormulaError::Value);
  return conditional(e, a, 0, 1, true);
}

Operand fn_countifs(Evaluator& e, Args& a) {
  // Serves COUNTIF as well, which is the case of a single pair.
  if (a.size() < 2 || a.size() % 2 != 0) return err(FormulaError::Value);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> offsets;
  std::uint32_t rows = 0, columns = 0;
  if (auto error = matching_offsets(e, a, 0, offsets, rows, columns)) return *error;
  return num(static_cast<double>(offsets.size()));
}

Operand fn_sumproduct(Evaluator& e, Args& a) {
  if (a.empty()) return err(FormulaError::Value);
  std::vector<Matrix> grids;
  for (const auto& operand : a) grids.push_back(e.grid(operand));
  // All shapes must agree before any g.values[i] is read, because the index is shared by all
  // grids.
  for (const auto& g : grids) {
    if (g.rows != grids[0].rows || g.columns != grids[0].columns) return err(FormulaError::Value);
  }
  double total = 0;
  for (std::size_t i = 0; i < grids[0].values.size(); ++i) {
    double product = 1;
    for (const auto& g : grids) {
      const FormulaValue& value = g.values[i];
      if (value.kind == Kind::Error) return value;
      // Text, booleans and blanks count as 0 and so cancel their product. (A1:A3>1)*B1:B3 still
      // works, as the operator has already turned the booleans into numbers.
      product *= value.kind == Kind::Number ? value.number : 0;
    }
    total += product;
  }
  return num(total);
}

Operand fn_if(Evaluator& e, Args& a) {
  ARITY(1, 3);
  SCALAR(test, 0);
  auto condition = to_boolean(test);
  if (condition.kind == Kind::Error) return condition;
  // The chosen argument is returned as it came, so SUM(IF(A1,B1:B9,C1:C9)) receives the area
  // itself.
  if (condition.number != 0) return a.size() >= 2 && !e.missing(1) ? a[1] : Operand(boolean(true));
  if (a.size() < 3) return boolean(false);
  return e.missing(2) ? Operand(num(0)) : a[2];
}

Operand fn_ifs(Evaluator& e, Args& a) {
  if (a.empty() || a.size() % 2 != 0) return err(FormulaError::Value);
  for (std::size_t i = 0; i < a.size(); i += 2) {
    SCALAR(test, i);
    auto condition = to_boolean(test);
    if (condition.kind == Kind::Error) return condition;
    if (condition.number != 0) return a[i + 1];
  }
  // No condition held. A final pair that begins with TRUE acts as the default.
  return err(FormulaError::NA);
}

Operand fn_iferror(Evaluator& e, Args& a) {
  ARITY(2, 2);
  const FormulaValue value = e.scalar(a[0]);
  return value.kind == Kind::Error ? a[1] : a[0];
}

Operand fn_ifna(Evaluator& e, Args& a) {
  ARITY(2, 2);
  const FormulaValue value = e.scalar(a[0]);
  // Other errors pass through untouched; IFERROR is the one that catches them all.
  return value.kind == Kind::Error && value.error == FormulaError::NA ? a[1] : a[0];
}

// AND/OR/XOR: booleans and numbers count, texts in areas are skipped, a
// text given directly is an error; nothing to test is #VALUE!.
Operand logical(Evaluator& e, Args& a, int mode) {
  // AND starts from true, OR and XOR from false. XOR flips with each true value, so three of them
  // give true and two give false.
  bool any = false, result = mode == 0;
  std::optional<FormulaValue> error;
  for (const auto& operand : a) {
    if (is_direct(operand)) {
      auto value = to_boolean(std::get<FormulaValue>(operand));
      if (value.kind == Kind::Error) return value;
      any = true;
      const bool b = value.number != 0;
      result = mode == 0 ? (result && b) : mode == 1 ? (result || b) : (result != b);
      continue;
    }
    e.each(operand, [&](const FormulaValue& value) {
      if (error) return;
      if (value.kind == Kind::Error) {
        error = value;
        return;
      }
      if (value.kind != Kind::Number && value.kind != Kind::Boolean) return;
      any = true;
      const bool b = value.number != 0;
      result = mode == 0 ? (result && b) : mode == 1 ? (result || b) : (result != b);
    });
    if (error) return *error;
  }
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

// Modes: 0 rounds half away from zero, 1 away from zero, 2 towards zero. It works on the size
// without the sign and puts the sign back at the end, so -2.5 becomes -3. Negative digits round
// before the point: with -2, 1250 is scaled to 12.5, rounded to 13 and returned as 1300.
double round_digits(double value, double digits, int mode) {
  digits = std::trunc(digits);
  const double scale = std::pow(10.0, digits);
  // With extreme digit counts the scale overflows or vanishes, and the value is returned
  // unchanged.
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
    // NUMBER declares its variable inside these braces, hence the copy into the outer `digits`.
    // The same pattern serves for other optional arguments.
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
  // Rounds down, not towards zero: INT(-2.5) is -3, while TRUNC(-2.5) is -2.
  return num(std::floor(value));
}

Operand fn_mod(Evaluator& e, Args& a) {
  ARITY(2, 2);
  NUMBER(x, 0);
  NUMBER(y, 1);
  if (y == 0) return err(FormulaError::Div0);
  // The result takes the sign of the divisor, unlike std::fmod: for -3 and 2 it is -3 - 2 * (-2) =
  // 1.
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
  // log(1) is 0, so a base of 1 would divide by zero.
  if (base == 1) return err(FormulaError::Div0);
  return num(std::log(x) / std::log(base));
}

Operand fn_pi(Evaluator&, Args& a) { return a.empty() ? num(3.14159265358979323846) : err(FormulaError::Value); }

Operand fn_concat(Evaluator& e, Args& a) {
  std::string out;
  for (const auto& operand : a) {
    // Each cell of an area is joined in row order. CONCATENATE instead takes one value per
    // argument, so an area there is cut down to a single cell.
    const Matrix g = e.grid(operand);
    for (const auto& value : g.values) {
      auto t = to_text(value);
      if (t.kind == Kind::Error) return t;
      out += t.text;
      // Checked as the text grows, so a large area can't build up a huge string first.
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
      // Only texts that are used set `first` to false, so skipped cells leave no doubled
      // delimiter. "a", "" and "b" joined with "-" give "a-b" when skipping and "a--b" when not.
      if (skip.number != 0 && t.text.empty()) continue;
      if (!first) out += delimiter;
      out += t.text;
      first = false;
      if (out.size() > kMaxTextBytes) return err(FormulaError::Value);
    }
  }
  return text(std::move(out));
}

Operand fn_text(Evaluator& e, Args& a) {
  ARITY(2, 2);
  SCALAR(value, 0);
  TEXT(format, 1);
  auto n = to_number(value);
  // Text that is no number is returned as it is: TEXT("abc","0") gives abc.
  if (n.kind == Kind::Error) return value.kind == Kind::Text ? Operand(value) : Operand(n);
  return text(format_number(n.number, format, e.workbook().date1904));
}

// Texts are counted in UTF-8 code points, as users count characters.
std::vector<std::size_t> code_point_starts(std::string_view t) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // In UTF-8 a byte whose top bits are 10 continues a character, so each other byte starts one.
    if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

// Start and count are in code points, the start from 0. Beyond the end it returns what there is,
// or nothing. Callers keep the numbers small enough that start + count can't overflow.
std::string substring(std::string_view t, std::size_t start, std::size_t count) {
  const auto starts = code_point_starts(t);
  if (start >= starts.size()) return {};
  const std::size_t end = start + count >= starts.size() ? t.size() : starts[start + count];
  return std::string(t.substr(starts[start], end - starts[start]));
}

Operand fn_len(Evaluator& e, Args& a) {
  ARITY(1, 1);
  TEXT(t, 0);
  return num(static_cast<double>(code_point_starts(t).size()));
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
  // Capped before the cast, since turning a double too large for size_t into one is undefined.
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
  const std::size_t length = code_point_starts(t).size();
  // At most the whole length is taken, so length - take can't drop below zero.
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

// Code-point offset of byte offset `byte` in `t`.
std::size_t code_point_index(std::string_view t, std::size_t byte) {
  // Counts the characters that begin before the byte: in "éa" the a is at byte 2, which gives
  // index 1.
  std::size_t index = 0;
  for (std::size_t i = 0; i < byte && i < t.size(); ++i) index += (static_cast<unsigned char>(t[i]) & 0xC0) != 0x80;
  return index;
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
  // One past the last character is allowed, so an empty needle can still be found at the very end.
  if (start < 1 || start > static_cast<double>(starts.size()) + 1) return err(FormulaError::Value);
  const std::size_t from = static_cast<std::size_t>(start) - 1;
  const std::size_t from_byte = from < starts.size() ? starts[from] : haystack.size();
  if (!search) {
    // FIND compares bytes, so case matters and wildcards are plain characters. The byte position
    // is then turned back into a character position.
    const auto at = haystack.find(needle, from_byte);
    if (at == std::string::npos) return err(FormulaError::Value);
    return num(static_cast<double>(code_point_index(haystack, at) + 1));
  }
  // SEARCH tries each character as a starting point, the end of the text included, so patterns
  // that can match nothing work there as well.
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
    // 0 stands for replacing each occurrence, which is why a given number must be at least 1.
    which = std::trunc(n);
  }
  // An empty text is found everywhere without moving `at`, so the loop below would never end.
  if (from.empty()) return text(t);
  std::string out;
  std::size_t at = 0, seen = 0;
  for (;;) {
    const auto found = t.find(from, at);
    if (found == std::string::npos) break;
    ++seen;
    out.append(t, at, found - at);
    // Occurrences that aren't wanted are copied as they were. With "a" to "b" and number 2, "aaa"
    // becomes "aba". The search goes on behind the match in the original text, so inserted text is
    // not replaced again.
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
  const std::size_t length = code_point_starts(t).size();
  const std::size_t n = static_cast<std::size_t>(std::min(count, 1e9));
  // For "abcdef", start 2, count 3 and "X", it joins "a", "X" and "ef". The check on s + n avoids
  // asking for a piece beyond the end.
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
      // ASCII characters that aren't letters begin a new word, so o'neil becomes O'Neil. Bytes of
      // other characters count as inside a word, which keeps the l in "élan" small.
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
    // Drops spaces at the start and after another space, leaving at most one at the end for the
    // check below: "  a  b " becomes "a b".
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return text(std::move(out));
}

Operand fn_value(Evaluator& e, Args& a) {
  ARITY(1, 1);
  SCALAR(value, 0);
  // Here TRUE is not a number, although to_number() would make it 1.
  if (value.kind == Kind::Boolean) return err(FormulaError::Value);
  return to_number(value);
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
  // The final length is worked out before anything is built, so a huge count costs nothing.
  if (n < 0 || t.size() * std::trunc(n) > kMaxTextBytes) return err(FormulaError::Value);
  std::string out;
  for (double i = 0; i < std::trunc(n); ++i) out += t;
  return text(std::move(out));
}

Operand fn_date(Evaluator& e, Args& a) {
  ARITY(3, 3);
  NUMBER(y, 0);
  NUMBER(m, 1);
  NUMBER(d, 2);
  y = std::trunc(y);
  if (y < 0 || y > 9999) return err(FormulaError::Num);
  // Short years are counted from 1900: 24 means 1924.
  if (y < 1900) y += 1900;
  const double serial = date_serial(static_cast<std::int64_t>(y), static_cast<std::int64_t>(std::trunc(m)),
                                    static_cast<std::int64_t>(std::trunc(d)));
  if (serial < 0 || serial > 2958465) return err(FormulaError::Num);
  return num(serial);
}

Operand fn_time(Evaluator& e, Args& a) {
  ARITY(3, 3);
  NUMBER(h, 0);
  NUMBER(m, 1);
  NUMBER(s, 2);
  const double seconds = std::trunc(h) * 3600 + std::trunc(m) * 60 + std::trunc(s);
  if (seconds < 0) return err(FormulaError::Num);
  // Whole days are dropped, so 25 hours give 3600 / 86400, the same as 1 o'clock.
  return num(std::fmod(seconds, 86400) / 86400);
}

// `error` is set only when no date is returned: the value's own error, or #NUM! for a number
// outside the calendar.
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
  // A time just before midnight may round up to 86400 seconds; the remainder brings it back to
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
  // Serial 1 gives (1 + 6) % 7 + 1 = 1, Sunday. Type 2 turns that into (1 + 5) % 7 + 1 = 7, with
  // Monday as 1, and type 3 into 6, with Monday as 0.
  const std::int64_t sunday_first = (day + 6) % 7 + 1;             // 1: Sunday .. 7: Saturday
  if (type == 1) return num(static_cast<double>(sunday_first));
  if (type == 2) return num(static_cast<double>((sunday_first + 5) % 7 + 1));
  if (type == 3) return num(static_cast<double>((sunday_first + 5) % 7));
  return err(FormulaError::Num);
}

Operand month_shift(Evaluator& e, Args& a, bool end) {
  ARITY(2, 2);
  FormulaValue error;
  auto date = date_arg(e.scalar(a[0]), error);
  if (!date) return error;
  NUMBER(months, 1);
  // Counts months since year 0, so crossing a year needs no special case. 31 January 2024 plus 1
  // gives 2024 * 12 + 1, which splits into 2024 and month 2.
  std::int64_t total = date->year * 12 + (date->month - 1) + static_cast<std::int64_t>(std::trunc(months));
  const std::int64_t year = total / 12;
  const unsigned month = static_cast<unsigned>(total % 12) + 1;
  if (year < 1900 || year > 9999) return err(FormulaError::Num);
  const unsigned last = days_in_month(year, month);
  // The day is cut to the length of the new month, here 29 February. The day 0 of serial 0 is
  // taken as 1.
  const unsigned day = end ? last : std::min<unsigned>(date->day == 0 ? 1 : date->day, last);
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
  if (start > finish) return err(FormulaError::Num);
  auto s = serial_date(start), f = serial_date(finish);
  if (!s || !f) return err(FormulaError::Num);
  // Whole months between the dates: the last one is taken off if its day hasn't been reached. From
  // 20 January to 5 March is 2 - 1 = 1.
  const std::int64_t months = (f->year - s->year) * 12 + (static_cast<std::int64_t>(f->month) - s->month) - (f->day < s->day ? 1 : 0);
  if (unit == "D") return num(std::floor(finish) - std::floor(start));
  if (unit == "M") return num(static_cast<double>(months));
  if (unit == "Y") return num(static_cast<double>(months / 12));
  if (unit == "YM") return num(static_cast<double>(months % 12));
  if (unit == "MD") {
    if (f->day >= s->day) return num(f->day - s->day);
    const unsigned pm = f->month == 1 ? 12 : f->month - 1;
    const std::int64_t py = f->month == 1 ? f->year - 1 : f->year;
    return num(static_cast<double>(days_in_month(py, pm)) - s->day + f->day);
  }
  if (unit == "YD") {
    std::int64_t year = f->year;
    // Finds the last anniversary of the start that isn't after the end. For 10 May 2023 to 1 March
    // 2024 that is 10 May 2023, 296 days back.
    if (f->month < s->month || (f->month == s->month && f->day < s->day)) --year;
    const double anchor = date_serial(year, s->month, std::min<unsigned>(s->day, days_in_month(year, s->month)));
    return num(std::floor(finish) - anchor);
  }
  return err(FormulaError::Num);
}

// Takes the time from the context and not from the clock, so every NOW and TODAY in one evaluation
// agrees. It is shown in the local time zone.
double now_serial(const Evaluator& e) {
  std::tm local{};
  const std::time_t now = e.context().now;
  ::localtime_r(&now, &local);
  return date_serial(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) +
         (local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec) / 86400.0;
}

Operand fn_today(Evaluator& e, Args& a) { return a.empty() ? num(std::floor(now_serial(e))) : err(FormulaError::Value); }
Operand fn_now(Evaluator& e, Args& a) { return a.empty() ? num(now_serial(e)) : err(FormulaError::Value); }

// Position of `key` in `line` (1-based), or nothing. Mode 0: exact (with
// wildcards for text); 1: largest value not above (sorted ascending); -1:
// smallest value not below (sorted descending).
std::optional<std::size_t> find_in(const std::vector<FormulaValue>& line, const FormulaValue& key, int mode) {
  // Empty cells are never found, an empty key included.
  if (key.kind == Kind::Blank) return std::nullopt;
  // Exact mode goes from the front and returns the first hit, counted from 0; MATCH adds the 1.
  // The kind has to agree, so the text "5" doesn't find the number 5.
  if (mode == 0) {
    const bool wild = key.kind == Kind::Text && has_wildcards(key.text);
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto& value = line[i];
      if (wild) {
        if (value.kind == Kind::Text && wildcard_match(key.text, value.text)) return i;
      } else if (value.kind == key.kind && compare_values(value, key) == 0) {
        return i;
      }
    }
    return std::nullopt;
  }
  // Binary search over values of the key's kind, as the sorted lookups do.
  std::optional<std::size_t> best;
  // For 1, 3, 5, 7 and key 6 in mode 1: 5 fits and is kept, 7 is too large, so index 2 is
  // returned. Among equal values the search goes on to the right and ends at the last. Unsorted
  // data gives no dependable result.
  std::size_t low = 0, high = line.size();
  while (low < high) {
    std::size_t mid = low + (high - low) / 2;
    std::size_t probe = mid;
    while (probe < high && (line[probe].kind != key.kind)) ++probe;
    // No value of the key's kind from mid on, so the search goes on in the left half.
    if (probe == high) {
      high = mid;
      continue;
    }
    const int order = compare_values(line[probe], key);
    const bool keep = mode == 1 ? order <= 0 : order >= 0;
    if (keep) {
      best = probe;
      low = probe + 1;
    } else {
      // Not probe: everything between mid and probe is of another kind and can be dropped too.
      high = mid;
    }
  }
  return best;
}

std::vector<FormulaValue> line_of(const Matrix& m, bool column, std::uint32_t index) {
  std::vector<FormulaValue> out;
  if (column) {
    for (std::uint32_t r = 0; r < m.rows; ++r) out.push_back(m.at(r, index));
  } else {
    for (std::uint32_t c = 0; c < m.columns; ++c) out.push_back(m.at(index, c));
  }
  return out;
}

// VLOOKUP searches the first column and reads along the row, HLOOKUP does the same with rows and
// columns exchanged.
Operand lookup(Evaluator& e, Args& a, bool vertical) {
  ARITY(3, 4);
  SCALAR(key, 0);
  const Matrix table = e.grid(a[1]);
  NUMBER(index, 2);
  // Without a fourth argument the search is approximate and needs ascending keys; FALSE asks for
  // an exact match.
  bool sorted = true;
  if (a.size() == 4 && !e.missing(3)) {
    SCALAR(flag, 3);
    auto b = to_boolean(flag);
    if (b.kind == Kind::Error) return b;
    sorted = b.number != 0;
  }
  const double limit = vertical ? table.columns : table.rows;
  // Below 1 is a wrong argument, #VALUE!; beyond the table is a place that doesn't exist, #REF!.
  if (index < 1) return err(FormulaError::Value);
  if (index > limit) return err(FormulaError::Ref);
  const auto found = find_in(line_of(table, vertical, 0), key, sorted ? 1 : 0);
  if (!found) return err(FormulaError::NA);
  const auto i = static_cast<std::uint32_t>(*found), j = static_cast<std::uint32_t>(index) - 1;
  return vertical ? table.at(i, j) : table.at(j, i);
}

Operand fn_vlookup(Evaluator& e, Args& a) { return lookup(e, a, true); }
Operand fn_hlookup(Evaluator& e, Args& a) { return lookup(e, a, false); }

Operand fn_match(Evaluator& e, Args& a) {
  ARITY(2, 3);
  SCALAR(key, 0);
  const Matrix m = e.grid(a[1]);
  double type = 1;
  if (a.size() == 3) {
    NUMBER(t, 2);
    type = t;
  }
  // Only a single row or column has positions that can be counted; a block gives #N/A.
  if (m.rows != 1 && m.columns != 1) return err(FormulaError::NA);
  const auto line = m.columns == 1 ? line_of(m, true, 0) : line_of(m, false, 0);
  // Only the sign of the type matters: 0 is exact, positive wants ascending order, negative
  // descending.
  const auto found = find_in(line, key, type > 0 ? 1 : type < 0 ? -1 : 0);
  return found ? num(static_cast<double>(*found + 1)) : err(FormulaError::NA);
}

Operand fn_xlookup(Evaluator& e, Args& a) {
  ARITY(3, 6);
  SCALAR(key, 0);
  const Matrix keys = e.grid(a[1]);
  const Matrix results = e.grid(a[2]);
  if (keys.rows != 1 && keys.columns != 1) return err(FormulaError::Value);
  const bool vertical = keys.columns == 1;
  double match_mode = 0, search_mode = 1;
  if (a.size() >= 5 && !e.missing(4)) {
    NUMBER(m, 4);
    match_mode = m;
  }
  if (a.size() >= 6 && !e.missing(5)) {
    NUMBER(s, 5);
    search_mode = s;
  }
  auto line = line_of(keys, vertical, 0);
  std::optional<std::size_t> found;
  // A negative search mode starts from the end, so the last of several equal keys is found. The
  // scan is linear in both directions, and the data needn't be sorted.
  auto order = [&](std::size_t i) {
    return search_mode < 0 ? line.size() - 1 - i : i;
  };
  std::optional<std::size_t> near;
  for (std::size_t k = 0; k < line.size(); ++k) {
    const std::size_t i = order(k);
    const auto& value = line[i];
    // Wildcards apply only when asked for by mode 2, unlike MATCH and VLOOKUP, whose exact mode
    // uses them for any text key that has them.
    if (match_mode == 2 && key.kind == Kind::Text) {
      if (value.kind == Kind::Text && wildcard_match(key.text, value.text)) {
        found = i;
        break;
      }
      continue;
    }
    if (value.kind != key.kind && !(value.kind == Kind::Blank)) continue;
    const int cmp = compare_values(value, key);
    if (cmp == 0 && value.kind == key.kind) {
      found = i;
      break;
    }
    // `near` keeps the best neighbour met so far. For 10, 20, 30 and key 25 with mode -1, 10 is
    // taken, then replaced by 20 as it lies closer; 30 is too large. An exact hit later on still
    // wins.
    if (match_mode == -1 && cmp < 0 && value.kind == key.kind && (!near || compare_values(value, line[*near]) > 0)) near = i;
    if (match_mode == 1 && cmp > 0 && value.kind == key.kind && (!near || compare_values(value, line[*near]) < 0)) near = i;
  }
  if (!found) found = near;
  if (!found) {
    // The fallback is returned as given, so it may be an area or an array as well.
    if (a.size() >= 4 && !e.missing(3)) return a[3];
    return err(FormulaError::NA);
  }
  if (vertical) {
    if (*found >= results.rows) return err(FormulaError::Value);
    if (results.columns == 1) return results.at(static_cast<std::uint32_t>(*found), 0);
    // With several result columns the whole row comes back, as an array of one row.
    Matrix row;
    row.rows = 1;
    row.columns = results.columns;
    row.values = line_of(results, false, static_cast<std::uint32_t>(*found));
    return row;
  }
  if (*found >= results.columns) return err(FormulaError::Value);
  return results.at(0, static_cast<std::uint32_t>(*found));
}

Operand fn_index(Evaluator& e, Args& a) {
  ARITY(2, 3);
  NUMBER(row, 1);
  double column = 0;
  if (a.size() == 3 && !e.missing(2)) {
    NUMBER(c, 2);
    column = c;
  }
  if (row < 0 || column < 0) return err(FormulaError::Value);
  std::uint32_t rows = 0, columns = 0;
  const auto* area = std::get_if<CellArea>(&a[0]);
  // For an area only its size is needed, so INDEX over whole columns reads no cells.
  if (area != nullptr) {
    rows = area->last_row - area->first_row + 1;
    columns = area->last_column - area->first_column + 1;
  } else {
    const Matrix m = e.grid(a[0]);
    rows = m.rows;
    columns = m.columns;
  }
  // One index into a single row or column picks along it.
  if (a.size() == 2 && rows == 1 && columns > 1) {
    // INDEX(A1:C1,2) means the second cell along the row, so the number moves from row to column.
    column = row;
    row = 1;
  }
  if (row > rows || column > columns) return err(FormulaError::Ref);
  // 0 stands for the whole extent: row 0 and column 2 of A1:C3 give B1:B3.
  if (row == 0 || column == 0) {
    if (area == nullptr) return err(FormulaError::Value);
    CellArea part = *area;
    if (row != 0) part.first_row = part.last_row = area->first_row + static_cast<std::uint32_t>(row) - 1;
    if (column != 0) part.first_column = part.last_column = area->first_column + static_cast<std::uint32_t>(column) - 1;
    return part;
  }
  const auto r = static_cast<std::uint32_t>(row) - 1, c = static_cast<std::uint32_t>(column) - 1;
  // Returns a reference rather than the cell's value, which is what lets INDEX serve as one end of
  // a range or as an argument of ROW.
  if (area != nullptr) return CellArea{area->sheet, area->first_row + r, area->first_column + c, area->first_row + r,
                                       area->first_column + c};
  return e.grid(a[0]).at(r, c);
}

Operand fn_choose(Evaluator& e, Args& a) {
  if (a.size() < 2) return err(FormulaError::Value);
  NUMBER(index, 0);
  const auto i = static_cast<std::size_t>(std::max(0.0, std::trunc(index)));
  // Argument 0 is the index itself, so choice i sits at a[i] and needs no shift.
  if (i < 1 || i >= a.size()) return err(FormulaError::Value);
  return a[i];
}

// Serves four functions: `row` chooses rows or columns, `count` chooses between how many there are
// and the number of the first. Positions inside are from 0, hence the + 1.
Operand position(Evaluator& e, Args& a, bool row, bool count) {
  if (count) {
    ARITY(1, 1);
    if (const auto* area = std::get_if<CellArea>(&a[0])) {
      return num(row ? area->last_row - area->first_row + 1.0 : area->last_column - area->first_column + 1.0);
    }
    if (const auto* value = std::get_if<FormulaValue>(&a[0]); value && value->kind == Kind::Error) return *value;
    const Matrix m = e.grid(a[0]);
    return num(row ? m.rows : m.columns);
  }
  ARITY(0, 1);
  // Without an argument the answer is the position of the formula's own cell.
  if (a.empty() || e.missing(0)) return num((row ? e.context().row : e.context().column) + 1.0);
  const auto* area = std::get_if<CellArea>(&a[0]);
  if (area == nullptr) {
    if (const auto* value = std::get_if<FormulaValue>(&a[0]); value && value->kind == Kind::Error) return *value;
    return err(FormulaError::Value);
  }
  return num((row ? area->first_row : area->first_column) + 1.0);
}

Operand fn_row(Evaluator& e, Args& a) { return position(e, a, true, false); }
Operand fn_column(Evaluator& e, Args& a) { return position(e, a, false, false); }
Operand fn_rows(Evaluator& e, Args& a) { return position(e, a, true, true); }
Operand fn_columns(Evaluator& e, Args& a) { return position(e, a, false, true); }

Operand is_kind(Evaluator& e, Args& a, int test) {
  ARITY(1, 1);
  // Reads the value without SCALAR, which would return an error at once, whereas these functions
  // have to look at it.
  const FormulaValue value = e.scalar(a[0]);
  switch (test) {
    case 0: return boolean(value.kind == Kind::Blank);
    case 1: return boolean(value.kind == Kind::Number);
    case 2: return boolean(value.kind == Kind::Text);
    case 3: return boolean(value.kind == Kind::Error);
    case 4: return boolean(value.kind == Kind::Error && value.error == FormulaError::NA);
    // Any error except #N/A; tests 4 and 5 together cover what test 3 reports.
    default: return boolean(value.kind == Kind::Error && value.error != FormulaError::NA);
  }
}

Operand fn_isblank(Evaluator& e, Args& a) { return is_kind(e, a, 0); }
Operand fn_isnumber(Evaluator& e, Args& a) { return is_kind(e, a, 1); }
Operand fn_istext(Evaluator& e, Args& a) { return is_kind(e, a, 2); }
Operand fn_iserror(Evaluator& e, Args& a) { return is_kind(e, a, 3); }
Operand fn_isna(Evaluator& e, Args& a) { return is_kind(e, a, 4); }
Operand fn_iserr(Evaluator& e, Args& a) { return is_kind(e, a, 5); }

Operand fn_na(Evaluator&, Args& a) { return a.empty() ? err(FormulaError::NA) : err(FormulaError::Value); }

const std::unordered_map<std::string, Function>& library() {
  // Built once, on first use. Keys must be in upper case, since call() turns names into that
  // before eval() looks them up. A new function needs its entry here, otherwise formulas that use
  // it are reported as unsupported.
  static const std::unordered_map<std::string, Function> functions = {
      {"SUM", fn_sum},           {"AVERAGE", fn_average},     {"MIN", fn_min},
      {"MAX", fn_max},           {"COUNT", fn_count},         {"COUNTA", fn_counta},
      {"COUNTBLANK", fn_countblank}, {"COUNTIF", fn_countifs}, {"COUNTIFS", fn_countifs},
      {"SUMIF", fn_sumif},       {"SUMIFS", fn_sumifs},       {"AVERAGEIF", fn_averageif},
      {"AVERAGEIFS", fn_averageifs}, {"SUMPRODUCT", fn_sumproduct}, {"IF", fn_if},
      {"IFS", fn_ifs},           {"IFERROR", fn_iferror},     {"IFNA", fn_ifna},
      {"AND", fn_and},           {"OR", fn_or},               {"NOT", fn_not},
      {"XOR", fn_xor},           {"TRUE", fn_true},           {"FALSE", fn_false},
      {"ROUND", fn_round},       {"ROUNDUP", fn_roundup},     {"ROUNDDOWN", fn_rounddown},
      {"INT", fn_int},           {"TRUNC", fn_trunc},         {"MOD", fn_mod},
      {"ABS", fn_abs},           {"POWER", fn_power},         {"SQRT", fn_sqrt},
      {"EXP", fn_exp},           {"LN", fn_ln},               {"LOG", fn_log},
      {"LOG10", fn_log10},       {"PI", fn_pi},               {"CONCAT", fn_concat},
      {"CONCATENATE", fn_concatenate}, {"TEXTJOIN", fn_textjoin}, {"TEXT", fn_text},
      {"LEN", fn_len},           {"LEFT", fn_left},           {"RIGHT", fn_right},
      {"MID", fn_mid},           {"FIND", fn_find},           {"SEARCH", fn_search},
      {"SUBSTITUTE", fn_substitute}, {"REPLACE", fn_replace}, {"UPPER", fn_upper},
      {"LOWER", fn_lower},       {"PROPER", fn_proper},       {"TRIM", fn_trim},
      {"VALUE", fn_value},       {"EXACT", fn_exact},         {"REPT", fn_rept},
      {"DATE", fn_date},         {"TIME", fn_time},           {"YEAR", fn_year},
      {"MONTH", fn_month},       {"DAY", fn_day},             {"HOUR", fn_hour},
      {"MINUTE", fn_minute},     {"SECOND", fn_second},       {"WEEKDAY", fn_weekday},
      {"EDATE", fn_edate},       {"EOMONTH", fn_eomonth},     {"DATEDIF", fn_datedif},
      {"TODAY", fn_today},       {"NOW", fn_now},             {"VLOOKUP", fn_vlookup},
      {"HLOOKUP", fn_hlookup},   {"XLOOKUP", fn_xlookup},     {"INDEX", fn_index},
      {"MATCH", fn_match},       {"CHOOSE", fn_choose},       {"ROW", fn_row},
      {"COLUMN", fn_column},     {"ROWS", fn_rows},           {"COLUMNS", fn_columns},
      {"ISBLANK", fn_isblank},   {"ISNUMBER", fn_isnumber},   {"ISTEXT", fn_istext},
      {"ISERROR", fn_iserror},   {"ISNA", fn_isna},           {"ISERR", fn_iserr},
      {"NA", fn_na},
  };
  return functions;
}

}  // namespace

}  // namespace ombrix::sheets_engine
