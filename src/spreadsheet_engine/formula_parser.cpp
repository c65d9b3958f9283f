// Formula text to syntax tree: the tokens read by precedence, with the
// nesting and height limits that keep evaluation's recursion bounded.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "spreadsheet_engine/formula_eval.h"
#include "spreadsheet_engine/formula_references.h"
#include "spreadsheet_engine/formula_tokens.h"
#include "spreadsheet_engine/formula_tree.h"
#include "spreadsheet_engine/formula_values.h"
#include "spreadsheet_engine/spreadsheet_engine_messages.h"
#include "spreadsheet_engine/xml_text.h"

namespace ombrix::spreadsheet_engine {

namespace {

using formula_detail::upper;

// Parentheses, unary signs and arguments within one another.
constexpr int kMaxDepth = 200;
// Functions within one another, as spreadsheet programs allow.
constexpr int kMaxCallDepth = 64;
// Arguments to one function, as spreadsheet programs take them.
constexpr std::size_t kMaxArguments = 255;
// What evaluation and the walks of the tree recurse through: a chain of
// operators ("1+1+…", some 4,000 links in 8,192 characters) leans left and
// is walked along its left spine in a loop, so only its right operands
// count.
constexpr std::uint32_t kMaxHeight = 1024;

// Recursive descent over one formula. Control runs from comparison() down the operator levels of
// binary_level() to unary(), postfix(), range() and primary(), which goes back up to comparison()
// for whatever stands in parentheses or in a function's arguments. The methods share pos_, which
// only moves forward. An instance parses once: neither pos_ nor the counters are reset, and a
// failure may leave the counters raised.
class Parser {
 public:
  explicit Parser(std::vector<FormulaToken> tokens) {
    for (const auto& token : tokens) {
      // With whitespace gone, peek() gives the next meaningful token. Two operands with only
      // whitespace between them become neighbours, and the second is left over for parse() to
      // reject.
      if (token.kind != FormulaTokenKind::Whitespace) tokens_.push_back(token);
    }
  }

  Result<FormulaNode, std::string> parse() {
    auto node = comparison();
    if (!node) return node;
    // comparison() stops at the first token it cannot use, so a formula such as "1)" succeeds
    // there with ")" still unread. Without this check the rest would be dropped silently.
    if (pos_ < tokens_.size()) return fail("unexpected \"" + std::string(tokens_[pos_].text) + "\"");
    return node;
  }

  // Set when parsing failed because an operand is missing or the formula
  // is too deep, rather than on syntax this parser does not model.
  std::optional<std::string> refusal;

 private:
  using Parsed = Result<FormulaNode, std::string>;

  static Parsed fail(std::string message) { return make_err(std::move(message)); }
  // Unlike fail(), this also records the message in `refusal`, the one thing formula_refusal()
  // reports of a failed parse. Use it only for formulas that must be turned away, not for syntax
  // that is merely not modelled.
  Parsed refuse(std::string message) {
    refusal = message;
    return make_err(std::move(message));
  }
  Parsed too_deep() { return refuse(user_message_with(SpreadsheetEngineMessageKey::formula_nests_over_brackets, {std::to_string(kMaxDepth)})); }
  // A node over its children, as tall as the tallest of them plus one; an
  // operator's left operand, walked in a loop, adds nothing.
  Parsed rooted(FormulaNode node) {
    std::uint32_t below = 0;
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      const bool spine = node.type == FormulaNode::Type::Binary && i == 0;
      below = std::max(below, spine ? node.children[i].height - 1 : node.children[i].height);
    }
    node.height = below + 1;
    // depth_ does not see growth made in a loop: each "%" in a long run adds a level to the tree
    // without any recursion here, so this check is what bounds it.
    if (node.height > kMaxHeight) {
      return refuse(user_message_with(SpreadsheetEngineMessageKey::formula_nests_over_operations, {std::to_string(kMaxHeight)}));
    }
    return node;
  }
  // Null at the end of the formula. The pointer stays good after pos_ moves on, because tokens_
  // does not change after construction; binary_level() reads the operator's text through it after
  // parsing the right operand.
  const FormulaToken* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  bool at_operator(std::string_view op) const {
    const FormulaToken* token = peek();
    return token != nullptr && token->kind == FormulaTokenKind::Operator && token->text == op;
  }

