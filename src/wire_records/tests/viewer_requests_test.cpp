#include "wire_records/viewer_requests.h"

#include "wire_records/tests/read_cases.h"

namespace ombrix {
namespace {

using testing::expect_reads;
using testing::expect_refusals;
using testing::parse_text;

TEST(ViewerRequests, ParameterRecords) {
  expect_reads<ReadRangeParams>({
      {R"({"sheetId": "s1", "range": "A1:B2"})", {"s1", "A1:B2"}},
      {R"(["", ""])", {"", ""}},
  });
  expect_refusals<ReadRangeParams>({
      {R"({"range": "A1"})", "missing field `sheetId`"},
      {R"({"sheetId": "s", "range": "A1", "format": "x"})",
       "unknown field `format`, expected `sheetId` or `range`"},
      {R"(["s", "A1", "x"])", "invalid length 3, expected fewer elements in array"},
      {R"(["s"])", "invalid length 1, expected struct ReadRangeParams with 2 elements"},
      {"null", "invalid type: null, expected struct ReadRangeParams"},
  });
  expect_reads<AttachParams>({
      {R"({"lastKnownContentVersion": 12})", {12}},
      {R"({"lastKnownContentVersion": null})", {std::nullopt}},
      {"[null]", {std::nullopt}},
  });
  expect_refusals<AttachParams>({
      {"[]", "invalid length 0, expected struct AttachParams with 1 element"},
      {R"({"lastKnownContentVersion": "12"})", "invalid type: string \"12\", expected i64"},
      {R"({"version": 1})", "unknown field `version`, expected `lastKnownContentVersion`"},
  });

  const std::pair<std::string_view, std::string_view> empty_cases[] = {
      {"null", "<read>"},
      {"{}", "<read>"},
      {"[]", "<read>"},
      {R"({"b": 1, "a": 2})", "unknown field `a`, there are no fields"},
      {"[1]", "invalid length 1, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct EmptyParams"},
  };
  for (const auto& [text, message] : empty_cases) {
    auto read = read_empty_params(parse_text(text));
    EXPECT_EQ(read ? std::string("<read>") : read.error().message, message) << text;
  }
}

TEST(ViewerRequests, ParameterCheckAnswersWithItsOwnMessages) {
  using R = ViewerParamsRecord;
  struct Case {
    R record;
    std::string_view params;
    std::string_view message;  // empty: passes
  };
  const Case cases[] = {
      {R::ReadRange, R"({"sheetId": "s", "range": "A1"})", ""},
      {R::ReadRange, R"(["s", "A1"])", ""},
      {R::ReadRange, R"({"range": "A1"})", "read_range 参数无效"},
      {R::ReadRange, R"(["s", "A1", "B2"])", "read_range 参数无效"},
      {R::ReadRange, "null", "read_range 参数无效"},
      {R::Attach, "null", ""},
      {R::Attach, "{}", ""},
      {R::Attach, "[1, 2, 3]", ""},
      {R::Attach, "5", ""},
      {R::Attach, R"({"lastKnownContentVersion": 12})", ""},
      {R::Attach, R"({"lastKnownContentVersion": "x"})", "attach 参数无效"},
      {R::Attach, R"({"other": 1})", "attach 参数无效"},
      {R::Empty, "{}", ""},
      {R::Empty, "[]", ""},
      {R::Empty, R"({"any": null})", "该方法不接受参数"},
      {R::Empty, "[1]", "该方法不接受参数"},
      {R::Empty, "true", "该方法不接受参数"},
  };
  for (const auto& c : cases) {
    auto checked = check_viewer_params(c.record, parse_text(c.params));
    if (c.message.empty()) {
      EXPECT_TRUE(checked.ok()) << c.params;
      continue;
    }
    ASSERT_FALSE(checked.ok()) << c.params;
    EXPECT_EQ(checked.error().error_code, StableErrorCode::InvalidArgument);
    EXPECT_EQ(checked.error().message, c.message) << c.params;
    EXPECT_EQ(checked.error().next_step, "请按只读查看器协议发送请求");
  }
}

}  // namespace
}  // namespace ombrix
