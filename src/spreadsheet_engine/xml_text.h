#pragma once
// Cell texts in and out of SpreadsheetML. XML 1.0 cannot hold most control
// characters, U+FFFE or U+FFFF, so the format spells a character as
// "_xHHHH_" (its UTF-16 code unit in hex) and a literal "_x0041_" with its
// underscore spelled "_x005F_". Shared strings, inline strings and cached
// formula texts are written and read in that form; no other text the
// engine writes ever carries a character XML forbids. Pure functions,
// callable from any thread.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ombrix::spreadsheet_engine {

// Whether XML 1.0 admits the code point as a character.
bool is_xml_char(char32_t code_point);

// `text` (UTF-8) as XML character data in the escaped form above.
void append_cell_text(std::string& out, std::string_view text);

// The text a stored cell string stands for: every "_xHHHH_" decoded, a
// surrogate pair of two such escapes joined; an escape of a lone surrogate
// is left as written.
std::string decode_cell_text(std::string_view stored);

// The first character of `text` XML cannot hold, as "U+0001", or empty.
std::string first_forbidden_character(std::string_view text);

// Repairs, while a part streams through it, the raw bytes of characters
// XML forbids that a faulty writer left in the part: each becomes its
// "_xHHHH_" escape, which decoding turns back into the same character.
// Only whole UTF-8 sequences are looked at, so an escape never splits one.
// Whether a part the engine wrote is well-formed XML, checked as it is
// written, before any package holding it is handed out. Not copyable.
class WellFormedCheck {
 public:
  WellFormedCheck();
  ~WellFormedCheck();
  WellFormedCheck(const WellFormedCheck&) = delete;
  WellFormedCheck& operator=(const WellFormedCheck&) = delete;
  void feed(std::string_view piece);
  // Empty when the part is well formed, else what is wrong and where.
  std::string finish();

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

class ForbiddenCharacterRepair {
 public:
  // The repaired form of the next piece; a sequence cut at the end of the
  // piece waits for the next one. The view lives until the next call.
  std::string_view feed(std::string_view piece);
  // What is still held back, at the end of the part.
  std::string_view finish();
  bool repaired() const { return repaired_; }

 private:
  std::string held_;
  std::string out_;
  bool started_ = false;
  bool passthrough_ = false;
  bool repaired_ = false;
};

}  // namespace ombrix::spreadsheet_engine