  // Levels run from loosest to tightest. In "1+2*3" the level of "+" asks the next one for its
  // right operand and gets 2*3 whole. Operators of one level group to the left, "^" too: "2^3^2"
  // is (2^3)^2. Signs are read below the last level, so "-2^2" is (-2)^2.
  Parsed binary_level(int level) {
    static const std::vector<std::vector<std::string_view>> levels = {
        {"=", "<>", "<=", ">=", "<", ">"}, {"&"}, {"+", "-"}, {"*", "/"}, {"^"}};
    if (level == static_cast<int>(levels.size())) return unary();
    auto left = binary_level(level + 1);
    if (!left) return left;
    for (;;) {
      const FormulaToken* token = peek();
      if (token == nullptr || token->kind != FormulaTokenKind::Operator) return left;
      const auto& ops = levels[level];
      // An operator of another level is left unread for a caller: in "2*3+4" the level of "*"
      // stops at "+", and the level above takes it.
      if (std::find(ops.begin(), ops.end(), token->text) == ops.end()) return left;
      ++pos_;
      auto right = binary_level(level + 1);
      if (!right) return right;
      FormulaNode node;
      node.type = FormulaNode::Type::Binary;
      node.text = std::string(token->text);
      node.children.push_back(std::move(left).value());
      node.children.push_back(std::move(right).value());
      left = rooted(std::move(node));
      if (!left) return left;
    }
  }

  Parsed comparison() {
    // Parentheses, arguments and union members all come back through here, so this count bounds
    // their recursion. The formula as a whole takes the first level. The early return skips the
    // decrement, which does not matter as the error ends the parse.
    if (++depth_ > kMaxDepth) return too_deep();
    auto node = binary_level(0);
    --depth_;
    return node;
  }

  Parsed unary() {
    if (at_operator("-") || at_operator("+")) {
      const bool negate = tokens_[pos_].text == "-";
      ++pos_;
      // A sign calls unary() directly, not through comparison(), so a long run of signs must be
      // counted here as well.
      if (++depth_ > kMaxDepth) return too_deep();
      auto operand = unary();
      --depth_;
      if (!operand) return operand;
      // A plus sign leaves no node, so a Unary node stands for a minus and needs no text to say
      // so.
      if (!negate) return operand;
      FormulaNode node;
      node.type = FormulaNode::Type::Unary;
      node.children.push_back(std::move(operand).value());
      return rooted(std::move(node));
    }
    auto node = postfix();
    return node;
  }

