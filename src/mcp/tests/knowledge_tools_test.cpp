// The knowledge tool group: the reading windows and their caps as tables,
// and the tools through their frame over an in-memory library (order of the
// frame's steps, readiness per tool, ingest checks and deduplication, the
// delete dialog's three answers).

#include "mcp/knowledge_tools.h"

#include <gtest/gtest.h>

#include "core/utf8.h"
#include "mcp/tests/knowledge_fakes.h"
#include "test_support/run_to_end.h"
#include "test_support/temp_dir.h"

namespace ombrix::mcp {
namespace {

using nlohmann::json;
using testing::FakeBackend;
using testing::ScriptedPrompter;

using test_support::run_to_end;

// The count is of whole units, not bytes: repeat("字", 10241) gives 10,241 characters but 30,723
// bytes of UTF-8, and several cases below rest on that difference. Zero times gives an empty
// string.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

// Turns the window fields of a table row into a parsed ReadInput, adding the doc_id so that the
// rows can leave it out. The json comes in by value, so the row itself stays unchanged and its
// dump in a failure message shows just what the row holds. A row that does not parse throws and
// ends the test, since a window check on a half-built input would mean nothing.
knowledge::ReadInput read_input(json fields) {
  fields["doc_id"] = "d";
  auto read = from_json_value<knowledge::ReadInput>(fields);
  if (!read) throw std::runtime_error("bad read input");
  return std::move(read).value();
}

// --- Windows ---

TEST(KnowledgeWindows, LineWindowValidation) {
  struct Case {
    json fields;
    std::optional<std::string> refusal;  // message; absent: accepted
  };
  // The window counts both of its ends: 1 to 500 is 500 lines and passes, 1 to 501 is 501 and is
  // refused. The two mixed rows also lack one end of the line pair, yet get the mutual-exclusion
  // message, so that check has to run before the one for pairs. A char_limit is no window of its
  // own and may go with a line window.
  const Case cases[] = {
      {json::object(), std::nullopt},
      {{{"start_line", 1}, {"end_line", 500}}, std::nullopt},
      {{{"start_line", 3}, {"end_line", 3}, {"char_limit", 10}}, std::nullopt},
      {{{"start_line", 1}, {"end_line", 501}}, "行窗口一次最多读取 500 行"},
      {{{"start_line", 1}, {"start_paragraph", 0}}, "行窗口与页/段窗口互斥，一次请求至多一种窗口"},
      {{{"end_line", 4}, {"page_limit", 1}}, "行窗口与页/段窗口互斥，一次请求至多一种窗口"},
      {{{"start_line", 2}}, "start_line 与 end_line 必须成对出现"},
      {{{"start_line", 0}, {"end_line", 2}}, "行号从 1 开始"},
      {{{"start_line", 5}, {"end_line", 4}}, "start_line 不能大于 end_line"},
  };
  for (const Case& c : cases) {
    auto checked = validate_line_window(read_input(c.fields));
    if (c.refusal) {
      // An ASSERT here, because error() may be read just when the result holds an error.
      ASSERT_FALSE(checked) << c.fields.dump();
      EXPECT_EQ(checked.error().message, *c.refusal);
      EXPECT_EQ(checked.error().error_code, StableErrorCode::InvalidArgument);
    } else {
      EXPECT_TRUE(checked) << c.fields.dump();
    }
  }
}

// Builds n chunks of one paragraph each, without page numbers. Chunk indexes count from 0 and the
// texts from 1, so chunk 0 holds "p1"; with n = 0 the loop body never runs and the document is
// empty.
std::vector<SourceChunk> paragraphs(std::size_t n) {
  std::vector<SourceChunk> chunks;
  // Out of order on purpose: the chunk index gives the order.
  for (std::size_t i = n; i-- > 0;) {
    chunks.push_back(SourceChunk{static_cast<std::int64_t>(i), std::nullopt, "p" + std::to_string(i + 1)});
  }
  return chunks;
}

TEST(KnowledgeWindows, ParagraphWindows) {
  struct Case {
    json fields;
    std::size_t paragraphs;
    std::vector<std::string> snippets;
    std::optional<std::string> label;
    bool complete;
  };
  // Requests count paragraphs from 0, labels from 1: start 3 of 5 gives p4 and p5 under "第 4-5 段".
  // `complete` tells whether the requested window was filled, not whether the document ended:
  // start 0 with limit 2 is complete although p3 to p5 remain, while start 3 under the default
  // limit gets two paragraphs, fewer than it asked for, and is not. A start at or past the end
  // gives no fragments and is incomplete rather than an error.
  const Case cases[] = {
      {{{"start_paragraph", 0}, {"paragraph_limit", 2}}, 5, {"p1\n\np2"}, "第 1-2 段", true},
      {{{"start_paragraph", 3}}, 5, {"p4\n\np5"}, "第 4-5 段", false},
      {{{"start_paragraph", 4}, {"paragraph_limit", 1}}, 5, {"p5"}, "第 5-5 段", true},
      {{{"start_paragraph", 5}}, 5, {}, std::nullopt, false},
      {{{"paragraph_limit", 4}}, 0, {}, std::nullopt, false},
      {json::object(), 0, {}, std::nullopt, true},  // character window of nothing
  };
  for (const Case& c : cases) {
    auto window = chunk_window(paragraphs(c.paragraphs), read_input(c.fields));
    ASSERT_TRUE(window) << c.fields.dump();
    std::vector<std::string> snippets;
    // Rows without fragments skip this loop, so their absent label is not compared with anything.
    for (const ReadFragment& f : window->fragments) {
      snippets.push_back(f.snippet);
      EXPECT_EQ(f.locator, c.label);
    }
    EXPECT_EQ(snippets, c.snippets) << c.fields.dump();
    EXPECT_EQ(window->complete, c.complete) << c.fields.dump();
  }
}

TEST(KnowledgeWindows, BlankLineRunsSeparateParagraphsAndBlankPiecesDrop) {
  // A single line feed stays inside a paragraph, and a run of blank lines of whatever length is
  // one separator. The pieces here are "a\nstill a" and "  b  ", which is trimmed to "b"; the
  // empty tail of the first chunk and the blank second chunk are dropped before numbering, so the
  // label ends at 2.
  const std::vector<SourceChunk> chunks = {{0, std::nullopt, "a\nstill a\n\n\n  b  \n\n\n\n"}, {1, std::nullopt, " "}};
  auto window = chunk_window(chunks, read_input({{"start_paragraph", 0}}));
  ASSERT_TRUE(window);
  ASSERT_EQ(window->fragments.size(), 1u);
  EXPECT_EQ(window->fragments[0].snippet, "a\nstill a\n\nb");
  EXPECT_EQ(window->fragments[0].locator, "第 1-2 段");
}

TEST(KnowledgeWindows, PageWindows) {
  // Each chunk is index, page, text, listed out of order. Sorted by index, page 1 consists of
  // "one" and "one more", which come back joined by a blank line. The chunk with no page number
  // belongs to no page window.
  const std::vector<SourceChunk> pdf = {
      {2, 2, "second page"}, {0, 1, "one"}, {1, 1, "one more"}, {3, std::nullopt, "no page"}};
  struct Case {
    json fields;
    std::vector<std::string> snippets;
    std::optional<std::string> label;
    bool complete;
  };
  // start_page counts from 0 and the label from 1. Without a page_limit a page window takes one
  // page, so start_page 0 stops before "second page". When page and paragraph fields come together
  // the page window wins and start_paragraph 3 has no effect. A char_limit of 6 cuts "second page"
  // to "second" and makes the window incomplete, as does a start past the last page.
  const Case cases[] = {
      {{{"start_page", 0}}, {"one\n\none more"}, "第 1 页", true},
      {{{"page_limit", 1}, {"start_paragraph", 3}}, {"one\n\none more"}, "第 1 页", true},
      {{{"start_page", 1}}, {"second page"}, "第 2 页", true},
      {{{"start_page", 1}, {"char_limit", 6}}, {"second"}, "第 2 页", false},
      {{{"start_page", 2}}, {}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto window = chunk_window(pdf, read_input(c.fields));
    ASSERT_TRUE(window) << c.fields.dump();
    std::vector<std::string> snippets;
    for (const ReadFragment& f : window->fragments) {
      snippets.push_back(f.snippet);
      EXPECT_EQ(f.locator, c.label);
    }
    EXPECT_EQ(snippets, c.snippets) << c.fields.dump();
    EXPECT_EQ(window->complete, c.complete) << c.fields.dump();
  }
  // With no page number on any chunk a page window is refused, not answered as empty, and the
  // start_paragraph beside it does not serve as a fallback.
  auto unpaged = chunk_window(paragraphs(3), read_input({{"start_page", 0}, {"start_paragraph", 0}}));
  ASSERT_FALSE(unpaged);
  EXPECT_EQ(unpaged.error().message, "该文档没有页码结构");
}

TEST(KnowledgeWindows, CharacterWindowsCutAtTheBudgetInPiecesOf500) {
  struct Case {
    std::string text;
    json fields;
    std::size_t pieces;
    std::size_t last_chars;
    bool complete;
  };
  // The default budget is 4,000 characters, handed out in pieces of 500. 4,500 characters fill 8 x
  // 500 and leave 500 unread, so the window is incomplete; exactly 4,000 is complete; 1,001 gives
  // 500 + 500 + 1. The "é" row would show a budget counted in bytes, since 7 such characters take
  // 14 bytes and must not be cut in half.
  const Case cases[] = {
      {repeat("字", 4500), json::object(), 8, 500, false},
      {repeat("x", 4000), json::object(), 8, 500, true},
      {repeat("x", 1001), json::object(), 3, 1, true},
      {repeat("é", 30), {{"char_limit", 7}}, 1, 7, false},
  };
  for (const Case& c : cases) {
    auto window = chunk_window({{0, std::nullopt, c.text}}, read_input(c.fields));
    ASSERT_TRUE(window);
    ASSERT_EQ(window->fragments.size(), c.pieces);
    EXPECT_EQ(count_code_points(window->fragments.back().snippet), c.last_chars);
    EXPECT_EQ(window->complete, c.complete);
    // A character window has no paragraph, page or line to name, so its fragments carry no
    // locator.
    for (const ReadFragment& f : window->fragments) EXPECT_FALSE(f.locator);
  }
}

TEST(KnowledgeWindows, LineWindowsPackLinesIntoFragments) {
  // 10 lines: "line1" .. "line10", and a trailing line feed: 11 lines.
  std::string text;
  for (int i = 1; i <= 10; ++i) text += "line" + std::to_string(i) + "\n";
  const std::string long_line = repeat("长", 2500);
  struct Case {
    std::string text;
    LineWindow lines;
    std::size_t budget;
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, std::string>> fragments;
    bool complete;
  };
  const Case cases[] = {
      {text, {3, 3}, 4000, {{"line3", 3, 3, "第 3 行"}}, true},
      {text, {2, 4}, 4000, {{"line2\nline3\nline4", 2, 4, "第 2\u20134 行"}}, true},
      {text, {10, 20}, 4000, {{"line10\n", 10, 11, "第 10\u201311 行"}}, false},
      {text, {2, 4}, 8, {{"line2\nli", 2, 3, "第 2\u20133 行"}}, false},
      {text, {2, 3}, 11, {{"line2\nline3", 2, 3, "第 2\u20133 行"}}, true},
      {text, {12, 13}, 4000, {}, false},
      {"a\n" + long_line + "\nb", {1, 3}, 4000,
       {{"a\n" + repeat("长", 1998), 1, 2, "第 1\u20132 行"}, {repeat("长", 502) + "\nb", 2, 3, "第 2\u20133 行"}},
       true},
  };
  for (const Case& c : cases) {
    ReadWindow window = line_window(c.text, c.lines, c.budget);
    ASSERT_EQ(window.fragments.size(), c.fragments.size()) << c.lines.start_line << "-" << c.lines.end_line;
    for (std::size_t i = 0; i < c.fragments.size(); ++i) {
      const auto& [snippet, first, last, label] = c.fragments[i];
      EXPECT_EQ(window.fragments[i].snippet, snippet);
      EXPECT_EQ(window.fragments[i].start_line, first);
      EXPECT_EQ(window.fragments[i].end_line, last);
      EXPECT_EQ(window.fragments[i].locator, label);
    }
    EXPECT_EQ(window.complete, c.complete) << c.lines.start_line << "-" << c.lines.end_line;
  }
  // Line feeds separate lines, so the count is their number plus one: ten of them give 11, and an
  // empty text is still one line.
  EXPECT_EQ(count_text_lines(text), 11u);
  EXPECT_EQ(count_text_lines(""), 1u);
}

TEST(KnowledgeWindows, LineWindowRefusalsByLocatorKind) {
  // An absent kind means that no normalized text was saved and has a message of its own. A kind
  // the function does not know is answered with the storage failure message instead of being let
  // through, so a new locator kind needs a row of its own here and in the function.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::string("docx"), "该文档按段落定位，不支持行窗口"},
      {std::string("pdf_pages"), "该文档按页定位，不支持行窗口"},
      {std::string("csv_rows"), "CSV 以记录（行）定位；本版读取不提供按行记录窗口"},
      {std::string("xlsx_rows"), "该文档按工作表行定位，不支持行窗口"},
      {std::string("unavailable"), "该文档没有可用的行结构定位"},
      {std::nullopt, "该文档尚未保存规范化全文，无法按行读取"},
      {std::string("something else"), "资料存储未能完成该操作"},
  };
  for (const auto& [kind, message] : cases) {
    auto refusal = line_window_refusal(kind);
    ASSERT_TRUE(refusal) << kind.value_or("none");
    EXPECT_EQ(refusal->message, message);
  }
  // "text_lines" is the kind that line windows work on; an empty optional means no refusal.
  EXPECT_FALSE(line_window_refusal(std::string("text_lines")));
}

TEST(KnowledgeWindows, ReadResultCaps) {
  // Nine fragments of one character are far below the size caps, so the refusal can come from the
  // count alone.
  ReadWindow nine;
  for (int i = 0; i < 9; ++i) nine.fragments.push_back(ReadFragment{"x", std::nullopt, std::nullopt, std::nullopt});
  auto too_many = read_result_json("d", "n", std::nullopt, nine);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message, "片段数超过 8 片上限");

