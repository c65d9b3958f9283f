#pragma once
// The Replace normalizer's pattern, compiled by Oniguruma: a regular
// expression in Oniguruma's default syntax, or a literal string. Every search
// runs under a backtracking budget, so a hostile pattern costs bounded work.

#include <memory>
#include <string>
#include <string_view>

#include "inference/tokenizer/tokenizer_error.h"

namespace ombrix::inference::detail {

class ReplacePattern {
 public:
  enum class Kind { Literal, Regex };
  static TokenizerResult<ReplacePattern> compile(Kind kind, std::string_view pattern, std::string content);

  ReplacePattern(ReplacePattern&&) noexcept;
  ReplacePattern& operator=(ReplacePattern&&) noexcept;
  ~ReplacePattern();

  // `text` with every match replaced by the content. Matches are found left
  // to right without overlap; an empty match right where the previous match
  // ended is skipped by one character.
  TokenizerResult<std::string> replace_all(std::string_view text) const;

 private:
  struct Compiled;
  ReplacePattern(std::unique_ptr<Compiled> compiled, std::string content);
  std::unique_ptr<Compiled> compiled_;
  std::string content_;
};

}  // namespace ombrix::inference::detail
