#pragma once
// The failure every part of the tokenizer reports, on its own so that the
// parts (character map, patterns, the Unigram model) stand below the
// tokenizer that assembles them.

#include <string>

#include "core/result.h"

namespace ombrix::inference {

struct TokenizerError {
  enum class Kind {
    TooLarge,       // a file, text or table beyond its limit
    Malformed,      // not JSON, wrong shape, or inconsistent values
    Unsupported,    // a component or option this reader does not implement
    InvalidInput,   // a text that is not UTF-8 or cannot be encoded
    WorkLimit,      // a pattern search that exceeded its backtracking budget
    InvalidSettings // truncation that leaves no room for the special tokens
  };
  Kind kind;
  std::string message;
};

template <typename T>
using TokenizerResult = Result<T, TokenizerError>;

}  // namespace ombrix::inference