  // Eight fragments of 500 characters that JSON escapes as six bytes each.
  ReadWindow escaped;
  // The escaped text is 8 x 500 x 6 = 24,000 bytes, which is 576 short of 24 KiB. The JSON around
  // the snippets therefore has to count towards the cap for this result to be refused.
  for (int i = 0; i < 8; ++i) escaped.fragments.push_back(ReadFragment{repeat("\x01", 500), std::nullopt, {}, {}});
  auto heavy = read_result_json("d", "n", std::nullopt, escaped);
  ASSERT_FALSE(heavy);
  EXPECT_EQ(heavy.error().message, "片段内容超过 24 KiB");
  EXPECT_EQ(heavy.error().error_code, StableErrorCode::PayloadTooLarge);

  // Fragments just under 24 KiB, pushed over 32 KiB by a long basename is
  // impossible within the schema; the whole-result cap is checked on the
  // same text, so its boundary is tested through cap_tool_result.
  const std::string frame = json{{"k", ""}}.dump();
  // The empty frame {"k":""} takes 8 bytes, and an "a" needs no escape, so each one adds a single
  // byte. The first result is exactly at the cap and passes; one more byte is refused.
  const std::size_t room = kToolJsonCap - frame.size();
  EXPECT_TRUE(cap_tool_result(json{{"k", std::string(room, 'a')}}));
  auto over = cap_tool_result(json{{"k", std::string(room + 1, 'a')}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "响应超过 32 KiB");

  ReadWindow fine{{ReadFragment{"hi", std::nullopt, {}, {}}}, true};
  // 2147483648 is 2^31, one more than a signed 32-bit integer can hold. The read still succeeds,
  // but total_lines is left out.
  auto fine_result = read_result_json("d", "n", 2147483648ull, fine);
  ASSERT_TRUE(fine_result);
  EXPECT_FALSE(fine_result->contains("total_lines"));
  // A fragment without a locator says so explicitly, so a client need not infer it from a missing
  // key.
  EXPECT_EQ((*fine_result)["fragments"][0]["locator_unavailable"], true);
  EXPECT_EQ((*fine_result)["source_boundary"], "---SOURCE_BOUNDARY---");
}

// --- Tools ---

struct Tools {
  // The flag is shared with the tools object, so storing to it in the middle of a test changes how
  // the next call is answered.
  std::shared_ptr<std::atomic<bool>> switch_on = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<ScriptedPrompter> prompter = std::make_shared<ScriptedPrompter>();
  // This member has to stay last: members are initialised in the order of declaration, and this
  // initialiser reads the three above.
  std::shared_ptr<KnowledgeTools> tools = std::make_shared<KnowledgeTools>(backend, switch_on, prompter);

