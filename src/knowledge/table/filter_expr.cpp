/*
 * Turns filter text into a condition for SQLite in three steps: parse, check against a schema,
 * compile. The parser pulls tokens one at a time from the lexer and builds a tree of FilterNode.
 * The check resolves column names, refuses operators that do not suit a column's type, puts
 * comparisons in column-then-literal order and folds constants. The compiler then writes SQL with
 * a "?" for each literal and collects the bound values in the same order. It looks columns up
 * without testing for them, so it must be given a checked tree.
 */
#include "knowledge/table/filter_expr.h"

#include <cctype>
#include <charconv>
#include <map>
#include <span>

#include "core/hex.h"

namespace ombrix::knowledge {
namespace {

// Parentheses nest at most this deep; lists of AND and OR are read in loops.
constexpr int kMaxNesting = 64;
// SQLite's expression depth grows with each alternative of a plain OR or AND.
constexpr std::size_t kMaxSqlTerms = 400;

// Keywords such as and, or, in and true arrive as Ident; the parser tells them apart by their
// place. "=" and "==" both give Equals.
enum class TokenKind { End, Ident, String, Integer, LParen, RParen, Comma, Equals };

// `text` holds an identifier or the content of a string with its quotes already resolved.
// `position` is the byte offset where the token starts and is what error messages report. A
// default token is End.
struct Token {
  TokenKind kind = TokenKind::End;
  std::string text;
  std::int64_t integer = 0;
  std::size_t position = 0;
};

// The cast matters: the character functions are undefined for a negative char, which a UTF-8 byte
// can be.
bool is_ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Only `word` is lowered, so `keyword` must be given in lower case. Keywords thus match in any
// case, while column names are later compared exactly.
bool equals_keyword(std::string_view word, std::string_view keyword) {
  if (word.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(word[i])) != keyword[i]) return false;
  }
  return true;
}

// Reads tokens on demand and keeps only a view, so the filter text must outlive the lexer and the
// parser that holds it.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Result<Token, std::string> next() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    Token token;
    token.position = pos_;
    // At the end of the text the default End token is returned, and again on each further call.
    if (pos_ >= text_.size()) return token;
    const char c = text_[pos_];
    if (c == '(') return single(token, TokenKind::LParen);
    if (c == ')') return single(token, TokenKind::RParen);
    if (c == ',') return single(token, TokenKind::Comma);
    if (c == '=') {
      // "==" is taken as one token. "===" gives two Equals tokens, and the parser refuses the
      // second because it expects a value there.
      pos_ += (pos_ + 1 < text_.size() && text_[pos_ + 1] == '=') ? 2 : 1;
      token.kind = TokenKind::Equals;
      return token;
    }
    if (c == '\'') return string_literal(token);
    // A minus sign can only start a number; there is no arithmetic in filters.
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') return integer_literal(token);
    if (is_ident_start(c)) {
      const std::size_t start = pos_;
      while (pos_ < text_.size() && is_ident_char(text_[pos_])) ++pos_;
      token.kind = TokenKind::Ident;
      token.text = std::string(text_.substr(start, pos_ - start));
      return token;
    }
    return make_err("unexpected character at position " + std::to_string(pos_));
  }

 private:
  Result<Token, std::string> single(Token token, TokenKind kind) {
    ++pos_;
    token.kind = kind;
    return token;
  }

  // Reads up to the closing quote. A doubled quote stands for one quote, so 'it''s' gives it's; a
  // backslash is an ordinary character.
  Result<Token, std::string> string_literal(Token token) {
    ++pos_;
    std::string value;
    while (true) {
      if (pos_ >= text_.size()) {
        return make_err("unterminated string starting at position " + std::to_string(token.position));
      }
      const char c = text_[pos_++];
      if (c != '\'') {
        value.push_back(c);
        continue;
      }
      // A quote closes the string only when the next character is not also a quote, hence the look
      // ahead after pos_ has moved past the first one.
      if (pos_ < text_.size() && text_[pos_] == '\'') {
        value.push_back('\'');
        ++pos_;
        continue;
      }
      break;
    }
    token.kind = TokenKind::String;
    token.text = std::move(value);
    return token;
  }

  Result<Token, std::string> integer_literal(Token token) {
    const std::size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    // Refuses a lone "-" and also a number that runs into a word: 12ab is an error, not the number
    // 12 followed by the name ab.
    if (pos_ == digits || (pos_ < text_.size() && is_ident_char(text_[pos_]))) {
      return make_err("malformed number at position " + std::to_string(start));
    }
    std::int64_t value = 0;
    // The range given to from_chars starts at the sign, so the most negative 64-bit value can be
    // read. 9223372036854775808 is one too large and fails as out of range.
    const auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, value);
    if (ec != std::errc() || end != text_.data() + pos_) {
      return make_err("number out of range at position " + std::to_string(start));
    }
    token.kind = TokenKind::Integer;
    token.integer = value;
    return token;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Recursive descent with one token of look-ahead. current_ is the first token not yet used; each
