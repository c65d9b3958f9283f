/*
 * Cuts text into dictionary words with cppjieba, either as a plain list or as words with byte
 * offsets and the shorter words inside them. Loading checks both data files, then builds one set
 * of cppjieba objects that the two cuts share and read through const methods. The plain cut first
 * sets aside ASCII runs and malformed bytes, while the search cut passes its input on whole and
 * rebuilds the nesting from cppjieba's flat list. Callers normally come through the shared
 * accessor, which finds the folder, loads once and keeps the result.
 */
#include "knowledge/lexical/word_segmenter.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "core/utf8.h"

#include "cppjieba/DictTrie.hpp"
#include "cppjieba/HMMModel.hpp"
#include "cppjieba/MPSegment.hpp"
#include "cppjieba/QuerySegment.hpp"

namespace ombrix::knowledge {

namespace {

constexpr const char* kDictionaryFile = "jieba.dict.utf8";
constexpr const char* kModelFile = "hmm_model.utf8";

// Bytes of multi-byte UTF-8 characters are all 0x80 or above, so none can match here, and the
// locale plays no part.
bool is_ascii_alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// cppjieba aborts the process on a file it cannot open, so every file is
// checked here first.
Status<std::string> require_readable(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  char probe = 0;
  // Reading one byte also turns away an empty file, which opens without error.
  if (!in || !in.read(&probe, 1)) return make_err("word segmenter file missing or unreadable: " + file.string());
  return Unit{};
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self.parent_path();
}

}  // namespace

bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2A6DF);
}

// Both segmenters hold pointers into trie and hmm, so those two must be declared first: members
// are built in declaration order and destroyed in reverse.
struct WordSegmenter::Impl {
  Impl(const std::string& dictionary, const std::string& model)
      : trie(dictionary), hmm(model), dictionary_cut(&trie), search_cut(&trie, &hmm) {}
  cppjieba::DictTrie trie;
  cppjieba::HMMModel hmm;
  cppjieba::MPSegment dictionary_cut;
  cppjieba::QuerySegment search_cut;
};

WordSegmenter::WordSegmenter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
WordSegmenter::~WordSegmenter() = default;

Result<std::unique_ptr<WordSegmenter>, std::string> WordSegmenter::load(const std::filesystem::path& folder) {
  const auto dictionary = folder / kDictionaryFile;
  const auto model = folder / kModelFile;
  if (auto ok = require_readable(dictionary); !ok) return make_err(std::move(ok).error());
  if (auto ok = require_readable(model); !ok) return make_err(std::move(ok).error());
  try {
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<WordSegmenter>(
        new WordSegmenter(std::make_unique<Impl>(dictionary.string(), model.string())));
  } catch (const std::exception& e) {
    return make_err("word segmenter cannot be loaded from " + folder.string() + ": " + e.what());
  }
}

// For "版本2024发布", the digit at byte 6 sends bytes 0 to 6 to the dictionary cut, "2024" is added
// whole, and the piece restarts at 10 and is cut after the loop.
std::vector<std::string> WordSegmenter::cut(std::string_view text) const {
  std::vector<std::string> words;
  std::size_t i = 0;
  // Everything between ASCII letter-and-digit runs and stray bytes goes to
  // the dictionary cut as one well-formed piece.
  auto cut_piece = [&](std::size_t begin, std::size_t end) {
    if (begin >= end) return;
    std::vector<std::string> piece;
    impl_->dictionary_cut.Cut(std::string(text.substr(begin, end - begin)), piece);
    for (auto& word : piece) words.push_back(std::move(word));
  };
  std::size_t piece_start = 0;
  while (i < text.size()) {
    if (is_ascii_alphanumeric(text[i])) {
      cut_piece(piece_start, i);
      const std::size_t start = i;
      while (i < text.size() && is_ascii_alphanumeric(text[i])) ++i;
      words.emplace_back(text.substr(start, i - start));
      piece_start = i;
      continue;
    }
    std::size_t next = i;
    // Decoding moves a copy of the position, so on failure i still points at the bad byte, which
    // becomes a word by itself.
    if (!decode_utf8_at(text, next)) {
      cut_piece(piece_start, i);
      words.emplace_back(text.substr(i, 1));
      piece_start = ++i;
      continue;
    }
    i = next;
  }
  cut_piece(piece_start, text.size());
  return words;
}

std::vector<SegmentedWord> WordSegmenter::cut_for_search(std::string_view run) const {
  std::vector<cppjieba::Word> cut;
  // The last argument switches off the character model's guessing, which keeps the words in line
  // with those of cut.
  impl_->search_cut.Cut(std::string(run), cut, false);
  // The search cut lists the parts of a long word just before the word
  // itself; a part is any entry that a later, longer entry contains.
  constexpr std::size_t kLookahead = 128;
  std::vector<SegmentedWord> words;
  std::vector<SegmentedWord> parts;
  for (std::size_t i = 0; i < cut.size(); ++i) {
    // The text is moved out of cut[i], which is fine because the scan below reads only later
    // entries.
    SegmentedWord word{std::move(cut[i].word), cut[i].offset, 0, {}};
    word.end = word.start + word.text.size();
    bool is_part = false;
    for (std::size_t j = i + 1; j < cut.size() && j <= i + kLookahead; ++j) {
      const std::size_t start = cut[j].offset;
      const std::size_t end = start + cut[j].word.size();
      // The container must be strictly longer, so an entry with the same span does not count. "共和"
      // at 12 to 18 lies inside "共和国" at 12 to 21 and is a part; the full word at 0 to 21 has no
      // later container.
      if (start <= word.start && word.end <= end && end - start > word.end - word.start) {
        is_part = true;
        break;
      }
    }
    if (is_part) {
      parts.push_back(std::move(word));
      continue;
    }
    for (auto& part : parts) {
      if (word.start <= part.start && part.end <= word.end) word.parts.push_back(std::move(part));
    }
    parts.clear();
    words.push_back(std::move(word));
  }
  for (auto& word : words) {
    // Stable, so parts with the same start keep the order in which the cut listed them.
    std::stable_sort(word.parts.begin(), word.parts.end(),
                     [](const SegmentedWord& a, const SegmentedWord& b) { return a.start < b.start; });
  }
  return words;
}

std::filesystem::path word_segmenter_dictionary_dir() {
  const auto beside = executable_dir() / "jieba";
  std::error_code ec;
  // The error code overload makes a missing folder count as "not there" instead of throwing. Only
  // the dictionary is looked for; a missing model file is reported by load.
  if (std::filesystem::is_regular_file(beside / kDictionaryFile, ec)) return beside;
  return OMBRIX_JIEBA_DICT_DIR;
}

Result<const WordSegmenter*, std::string> shared_word_segmenter() {
  // Initialisation of a function-local static runs once even with concurrent callers. A failed
  // result is kept as well, so later calls return the same error without trying again.
  static const auto loaded = WordSegmenter::load(word_segmenter_dictionary_dir());
  if (!loaded) return make_err(loaded.error());
  return static_cast<const WordSegmenter*>(loaded->get());
}

}  // namespace ombrix::knowledge