  // The outcome with its two levels kept apart: a HubError means that the call reached no tool,
  // while a tool's own refusal is a successful output flagged is_error.
  Result<ToolCallOutput, HubError> raw(const std::string& tool, json arguments) {
    ToolCallRequest request{"00000000-0000-4000-8000-000000000000", "knowledge", tool, std::move(arguments), {}};
    return run_to_end(tools->call_tool(std::move(request)));
  }
  // For tests that expect a tool to answer. A hub error throws, so it cannot pass for a tool's
  // refusal.
  std::pair<bool, json> call(const std::string& tool, json arguments) {
    auto output = raw(tool, std::move(arguments));
    if (!output) throw std::runtime_error("hub error");
    return {output->is_error, output->structured};
  }
  // Uses EXPECT because an ASSERT cannot leave a function that returns a value; the test goes on
  // with whatever came back.
  json ok(const std::string& tool, json arguments) {
    auto [is_error, value] = call(tool, std::move(arguments));
    EXPECT_FALSE(is_error) << tool << ": " << value.dump();
    return value;
  }
  // Besides the error flag this checks that the refusal does not claim to have changed data. A
  // missing dataAffected counts as false.
  json failed(const std::string& tool, json arguments) {
    auto [is_error, value] = call(tool, std::move(arguments));
    EXPECT_TRUE(is_error) << tool << ": " << value.dump();
    EXPECT_EQ(value.value("dataAffected", false), false);
    return value;
  }
};

TEST(KnowledgeTools, DispatchIsByExactShortName) {
  Tools t;
  // Wrong case, a group prefix, a leading space and an empty name are all refused: the name is
  // neither trimmed nor folded. The refusal is a hub error, not a tool result.
  for (const char* name : {"List", "knowledge.list", " list", ""}) {
    auto output = t.raw(name, json::object());
    ASSERT_FALSE(output) << name;
    EXPECT_EQ(output.error().code, HubErrorCode::ToolNotFound);
  }
  auto listed = run_to_end(t.tools->list_tools());
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const ToolDescriptor& d : *listed) names.push_back(d.name);
  // The comparison fixes the order of the listing as well as its names.
  EXPECT_EQ(names, (std::vector<std::string>{"list", "search", "read", "ingest", "delete"}));
}

TEST(KnowledgeTools, FrameOrderSwitchThenRequestLimitThenSchema) {
  Tools t;
  // {"offset":0,"junk":"…"} sized to exactly 32,768 bytes of compact JSON.
  const std::string frame = json{{"junk", ""}, {"offset", 0}}.dump();
  const std::string exact(kToolJsonCap - frame.size(), 'a');
  const std::string over = exact + "a";

  t.switch_on->store(false);
  // This request breaks three rules at once: the switch is off, it is one byte too long, and
  // "junk" is no argument of the tool. The answer shows which check comes first, and turning the
  // switch on below uncovers the next one.
  EXPECT_EQ(t.failed("list", {{"junk", over}, {"offset", 0}})["errorCode"], "AI_CONNECTION_DISABLED");
  EXPECT_EQ(t.failed("list", {{"junk", over}, {"offset", 0}})["message"], "AI 连接未开启，无法调用知识库工具");
  t.switch_on->store(true);

  auto big = t.failed("list", {{"junk", over}, {"offset", 0}});
  EXPECT_EQ(big["errorCode"], "PAYLOAD_TOO_LARGE");
  EXPECT_EQ(big["message"], "请求超过 32 KiB");
  // Exactly at the limit the request reaches the schema, which refuses the key.
  EXPECT_EQ(t.failed("list", {{"junk", exact}, {"offset", 0}})["errorCode"], "INVALID_ARGUMENT");

  // Schema before readiness: a broken ingest is an argument error even while
  // the engine is being prepared.
  t.backend->refusal =
      ErrorEnvelope::make(StableErrorCode::KnowledgeNotReady, "知识库尚未就绪", "请等待本地资料引擎准备完成后再试");
  // The title comes without content, so the schema refuses it although the backend would refuse
  // any ingest for not being ready.
  EXPECT_EQ(t.failed("ingest", {{"title", "t"}})["errorCode"], "INVALID_ARGUMENT");
}

TEST(KnowledgeTools, ReadinessRefusesOnlySearchReadAndIngest) {
  Tools t;
  t.backend->add_ready("d1", "a.txt", {{0, std::nullopt, "alpha"}}, "alpha");
  t.backend->refusal =
      ErrorEnvelope::make(StableErrorCode::KnowledgeNotReady, "知识库尚未就绪", "请等待本地资料引擎准备完成后再试");
  // The arguments are valid for their tools, so readiness is the one thing left to refuse them.
  for (auto [tool, args] : std::vector<std::pair<std::string, json>>{
           {"search", {{"query", "alpha"}}},
           {"read", {{"doc_id", "d1"}}},
           {"ingest", {{"title", "t"}, {"content", "c"}}}}) {
    EXPECT_EQ(t.failed(tool, args)["message"], "知识库尚未就绪") << tool;
  }
  // List and delete work on the library's records and go through while the same refusal is still
  // set.
  EXPECT_EQ(t.ok("list", {{"offset", 0}})["total"], 1);
  t.prompter->answer = DeleteDecision::Cancelled;
  EXPECT_EQ(t.ok("delete", {{"doc_id", "d1"}})["status"], "cancelled");
  // The dialog is given the document's name, not its id.
  EXPECT_EQ(t.prompter->asked, std::vector<std::string>{"a.txt"});
}

TEST(KnowledgeTools, ListPagesNewestFirstWithDefaults) {
  Tools t;
  // Added as d1 to d25, so the newest is d25 and the default page of 20 runs from d25 down to d6.
  for (int i = 1; i <= 25; ++i) t.backend->add_ready("d" + std::to_string(i), "f" + std::to_string(i) + ".md", {}, "x");
  json first = t.ok("list", {{"offset", 0}});
  EXPECT_EQ(first["limit"], 20);
  EXPECT_EQ(first["total"], 25);
  EXPECT_EQ(first["library_name"], "本地资料");
  ASSERT_EQ(first["documents"].size(), 20u);
  EXPECT_EQ(first["documents"][0]["doc_id"], "d25");
  EXPECT_EQ(first["documents"][0]["status"], "active");
  // Offset 20 leaves five of the 25; a limit above what is left is no error.
  EXPECT_EQ(t.ok("list", {{"offset", 20}, {"limit", 50}})["documents"].size(), 5u);
  json beyond = t.ok("list", {{"offset", 100}});
  EXPECT_TRUE(beyond["documents"].empty());
  EXPECT_EQ(beyond["total"], 25);
  // A refused document says why; the others carry no reason.
  {
    // The test changes the fake library from outside, so it takes the library's own lock. The last
    // record stored is the newest and therefore comes first in the listing.
    std::lock_guard lock(t.backend->fake_library.mutex);
    auto& refused = t.backend->fake_library.documents.back().listed;
    refused.status_label = "failed";
    refused.failure_category = "parse_failed";
    refused.failure_reason = "文件含有文档类型声明（DOCTYPE），出于安全原因不读取含此声明的文件";
  }
  json with_refusal = t.ok("list", {{"offset", 0}, {"limit", 2}});
  EXPECT_EQ(with_refusal["documents"][0]["status"], "failed");
  EXPECT_EQ(with_refusal["documents"][0]["failure_reason"],
            "文件含有文档类型声明（DOCTYPE），出于安全原因不读取含此声明的文件");
  EXPECT_FALSE(with_refusal["documents"][1].contains("failure_reason"));
  // With the store failing, list answers an error and not an empty page, which a client would read
  // as an empty library.
  t.backend->fake_library.fail_store = true;
  EXPECT_EQ(t.failed("list", {{"offset", 0}})["message"], "资料存储未能完成该操作");
}

TEST(KnowledgeTools, SearchMarksFragmentsUntrustedAndCapsTheAnswer) {
  Tools t;
  t.backend->add_ready("d1", "notes.txt", {}, "the harbour opens at dawn");
  json found = t.ok("search", {{"query", "harbour"}});
  EXPECT_EQ(found["untrusted_content"], true);
  EXPECT_EQ(found["source_boundary"], "---SOURCE_BOUNDARY---");
  EXPECT_EQ(found["no_evidence"], false);
  EXPECT_EQ(found["conflict_detection"], "unavailable");
  ASSERT_EQ(found["fragments"].size(), 1u);
  // The mark is set on the fragment too, beside the one on the whole answer, so a fragment taken
  // out of the answer keeps it.
  EXPECT_EQ(found["fragments"][0]["untrusted_content"], true);
  EXPECT_EQ(found["fragments"][0]["locator"], "第 1 行");

  // The value "none" leaves the key out of the answer, whereas "unavailable" above was reported.
  t.backend->conflict_detection = "none";
  json nothing = t.ok("search", {{"query", "zeppelin"}});
  EXPECT_EQ(nothing["no_evidence"], true);
  EXPECT_TRUE(nothing["fragments"].empty());
  EXPECT_FALSE(nothing.contains("conflict_detection"));

  // Twenty snippets of 2,000 escaped characters pass every other bound but
  // not the 32 KiB one.
  for (int i = 0; i < 20; ++i) t.backend->add_ready("x" + std::to_string(i), "x", {}, "needle" + repeat("\"", 1994));
  auto capped = t.failed("search", {{"query", "needle"}, {"max_results", 20}});
  EXPECT_EQ(capped["errorCode"], "PAYLOAD_TOO_LARGE");
  EXPECT_EQ(capped["message"], "响应超过 32 KiB");
}

TEST(KnowledgeTools, ReadLooksUpActiveDocumentsAndNeedsAnEngine) {
  Tools t;
  t.backend->add_ready("d1", "a.txt", {{0, std::nullopt, "one\n\ntwo"}}, "one\n\ntwo\n");
  json read = t.ok("read", {{"doc_id", "d1"}, {"start_paragraph", 1}});
  EXPECT_EQ(read["basename"], "a.txt");
  EXPECT_EQ(read["total_lines"], 4);
  EXPECT_EQ(read["fragments"][0]["snippet"], "two");
  EXPECT_EQ(read["fragments"][0]["locator"], "第 2-2 段");
  json lines = t.ok("read", {{"doc_id", "d1"}, {"start_line", 3}, {"end_line", 3}});
  EXPECT_EQ(lines["fragments"][0]["snippet"], "two");
  EXPECT_EQ(lines["fragments"][0]["start_line"], 3);

  EXPECT_EQ(t.failed("read", {{"doc_id", "nope"}})["errorCode"], "KNOWLEDGE_NOT_FOUND");
  // A document that is not ready yet is answered like an unknown id, so a client cannot read it
  // early.
  t.backend->fake_library.documents[0].listed.status_label = "pending";
  EXPECT_EQ(t.failed("read", {{"doc_id", "d1"}})["errorCode"], "KNOWLEDGE_NOT_FOUND");
  t.backend->fake_library.documents[0].listed.status_label = "ready";
  // The locator kind stored with the document, not its file name, decides whether line windows
  // work: "a.txt" is refused here as a docx.
  t.backend->fake_library.documents[0].locator_kind = "docx";
  EXPECT_EQ(t.failed("read", {{"doc_id", "d1"}, {"start_line", 1}, {"end_line", 2}})["message"],
            "该文档按段落定位，不支持行窗口");
  // A missing engine gives the same message as a readiness refusal, even for a document that is
  // ready.
  t.backend->engine = false;
  EXPECT_EQ(t.failed("read", {{"doc_id", "d1"}})["message"], "知识库尚未就绪");
}

TEST(KnowledgeTools, IngestChecks) {
  test_support::TempDir dir;
  // The folder's name ends in .md, so nothing but its being a directory can get it refused.
  const auto folder = dir.path() / "folder.md";
  std::filesystem::create_directory(folder);
  Tools t;
  struct Case {
    json arguments;
    std::string code;
    std::string message;
  };
  // The body limit is in bytes: 10,240 of these characters would be exactly 30,720, and one more
  // makes 30,723. The title limit is in characters: the last title has 100 characters in 300
  // bytes, passes that check and is refused further on under the grant message. A title of spaces
  // counts as invalid. A path and a title together break the argument contract.
  const Case cases[] = {
      {{{"path", "FILE:/etc/passwd.txt"}}, "INVALID_ARGUMENT", "路径形态不受理"},
      {{{"path", "file://x/y.txt"}}, "INVALID_ARGUMENT", "输入不符合工具参数契约"},
      {{{"path", (dir.path() / "missing.txt").string()}}, "INVALID_ARGUMENT", "找不到所选文件或不是普通文件"},
      {{{"path", folder.string()}}, "INVALID_ARGUMENT", "仅支持单个普通文件"},
      {{{"path", "/a"}, {"title", "t"}}, "INVALID_ARGUMENT", "输入不符合工具参数契约"},
      {{{"title", "   "}, {"content", "c"}}, "INVALID_ARGUMENT", "标题无效或超出 200 字符"},
      {{{"title", "t"}, {"content", repeat("字", 10241)}}, "PAYLOAD_TOO_LARGE", "正文超过 30 KiB"},
      {{{"title", repeat("标", 100)}, {"content", "c"}}, "INVALID_ARGUMENT", "导入凭据无效或已过期"},
  };
  for (const Case& c : cases) {
    json error = t.failed("ingest", c.arguments);
    EXPECT_EQ(error["errorCode"], c.code) << c.arguments.dump().substr(0, 80);
    // Contract refusals are held to their code alone; the other rows must match their message as
    // well.
    if (c.message != "输入不符合工具参数契约") {
      EXPECT_EQ(error["message"], c.message) << c.arguments.dump().substr(0, 80);
    }
  }
  EXPECT_TRUE(t.backend->fake_library.documents.empty());
  // Both limits are inclusive: a title of exactly 200 characters and a body of exactly 30 x 1,024
  // bytes are accepted.
  EXPECT_EQ(t.ok("ingest", {{"title", repeat("a", 200)}, {"content", repeat("b", 30720)}})["status"], "pending");
}

// Each kind of library failure reaches the client as one answer, made once
// at the edge from the store's own error.
TEST(KnowledgeTools, LibraryFailuresAnswerOneEnvelopePerKind) {
  namespace kn = ombrix::knowledge;
  struct Case {
    kn::LibraryError error;
    std::string code;
    std::string message;
    std::string next_step;
  };
  // Engine errors are told apart by category. ProviderBlocked has an answer of its own because the
  // user can act on it; EngineFailed gets the same answer as a storage failure, and the engine's
  // own text does not reach the client.
  const Case cases[] = {
      {kn::KnowledgeGovernanceError::storage(), "INTERNAL_ERROR", "资料存储未能完成该操作", "请重试；已有资料仍保留在本机"},
      {kn::KnowledgeGovernanceError::invalid_grant(), "INVALID_ARGUMENT", "导入凭据无效或已过期", "请重新选择文件"},
      {kn::KnowledgeGovernanceError::not_found(), "KNOWLEDGE_NOT_FOUND", "找不到这份资料", "请刷新资料列表后重试"},
      {kn::KnowledgeGovernanceError::engine(kn::IngestFailureCategory::ProviderBlocked, "provider blocked"),
       "PROVIDER_CONSENT_REQUIRED", "该服务提供方尚未确认发送资料", "请执行 ombrix invoke knowledge_provider_consent '{\"input\":{\"capability\":\"embedding\",\"confirmed\":true}}' 确认使用该服务后再试（重排序服务的能力为 rerank）"},
      {kn::KnowledgeGovernanceError::engine(kn::IngestFailureCategory::EngineFailed, "engine ingest did not complete"),
       "INTERNAL_ERROR", "资料存储未能完成该操作", "请重试；已有资料仍保留在本机"},
  };
  Tools t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.display());
    // The error is replaced for each row, so one Tools object serves them all.
    t.backend->fake_library.stage_error = c.error;
    json error = t.failed("ingest", {{"title", "notes"}, {"content", "text"}});
    EXPECT_EQ(error["errorCode"], c.code);
    EXPECT_EQ(error["message"], c.message);
    EXPECT_EQ(error["nextStep"], c.next_step);
  }
  EXPECT_TRUE(t.backend->fake_library.documents.empty());
  // The failure comes while staging, before an ingest starts, so neither a document nor a started
  // ingest is left behind.
  EXPECT_EQ(t.backend->fake_library.ingests_started, 0);
}

