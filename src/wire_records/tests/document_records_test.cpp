/*
 * Fixes the exact JSON text that document results and events are written as. Every case pairs the
 * output of result_json_text with a literal, so key order, spelling and the choice between null
 * and an absent key are all part of the check. One sample document is reused throughout, embedded
 * in the larger results. No JSON is read back here.
 */
#include "wire_records/document_records.h"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

// Both optional fields are empty, which shows that they are written differently: saveState appears
// as null, while docFormat is left out altogether.
const DocumentRecord kMemo{"d1", "备忘", "2025-01-02T03:04:05.006Z", std::nullopt, 3, std::nullopt};
constexpr std::string_view kMemoText =
    R"({"documentId":"d1","displayName":"备忘","updatedAt":"2025-01-02T03:04:05.006Z",)"
    R"("saveState":null,"contentVersion":3})";

TEST(DocumentRecords, RecordsAndListEntries) {
  // A copy of the sample with both optional fields filled in. Its docFormat key then appears,
  // after contentVersion.
  DocumentRecord saved = kMemo;
  saved.save_state = WorkbookSaveState::Saved;
  saved.doc_format = DocumentFormat::CanvasEditor;
  // The pair of list entries covers both shapes of writability: a writable document has no reason
  // key, and a read-only one carries the reason as a snake_case name. The version -1 shows that
  // the number is written signed.
  const DocumentListEntry entry{"d2", "n", "t", std::nullopt, 0, DocumentFormat::BriskoDocx,
                                DocumentWritability{true, std::nullopt}};
  const DocumentListEntry read_only{"d3", "n", "t", WorkbookSaveState::Unsaved, -1,
                                    DocumentFormat::BriskoDocx,
                                    DocumentWritability{false, WritabilityReason::UnparseableContent}};

  // Both sides are strings, so a mismatch prints the two texts in full. An empty list is written
  // as "[]" rather than being dropped.
  const std::pair<std::string, std::string> cases[] = {
      {result_json_text(kMemo), std::string(kMemoText)},
      {result_json_text(saved),
       R"({"documentId":"d1","displayName":"备忘","updatedAt":"2025-01-02T03:04:05.006Z",)"
       R"("saveState":"saved","contentVersion":3,"docFormat":"canvas-editor"})"},
      {result_json_text(DocumentWritability{true, std::nullopt}), R"({"writable":true})"},
      {result_json_text(DocumentList{}), R"({"documents":[]})"},
      {result_json_text(DocumentList{{entry, read_only}}),
       R"({"documents":[{"documentId":"d2","displayName":"n","updatedAt":"t","saveState":null,)"
       R"("contentVersion":0,"docFormat":"brisko-docx","writability":{"writable":true}},)"
       R"({"documentId":"d3","displayName":"n","updatedAt":"t","saveState":"unsaved","contentVersion":-1,)"
       R"("docFormat":"brisko-docx","writability":{"writable":false,"reason":"unparseable_content"}}]})"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

TEST(DocumentRecords, CommandResultsAndEvents) {
  // Copied into a std::string so that the expected texts below can be joined with "+", which a
  // string_view does not offer before C++26.
  const std::string memo(kMemoText);
  // A default-constructed import or save-as result means the user cancelled, and is written with
  // the cancelled key alone. Giving it an Imported or Written value turns cancelled to false and
  // places that value's fields beside it, not in a nested object.
  const std::pair<std::string, std::string> cases[] = {
      {result_json_text(DocumentOpenResult{kMemo, "UEsDBA==", 3, WorkbookSaveState::Ready}),
       "{\"document\":" + memo + R"(,"docx":"UEsDBA==","contentVersion":3,"saveState":"ready"})"},
      {result_json_text(DocumentResult{kMemo}), "{\"document\":" + memo + "}"},
      {result_json_text(DocumentCreateResult{kMemo, 1}), "{\"document\":" + memo + ",\"contentVersion\":1}"},
      {result_json_text(DocumentImportResult{}), R"({"cancelled":true})"},
      {result_json_text(DocumentImportResult{DocumentImportResult::Imported{kMemo, 2}}),
       "{\"cancelled\":false,\"document\":" + memo + ",\"contentVersion\":2}"},
      {result_json_text(DocumentSaveAsResult{}), R"({"cancelled":true})"},
      {result_json_text(DocumentSaveAsResult{DocumentSaveAsResult::Written{"d1", true, false}}),
       R"({"cancelled":false,"documentId":"d1","saved":true,"externalTargetChanged":false})"},
      {result_json_text(DocumentCloseResult{"d1", false}), R"({"documentId":"d1","closed":false})"},
      {result_json_text(DocumentDeletePrepareResult{"h", 60, 7}),
       R"({"confirmationHandle":"h","expiresInSecs":60,"contentVersion":7})"},
      {result_json_text(DocumentDeleteResult{"d1"}), R"({"documentId":"d1"})"},
      {result_json_text(DocumentSessionUpdateResult{"d1", DocumentSessionState::Clean}),
       R"({"documentId":"d1","state":"clean"})"},
      {result_json_text(DocumentContentUpdated{"d1", 4}), R"({"documentId":"d1","contentVersion":4})"},
      {result_json_text(DocumentExternalChange{"d1", DocumentChangeKind::ExternalTargetMissing}),
       R"({"documentId":"d1","kind":"external_target_missing"})"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace ombrix
