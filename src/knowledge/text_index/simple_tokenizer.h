#pragma once
// The name under which register_simple_tokenizer (sqlite_table_store.h)
// registers the store's "simple" tokenizer; the full-text tables name it.

namespace ombrix::knowledge::sqlite_store {

inline constexpr const char* kTokenizerName = "ombrix_simple";

}  // namespace ombrix::knowledge::sqlite_store