// reading method starts on it and, on success, leaves it just behind what it read. From loosest to
// tightest the levels are expr (OR), and_term (AND) and factor.
class Parser {
 public:
  explicit Parser(std::string_view text) : lexer_(text) {}

  Result<FilterNode, std::string> parse() {
    // Loads the first token; until then current_ is a default End token.
    if (auto advanced = advance(); !advanced) return make_err(std::move(advanced).error());
    auto node = expr(0);
    if (!node) return node;
    // Whatever is left after a full expression is an error, so "a = 1 b" does not pass as "a = 1".
    if (current_.kind != TokenKind::End) return unexpected("end of filter");
    return node;
  }

 private:
  Status<std::string> advance() {
    auto token = lexer_.next();
    if (!token) return make_err(std::move(token).error());
    // current_ is replaced only when the lexer succeeds, so callers must copy what they need from
    // it before advancing.
    current_ = std::move(token).value();
    return Unit{};
  }

  bool at_keyword(std::string_view keyword) const {
    return current_.kind == TokenKind::Ident && equals_keyword(current_.text, keyword);
  }

  Result<FilterNode, std::string> unexpected(std::string_view expected) const {
    return make_err("expected " + std::string(expected) + " at position " +
                    std::to_string(current_.position));
  }

  // Collects AND terms separated by OR. "a = 1 or b = 2 and c = 3" gives an Or with two children,
  // the second an And. `depth` counts open parentheses, not operators, so a long flat chain does
  // not use it up.
  Result<FilterNode, std::string> expr(int depth) {
    FilterNode node;
    node.kind = FilterNode::Kind::Or;
    while (true) {
      auto term = and_term(depth);
      if (!term) return term;
      node.children.push_back(std::move(term).value());
      if (!at_keyword("or")) break;
      if (auto advanced = advance(); !advanced) return make_err(std::move(advanced).error());
    }
    // A list of one is returned as the child itself, so a plain comparison does not come wrapped
    // in an Or and an And.
    if (node.children.size() == 1) return std::move(node.children.front());
    return node;
  }

  Result<FilterNode, std::string> and_term(int depth) {
    FilterNode node;
    node.kind = FilterNode::Kind::And;
    while (true) {
      auto item = factor(depth);
      if (!item) return item;
      node.children.push_back(std::move(item).value());
      if (!at_keyword("and")) break;
      if (auto advanced = advance(); !advanced) return make_err(std::move(advanced).error());
    }
    if (node.children.size() == 1) return std::move(node.children.front());
    return node;
  }

  Result<FilterNode, std::string> factor(int depth) {
    if (current_.kind == TokenKind::LParen) {
      // Parentheses are the only way back into expr, so this test bounds the recursion. The
      // outermost one is read at depth 0: 64 nested levels pass and the 65th fails.
      if (depth >= kMaxNesting) return make_err(std::string("filter nests too deeply"));
      if (auto advanced = advance(); !advanced) return make_err(std::move(advanced).error());
      auto inner = expr(depth + 1);
      if (!inner) return inner;
      if (current_.kind != TokenKind::RParen) return unexpected("')'");
      if (auto advanced = advance(); !advanced) return make_err(std::move(advanced).error());
      return inner;
    }
    // These two words, in any case, always start a call here, so a column with such a name cannot
    // be the left side of a comparison.
    if (at_keyword("array_contains") || at_keyword("starts_with")) return call();
    auto left = operand();
    if (!left) return make_err(std::move(left).error());
    // IN is accepted only after a column. With a literal on the left, the word in reaches the test
    // below and is reported as a missing "==".
    if (left->kind == FilterOperand::Kind::Column && at_keyword("in")) {
      return in_list(std::move(left->text));
    }
    if (current_.kind != TokenKind::Equals) return unexpected("'==' or '='");
    if (auto advanced = advance(); !advanced) return make_err(std::move(advanced).error());
    auto right = operand();
    if (!right) return make_err(std::move(right).error());
    FilterNode node;
    node.kind = FilterNode::Kind::Compare;
    node.left = std::move(left).value();
    node.right = std::move(right).value();
    return node;
  }

