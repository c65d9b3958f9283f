// Documents: a ZIP input goes through the package scan, the paragraph
// projection and one append operation as a stored document would; any other
// input is taken as the main document part itself, so the fuzzer reaches
// the projection without having to forge compressed entries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "documents/operation_batch.h"
#include "documents/package_scan.h"
#include "documents/paragraph_operations.h"
#include "documents/paragraph_projection.h"

namespace {
using namespace ombrix::documents;

void through_package(std::string_view package) {
  if (package.size() > kMaxPackageBytes) return;
  if (!scan_docx_package(package)) return;
  if (!check_projectable(package)) return;
  const std::vector<InputOperation> operations{AppendParagraph{"fuzz", std::nullopt}};
  (void)apply_paragraph_operations(package, operations);
}

void through_main_part(std::string_view main_part) {
  auto projection = project_paragraphs(main_part);
  if (!projection) return;
  const ProjectionSummary summary = summarize_projection(*projection);
  if (!summary.writable) return;
  if (!apply_operation(*projection, InsertText{0, 1, "x"})) return;
  (void)serialize_projection(*projection);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.starts_with("PK")) {
    through_package(input);
  } else {
    through_main_part(input);
  }
  return 0;
}
