// The call frame around every tool: switch, atomic flag, input check, the
// tool's work, output check, and the shapes of the two results.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "mcp/audit.h"
#include "mcp/tool_frame.h"

namespace ombrix::mcp {
namespace {

namespace asio = boost::asio;

// Both spellings of atomic pass this schema, so the frame's own rewriting shows only in what the
// work receives. The cap on n lets 11 fail before the work, while 7 passes and is left for the
// work to refuse.
constexpr std::string_view kInput = R"({"type":"object","additionalProperties":false,"required":["n","atomic"],
  "properties":{"n":{"type":"integer","maximum":10},"atomic":{"anyOf":[{"const":true},{"const":"true"}]}}})";
// Closed to unknown members, so one extra key in a result is enough to fail the output check.
constexpr std::string_view kOutput = R"({"type":"object","additionalProperties":false,"required":["double"],
  "properties":{"double":{"type":"integer"}}})";

class ToolFrameTest : public ::testing::Test {
 protected:
  EmbeddedSchema input_{kInput};
  EmbeddedSchema output_{kOutput};
  std::shared_ptr<std::atomic<bool>> switch_ = std::make_shared<std::atomic<bool>>(true);
  int work_runs_ = 0;
  nlohmann::json seen_;

  // Drives one call to its end on a private io_context. The frame takes gate and contract by
  // reference and starts running only inside context.run(), so both must stay locals of this
  // function. run() returns when the coroutine has finished, so get() does not wait, and it
  // rethrows whatever escaped the frame.
  ToolCallOutput call(nlohmann::json arguments, bool accepts_atomic_text = true, nlohmann::json extra = {}) {
    ToolGate gate{switch_, "AI 连接未开启，无法调用知识库工具"};
    ToolContract contract{&input_, &output_, accepts_atomic_text};
    ToolWork work = [this, extra](nlohmann::json checked) -> asio::awaitable<Result<nlohmann::json, ErrorEnvelope>> {
      ++work_runs_;
      seen_ = checked;
      if (checked["n"] == 7) co_return make_err(ErrorEnvelope::make(StableErrorCode::DocumentNotFound, "没有", "换一个"));
      nlohmann::json result{{"double", checked["n"].get<int>() * 2}};
      // A defaulted extra is JSON null, and update() throws on anything but an object.
      if (!extra.is_null()) result.update(extra);
      co_return result;
    };
    asio::io_context context;
    auto future = asio::co_spawn(context, run_tool_frame(gate, contract, std::move(arguments), work), asio::use_future);
    context.run();
    return future.get();
  }

  static std::string code_of(const ToolCallOutput& output) {
    EXPECT_TRUE(output.is_error);
    return output.structured.value("errorCode", "");
  }
};

// The argument would fail the input schema too, so the switch's error code proves which check came
// first.
TEST_F(ToolFrameTest, TheSwitchIsCheckedBeforeTheArguments) {
  switch_->store(false);
  const ToolCallOutput output = call({{"bogus", 1}});
  EXPECT_EQ(code_of(output), "AI_CONNECTION_DISABLED");
  EXPECT_EQ(output.structured["message"], "AI 连接未开启，无法调用知识库工具");
  EXPECT_EQ(output.structured["nextStep"], "请在运行 Ombrix Quarve 的电脑上执行 ombrix invoke ai_connection_enable '{\"input\":{\"enabled\":true}}' 开启 AI 连接后重试");
  EXPECT_EQ(work_runs_, 0);
}

TEST_F(ToolFrameTest, RefusalsNeverReachTheWorkOrTheClient) {
  struct Case {
    nlohmann::json arguments;
    bool accepts_atomic_text;
    nlohmann::json extra;
    std::string code;
    int work_runs;
  };
  // The run count tells where a refusal arose: 11 exceeds the maximum of 10 and "TRUE" matches
  // neither spelling, so the work stays at 0. The other two run it once, then fail in the work
  // itself or in the output check.
  const std::vector<Case> table = {
      {{{"n", 11}, {"atomic", true}}, true, {}, "INVALID_ARGUMENT", 0},
      {{{"n", 1}, {"atomic", "TRUE"}}, true, {}, "INVALID_ARGUMENT", 0},
      {{{"n", 7}, {"atomic", true}}, true, {}, "DOCUMENT_NOT_FOUND", 1},
      {{{"n", 1}, {"atomic", true}}, true, {{"leak", "secret"}}, "INTERNAL_ERROR", 1},
  };
  for (const Case& c : table) {
    // The counter belongs to the fixture and would otherwise carry over from the previous row.
    work_runs_ = 0;
    const ToolCallOutput output = call(c.arguments, c.accepts_atomic_text, c.extra);
    EXPECT_EQ(code_of(output), c.code) << c.arguments.dump();
    EXPECT_EQ(work_runs_, c.work_runs) << c.arguments.dump();
    EXPECT_EQ(output.structured.dump().find("secret"), std::string::npos);
    EXPECT_EQ(output.structured["dataAffected"], false);
  }
}

TEST_F(ToolFrameTest, TheTextSpellingOfAtomicReachesTheToolAsTrue) {
  const ToolCallOutput output = call({{"n", 4}, {"atomic", "true"}});
  EXPECT_FALSE(output.is_error);
  EXPECT_EQ(output.structured, (nlohmann::json{{"double", 8}}));
  // JSON true and the text "true" never compare equal, so this tells the two spellings apart.
  EXPECT_EQ(seen_["atomic"], true);
  // A tool without the two spellings leaves the text to its schema, which
  // happens to accept it here.
  call({{"n", 4}, {"atomic", "true"}}, false);
  EXPECT_EQ(seen_["atomic"], "true");
}

// Neither call supplies content items, so the text is made from the structured object. Object keys
// are kept sorted, which makes the expected strings stable: dataAffected comes before errorCode.
TEST_F(ToolFrameTest, BothResultShapesCarryTheirObjectAsCompactText) {
  const McpToolResult success = build_tool_call_result(call({{"n", 2}, {"atomic", true}}).structured, {}, false);
  EXPECT_EQ(nlohmann::json::parse(success.to_json_text())["content"][0]["text"], R"({"double":4})");
  const ToolCallOutput failure = call({{"n", 7}, {"atomic", true}});
  const McpToolResult refused = build_tool_call_result(failure.structured, failure.content, true);
  EXPECT_EQ(nlohmann::json::parse(refused.to_json_text())["content"][0]["text"],
            R"({"dataAffected":false,"errorCode":"DOCUMENT_NOT_FOUND","message":"没有","nextStep":"换一个"})");
}

}  // namespace
}  // namespace ombrix::mcp