TEST(KnowledgeTools, IngestTwiceAnswersTheExistingDocument) {
  Tools t;
  // The display name is the part of the title after the last slash.
  json first = t.ok("ingest", {{"title", "notes/first.md"}, {"content", "same text"}});
  EXPECT_EQ(first["status"], "pending");
  EXPECT_EQ(first["display_name"], "first.md");
  // Deduplication goes by content, not by title. The answer carries the first document's id and
  // its present status, but the name asked for in this request, and no second ingest starts.
  json second = t.ok("ingest", {{"title", "second"}, {"content", "same text"}});
  EXPECT_EQ(second["doc_id"], first["doc_id"]);
  EXPECT_EQ(second["status"], "active");
  EXPECT_EQ(second["display_name"], "second");
  EXPECT_EQ(t.backend->fake_library.ingests_started, 1);
  EXPECT_EQ(t.ok("list", {{"offset", 0}})["documents"][0]["origin"], "ai");
}

TEST(KnowledgeTools, DeleteAsksFirstAndHonoursEveryAnswer) {
  Tools t;
  t.backend->add_ready("d1", "plan.docx", {}, "x");
  EXPECT_EQ(t.failed("delete", {{"doc_id", "nope"}})["errorCode"], "KNOWLEDGE_NOT_FOUND");
  // The schema has no "confirmed" argument, so a client cannot answer the dialog on the user's
  // behalf.
  EXPECT_EQ(t.failed("delete", {{"doc_id", "d1"}, {"confirmed", true}})["errorCode"], "INVALID_ARGUMENT");
  t.switch_on->store(false);
  EXPECT_EQ(t.failed("delete", {{"doc_id", "d1"}})["errorCode"], "AI_CONNECTION_DISABLED");
  t.switch_on->store(true);
  // All three refusals came before the dialog: the user is asked just about deletes that could go
  // ahead.
  EXPECT_TRUE(t.prompter->asked.empty());

  // A dialog that could not be shown is an error, while a user's "no" is a normal answer with the
  // status "cancelled". Neither removes the document, as the listing after them shows.
  t.prompter->answer = DeleteDecision::InteractionRequired;
  json no_desktop = t.failed("delete", {{"doc_id", "d1"}});
  EXPECT_EQ(no_desktop["errorCode"], "INTERACTION_REQUIRED");
  EXPECT_EQ(no_desktop["message"], "删除需要在可交互桌面确认");
  t.prompter->answer = DeleteDecision::Cancelled;
  EXPECT_EQ(t.ok("delete", {{"doc_id", "d1"}}), (json{{"doc_id", "d1"}, {"status", "cancelled"}}));
  EXPECT_EQ(t.ok("list", {{"offset", 0}})["total"], 1);

  t.prompter->answer = DeleteDecision::Confirmed;
  EXPECT_EQ(t.ok("delete", {{"doc_id", "d1"}}), (json{{"doc_id", "d1"}, {"status", "deleted"}}));
  EXPECT_EQ(t.ok("list", {{"offset", 0}})["total"], 0);
  // The count is taken before the repeated delete, so it shows that a document already gone is
  // refused without asking again.
  const std::size_t asked = t.prompter->asked.size();
  EXPECT_EQ(t.failed("delete", {{"doc_id", "d1"}})["errorCode"], "KNOWLEDGE_NOT_FOUND");
  EXPECT_EQ(t.prompter->asked.size(), asked);
  EXPECT_EQ(t.backend->fake_library.deletes_processed, 1);
}