  // Takes a literal or a column name and steps past it. The value is copied out of current_ before
  // the advance overwrites it. An identifier that is not true or false counts as a column; whether
  // it exists is decided by the check against the schema.
  Result<FilterOperand, std::string> operand() {
    FilterOperand result;
    switch (current_.kind) {
      case TokenKind::String:
        result.kind = FilterOperand::Kind::String;
        result.text = current_.text;
        break;
      case TokenKind::Integer:
        result.kind = FilterOperand::Kind::Integer;
        result.integer = current_.integer;
        break;
      case TokenKind::Ident:
        if (at_keyword("true") || at_keyword("false")) {
          result.kind = FilterOperand::Kind::Boolean;
          result.boolean = at_keyword("true");
        } else {
          result.kind = FilterOperand::Kind::Column;
          result.text = current_.text;
        }
        break;
      default:
        return make_err("expected a column or a value at position " +
                        std::to_string(current_.position));
    }
    if (auto advanced = advance(); !advanced) return make_err(std::move(advanced).error());
    return result;
  }

  // Reads name(column, 'text'). The arguments have a fixed order and kind, so the finished node
  // has exactly one entry in values, which the compiler reads with front().
  Result<FilterNode, std::string> call() {
    FilterNode node;
    // The kind must be taken from the function name now, because the next advance replaces that
    // token.
    node.kind = at_keyword("array_contains") ? FilterNode::Kind::ArrayContains
                                             : FilterNode::Kind::StartsWith;
    if (auto advanced = advance(); !advanced) return make_err(std::move(advanced).error());
    if (current_.kind != TokenKind::LParen) return unexpected("'('");
    if (auto advanced = advance(); !advanced) return make_err(std::move(advanced).error());
    if (current_.kind != TokenKind::Ident) return unexpected("a column");
    node.column = current_.text;
    if (auto advanced = advance(); !advanced) return make_err(std::move(advanced).error());
    if (current_.kind != TokenKind::Comma) return unexpected("','");
    if (auto advanced = advance(); !advanced) return make_err(std::move(advanced).error());
    if (current_.kind != TokenKind::String) return unexpected("a string");
    node.values.push_back(current_.text);
    if (auto advanced = advance(); !advanced) return make_err(std::move(advanced).error());
    if (current_.kind != TokenKind::RParen) return unexpected("')'");
    if (auto advanced = advance(); !advanced) return make_err(std::move(advanced).error());
    return node;
  }

  // Called with current_ on the word in.
  Result<FilterNode, std::string> in_list(std::string column) {
    FilterNode node;
    node.kind = FilterNode::Kind::In;
    node.column = std::move(column);
    if (auto advanced = advance(); !advanced) return make_err(std::move(advanced).error());
    if (current_.kind != TokenKind::LParen) return unexpected("'('");
    while (true) {
      // Each turn starts by stepping past "(" or ",". For ('a', 'b') the first turn takes a and
      // stops on the comma, and the second takes b and stops on ")". Because a string must follow
      // each step, an empty list and a trailing comma are both errors, and a parsed In node has at
      // least one value.
      if (auto advanced = advance(); !advanced) return make_err(std::move(advanced).error());
      if (current_.kind != TokenKind::String) return unexpected("a string");
      node.values.push_back(current_.text);
      if (auto advanced = advance(); !advanced) return make_err(std::move(advanced).error());
      if (current_.kind == TokenKind::RParen) break;
      if (current_.kind != TokenKind::Comma) return unexpected("',' or ')'");
    }
    if (auto advanced = advance(); !advanced) return make_err(std::move(advanced).error());
    return node;
  }

  Lexer lexer_;
  Token current_;
};

// Stands for a filter whose result is known without a row: blank text, two literals compared, or a
// list decided by one of its members.
FilterNode constant_node(bool value) {
  FilterNode node;
  node.kind = FilterNode::Kind::Constant;
  node.constant = value;
  return node;
}

