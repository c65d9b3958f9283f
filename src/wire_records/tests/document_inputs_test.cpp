/*
 * Feeds JSON texts to the document command inputs and compares either the record read or the exact
 * refusal message. Each record accepts an object keyed by field name or an array in field order,
 * and both forms appear in the tables. The cases concentrate on the borders between absent, null
 * and empty, and on which problem is reported when there are several.
 */
#include "wire_records/document_inputs.h"

#include "wire_records/tests/read_cases.h"

namespace ombrix {
namespace {

using testing::expect_reads;
using testing::expect_refusals;

using Parts = std::vector<std::string>;

TEST(DocumentInputs, NamesAndIds) {
  // Null and a missing key both read as no name, while an empty string is kept as a name that
  // happens to be empty.
  expect_reads<BriskoDocumentCreateInput>({
      {"{}", {std::nullopt}},
      {R"({"displayName": null})", {std::nullopt}},
      {R"({"displayName": ""})", {""}},
      {"[null]", {std::nullopt}},
  });
  // An object may leave displayName out, but an array must still hold a slot for it: "[null]"
  // reads and "[]" is refused.
  expect_refusals<BriskoDocumentCreateInput>({
      {"[]", "invalid length 0, expected struct BriskoDocumentCreateInput with 1 element"},
      {R"({"displayName": 3})", "invalid type: integer `3`, expected a string"},
  });
  expect_refusals<BriskoDocumentImportInput>({
      {"[]", "invalid length 0, expected struct BriskoDocumentImportInput with 1 element"}});

  // Unknown keys are skipped whatever they hold. Since names are case-sensitive, "DocumentId"
  // below counts as unknown and the real field is reported missing.
  expect_reads<BriskoDocumentOpenInput>({{R"({"documentId": "d", "extra": [1]})", {"d"}}});
  expect_refusals<BriskoDocumentOpenInput>({
      {R"({"DocumentId": "d"})", "missing field `documentId`"},
      {"5", "invalid type: integer `5`, expected struct BriskoDocumentOpenInput"},
  });

  // Missing fields are reported one at a time in field order, so "{}" names documentId first. Null
  // is refused here, although the create input accepts it for a field of the same name.
  expect_refusals<BriskoDocumentRenameInput>({
      {"{}", "missing field `documentId`"},
      {R"({"documentId": "d"})", "missing field `displayName`"},
      {R"({"documentId": "d", "displayName": null})", "invalid type: null, expected a string"},
  });
  expect_refusals<BriskoDocumentDeleteInput>({{R"({"documentId": "d"})", "missing field `confirmationHandle`"}});
}

TEST(DocumentInputs, SaveAndVersions) {
  // removedParts may be left off the end of the array, so three elements are enough. An empty list
  // stays distinct from no list: "[]" reads as Parts{}, null as nullopt.
  expect_reads<BriskoDocumentSaveInput>({
      {R"(["d1", "x", 4, null])", {"d1", "x", 4, std::nullopt}},
      {R"(["d1", "x", 4])", {"d1", "x", 4, std::nullopt}},
      {R"({"documentId": "d1", "docx": "x", "expectedContentVersion": -1, "removedParts": []})",
       {"d1", "x", -1, Parts{}}},
      {R"({"documentId": "d1", "docx": "x", "expectedContentVersion": 0, "removedParts": ["a"]})",
       {"d1", "x", 0, Parts{"a"}}},
  });
  // The version must be a JSON integer, so 3.0 is refused although it is whole.
  // 9223372036854775808 is 2^63, one past the largest i64, and is called an invalid value because
  // its type is right. The removedParts cases lack the required fields too, yet the bad value is
  // reported first.
  expect_refusals<BriskoDocumentSaveInput>({
      {R"(["d1", "x", true])", "invalid type: boolean `true`, expected i64"},
      {R"(["d1", "x"])", "invalid length 2, expected struct BriskoDocumentSaveInput with 4 elements"},
      {R"({"documentId": "d1", "docx": "x", "expectedContentVersion": null})",
       "invalid type: null, expected i64"},
      {R"({"documentId": "d1", "docx": "x", "expectedContentVersion": 3.0})",
       "invalid type: floating point `3.0`, expected i64"},
      {R"({"documentId": "d1", "docx": "x", "expectedContentVersion": "3"})",
       R"(invalid type: string "3", expected i64)"},
      {R"({"documentId": "d1", "docx": "x", "expectedContentVersion": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"removedParts": ["a", 1]})", "invalid type: integer `1`, expected a string"},
      {R"({"removedParts": "a"})", R"(invalid type: string "a", expected a sequence)"},
  });
  expect_refusals<BriskoDocumentSaveAsInput>({
      {R"({"documentId": "d"})", "missing field `expectedContentVersion`"},
  });

  // The state comes from a fixed set of lowercase names, and expectedContentVersion may be absent
  // or null.
  expect_reads<BriskoDocumentSessionUpdateInput>({
      {R"({"documentId": "d", "state": "dirty"})", {"d", DocumentSessionState::Dirty, std::nullopt}},
      {R"({"documentId": "d", "state": "clean", "expectedContentVersion": null})",
       {"d", DocumentSessionState::Clean, std::nullopt}},
      {R"(["d", "detached", 9])", {"d", DocumentSessionState::Detached, 9}},
  });
  // Variant names match by exact case, so "DIRTY" is unknown. A null is refused for its type
  // before any name is compared.
  expect_refusals<BriskoDocumentSessionUpdateInput>({
      {R"({"documentId": "d"})", "missing field `state`"},
      {R"({"documentId": "d", "state": "DIRTY"})",
       "unknown variant `DIRTY`, expected one of `dirty`, `clean`, `detached`"},
      {R"({"documentId": "d", "state": null})", "invalid type: null, expected string or map"},
  });
}

TEST(DocumentInputs, CloseAndDeletePrepare) {
  expect_reads<BriskoDocumentCloseInput>({{R"(["d", true])", {"d", true}}});
  // Booleans are not coerced: the string "true" and the number 1 are both refused.
  expect_refusals<BriskoDocumentCloseInput>({
      {R"(["d"])", "invalid length 1, expected struct BriskoDocumentCloseInput with 2 elements"},
      {R"({"documentId": "d", "discardUnsaved": "true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {R"({"documentId": "d", "discardUnsaved": 1})", "invalid type: integer `1`, expected a boolean"},
  });
  // discardUnsaved has no default, so a caller has to state the choice before a delete can be
  // prepared.
  expect_refusals<BriskoDocumentDeletePrepareInput>({
      {R"({"documentId": "d"})", "missing field `discardUnsaved`"},
      {"[]", "invalid length 0, expected struct BriskoDocumentDeletePrepareInput with 2 elements"},
  });
}

}  // namespace
}  // namespace ombrix