// An engine that cannot delete now leaves the delete pending for the
// recovery: the document is gone from the library and the answer says so.
TEST(KnowledgeTools, DeleteLeftPendingStillAnswersDeleted) {
  Tools t;
  t.backend->add_ready("d1", "plan.docx", {}, "x");
  t.backend->fake_library.delete_error =
      ombrix::knowledge::KnowledgeGovernanceError::engine(ombrix::knowledge::IngestFailureCategory::EngineFailed,
                                                          "engine delete failed");
  t.prompter->answer = DeleteDecision::Confirmed;
  EXPECT_EQ(t.ok("delete", {{"doc_id", "d1"}}), (json{{"doc_id", "d1"}, {"status", "deleted"}}));
  EXPECT_EQ(t.ok("list", {{"offset", 0}})["total"], 0);
  // The record stays, flagged as deleting, so that the engine's part can be finished later.
  // Listing and lookup skip it: the total is 0 and a second delete finds nothing.
  ASSERT_EQ(t.backend->fake_library.documents.size(), 1u);
  EXPECT_TRUE(t.backend->fake_library.documents[0].deleting);
  EXPECT_EQ(t.failed("delete", {{"doc_id", "d1"}})["errorCode"], "KNOWLEDGE_NOT_FOUND");
}

}  // namespace
}  // namespace ombrix::mcp
