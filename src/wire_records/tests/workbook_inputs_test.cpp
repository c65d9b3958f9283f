#include "wire_records/workbook_inputs.h"

#include "wire_records/tests/read_cases.h"

namespace ombrix {
namespace {

using testing::expect_reads;
using testing::expect_refusals;
using testing::refusal_of;

TEST(WorkbookInputs, RequiredStringKeys) {
  expect_reads<WorkbookCreateInput>({{R"({"displayName": ""})", {""}}, {R"(["Q3"])", {"Q3"}}});
  expect_refusals<WorkbookCreateInput>({
      {"{}", "missing field `displayName`"},
      {R"({"displayName": null})", "invalid type: null, expected a string"},
  });

  expect_reads<WorkbookOpenInput>({
      {R"(["w1"])", {"w1"}},
      {R"({"workbookId": "w1", "extra": [1, 2]})", {"w1"}},
      {R"({"workbookId": "w1", "displayName": null})", {"w1"}},
  });
  expect_refusals<WorkbookOpenInput>({
      {R"(["w1", "x"])", "invalid length 2, expected fewer elements in array"},
      {"[1]", "invalid type: integer `1`, expected a string"},
      {R"({"workbookId": 42})", "invalid type: integer `42`, expected a string"},
      {R"({"WorkbookId": "w1"})", "missing field `workbookId`"},
      {R"({"workbook_id": "w1"})", "missing field `workbookId`"},
      {"[]", "invalid length 0, expected struct WorkbookOpenInput with 1 element"},
  });

  expect_refusals<WorkbookRenameInput>({
      {"{}", "missing field `workbookId`"},
      {R"({"workbookId": "w1"})", "missing field `displayName`"},
      {R"({"workbookId": "w1", "displayName": null})", "invalid type: null, expected a string"},
      {R"(["w1"])", "invalid length 1, expected struct WorkbookRenameInput with 2 elements"},
  });

  expect_reads<WorkbookDeleteInput>({{R"(["w1", "h"])", {"w1", "h"}}});
  expect_refusals<WorkbookDeleteInput>({
      {R"({"workbookId": "w1"})", "missing field `confirmationHandle`"},
      // A faulty value is reported before the missing key.
      {R"({"confirmationHandle": 9})", "invalid type: integer `9`, expected a string"},
      {R"(["w1"])", "invalid length 1, expected struct WorkbookDeleteInput with 2 elements"},
  });
  EXPECT_EQ(refusal_of<WorkbookDeletePrepareInput>("[]"),
            "invalid length 0, expected struct WorkbookDeletePrepareInput with 1 element");
}

}  // namespace
}  // namespace ombrix
