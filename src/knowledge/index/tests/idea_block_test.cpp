// Idea blocks: reply parsing and the page-chrome test, the near-duplicate
// filter, leaf text and tags, the original-text fallback, and one window's
// extraction against a scripted chat server.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "knowledge/index/idea_block_extraction.h"
#include "knowledge/index/idea_block_filter.h"
#include "knowledge/index/idea_block_prompt.h"
#include "knowledge/index/idea_leaf.h"
#include "knowledge/providers/provider_endpoint.h"
#include "knowledge/providers/tests/fake_provider_server.h"
#include "knowledge/providers/tests/provider_test_support.h"
#include "test_support/temp_dir.h"
#include "test_support/provider_transfers.h"

namespace ombrix::knowledge {
namespace {

using testing::EventCapture;
using testing::FakeProviderServer;
using testing::ScriptedConsent;
using testing::ScriptedReply;

// Takes keywords before entities, while IdeaBlock itself lists entities before keywords, so the
// last two arguments swap places on the way in. Keep that swap if either order changes: both are
// string vectors, and the compiler would not notice a mix-up.
IdeaBlock block(std::string question, std::string answer, std::vector<std::string> keywords = {},
                std::vector<std::string> entities = {}) {
  return IdeaBlock{std::move(question), std::move(answer), std::move(entities), std::move(keywords)};
}

TEST(IdeaBlockReply, DecodesLenientlyAndDropsEmptyAnswersAndPageChrome) {
  // Of these four blocks two survive. The second has an answer of white space only and the third
  // is pure navigation. The fourth also says "Click", but it carries real content and stays, so it
  // moves up to index 1.
  const std::string object =
      R"({"ideablocks":[{"critical_question":"SLA 是多少？","trusted_answer":"99.9%","keywords":["SLA"]},)"
      R"({"critical_question":"空","trusted_answer":"  \n "},)"
      R"({"critical_question":"下一篇","trusted_answer":"点击这里查看"},)"
      R"({"critical_question":"Refunds","trusted_answer":"Click appeal to read the refund policy"}]})";
  // The same object comes bare, inside a code fence and between sentences of prose. Each form must
  // give the same two blocks.
  const std::vector<std::string> replies = {object, "```json\n" + object + "\n```",
                                            "Here you go:\n" + object + "\nThanks."};
  for (const auto& reply : replies) {
    auto blocks = parse_ideablock_reply(reply);
    ASSERT_TRUE(blocks.ok()) << reply;
    ASSERT_EQ(blocks->size(), 2u) << reply;
    EXPECT_EQ((*blocks)[0].keywords, std::vector<std::string>{"SLA"});
    EXPECT_EQ((*blocks)[1].critical_question, "Refunds");
  }

  // An object without the "ideablocks" list is read as one block, and a missing entities field
  // becomes an empty vector rather than an error.
  auto single = parse_ideablock_reply(R"({"critical_question":"Q","trusted_answer":"A"})");
  ASSERT_TRUE(single.ok());
  ASSERT_EQ(single->size(), 1u);
  EXPECT_TRUE((*single)[0].entities.empty());

  // An empty list is a successful parse with no blocks. The extraction tests below rely on this,
  // since a parse error would use up another attempt instead.
  auto empty = parse_ideablock_reply(R"({"ideablocks":[]})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // These fail in different ways: an object with no answer, text with no braces, and a closing
  // brace that comes before the opening one, so no span can be taken between them.
  for (const char* bad : {R"({"critical_question":"Q"})", "no json at all", "} before {"}) {
    auto failed = parse_ideablock_reply(bad);
    ASSERT_FALSE(failed.ok()) << bad;
    EXPECT_TRUE(failed.error().starts_with("IdeaBlock JSON decode failed: ")) << failed.error();
  }
}

TEST(IdeaBlockReply, PageChromeNeedsNavigationWithoutSubstance) {
  struct Case {
    IdeaBlock block;
    bool low_value;
  };
  // Navigation wording may sit in the question alone, as in "Was this helpful?". The same wording
  // beside substance, such as the required evidence or the penalty for a violation, does not
  // condemn a block.
  const std::vector<Case> cases = {
      {block("如何了解更多？", "点击下方链接"), true},
      {block("Was this helpful?", "Yes"), true},
      {block("Sync", "Use the Nextcloud app"), true},  // "next" inside a longer word
      {block("Appeal", "Click the form; evidence is required"), false},
      {block("处罚", "违规会被处罚，点击申诉"), false},
      {block("价格", "每月 30 元"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_low_value_block(c.block), c.low_value) << c.block.trusted_answer;
}

TEST(IdeaBlockFilter, RichnessScoreCountsLengthMarkersKeywordsAndEntities) {
  // White space around the answer is trimmed before its length is counted, so "  abc  " scores 3.
  EXPECT_EQ(ideablock_richness_score(block("q", "  abc  ")), 3u);
  // "for example" scores both markers; keywords and entities cap at 5.
  EXPECT_EQ(ideablock_richness_score(block("q", "For example x", {"a", "b", "c", "d", "e", "f"}, {"e1", "e1"})),
            13u + 40u + 30u + 8u);
  // The length part stops growing at 240: this answer has 300 letters and no marker, keyword or
  // entity to add anything.
  EXPECT_EQ(ideablock_richness_score(block("q", std::string(300, 'x'))), 240u);
}

// Blocks pair up by keyword key, by keyword overlap, by normalized question or by one answer
// containing the other. The higher richness score then wins, and the winner sits where the earlier
// block stood. Each case varies one of these signals and keeps the questions or answers apart
// where they could match by themselves.
TEST(IdeaBlockFilter, NearDuplicatesCollapseToTheRicherBlockInPlace) {
  struct Case {
    const char* name;
    std::vector<IdeaBlock> input;
    std::vector<std::string> kept_answers;
  };
  // Overlap is measured against the smaller keyword set: {a, b} and {b, c, d} share one of two,
  // which is one half and enough. At 6 points a keyword, "alpha" scores 5 + 12 = 17 and "beta" 4 +
  // 18 = 22, so the later block wins. In the tie case "same" and "size" both score 4 + 6 = 10. The
  // first keyword case also lists its keywords in a different order, so the key must not depend on
  // order.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"single", {block("q", "a")}, {"a"}},
      {"same keyword key across case and spacing",
       {block("Q1", "first", {"Refund Policy", "SLA"}), block("Q2", "second answer", {"sla", "refund-policy"})},
       {"second answer"}},
      {"keyword overlap of exactly one half, the richer later block taking the place",
       {block("Q1", "alpha", {"a", "b"}), block("Q2", "beta", {"b", "c", "d"})},
       {"beta"}},
      {"equal scores keep the earlier block",
       {block("Q1", "same", {"k"}), block("Q2", "size", {"k"})},
       {"same"}},
      {"questions differing in punctuation and case",
       {block("What is the SLA?", "one"), block("what is the sla", "two")},
       {"one"}},
      {"chinese keywords give no key and no overlap",
       {block("退款多久到账", "三个工作日内", {"退款"}), block("发票怎么开", "在订单页申请", {"退款"})},
       {"三个工作日内", "在订单页申请"}},
      {"containment of a shorter answer",
       {block("Q1", "refunds arrive in three days"), block("Q2", "refunds arrive in three days unless disputed by bank")},
       {"refunds arrive in three days unless disputed by bank"}},
      {"short answers never match by containment", {block("Q1", "abc"), block("Q2", "zzabczz")}, {"abc", "zzabczz"}},
      {"distinct blocks stay in order",
       {block("Refund time?", "Three days", {"refund"}), block("Invoice?", "From the order page", {"invoice"})},
       {"Three days", "From the order page"}},
  };
  // Comparing the whole list of answers checks the order of the survivors as well as which ones
  // they are.
  for (const auto& c : cases) {
    const auto kept = dedupe_ideablocks(c.input);
    std::vector<std::string> answers;
    for (const auto& b : kept) answers.push_back(b.trusted_answer);
    EXPECT_EQ(answers, c.kept_answers) << c.name;
  }
}

TEST(IdeaBlockFilter, ACandidateMeetsOnlyTheFirstKeptBlockItPairsWith) {
  // The third pairs with the second kept block only and replaces it there.
  const auto kept = dedupe_ideablocks({block("A", "x", {"k1"}), block("B", "y", {"k2"}),
                                       block("C", "much longer answer about k2", {"k2"})});
  // Block B scores 1 + 6 = 7 and C scores 27 + 6 = 33, so C takes over slot 1. A shares nothing
  // with either and keeps slot 0.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].critical_question, "A");
  EXPECT_EQ(kept[1].critical_question, "C");
}

TEST(IdeaBlockFilter, TagValuesAndSimilarityTexts) {
  // Normalizing trims the value, turns inner white space into a hyphen, drops characters outside
  // the tag alphabet and strips hyphens and underscores from the ends. Inner dots and underscores
  // stay, and so does letter case. A value in Chinese only comes out empty, which is why such
  // keywords give the filter no key.
  const std::vector<std::pair<std::string, std::string>> tag_values = {
      {"  SLA  ", "SLA"}, {"refund policy", "refund-policy"}, {"退款", ""}, {"_v1.2-", "v1.2"},
      {"a_b", "a_b"},     {"C++", "C"},                       {"x\ty", "x-y"}};
  for (const auto& [value, normal] : tag_values) EXPECT_EQ(normalize_tag_value(value), normal) << value;
  // The similarity text is stricter about punctuation than a tag but wider in script: it
  // lowercases and drops spaces and punctuation, yet keeps Chinese characters and digits.
  EXPECT_EQ(normalize_similarity_text("Hello-World, 退款！2024"), "helloworld退款2024");
}

TEST(IdeaLeaf, TextAndTagsOfABlock) {
  // The capture must exist before the leaf is built, because the rejection of a tag is reported
  // only as an event. The leaf itself just lacks the tag.
  EventCapture events;
  const auto leaf = build_ideablock_leaf(block("SLA?", "99.9%", {"SLA"}), {"doc", "bad tag"}, LeafSettings{"m", false});
  EXPECT_EQ(leaf.text, "Q: SLA?\nA: 99.9%");
  EXPECT_EQ(leaf.tags, (std::vector<std::string>{"doc", "kw-SLA"}));
  ASSERT_EQ(events.with_action("tag_sanitize_rejected").size(), 1u);
  EXPECT_EQ(EventCapture::field(events.with_action("tag_sanitize_rejected")[0], "tag"), "bad tag");

  // With the second setting on, the keywords are also written into the text as a line of their
  // own, in their original form. Tags that differ only in case count as different, so "api" and
  // "API" both stay.
  const auto with_lines =
      build_ideablock_leaf(block("Q", "A", {"api", "API", "退款"}, {}), {}, LeafSettings{"m", true});
  EXPECT_EQ(with_lines.text, "Q: Q\nA: A\n关键词: api, API, 退款");
  EXPECT_EQ(with_lines.tags, (std::vector<std::string>{"kw-api", "kw-API", "kw-"}));

  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("k" + std::to_string(i));
  many.push_back(std::string(70, 'x'));
  // A leaf holds at most 32 tags, and the document's tags come first. Here d1 and d2 leave 30
  // places, filled by k0 to k29, so index 31 is k29.
  const auto capped = build_ideablock_leaf(block("Q", "A", many), {"d1", "d2"}, LeafSettings{});
  ASSERT_EQ(capped.tags.size(), 32u);
  EXPECT_EQ(capped.tags[0], "d1");
  EXPECT_EQ(capped.tags[31], "kw-k29");
}

TEST(IdeaLeaf, LongTextsAreCutOnACharacterBoundary) {
  struct Case {
    std::size_t ascii_prefix;
    std::size_t expected_bytes;
  };
  // "Q: q\nA: " is 8 bytes; then ASCII, then three-byte characters.
  for (const auto& c : std::vector<Case>{{4088, 4094}, {4087, 4096}, {4086, 4095}}) {
    // The prefix length in the table includes the 8 bytes of the question and answer labels, so
    // they are taken off here.
    std::string answer(c.ascii_prefix - 8, 'a');
    for (int i = 0; i < 10; ++i) answer += "汉";
    const auto leaf = build_ideablock_leaf(block("q", answer), {}, LeafSettings{});
    EXPECT_EQ(leaf.text.size(), c.expected_bytes) << c.ascii_prefix;
    EXPECT_TRUE(is_valid_utf8(leaf.text));
  }
}

TEST(IdeaLeaf, OriginalTextFallbackCleansTheTarget) {
  struct Case {
    const char* name;
    std::string target;
    std::string question;  // empty: skipped
    std::string answer;
  };
  // Cleaning works in two steps: a closed front matter block goes first, then single metadata
  // lines with a lowercase key. That is why the unclosed block loses its "title: x" line but keeps
  // the "---" above it. If nothing would remain, as with metadata lines only, the target is kept
  // as it was. The question is built from the first heading that has text, otherwise the default
  // question is used.
  const std::vector<Case> cases = {
      {"front matter and heading", "---\ntitle: Guide\n---\n\n# Refunds\nMoney returns in 3 days.",
       "Refunds 提供了哪些可信信息？", "# Refunds\nMoney returns in 3 days."},
      {"unclosed front matter keeps its body", "---\ntitle: x\nBody text here",
       "该来源提供了哪些可信信息？", "---\nBody text here"},
      {"empty front matter block", "---\n---\nText", "该来源提供了哪些可信信息？", "---\n---\nText"},
      {"closing line with trailing text", "---\na: b\n---tail\nrest", "该来源提供了哪些可信信息？", "tail\nrest"},
      {"only metadata lines", "title: Guide\nhttps://example.com/x", "该来源提供了哪些可信信息？",
       "title: Guide\nhttps://example.com/x"},
      {"keys with capitals or Chinese stay", "Note: keep\n说明: 保留\nsource: drop", "该来源提供了哪些可信信息？",
       "Note: keep\n说明: 保留"},
      {"bare hashes give the default question", "###\nText", "该来源提供了哪些可信信息？", "###\nText"},
      {"punctuation only", " ——，。!! ", "", ""},
      {"page chrome", "点击查看更多", "", ""},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the count of skip events at one, whatever earlier cases
    // reported.
    EventCapture events;
    const auto leaves = build_original_text_leaf(IdeaBlockWindow{"", c.target, ""}, {"doc"}, LeafSettings{"m", false});
    if (c.question.empty()) {
      EXPECT_TRUE(leaves.empty()) << c.name;
      EXPECT_EQ(events.with_action("ideablock_fallback_skipped").size(), 1u) << c.name;
      continue;
    }
    ASSERT_EQ(leaves.size(), 1u) << c.name;
    EXPECT_EQ(leaves[0].idea_block.critical_question, c.question) << c.name;
    EXPECT_EQ(leaves[0].idea_block.trusted_answer, c.answer) << c.name;
    EXPECT_EQ(leaves[0].tags, std::vector<std::string>{"doc"}) << c.name;
  }
}

std::string chat_body(const std::string& content) {
  // The extra layer of braces makes "choices" an array with one object in it. Without that layer
  // nlohmann would read the index and message pairs as a plain object, and the body would no
  // longer have the shape of a chat completion.
  const nlohmann::json body = {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
  return body.dump();
}

ScriptedReply chat(const std::string& content) { return ScriptedReply::json(200, "OK", chat_body(content)); }

// Each test gets its own server, directory, settings and event capture. A test changes the
// settings, the consent or the window first and then calls extract(), which reads them all at that
// moment.
struct ExtractionFixture : ::testing::Test {
  FakeProviderServer server;
  test_support::TempDir dir;
  IdeaBlockSettings settings;
  std::shared_ptr<ScriptedConsent> consent = std::make_shared<ScriptedConsent>(std::vector{ConsentDecision::Confirmed});
  EventCapture events;
  IdeaBlockWindow window{"before text", "The refund takes three working days after approval.", "after text"};

  ExtractionFixture() {
    settings.model = "idea-model";
    settings.prompt_path = dir.path() / "ideablock_extract.txt";
    settings.timeout = std::chrono::seconds(20);
    // The template mixes CR LF with the placeholders so that a test can tell the line ends of the
    // template from the bare line feed that joins the context.
    write_template("CTX<{context}>\r\nTGT<{target}>");
  }
  // Binary mode keeps CR LF and invalid bytes exactly as given on every platform. The stream is a
  // temporary, so the file is flushed and closed when the statement ends, before an extraction can
  // read it.
  void write_template(const std::string& text) { std::ofstream(settings.prompt_path, std::ios::binary) << text; }

  // Built anew for each extraction, so a consent object replaced by the test takes effect. The
  // consent gate is tied to the origin of the fake server's own address.
  LlmClient client() {
    LlmConfig config;
    config.api_key = "sk-test";
    config.base_url = server.base_url();
    config.model = "idea-model";
    config.retry_base_delay = std::chrono::milliseconds(1);
    config.max_retries = 5;  // never used: every window request is one attempt
    auto built = LlmClient::create(config, ConsentGate(provider_origin_from_endpoint(config.base_url, std::nullopt),
                                                       consent), test_support::provider_transfers());
    // EXPECT is used because the fatal ASSERT macros of GoogleTest work only in functions that
    // return void.
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
  }
  WindowOutcome extract() {
    const auto llm = client();
    return testing::run_to_end(extract_idea_blocks(window, {"doc"}, llm, settings));
  }
};

// Questions, answers and keywords all differ between blocks, so the duplicate filter cannot shrink
// the list and a test can count on the number it asked for. There are seven answers; a larger
// count makes at() throw.
std::string blocks_json(int count) {
  static const std::vector<std::string> answers = {
      "Refunds are paid within three working days", "Invoices come from the order page",
      "Shipping to islands costs extra", "Warranty covers twelve months of use", "Gift cards never expire",
      "Support answers by phone at night", "Loyalty points double on Mondays"};
  // Starting from an explicit array means that a count of zero gives an empty list and not null.
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    list.push_back({{"critical_question", "Question " + std::to_string(i)},
                    {"trusted_answer", answers.at(static_cast<std::size_t>(i))},
                    {"keywords", {"topic" + std::to_string(i)}}});
  }
  return nlohmann::json{{"ideablocks", list}}.dump();
}

TEST_F(ExtractionFixture, SendsOnePlainRequestWithTheFilledPromptAndKeepsFiveLeaves) {
  // Seven distinct blocks go in and the first five come out in reply order, which shows the limit
  // on leaves for one window.
  server.script({chat(blocks_json(7))});
  const auto outcome = extract();
  ASSERT_EQ(outcome.kind, WindowOutcome::Kind::Extracted);
  ASSERT_EQ(outcome.leaves.size(), 5u);
  EXPECT_EQ(outcome.leaves[0].idea_block.critical_question, "Question 0");
  EXPECT_EQ(outcome.leaves[4].idea_block.critical_question, "Question 4");
  EXPECT_EQ(outcome.leaves[0].tags, (std::vector<std::string>{"doc", "kw-topic0"}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "idea-model");
  EXPECT_EQ(body["temperature"], 0.0);
  EXPECT_EQ(body["max_tokens"], 1536);
  EXPECT_FALSE(body.contains("response_format"));
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  // The CR LF of the template arrives unchanged, while the text before and after the window is
  // joined by a single line feed.
  EXPECT_EQ(body["messages"][0]["content"],
            "CTX<before text\nafter text>\r\nTGT<The refund takes three working days after approval.>");
  const auto prepared = events.with_action("ideablock_llm_request");
  ASSERT_EQ(prepared.size(), 1u);
  // The count covers the joined context: 11 characters before, one line feed and 10 after make 22.
  EXPECT_EQ(EventCapture::field(prepared[0], "context_chars"), "22");
}

TEST(IdeaBlockPrompt, ContextGoesInFirstAndJoinsByOneLineFeed) {
  EXPECT_EQ(join_with_line_feed("", ""), "");
  EXPECT_EQ(join_with_line_feed("", "after"), "after");
  EXPECT_EQ(join_with_line_feed("before", ""), "before");
  // The context is filled in first and the target second. A "{target}" inside the context is
  // therefore replaced too, while a "{context}" that arrives with the target stays as plain text.
  // Swapping the two steps would change this result. Unknown placeholders are left alone.
  EXPECT_EQ(fill_ideablock_prompt("[{context}] [{target}] {other}", "has {target}", "T {context}"),
            "[has T {context}] [T {context}] {other}");
  EXPECT_EQ(fill_ideablock_prompt("no placeholders", "c", "t"), "no placeholders");
}

TEST(IdeaBlockPrompt, TheDefaultTemplateHasItsFixedFrame) {
  std::vector<std::string> lines;
  std::string_view rest = kDefaultIdeaBlockPrompt;
  // Lines are split at CR LF only. A lone line feed would stay inside a line and upset the count
  // below, and a last line without CR LF fails the assertion.
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    ASSERT_NE(end, std::string_view::npos) << "every line ends with CR LF";
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 2);
  }
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_TRUE(is_valid_utf8(kDefaultIdeaBlockPrompt));
  EXPECT_FALSE(kDefaultIdeaBlockPrompt.starts_with("\xEF\xBB\xBF"));
  EXPECT_EQ(lines[0], "你是通用知识抽取专家。请从 TARGET 目标段中提取 1 到 5 个 IdeaBlock。");
  // Indices count from zero, and the failure messages add one to give the line number an editor
  // shows.
  for (const std::size_t empty : {1, 5, 26, 38, 44}) EXPECT_TRUE(lines[empty].empty()) << empty + 1;
  EXPECT_EQ(lines[2], "输入分为两部分：");
  EXPECT_EQ(lines[6], "规则：");
  for (std::size_t rule = 7; rule <= 25; ++rule) EXPECT_TRUE(lines[rule].starts_with("- ")) << rule + 1;
  EXPECT_EQ(lines[25], "- 输出必须是单个 JSON 对象，不要 Markdown，不要代码块，不要解释性文字，不要推理过程。");
  EXPECT_EQ(lines[27], "输出格式：");
  const std::vector<std::string> frame = {
      "--- 邻域上下文开始（仅辅助理解，禁止抽取）---", "<context>", "{context}", "</context>", "--- 邻域上下文结束 ---", "",
      "--- TARGET 目标段开始（只为此段产出 IdeaBlock）---", "<target>", "{target}", "</target>",
      "--- TARGET 目标段结束 ---"};
  // The frame has 11 lines and fills indices 39 to 49, up to the last of the 50. Its own blank
  // line is index 44.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 39, lines.end()), frame);
  // The frame check has already found each placeholder, so this search shows that there is no
  // second one. A second "{target}" would be filled as well and send the passage twice.
  for (const std::string_view placeholder : {"{context}", "{target}"}) {
    const auto first = kDefaultIdeaBlockPrompt.find(placeholder);
    EXPECT_EQ(kDefaultIdeaBlockPrompt.find(placeholder, first + 1), std::string_view::npos) << placeholder;
  }
  std::string example;
  for (std::size_t i = 28; i < 38; ++i) example += lines[i];
  const auto parsed = parse_ideablock_reply(example);
  ASSERT_TRUE(parsed.ok()) << "the reply example is itself a readable reply";
  EXPECT_EQ(parsed->at(0).keywords, (std::vector<std::string>{"topic", "rule"}));
}

TEST_F(ExtractionFixture, TheDefaultTemplateIsWrittenAndSentFilled) {
  // This replaces the short template that the fixture wrote to the same path.
  ASSERT_TRUE(write_default_ideablock_prompt(settings.prompt_path).ok());
  server.script({chat(blocks_json(1))});
  ASSERT_EQ(extract().kind, WindowOutcome::Kind::Extracted);
  const auto body = nlohmann::json::parse(server.requests().at(0).body);
  const std::string prompt = body["messages"][0]["content"];
  EXPECT_NE(prompt.find("<context>\r\nbefore text\nafter text\r\n</context>"), std::string::npos);
  EXPECT_NE(prompt.find("<target>\r\n" + window.target + "\r\n</target>"), std::string::npos);
}

TEST_F(ExtractionFixture, AnUnreadableReplyIsAskedAgainWithinTheBudget) {
  // The first reply is a good HTTP answer with unusable text, so it is the extraction that asks
  // again and not the client. The budget counts the first request too: by default it is 2, hence
  // attempt 1 of 2.
  server.script({chat("I cannot produce JSON today."), chat(blocks_json(1))});
  const auto outcome = extract();
  EXPECT_EQ(outcome.kind, WindowOutcome::Kind::Extracted);
  EXPECT_EQ(outcome.leaves.size(), 1u);
  const auto retries = events.with_action("ideablock_json_parse_retry");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(EventCapture::field(retries[0], "attempt"), "1");
  EXPECT_EQ(EventCapture::field(retries[0], "attempts"), "2");
  EXPECT_TRUE(events.with_action("ideablock_extract_fallback").empty());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request repeats the first byte for byte and does not mention the unreadable reply.
  EXPECT_EQ(requests[0].body, requests[1].body);
}

TEST_F(ExtractionFixture, SpentBudgetFallsBackToTheWindowText) {
  // HTTP errors and unreadable replies draw on one shared budget: 500, prose and 503 make three
  // attempts. Both HTTP failures report a retry event, including the last one, after which no
  // request follows.
  settings.max_attempts = 3;
  server.script({ScriptedReply::json(500, "Internal Server Error", "{}"), chat("prose"),
                 ScriptedReply::json(503, "Service Unavailable", "{}")});
  const auto outcome = extract();
  ASSERT_EQ(outcome.kind, WindowOutcome::Kind::FellBack);
  ASSERT_EQ(outcome.leaves.size(), 1u);
  EXPECT_EQ(outcome.leaves[0].idea_block.trusted_answer, window.target);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(events.with_action("ideablock_llm_retry").size(), 2u);
  EXPECT_EQ(events.with_action("ideablock_json_parse_retry").size(), 1u);
  ASSERT_EQ(events.with_action("ideablock_extract_fallback").size(), 1u);
  EXPECT_EQ(EventCapture::field(events.with_action("ideablock_extract_fallback")[0], "error_code"), "INTERNAL");
}

TEST_F(ExtractionFixture, ABudgetOfZeroMakesOneAttempt) {
  // Zero is raised to one attempt, and the event reports the raised value.
  settings.max_attempts = 0;
  server.script({ScriptedReply::json(500, "Internal Server Error", "{}")});
  EXPECT_EQ(extract().kind, WindowOutcome::Kind::FellBack);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(EventCapture::field(events.with_action("ideablock_llm_retry").at(0), "attempts"), "1");
}

TEST_F(ExtractionFixture, AnEmptyListGivesTheWindowTextOrNothingForChrome) {
  // One reply for each of the two extractions is enough, because an empty list counts as an answer
  // and is not asked again. The outcome is Extracted and not FellBack, even when the leaf holds
  // the window's own text.
  server.script({chat(R"({"ideablocks":[]})"), chat(R"({"ideablocks":[]})")});
  auto outcome = extract();
  EXPECT_EQ(outcome.kind, WindowOutcome::Kind::Extracted);
  ASSERT_EQ(outcome.leaves.size(), 1u);
  EXPECT_EQ(events.with_action("ideablock_extract_original_fallback").size(), 1u);

  // With navigation text as the target, the fallback to the original text is refused as well, so
  // the window ends as Extracted with no leaves.
  window.target = "点击查看更多，上一篇，下一篇";
  outcome = extract();
  EXPECT_EQ(outcome.kind, WindowOutcome::Kind::Extracted);
  EXPECT_TRUE(outcome.leaves.empty());
  EXPECT_EQ(events.with_action("ideablock_extract_skipped").size(), 1u);
}

TEST_F(ExtractionFixture, AMissingOrInvalidTemplateSendsNothing) {
  for (const std::string& content : {std::string("<missing>"), std::string("bad \xff utf-8 {target}")}) {
    // The first pass removes the template written by the constructor. The second writes one with
    // the byte 0xFF, which cannot occur in valid UTF-8.
    std::filesystem::remove(settings.prompt_path);
    if (content != "<missing>") write_template(content);
    // A capture of its own for each pass keeps the fallback count at one.
    EventCapture local;
    const auto outcome = extract();
    EXPECT_EQ(outcome.kind, WindowOutcome::Kind::FellBack);
    EXPECT_TRUE(local.with_action("ideablock_llm_request").empty());
    EXPECT_EQ(local.with_action("ideablock_extract_fallback").size(), 1u);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ExtractionFixture, AConsentRefusalEndsAtOnce) {
  // The swap has to come before extract(), which hands the consent to a new client.
  consent = std::make_shared<ScriptedConsent>(std::vector{ConsentDecision::Declined});
  const auto outcome = extract();
  // A refusal is the case that ends as Failed: no retry, no request and no leaf made from the
  // window text, unlike the server errors above, which fall back.
  ASSERT_EQ(outcome.kind, WindowOutcome::Kind::Failed);
  EXPECT_EQ(outcome.error.code, kProviderConsentRequired);
  EXPECT_TRUE(outcome.leaves.empty());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(events.with_action("ideablock_llm_retry").empty());
  EXPECT_TRUE(events.with_action("ideablock_extract_fallback").empty());
}

}  // namespace
}  // namespace ombrix::knowledge
