#include "documents/operation_batch.h"

#include "core/utf8.h"
#include "documents/package_preservation.h"
#include "documents/package_rewrite.h"
#include "documents/package_scan.h"
#include "documents/paragraph_projection.h"

namespace ombrix::documents {
namespace {

DocStatus precheck(const InputOperation& operation) {
  const std::string* text = nullptr;
  const std::optional<InputStyle>* style = nullptr;
  if (const auto* op = std::get_if<AppendParagraph>(&operation)) {
    text = &op->text;
    style = &op->style;
  } else if (const auto* op = std::get_if<ReplaceRange>(&operation)) {
    text = &op->text;
    style = &op->style;
  } else if (const auto* op = std::get_if<InsertText>(&operation)) {
    text = &op->text;
  }
  if (text && count_code_points(*text) > kMaxOperationTextChars) {
    return make_err(DocStoreError::PayloadTooLarge);
  }
  if (style) return validate_style(*style);
  return Unit{};
}

}  // namespace

DocResult<std::string> apply_paragraph_operations(std::string_view stored_package,
                                                  const std::vector<InputOperation>& operations,
                                                  const WorkPoster& poster) {
  if (operations.empty() || operations.size() > kMaxOperationsPerBatch) {
    return make_err(DocStoreError::PayloadTooLarge);
  }
  for (const InputOperation& operation : operations) {
    if (auto checked = precheck(operation); !checked) return make_err(checked.error());
  }
  // Whatever the caller did before, a package that the scan's entry checks
  // refuse is never written out again (traversal names, links, decoys).
  auto reader = ZipReader::open(stored_package);
  if (!reader) return make_err(DocStoreError::InvalidArgument);
  if (auto checked = check_package_entries(*reader); !checked) return make_err(checked.error());
  // The stored package is read once and its entries reused for the rewrite
  // and the final comparison; the outcome is that of reading it each time.
  auto entries = read_package_entries(stored_package, poster);
  if (!entries) return make_err(entries.error());
  std::size_t main_index = main_part_index(*entries);
  if (main_index == entries->size()) return make_err(DocStoreError::InvalidArgument);
  const PackageEntry* main = &(*entries)[main_index];
  if (!is_valid_utf8(main->bytes)) return make_err(DocStoreError::InvalidArgument);

  auto projection = project_paragraphs(main->bytes, poster);
  if (!projection) return make_err(DocStoreError::InvalidArgument);
  if (!projection_writable(*projection)) return make_err(DocStoreError::InvalidArgument);
  for (const InputOperation& operation : operations) {
    if (auto applied = apply_operation(*projection, operation); !applied) {
      return make_err(applied.error());
    }
  }
  std::string main_part = serialize_projection(*projection);

  auto rebuilt = replace_main_document_part(*entries, main_part, poster);
  if (!rebuilt) return make_err(rebuilt.error());
  auto unchanged = main_part_only_changed(*entries, *rebuilt, poster);
  if (!unchanged) return make_err(unchanged.error());
  if (!*unchanged) return make_err(DocStoreError::InvalidArgument);
  return std::move(rebuilt).value();
}

}  // namespace ombrix::documents