  Parsed postfix() {
    auto node = range();
    if (!node) return node;
    // Read inside unary() and below "^", so "-5%" is -(5%) and "2^50%" is 2^(50%). Each further
    // sign wraps what came before.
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

  // The tightest operator, grouping to the left. Its node is a Binary like the arithmetic ones,
  // told apart by its text ":" alone. Whether the operands are references is not checked here.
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
    if (token == nullptr) return refuse(user_message(SpreadsheetEngineMessageKey::formula_ends_before_operand));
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
        std::string_view body = token->text.substr(1, token->text.size() - 2);
        for (std::size_t i = 0; i < body.size(); ++i) {
          node.text.push_back(body[i]);
          // A quote inside the text is written twice: once the first is copied, its twin is
          // skipped, so the body a""b gives a"b.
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
        node.error = error_from_text(upper(token->text)).value_or(FormulaError::Name);
        return node;
      }
      case FormulaTokenKind::Reference: {
        ++pos_;
        auto reference = parse_reference(token->text);
        // References into another workbook or across a span of sheets stay
        // references: the evaluator knows it cannot read them.
        if (!reference || reference->shape == ReferenceShape::Invalid) {
          // A reference that cannot be read does not fail the parse; it becomes an error constant,
          // and the formula around it keeps its tree.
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
        // pos_ still stands on the name, which call_body() reads before moving on; array()
        // likewise steps over its own opening brace.
        return call();
      case FormulaTokenKind::OpenParen: {
        ++pos_;
        auto inner = comparison();
        if (!inner) return inner;
        if (at_comma()) extend_to_union(inner);
        // Checked a second time because extend_to_union() reports a failed member by putting the
        // error in `inner`.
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
        return refuse(user_message_with(SpreadsheetEngineMessageKey::operand_missing_before, {token->text}));
      default:
        return fail("unexpected \"" + std::string(token->text) + "\"");
    }
  }

  bool at_comma() const {
    // Semicolons are separators too, so the kind alone does not tell a comma.
    return peek() != nullptr && peek()->kind == FormulaTokenKind::Separator && peek()->text == ",";
  }

  // "(A1,B2:B4)": the references listed in parentheses make one union.
  // Kept out of primary(), whose frame every level of nesting repeats.
  [[gnu::noinline]] void extend_to_union(Parsed& first) {
    FormulaNode list;
    list.type = FormulaNode::Type::Union;
    list.children.push_back(std::move(first).value());
    while (at_comma()) {
      ++pos_;
      auto next = comparison();
      if (!next) {
        first = std::move(next);
        return;
      }
      list.children.push_back(std::move(next).value());
    }
    first = rooted(std::move(list));
  }

  // Counts the functions open at once, not those in the formula: "SUM(1)+SUM(2)" never passes one.
  // The body is a method of its own so that all its returns meet the one decrement.
  Parsed call() {
    if (++calls_ > kMaxCallDepth) {
      return refuse(user_message_with(SpreadsheetEngineMessageKey::formula_nests_over_functions, {std::to_string(kMaxCallDepth)}));
    }
    auto node = call_body();
    --calls_;
    return node;
  }

  Parsed call_body() {
    FormulaNode node;
    node.type = FormulaNode::Type::Call;
    std::string name = upper(tokens_[pos_].text);
    for (std::string_view prefix : kFutureFunctionPrefixes) {
      // The loop goes on after a match, so a name with two listed prefixes loses both if the list
      // holds them in that order.
      if (name.starts_with(prefix)) {
        name.erase(0, prefix.size());
        node.future_prefix = true;
      }
    }
    node.text = std::move(name);
    ++pos_;
    if (peek() == nullptr || peek()->kind != FormulaTokenKind::OpenParen) return fail("missing \"(\" after a function");
    ++pos_;
    // Must come before the loop, which would take the ")" for an argument left out: "NOW()" has no
    // children, not one blank child.
    if (peek() != nullptr && peek()->kind == FormulaTokenKind::CloseParen) {
      ++pos_;
      return rooted(std::move(node));
    }
    for (;;) {
      const FormulaToken* token = peek();
      if (token == nullptr) return fail("missing \")\"");
      // The separator is not consumed here but below, so "IF(A1,,2)" gets three children and
      // "IF(A1,)" two.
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
      // Tested after a comma, when another argument is sure to follow: 255 arguments closed by ")"
      // pass, and a comma after the 255th is refused.
      if (node.children.size() == kMaxArguments) {
        return refuse(user_message_with(SpreadsheetEngineMessageKey::function_arguments_over_limit, {node.text, std::to_string(kMaxArguments)}));
      }
    }
  }

  // Elements are stored row after row in one list: "{1,2;3,4}" gives the children 1, 2, 3, 4 and
  // array_columns 2. An empty "{}" fails, since primary() finds no operand at the brace.
  Parsed array() {
    ++pos_;
    FormulaNode node;
    node.type = FormulaNode::Type::Array;
    std::uint32_t columns = 0;
    std::uint32_t in_row = 0;
    for (;;) {
      // unary() admits a signed number but no binary operator: in "{1+2}" the "+" is met below,
      // where a separator or the closing brace must stand.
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
        // Zero means no row has ended yet, as a finished row holds at least one element. The first
        // row sets the width: "{1,2;3}" fails with 1 against 2.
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
  int calls_ = 0;
};

}  // namespace

// The tree is handed out as shared and const, so copies of a ParsedFormula can use one tree. A
// caller here gets every failure alike, without learning whether it was a refusal.
Result<ParsedFormula, std::string> parse_formula(std::string_view formula) {
  auto tokens = tokenize_formula(formula);
  if (!tokens) return make_err(std::move(tokens).error());
  Parser parser(std::move(tokens).value());
  auto node = parser.parse();
  if (!node) return make_err(std::move(node).error());
  return ParsedFormula{std::make_shared<const FormulaNode>(std::move(node).value())};
}

// An empty result means either that the formula parsed or that it failed on syntax the parser does
// not model; parse_formula() tells the two apart. Forbidden characters and tokenizer errors are
// always refused.
std::optional<std::string> formula_refusal(std::string_view formula, std::size_t written_offset) {
  if (auto forbidden = first_forbidden_character(formula); !forbidden.empty()) {
    return user_message_with(SpreadsheetEngineMessageKey::formula_holds_unsavable_character, {forbidden});
  }
  auto tokens = tokenize_formula(formula, written_offset);
  if (!tokens) return std::move(tokens).error();
  Parser parser(std::move(tokens).value());
  if (parser.parse()) return std::nullopt;
  return parser.refusal;
}

}  // namespace ombrix::spreadsheet_engine