bool is_blank(std::string_view text) {
  for (const char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The type a filter may compare against; the vector column is not one.
Result<TypeId, std::string> filterable_column(const Schema& schema, const std::string& name) {
  // The name must match a field exactly, including its case.
  const auto index = schema.index_of(name);
  if (!index) return make_err("unknown column in filter: " + name);
  const auto& type = schema.fields[*index].type;
  switch (type.id) {
    case TypeId::Utf8:
    case TypeId::Int32:
    case TypeId::Boolean:
      return type.id;
    case TypeId::List:
      // A list of anything but Utf8 falls through to the error below, as do the wider text,
      // integer and float types.
      if (type.item && type.item->type.id == TypeId::Utf8) return type.id;
      break;
    default:
      break;
  }
  return make_err("column cannot be used in a filter: " + name);
}

std::string_view operand_kind_text(FilterOperand::Kind kind) {
  switch (kind) {
    case FilterOperand::Kind::String: return "a string";
    case FilterOperand::Kind::Integer: return "an integer";
    case FilterOperand::Kind::Boolean: return "a boolean";
    case FilterOperand::Kind::Column: return "a column";
  }
  return "a value";
}

// Nothing is converted: '1' does not fit an integer column and 1 does not fit a boolean one. A
// list column fits no literal, so it can be tested only with array_contains.
bool operand_fits(TypeId column, FilterOperand::Kind value) {
  switch (column) {
    case TypeId::Utf8: return value == FilterOperand::Kind::String;
    case TypeId::Int32: return value == FilterOperand::Kind::Integer;
    case TypeId::Boolean: return value == FilterOperand::Kind::Boolean;
    default: return false;
  }
}

// Returns either a constant or a Compare with the column on the left and a fitting literal on the
// right, the one shape the compiler handles.
Result<FilterNode, std::string> check_compare(FilterNode node, const Schema& schema) {
  const bool left_column = node.left.kind == FilterOperand::Kind::Column;
  const bool right_column = node.right.kind == FilterOperand::Kind::Column;
  if (left_column && right_column) {
    return make_err(std::string("comparing two columns is not supported"));
  }
  // Two literals of the same kind are compared at once: 1 = 1 becomes true and 'a' = 'b' false.
  // Literals of different kinds are an error, not false.
  if (!left_column && !right_column) {
    if (node.left.kind != node.right.kind) {
      return make_err("cannot compare " + std::string(operand_kind_text(node.left.kind)) +
                      " with " + std::string(operand_kind_text(node.right.kind)));
    }
    bool equal = false;
    switch (node.left.kind) {
      case FilterOperand::Kind::String: equal = node.left.text == node.right.text; break;
      case FilterOperand::Kind::Integer: equal = node.left.integer == node.right.integer; break;
      case FilterOperand::Kind::Boolean: equal = node.left.boolean == node.right.boolean; break;
      case FilterOperand::Kind::Column: break;
    }
    return constant_node(equal);
  }
  // 'x' = col becomes col = 'x'. Equality is symmetric, so the swap leaves the result unchanged.
  if (right_column) std::swap(node.left, node.right);
  auto type = filterable_column(schema, node.left.text);
  if (!type) return make_err(std::move(type).error());
  if (!operand_fits(*type, node.right.kind)) {
    return make_err("column " + node.left.text + " cannot be compared with " +
                    std::string(operand_kind_text(node.right.kind)));
  }
  // No 32-bit value can equal a literal outside that range, so a test against 3000000000 is false
  // for each row and not an error.
  if (*type == TypeId::Int32 &&
      (node.right.integer < INT32_MIN || node.right.integer > INT32_MAX)) {
    return constant_node(false);
  }
  return node;
}

// Declared ahead because check_list and check_node call each other.
Result<FilterNode, std::string> check_node(FilterNode node, const Schema& schema);

// Returns a list with at least two children, none of them a constant or a list of the same kind;
// anything smaller is reduced to a constant or to the one child left.
Result<FilterNode, std::string> check_list(FilterNode node, const Schema& schema) {
  const bool is_and = node.kind == FilterNode::Kind::And;
  std::vector<FilterNode> flat;
  // Children are checked one by one; a nested list of the same kind is spliced
  // in place, using an explicit stack so long chains never recurse.
  std::vector<FilterNode> pending(std::make_move_iterator(node.children.rbegin()),
                                  std::make_move_iterator(node.children.rend()));
  // The stack was filled from the last child to the first, so its back is the next child in source
  // order. For a AND (b AND c), a is handled first; then the inner list is replaced by c and b,
  // pushed in that order, and b is popped next.
  while (!pending.empty()) {
    FilterNode child = std::move(pending.back());
    pending.pop_back();
    if (child.kind == node.kind) {
      for (auto it = child.children.rbegin(); it != child.children.rend(); ++it) {
        pending.push_back(std::move(*it));
      }
      continue;
    }
    auto checked = check_node(std::move(child), schema);
    if (!checked) return checked;
    FilterNode done = std::move(checked).value();
    // Checking can itself turn a child into this kind. In "a = 1 and (0 = 1 or (b = 2 and c = 3))"
    // the false alternative drops out and the Or shrinks to the inner And. Its children have
    // already been checked, so they go straight to flat.
    if (done.kind == node.kind) {
      for (auto& grandchild : done.children) flat.push_back(std::move(grandchild));
      continue;
    }
    if (done.kind == FilterNode::Kind::Constant) {
      // true in an AND and false in an OR change nothing; the others decide.
      if (done.constant == is_and) continue;
      // One deciding constant settles the list: 1 = 2 makes an AND false and 1 = 1 makes an OR
      // true. The children after it are then dropped unread.
      return constant_node(!is_and);
    }
    flat.push_back(std::move(done));
  }
  // Nothing is left when each child was a neutral constant: an AND of trues is true and an OR of
  // falses is false.
  if (flat.empty()) return constant_node(is_and);
  if (flat.size() == 1) return std::move(flat.front());
  node.children = std::move(flat);
  return node;
}

// Returns the checked form of a node. Each leaf needs a column whose type suits its operator: text
// for IN and starts_with, a list of texts for array_contains.
Result<FilterNode, std::string> check_node(FilterNode node, const Schema& schema) {
  switch (node.kind) {
    case FilterNode::Kind::And:
    case FilterNode::Kind::Or:
      return check_list(std::move(node), schema);
    case FilterNode::Kind::Compare:
      return check_compare(std::move(node), schema);
    case FilterNode::Kind::In: {
      auto type = filterable_column(schema, node.column);
      if (!type) return make_err(std::move(type).error());
      if (*type != TypeId::Utf8) return make_err("IN needs a text column: " + node.column);
      return node;
    }
    case FilterNode::Kind::ArrayContains: {
      auto type = filterable_column(schema, node.column);
      if (!type) return make_err(std::move(type).error());
      if (*type != TypeId::List) return make_err("array_contains needs a list column: " + node.column);
      return node;
    }
    case FilterNode::Kind::StartsWith: {
      auto type = filterable_column(schema, node.column);
      if (!type) return make_err(std::move(type).error());
      if (*type != TypeId::Utf8) return make_err("starts_with needs a text column: " + node.column);
      return node;
    }
    case FilterNode::Kind::Constant:
      return node;
  }
  return node;
}

// --- SQL -------------------------------------------------------------------

class SqlCompiler {
 public:
  // The map is held by reference and must live as long as the compiler does.
  explicit SqlCompiler(const SqlColumnMap& map) : map_(map) {}

  Result<SqlFilter, std::string> compile(const FilterNode& node) {
    auto text = emit(node, 0);
    if (!text) return make_err(std::move(text).error());
    // The collected values move into the result, so one compiler object serves one compile call.
    return SqlFilter{std::move(text).value(), std::move(values_)};
  }

 private:
  // Placeholders carry no number, so SQLite matches them to values by position. bind_text and
  // bind_integer must therefore be called in the order in which their "?" stand in the finished
  // SQL.
  std::string bind_text(std::string text) {
    values_.push_back(SqlValue{true, std::move(text), 0});
    return "?";
  }
  std::string bind_integer(std::int64_t value) {
    values_.push_back(SqlValue{false, {}, value});
    return "?";
  }

  const std::string& sql_name(const std::string& column) const {
    // index_of is used without a test, so the column must exist in the map's schema; sql_names
    // must run parallel to that schema's fields.
    return map_.sql_names[*map_.schema->index_of(column)];
  }

  // The whole set travels as one bound JSON text that json_each unpacks, so the SQL has a single
  // "?" whatever the number of values. The values a and b are bound together as ["a","b"].
  std::string in_set(const std::string& sql_column, const std::vector<std::string>& values) {
    return sql_column + " IN (SELECT value FROM json_each(" + bind_text(json_string_array(values)) +
           "))";
  }

  // Writes the SQL of one node and binds its literals on the way, from left to right.
  Result<std::string, std::string> emit(const FilterNode& node, int depth) {
    // One pair of parentheses can add both an OR level and an AND level, hence twice the parser's
    // limit. This also bounds trees that did not come from the parser.
    if (depth > kMaxNesting * 2) return make_err(std::string("filter nests too deeply"));
    switch (node.kind) {
      case FilterNode::Kind::Constant:
        return std::string(node.constant ? "1" : "0");
      case FilterNode::Kind::Compare: {
        const std::string& column = sql_name(node.left.text);
        switch (node.right.kind) {
          case FilterOperand::Kind::String: return column + " = " + bind_text(node.right.text);
          case FilterOperand::Kind::Integer: return column + " = " + bind_integer(node.right.integer);
          case FilterOperand::Kind::Boolean:
            // SQLite has no boolean storage type, so true and false are compared as 1 and 0.
            return column + " = " + bind_integer(node.right.boolean ? 1 : 0);
          case FilterOperand::Kind::Column: break;
        }
        // Reached when the right side is a column, which check_compare does not let through.
        return make_err(std::string("unchecked filter"));
      }
      case FilterNode::Kind::In:
        return in_set(sql_name(node.column), node.values);
      case FilterNode::Kind::ArrayContains:
        // The column's SQL must yield a JSON array; the row passes when one element equals the
        // bound text.
        return "EXISTS (SELECT 1 FROM json_each(" + sql_name(node.column) + ") WHERE value = " +
               bind_text(node.values.front()) + ")";
      case FilterNode::Kind::StartsWith:
        return starts_with(node);
      case FilterNode::Kind::And:
        return join(node.children, " AND ", depth);
      case FilterNode::Kind::Or:
        return emit_or(node, depth);
    }
    return make_err(std::string("unknown filter node"));
  }

  Result<std::string, std::string> starts_with(const FilterNode& node) {
    const std::string& literal = node.values.front();
    // When the map supplies SQL for the prefix of this column, a literal such as 'doc:' becomes a
    // plain equality with doc. This agrees with the byte test below only if prefix_sql yields the
    // text before the first colon.
    if (!map_.prefix_sql.empty() && node.column == map_.prefix_source && is_prefix_literal(literal)) {
      return map_.prefix_sql + " = " + bind_text(literal.substr(0, literal.size() - 1));
    }
    // substr over a blob counts bytes, as the test is a byte-prefix test.
    // Operands of + are unsequenced: bind in statement order explicitly.
    std::string sql = "substr(CAST(" + sql_name(node.column) + " AS BLOB), 1, ";
    // The length is in bytes to match the blob: a literal of two letters, one of which takes two
    // bytes in UTF-8, binds 3.
    sql += bind_integer(static_cast<std::int64_t>(literal.size()));
    sql += ") = CAST(";
    sql += bind_text(literal);
    return sql + " AS BLOB)";
  }

  Result<std::string, std::string> join(const std::vector<FilterNode>& children,
                                        std::string_view glue, int depth) {
    // Counted before any child is emitted, so an oversized list fails early.
    if (children.size() > kMaxSqlTerms) {
      return make_err(std::string("filter has too many terms in one list"));
    }
    std::string out = "(";
    for (std::size_t i = 0; i < children.size(); ++i) {
      auto part = emit(children[i], depth + 1);
      if (!part) return part;
      if (i > 0) out += glue;
      // Each part gets its own parentheses, so an OR inside an AND keeps its grouping. The
      // children are emitted in list order, which keeps the bound values in step with the text.
      out += "(" + std::move(part).value() + ")";
    }
    return out + ")";
  }

  // Alternatives that test one column against literals are gathered into one
  // set lookup per column, so a scope listing every document stays one test.
  Result<std::string, std::string> emit_or(const FilterNode& node, int depth) {
    // For starts_with(id, 'a:') or starts_with(id, 'b:') or org = 'x', where id is the map's
    // prefix column, this gathers a and b into one set and x into another, and leaves `rest`
    // empty.
    std::vector<std::string> prefixes;
    // Keyed by column name, so the sets come out sorted by name and the same filter gives the same
    // SQL.
    std::map<std::string, std::vector<std::string>> equalities;
    std::vector<FilterNode> rest;
    for (const auto& child : node.children) {
      if (child.kind == FilterNode::Kind::StartsWith && !map_.prefix_sql.empty() &&
          child.column == map_.prefix_source && is_prefix_literal(child.values.front())) {
        const auto& literal = child.values.front();
        prefixes.push_back(literal.substr(0, literal.size() - 1));
      } else if (child.kind == FilterNode::Kind::In) {
        // IN lists and single equalities on one column share a set: c in ('a', 'b') or c = 'd'
        // becomes one lookup among three values. Duplicates are kept, which does not change the
        // result of IN.
        auto& set = equalities[child.column];
        set.insert(set.end(), child.values.begin(), child.values.end());
      } else if (child.kind == FilterNode::Kind::Compare &&
                 child.right.kind == FilterOperand::Kind::String) {
        // Only string comparisons are gathered, because in_set binds its values as JSON strings;
        // integer and boolean ones go to `rest`.
        equalities[child.left.text].push_back(child.right.text);
      } else {
        rest.push_back(child);
      }
    }
    std::vector<std::string> parts;
    // The order of the parts differs from the source order, which an OR allows. Values are bound
    // as each part is built, and parts are joined in that same order, so placeholders and values
    // still line up.
    if (!prefixes.empty()) parts.push_back(in_set(map_.prefix_sql, prefixes));
    for (const auto& [column, values] : equalities) parts.push_back(in_set(sql_name(column), values));
    // The limit applies after gathering: a thousand equalities on one text column count as one
    // term, while 401 integer comparisons are refused.
    if (rest.size() + parts.size() > kMaxSqlTerms) {
      return make_err(std::string("filter has too many terms in one list"));
    }
    for (const auto& child : rest) {
      auto part = emit(child, depth + 1);
      if (!part) return part;
      parts.push_back(std::move(part).value());
    }
    std::string out = "(";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += " OR ";
      out += "(" + parts[i] + ")";
    }
    return out + ")";
  }

  const SqlColumnMap& map_;
  std::vector<SqlValue> values_;
};

// The parser and checker say what is wrong; the kind is always Filter.
template <typename T>
Result<T, TableStoreError> filter_result(Result<T, std::string> result) {
  if (!result) return store_err(TableStoreError::Kind::Filter, std::move(result).error());
  return std::move(result).value();
}

}  // namespace

