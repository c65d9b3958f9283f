#pragma once
// Why the parser or a converter refused a file, as fields: which limit or
// construct it met and that limit's figures, so the user's reason is built
// from them (refusal_reason.h) and the English message beside it is only
// for the runtime log. Plain data; any thread.

#include <cstdint>
#include <string>

namespace ombrix::knowledge {

enum class RefusalKind : std::uint8_t {
  Unreadable,          // none of the below: the content cannot be read
  DoctypeDeclared,     // an XML part declares a document type
  NestedTooDeep,       // `limit`: elements nested deeper than that
  ChapterTooDeep,      // a book chapter nests its elements too deeply
  PartInflatesTooFar,  // `subject` inflates `compressed` bytes to `size`
  PartOverBudget,      // `subject` is larger than `limit` bytes inflated
  PackageOverBudget,   // the parts together exceed the read budget
  // The parts read together inflate `compressed` bytes to `size`.
  PackageInflatesTooFar,
  Encrypted,           // an Office file with a password
  PdfEncrypted,
  PdfTooLarge,
  PdfTooManyPages,     // `size` pages (0 when not counted) over `limit`
  PdfUnopenable,
  NoText,              // nothing to extract (a scanned PDF)
  TextNotUtf8,
  WorksheetTooSpread,  // sheet `subject` spreads over `rows` x `columns`
  TooManyChapters,
  TooManySlides,
  TooManyCells,
  TooManySharedStrings,
  TooManyTableCells,
  TooMuchText,
  NotZip,
  UnsupportedType,
  MalformedXml,
  MissingPart,
  // A chapter's entities would add more than `limit` bytes to its `size`.
  EntityTextOverLimit,
  // The program ended abnormally twice while importing the file.
  StoppedTheProgram,
  // The conversion ran past its time budget of `limit` seconds.
  ConversionOverTime,
};

struct Refusal {
  RefusalKind kind = RefusalKind::Unreadable;
  // A name taken from the file (a part, a sheet), as the file gives it:
  // unbounded and untrusted until the reason shortens it.
  std::string subject;
  std::uint64_t limit = 0;
  std::uint64_t size = 0;
  std::uint64_t compressed = 0;
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
};

}  // namespace ombrix::knowledge