Result<FilterNode, TableStoreError> parse_filter(std::string_view text) {
  // Text that is empty or only white space means no restriction, so it becomes the constant true.
  // The parser itself would reject it for lacking a value.
  if (is_blank(text)) return constant_node(true);
  return filter_result(Parser(text).parse());
}

// Takes the tree by value and returns a rewritten one; the caller must go on with the result,
// since the compiler depends on the order and shape set here.
Result<FilterNode, TableStoreError> check_filter(FilterNode node, const Schema& schema) {
  return filter_result(check_node(std::move(node), schema));
}

// Parse and check in one call; the result is ready for compile_filter_sql as long as the map's
// schema holds the same columns.
Result<FilterNode, TableStoreError> prepare_filter(std::string_view text, const Schema& schema) {
  auto parsed = parse_filter(text);
  if (!parsed) return parsed;
  return check_filter(std::move(parsed).value(), schema);
}

Result<SqlFilter, TableStoreError> compile_filter_sql(const FilterNode& node, const SqlColumnMap& map) {
  return filter_result(SqlCompiler(map).compile(node));
}

// Writes the values as a JSON array of strings; no values give []. Quotes and backslashes get a
// backslash, and other bytes from 0x20 up are copied unchanged, so UTF-8 text passes through as it
// is.
std::string json_string_array(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (const char c : values[i]) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (byte < 0x20) {
        out += "\\u00";
        append_lower_hex(out, std::span<const std::uint8_t>(&byte, 1));
      } else {
        out += c;
      }
    }
    out += '"';
  }
  return out + "]";
}

// True when the only colon is the last character: 'doc:' qualifies, while 'doc' and 'a:b:' do not.
// The callers cut off that colon and compare the remainder as a whole, which would not work with a
// second colon inside it.
bool is_prefix_literal(std::string_view literal) {
  return !literal.empty() && literal.back() == ':' &&
         literal.substr(0, literal.size() - 1).find(':') == std::string_view::npos;
}

}  // namespace ombrix::knowledge
