// Semantic chunking against a real local OpenAI-compatible server, and the
// three-level pipeline in both modes: ids, parents, locators and events.

#include "knowledge/ingest/chunk_pipeline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "knowledge/ingest/char_chunking.h"
#include "knowledge/ingest/markdown_blocks.h"
#include "knowledge/ingest/semantic_chunking.h"
#include "knowledge/ingest/span_splitter.h"
#include "knowledge/ingest/text_chars.h"
#include "knowledge/providers/provider_endpoint.h"
#include "knowledge/providers/tests/fake_provider_server.h"
#include "knowledge/providers/tests/provider_test_support.h"
#include "test_support/provider_transfers.h"

namespace ombrix::knowledge {
namespace {

using testing::EventCapture;
using testing::FakeProviderServer;
using testing::ScriptedConsent;
using testing::ScriptedReply;

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

// Wraps the text as the reply of a chat completion: "choices" is an array holding one object,
// which is why it has one more pair of braces than the objects inside. dump() does the escaping,
// so content with quotes, newlines or a code fence reaches the client unchanged.
ScriptedReply answer(const std::string& content) {
  const nlohmann::json body = {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
  return ScriptedReply::json(200, "OK", body.dump());
}

// Reads the first message only. A body that is not JSON, or has no string there, throws and fails
// the calling test.
std::string prompt_sent(const testing::RecordedRequest& request) {
  return nlohmann::json::parse(request.body)["messages"][0]["content"].get<std::string>();
}

// Owns a temporary folder holding one prompt file, and removes both when the test ends. The
// process id keeps test processes running side by side apart, and the counter does the same for
// instances within one process.
class PromptFile {
 public:
  PromptFile() {
    folder_ = std::filesystem::temp_directory_path() /
              ("ombrix-chunking-" + std::to_string(::getpid()) + "-" + std::to_string(next_id_++));
    std::filesystem::create_directories(folder_);
  }
  ~PromptFile() { std::filesystem::remove_all(folder_); }
  std::filesystem::path path() const { return folder_ / "chunking.txt"; }
  // Binary mode keeps "\r\n" and invalid bytes exactly as given. The temporary stream is closed at
  // the end of the statement, so the new content, which replaces the old, is on disk before the
  // next request reads it.
  void write(const std::string& content) const { std::ofstream(path(), std::ios::binary) << content; }

 private:
  static inline int next_id_ = 0;
  std::filesystem::path folder_;
};

// Ties one scripted server, one prompt file and one set of settings to the calls under test. The
// client is built anew inside request() and select(), so a test changes settings, prompt or server
// script first and then makes the call.
struct ChunkingFixture : ::testing::Test {
  FakeProviderServer server;
  PromptFile prompt;
  IngestLlmConfig settings;
  std::shared_ptr<ScriptedConsent> consent = std::make_shared<ScriptedConsent>(std::vector{ConsentDecision::Confirmed});

  ChunkingFixture() {
    settings.chunking_model = "chunk-model";
    settings.chunking_prompt_path = prompt.path();
    prompt.write("Blocks follow.\r\n--- 文档 block 开始 ---\r\n{document}\r\n--- 文档 block 结束 ---\r\n");
  }

  LlmClient client() {
    // max_retries is 0 so that the number of requests the server records reflects the chunking
    // code's own attempts, not resends by the client. The 20 second timeout is far above the 1
    // second chunking limit one test sets, so that limit is the one that fires.
    LlmConfig config;
    config.api_key = "sk-test";
    config.base_url = server.base_url();
    config.model = "chunk-model";
    config.timeout = std::chrono::seconds(20);
    config.retry_base_delay = std::chrono::milliseconds(1);
    config.max_retries = 0;
    auto built = LlmClient::create(config, ConsentGate(provider_origin_from_endpoint(config.base_url, std::nullopt),
                                                       consent), test_support::provider_transfers());
    // EXPECT rather than ASSERT, because a failing ASSERT does a plain return, which does not
    // compile in a function that returns a value.
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
  }

  // Runs the model request alone, so its errors come back to the test as they are. The client is a
  // named local because it has to live until run_to_end has finished the coroutine.
  Result<std::vector<TextSpan>, RagError> request(std::string_view text) {
    const auto llm = client();
    return testing::run_to_end(request_semantic_spans(text, llm, settings));
  }

  // Runs the whole level-1 choice, with attempts, retry events and the fall back to the local
  // split. A failure that request() would return can therefore end here as a success with local
  // spans.
  Result<std::vector<TextSpan>, RagError> select(std::string_view text) {
    const auto llm = client();
    return testing::run_to_end(select_level_one_spans(text, llm, settings));
  }
};

// Two blocks, a heading and a paragraph. The paragraph contains both placeholder names, so a
// second substitution pass over the filled prompt would show up as a changed text.
const std::string kTwoBlocks = "# Title\n\nBody mentions {blocks} and {document}.\n";

TEST_F(ChunkingFixture, PromptIsReadPerCallAndFilledInOnePass) {
  prompt.write("A {document} | {blocks} | {other}");
  // One reply for each request() call in this test. The second, an empty chunk list, is a valid
  // answer and not a decoding error, so it causes no resend.
  server.script({answer(R"({"chunks":[{"start_block":"B001","end_block":"B002"}]})"),
                 answer(R"({"chunks":[]})")});
  EventCapture capture;
  const auto first = request(kTwoBlocks);
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].text, "# Title\n\nBody mentions {blocks} and {document}.");

  // Each block is listed as its id, its length in characters and its text, with a blank line
  // between blocks. For B002 the length is 14 + 8 + 5 + 10 + 1 = 38: "Body mentions ", "{blocks}",
  // " and ", "{document}" and the full stop.
  const std::string listing = "[B001] chars=7\n# Title\n\n[B002] chars=38\nBody mentions {blocks} and {document}.";
  // {document} and {blocks} both stand for the same listing, while the unknown {other} stays as
  // written.
  const std::string expected_prompt = "A " + listing + " | " + listing + " | {other}";
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(prompt_sent(requests[0]), expected_prompt) << "text from the document is never substituted again";
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "chunk-model");
  EXPECT_EQ(body["temperature"].get<double>(), 0.0);
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_FALSE(body.contains("response_format"));

  const auto prepared = capture.with_action("chunking_llm_request");
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared[0].message, "semantic chunking LLM request prepared");
  EXPECT_EQ(EventCapture::field(prepared[0], "model"), "chunk-model");
  // This counts the whole text, not the sum of the blocks: 7 + 2 + 38 + 1 = 48, with the blank
  // line and the final newline included.
  EXPECT_EQ(EventCapture::field(prepared[0], "document_chars"), std::to_string(count_chars(kTwoBlocks)));
  EXPECT_EQ(EventCapture::field(prepared[0], "block_count"), "2");
  EXPECT_EQ(EventCapture::field(prepared[0], "prompt_chars"), std::to_string(count_chars(expected_prompt)));
  // The event carries the first 16 of the 64 hex digits, computed over the filled prompt rather
  // than the template, so the value changes with the document too.
  EXPECT_EQ(EventCapture::field(prepared[0], "prompt_sha256"), sha256_hex(expected_prompt).substr(0, 16));
  EXPECT_EQ(EventCapture::field(prepared[0], "target"), "rag_engine::ingestion::chunker");

  // Rewriting the file between two calls shows that the template is not cached. Without a
  // placeholder the prompt goes out as it stands, and the document's text is not appended.
  prompt.write("edited, no placeholder");
  ASSERT_TRUE(request(kTwoBlocks).ok());
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(prompt_sent(server.requests()[1]), "edited, no placeholder");
}

TEST(FillChunkingPromptTest, Placeholders) {
  // In "{{document}}" the inner name matches and the outer braces remain, giving "{L}". An
  // unclosed "{document" is plain text. The last case has multi-byte characters on both sides of
  // the placeholder, which have to survive the cut.
  const struct {
    std::string_view prompt_template, expected;
  } cases[] = {
      {"{document}{document}", "LL"},
      {"{blocks} {document}", "L L"},
      {"{{document}}", "{L}"},
      {"{document", "{document"},
      {"none", "none"},
      {"", ""},
      {"中{blocks}文", "中L文"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_chunking_prompt(c.prompt_template, "L"), c.expected) << c.prompt_template;
  // The inserted text is itself a placeholder and comes out untouched, since filling does not scan
  // what it has just inserted.
  EXPECT_EQ(fill_chunking_prompt("{document}", "{blocks}"), "{blocks}");
}

TEST_F(ChunkingFixture, AnUndecodableAnswerIsSentOnceMore) {
  // The first answer has no JSON at all. The second has prose and a code fence around its object,
  // and still decodes.
  server.script({answer("Sure! Here are the chunks you asked for."),
                 answer("Here:\n```json\n{\"chunks\":[{\"start_block\":\"B001\",\"end_block\":\"B001\"}]}\n```")});
  EventCapture capture;
  const auto spans = request(kTwoBlocks);
  ASSERT_TRUE(spans.ok()) << spans.error().message;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The resend is byte for byte the same request; nothing in it tells the model that its first
  // answer was unusable.
  EXPECT_EQ(requests[0].body, requests[1].body);
  const auto retry = capture.with_action("chunking_json_parse_retry_plain");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(EventCapture::field(retry[0], "error_kind"), "json_decode");
  EXPECT_EQ(EventCapture::field(retry[0], "model"), "chunk-model");
}

TEST_F(ChunkingFixture, TwoUndecodableAnswersNameBothErrorsSecondFirst) {
  // The second answer is well-formed JSON, but its start_block is a number, which counts as a
  // decoding error just like the answer without braces. The third reply is there to show that it
  // is never fetched: the server sees two requests.
  server.script({answer("no braces at all"), answer(R"({"chunks":[{"start_block":3,"end_block":"B1"}]})"),
                 answer("never asked")});
  const auto spans = request(kTwoBlocks);
  ASSERT_FALSE(spans.ok());
  // The expected message is put together from the decoder's own errors, so rewording those does
  // not break this test. Only the order and the text joining them are fixed here.
  const auto first = decode_chunking_response("no braces at all");
  const auto second = decode_chunking_response(R"({"chunks":[{"start_block":3,"end_block":"B1"}]})");
  ASSERT_FALSE(first.ok());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(spans.error(), RagError::internal("chunking LLM returned invalid JSON: " + second.error().message +
                                              "; json_mode_error=" + first.error().message));
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ChunkingFixture, FailuresBeforeAndOfTheChatCall) {
  // Lies in the fixture's own folder, which exists, so only the file itself is absent and the
  // system reports "No such file or directory".
  const auto missing = prompt.path().parent_path() / "missing.txt";
  settings.chunking_prompt_path = missing;
  auto spans = request(kTwoBlocks);
  ASSERT_FALSE(spans.ok());
  EXPECT_EQ(spans.error().message, "failed to read chunking prompt " + missing.string() + ": No such file or directory");
  EXPECT_FALSE(spans.error().is_coded());

  // 0xFF can't occur in valid UTF-8. Such a template is reported as a read failure, with the same
  // prefix as an absent file.
  prompt.write("bad \xFF byte {document}");
  settings.chunking_prompt_path = prompt.path();
  spans = request(kTwoBlocks);
  ASSERT_FALSE(spans.ok());
  EXPECT_TRUE(spans.error().message.starts_with("failed to read chunking prompt ")) << spans.error().message;

  // The path points at the absent file again, so success here proves that the blank check comes
  // before the prompt is read.
  settings.chunking_prompt_path = missing;
  spans = request(" \n\r\n\t");
  ASSERT_TRUE(spans.ok()) << "a blank text reads no file";
  EXPECT_TRUE(spans->empty());
  // Covers the three calls made so far: two ended at the prompt file and one at the blank text,
  // before any chat request.
  EXPECT_TRUE(server.requests().empty());

  prompt.write("{document}");
  settings.chunking_prompt_path = prompt.path();
  server.script({ScriptedReply::json(401, "Unauthorized", "{}")});
  spans = request(kTwoBlocks);
  ASSERT_FALSE(spans.ok());
  EXPECT_TRUE(spans.error().message.starts_with("LLM request returned 401 Unauthorized")) << spans.error().message;
}

// Each paragraph is one line of 150 repeats. For one-digit indexes "word0 " has 6 characters, so a
// paragraph has 900 and four of them, with their blank lines, make 4 * 902 = 3608 characters.
std::string long_prose(std::size_t paragraphs) {
  std::string text;
  for (std::size_t i = 0; i < paragraphs; ++i) text += repeat("word" + std::to_string(i) + " ", 150) + "\n\n";
  return text;
}

TEST_F(ChunkingFixture, TimedOutAttemptsFallBackToTheLocalSplit) {
  settings.chunking_timeout_secs = 1;
  // A stalled reply for each of the two attempts, so the test takes about two seconds: the limit
  // applies to each attempt separately, not to both together.
  server.script({ScriptedReply::of(ScriptedReply::Kind::Stall), ScriptedReply::of(ScriptedReply::Kind::Stall)});
  const auto text = long_prose(4);
  EventCapture capture;
  const auto spans = select(text);
  ASSERT_TRUE(spans.ok());
  EXPECT_EQ(*spans, split_local_spans(text));
  EXPECT_EQ(server.requests().size(), 2u);

  const auto retry = capture.with_action("chunking_llm_retry");
  // The retry event is logged between attempts, so two attempts give one retry event, and the
  // failure of the last attempt is reported by the fallback event instead.
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].level, EventLevel::Warn);
  EXPECT_EQ(retry[0].message, "semantic chunking failed; retrying LLM");
  EXPECT_EQ(EventCapture::field(retry[0], "attempt"), "1");
  EXPECT_EQ(EventCapture::field(retry[0], "attempts"), "2");
  EXPECT_EQ(EventCapture::field(retry[0], "timeout_seconds"), "1");
  EXPECT_EQ(EventCapture::field(retry[0], "error_code"), "INTERNAL");
  const auto fallback = capture.with_action("chunking_llm_fallback");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].message,
            "semantic chunking failed after all LLM attempts; falling back to local structure-aware chunks");
  EXPECT_EQ(EventCapture::field(fallback[0], "attempts"), "2");
  EXPECT_EQ(EventCapture::field(fallback[0], "error_code"), "INTERNAL");
}

TEST_F(ChunkingFixture, AttemptsRetriesAndRefusals) {
  const auto text = long_prose(4);
  const std::string good = R"({"chunks":[{"start_block":"B001","end_block":"B002"}]})";
  // Each row gives the settings, the server's replies, and how many requests and events of each
  // kind must follow. local_split is false for rows where the model's spans are used, which are
  // then only checked for success, and for the refusal, which has no spans.
  const struct {
    std::string name;
    std::size_t max_attempts;
    bool enabled;
    ConsentDecision decision;
    std::vector<ScriptedReply> replies;
    std::size_t requests;
    std::size_t retries, successes, fallbacks, disabled;
    bool local_split;
    std::string error_code;  // "" when the call succeeds
  } cases[] = {
      {"0 attempts count as 1", 0, true, ConsentDecision::Confirmed,
       {ScriptedReply::json(500, "Internal Server Error", "{}")}, 1, 0, 0, 1, 0, true, ""},
      {"a transport failure, then success", 2, true, ConsentDecision::Confirmed,
       {ScriptedReply::of(ScriptedReply::Kind::CloseWithoutReply), answer(good)}, 2, 1, 1, 0, 0, false, ""},
      {"a first success logs nothing", 2, true, ConsentDecision::Confirmed, {answer(good)}, 1, 0, 0, 0, 0, false, ""},
      {"a consent refusal ends at once", 3, true, ConsentDecision::Declined, {}, 0, 0, 0, 0, 0, false,
       std::string(kProviderConsentRequired)},
      {"disabled", 2, false, ConsentDecision::Confirmed, {}, 0, 0, 0, 0, 1, true, ""},
  };
  for (const auto& c : cases) {
    // A new server for each row, so that recorded requests start from zero and leftover replies
    // can't leak into the next row. This is also why the client is built here: client() points at
    // the fixture's server.
    FakeProviderServer local_server;
    local_server.script(c.replies);
    settings.chunking_max_attempts = c.max_attempts;
    settings.semantic_chunking_enabled = c.enabled;
    consent = std::make_shared<ScriptedConsent>(std::vector{c.decision});
    LlmConfig config;
    config.api_key = "sk-test";
    config.base_url = local_server.base_url();
    config.max_retries = 0;
    auto llm = LlmClient::create(config, ConsentGate(provider_origin_from_endpoint(config.base_url, std::nullopt),
                                                     consent), test_support::provider_transfers());
    ASSERT_TRUE(llm.ok());
    // Created inside the loop so that the event counts belong to this row alone.
    EventCapture capture;
    const auto spans = testing::run_to_end(select_level_one_spans(text, *llm, settings));
    EXPECT_EQ(local_server.requests().size(), c.requests) << c.name;
    EXPECT_EQ(capture.with_action("chunking_llm_retry").size(), c.retries) << c.name;
    EXPECT_EQ(capture.with_action("chunking_llm_retry_success").size(), c.successes) << c.name;
    EXPECT_EQ(capture.with_action("chunking_llm_fallback").size(), c.fallbacks) << c.name;
    EXPECT_EQ(capture.with_action("chunking_llm_disabled").size(), c.disabled) << c.name;
    // A refusal is not treated like a failed attempt: although three attempts are allowed, there
    // is no request, no retry and no local split, and the caller gets the error itself.
    if (!c.error_code.empty()) {
      ASSERT_FALSE(spans.ok()) << c.name;
      EXPECT_EQ(spans.error().code, c.error_code) << c.name;
      continue;
    }
    ASSERT_TRUE(spans.ok()) << c.name << ": " << spans.error().message;
    if (c.local_split) {
      EXPECT_EQ(*spans, split_local_spans(text)) << c.name;
    }
    for (const auto& event : capture.with_action("chunking_llm_retry_success")) {
      EXPECT_EQ(EventCapture::field(event, "attempt"), "2") << c.name;
      EXPECT_EQ(EventCapture::field(event, "attempts"), "2") << c.name;
    }
    // The only row with a fallback is the one set to 0 attempts, and its event reports the
    // corrected count, 1.
    for (const auto& event : capture.with_action("chunking_llm_fallback")) {
      EXPECT_EQ(EventCapture::field(event, "attempts"), "1") << c.name;
    }
  }
}

TEST_F(ChunkingFixture, ATimeLimitBeyondTheClockMeansNoLimit) {
  // 2^64 - 1 seconds doesn't fit a signed 64-bit count of nanoseconds. If the deadline were
  // computed by plain addition it could wrap into the past, and the attempt would time out at once
  // and log a retry.
  settings.chunking_timeout_secs = std::numeric_limits<std::uint64_t>::max();
  server.script({answer(R"({"chunks":[]})")});
  EventCapture capture;
  const auto spans = select(kTwoBlocks);
  ASSERT_TRUE(spans.ok());
  // The model named no chunks, yet the text is not lost: it still comes back as one span.
  EXPECT_EQ(spans->size(), 1u);
  EXPECT_TRUE(capture.with_action("chunking_llm_retry").empty());
}

TEST_F(ChunkingFixture, ABlankTextFailsEveryAttemptWithoutARequest) {
  EventCapture capture;
  // For request() a blank text is a success with no spans. Here the empty result counts as a
  // failed attempt, so the retry and fallback events appear although nothing was sent, and the
  // local split then gives no spans either.
  const auto spans = select("  \n\n ");
  ASSERT_TRUE(spans.ok());
  EXPECT_TRUE(spans->empty());
  EXPECT_TRUE(server.requests().empty());
  ASSERT_EQ(capture.with_action("chunking_llm_retry").size(), 1u);
  ASSERT_EQ(capture.with_action("chunking_llm_fallback").size(), 1u);
}

TEST(BuildIdeaBlockWindowsTest, ContextsComeFromNeighboursInTheSameSection) {
  // Contexts are counted in characters, not bytes. Two characters from the end of the first text
  // are "😀中", which take 7 bytes, so a cut by bytes would land inside the emoji.
  const std::vector<TextSpan> windows{{"abc😀中", 0, 0}, {"middle", 0, 0}, {"中文xyz", 0, 0}};
  const struct {
    std::size_t context_chars;
    std::vector<IdeaBlockWindow> expected;
  } cases[] = {
      {2, {{"", "abc😀中", "mi"}, {"😀中", "middle", "中文"}, {"le", "中文xyz", ""}}},
      {100, {{"", "abc😀中", "middle"}, {"abc😀中", "middle", "中文xyz"}, {"middle", "中文xyz", ""}}},
      {0, {{"", "abc😀中", ""}, {"", "middle", ""}, {"", "中文xyz", ""}}},
  };
  // With 100 characters allowed, the first window still gets only "middle": a context comes from
  // the direct neighbour and does not reach on to the window after it.
  for (const auto& c : cases) EXPECT_EQ(build_idea_block_windows(windows, c.context_chars), c.expected);
  EXPECT_EQ(build_idea_block_windows({{"alone", 0, 0}}, 300), (std::vector<IdeaBlockWindow>{{"", "alone", ""}}));
}

// Leaves per window by target: "none" in the target gives no leaf, "two"
// gives two; every window is recorded as it arrives.
class RecordingExtractor final : public IdeaBlockExtractor {
 public:
  bool refuse = false;
  // Mutable because extract() is const. It is filled before the refusal check, so refused windows
  // are recorded as well.
  mutable std::vector<IdeaBlockWindow> seen;

  boost::asio::awaitable<WindowOutcome> extract(const IdeaBlockWindow& window,
                                                const std::vector<std::string>& tags) const override {
    seen.push_back(window);
    WindowOutcome outcome;
    if (refuse) {
      outcome.kind = WindowOutcome::Kind::Failed;
      outcome.error = RagError::coded(std::string(kProviderConsentRequired), "ask first");
      co_return outcome;
    }
    // "none" is tested first, so a target containing both words gives no leaf. In the tests'
    // documents "twofold" counts as "two".
    const std::size_t count = window.target.find("none") != std::string::npos  ? 0
                              : window.target.find("two") != std::string::npos ? 2
                                                                               : 1;
    for (std::size_t i = 0; i < count; ++i) {
      // The number in front makes the two leaves of one window differ in text. take_chars cuts by
      // characters, so a multi-byte character in the target is not split.
      outcome.leaves.push_back({{}, "Q" + std::to_string(i) + ": " + std::string(take_chars(window.target, 12)), tags});
    }
    co_return outcome;
  }
  // Gives nothing, so every leaf a test sees with this extractor was made by extract().
  std::vector<IdeaLeaf> original_text_leaves(const IdeaBlockWindow&, const std::vector<std::string>&) const override {
    return {};
  }
};

// Two sections, of three and two paragraphs of about 480 characters, which
// the level-2 split keeps one window each. The last two paragraphs of the
// first section have the same text.
std::string two_section_document() {
  std::string text;
  const auto paragraph = [](const std::string& word) { return repeat(word + " ", 480 / (word.size() + 1)); };
  text += paragraph("alpha") + "\n\n" + paragraph("same") + "\n\n" + paragraph("same") + "\n\n";
  text += paragraph("twofold") + "\n\n" + paragraph("none") + "\n";
  return text;
}

TEST_F(ChunkingFixture, SectionsWindowsAndLeavesBecomeThreeLevels) {
  const auto text = two_section_document();
  const auto joined = join_segments_with_source_spans(text_line_segments(text));
  // The spans hold positions in joined.text. They can be used with text below only because the two
  // are equal.
  ASSERT_EQ(joined.text, text);
  server.script({answer(R"({"chunks":[{"start_block":"B001","end_block":"B003"},{"start_block":"B004","end_block":"B005"}]})")});
  // Five characters make the expected contexts short enough to read: a following "same same ..."
  // shows up as "same ".
  settings.ideablock_context_chars = 5;
  settings.ideablock_short_target_chars = 0;
  const auto llm = client();
  RecordingExtractor extractor;
  // The extractor is passed by reference, as reading extractor.seen after the run requires, so it
  // has to outlive the run.
  const ChunkingModel model{llm, extractor};
  const ChunkingDocument document{"doc-1", {"tag-a"}};
  const auto levels = testing::run_to_end(chunk_document_levels(text, joined.spans, &model, settings, document));
  ASSERT_TRUE(levels.ok()) << levels.error().message;

  const auto& parents = levels->parents;
  // Two sections followed by five windows. Both sections come first, so window i is at parents[2 +
  // i].
  ASSERT_EQ(parents.size(), 7u);
  const auto blocks = segment_markdown_blocks(text);
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_EQ(parents[0].chunk_id, make_chunk_id(1, 0, parents[0].text));
  EXPECT_EQ(parents[1].chunk_id, make_chunk_id(1, 1, parents[1].text));
  EXPECT_EQ(parents[0].source_locator, SourceLocator(TextLinesLocator{1, 5}));
  EXPECT_EQ(parents[1].source_locator, SourceLocator(TextLinesLocator{7, 9}));
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& window = parents[2 + i];
    EXPECT_EQ(window.level, 2u);
    EXPECT_EQ(window.text, blocks[i].text);
    // The index runs through the whole document and doesn't restart in the second section. This is
    // what keeps the ids of the two equal "same" windows apart.
    EXPECT_EQ(window.chunk_id, make_chunk_id(2, i, window.text));
    EXPECT_EQ(window.parent_chunk_id, parents[i < 3 ? 0 : 1].chunk_id);
    EXPECT_EQ(window.source_locator, SourceLocator(TextLinesLocator{static_cast<std::uint32_t>(2 * i + 1),
                                                                    static_cast<std::uint32_t>(2 * i + 1)}));
    // The document's tags are not put on windows; the leaves below carry them.
    EXPECT_TRUE(window.tags.empty());
  }
  EXPECT_NE(parents[3].chunk_id, parents[4].chunk_id) << "equal texts, different indexes";

  // Window 3 ("twofold") gives two leaves, window 4 ("none") none.
  const auto& leaves = levels->leaves;
  ASSERT_EQ(leaves.size(), 5u);
  // One leaf each for windows 0 to 2, two for window 3 and none for window 4. Leaf indexes are
  // counted over the document, so an empty window leaves no gap in them.
  const std::size_t window_of_leaf[] = {0, 1, 2, 3, 3};
  for (std::size_t k = 0; k < leaves.size(); ++k) {
    EXPECT_EQ(leaves[k].level, 3u);
    EXPECT_EQ(leaves[k].chunk_id, make_chunk_id(3, k, leaves[k].text));
    EXPECT_EQ(leaves[k].parent_chunk_id, parents[2 + window_of_leaf[k]].chunk_id);
    EXPECT_EQ(leaves[k].source_locator, parents[2 + window_of_leaf[k]].source_locator);
    EXPECT_EQ(leaves[k].tags, std::vector<std::string>{"tag-a"});
  }

  // Reading seen by window index relies on the windows reaching extract() in document order.
  ASSERT_EQ(extractor.seen.size(), 5u);
  EXPECT_EQ(extractor.seen[0].context_before, "");
  EXPECT_EQ(extractor.seen[0].context_after, "same ");
  EXPECT_EQ(extractor.seen[2].context_after, "") << "contexts stop at the section's end";
  EXPECT_EQ(extractor.seen[3].context_before, "");
  EXPECT_EQ(extractor.seen[3].context_after, "none ");
}

TEST_F(ChunkingFixture, ARefusalOfTheWindowBatchEndsTheRun) {
  // With the model's section split turned off, the refusal can only come from the extractor. One
  // refused window fails the whole run instead of yielding a tree without its leaves.
  settings.semantic_chunking_enabled = false;
  settings.ideablock_short_target_chars = 0;
  const auto llm = client();
  RecordingExtractor extractor;
  extractor.refuse = true;
  const ChunkingModel model{llm, extractor};
  const auto text = two_section_document();
  const auto levels = testing::run_to_end(chunk_document_levels(text, {}, &model, settings, ChunkingDocument{"d", {}}));
  ASSERT_FALSE(levels.ok());
  EXPECT_EQ(levels.error().code, kProviderConsentRequired);
}

TEST_F(ChunkingFixture, WithoutSegmentsEveryModelLocatorIsUnavailable) {
  settings.semantic_chunking_enabled = false;
  const auto llm = client();
  RecordingExtractor extractor;
  const ChunkingModel model{llm, extractor};
  const auto text = two_section_document();
  // Empty spans mean that no position can be traced to a source line. With a model the records
  // then hold a default locator, unlike the character mode, where the field stays unset.
  const auto levels = testing::run_to_end(chunk_document_levels(text, {}, &model, settings, ChunkingDocument{"d", {}}));
  ASSERT_TRUE(levels.ok());
  // Without this the loops below could pass by having nothing to check.
  ASSERT_FALSE(levels->parents.empty());
  for (const auto& record : levels->parents) EXPECT_EQ(record.source_locator, SourceLocator{}) << record.chunk_id;
  for (const auto& record : levels->leaves) EXPECT_EQ(record.source_locator, SourceLocator{}) << record.chunk_id;
}

// Random Markdown through the local path: every level-2 chunk lies inside
// its level-1 chunk, every leaf hangs under an existing level-2 chunk, and
// no two chunks share an id.
TEST_F(ChunkingFixture, PropertyLocalPathBuildsATree) {
  settings.semantic_chunking_enabled = false;
  settings.ideablock_short_target_chars = 0;
  const auto llm = client();
  RecordingExtractor extractor;
  const ChunkingModel model{llm, extractor};
  // A fixed seed, so a round that fails does so again on the next run with the same standard
  // library.
  std::mt19937 rng(7101);
  // "two" and "none" steer how many leaves the extractor gives, the newlines and "# " create
  // blocks and headings, and the wide characters separate character counts from byte counts. A
  // length of 0 gives an empty document.
  const std::vector<std::string> words = {"alpha", "数据", "😀", "two", "none", "x.", "。", "\n", "\n\n", "# ", " "};
  for (int round = 0; round < 40; ++round) {
    std::string text;
    const auto length = std::uniform_int_distribution<int>(0, 1500)(rng);
    for (int i = 0; i < length; ++i) text += words[std::uniform_int_distribution<std::size_t>(0, words.size() - 1)(rng)];
    const auto joined = join_segments_with_source_spans(text_line_segments(text));
    const auto levels =
        testing::run_to_end(chunk_document_levels(joined.text, joined.spans, &model, settings, {"d", {}}));
    ASSERT_TRUE(levels.ok());
    // One set for all three levels, so a leaf that shared an id with a section would be caught
    // too.
    std::set<std::string> ids;
    std::map<std::string, const ChunkRecord*> by_id;
    for (const auto& record : levels->parents) {
      EXPECT_TRUE(ids.insert(record.chunk_id).second) << record.chunk_id;
      by_id[record.chunk_id] = &record;
      if (record.level == 1) {
        EXPECT_FALSE(record.parent_chunk_id);
        continue;
      }
      ASSERT_EQ(record.level, 2u);
      // The map is filled while walking, so this also requires each section to come before its
      // windows. It is an ASSERT because the next line dereferences the parent id.
      ASSERT_TRUE(record.parent_chunk_id && by_id.count(*record.parent_chunk_id)) << "round " << round;
      const auto& section = *by_id.at(*record.parent_chunk_id);
      EXPECT_EQ(section.level, 1u);
      // Searching for the text checks containment, and that the window is an unbroken piece of its
      // section, without needing offsets.
      EXPECT_NE(section.text.find(record.text), std::string::npos) << "round " << round;
      EXPECT_LE(count_chars(record.text), 900u);
    }
    for (const auto& leaf : levels->leaves) {
      EXPECT_TRUE(ids.insert(leaf.chunk_id).second) << leaf.chunk_id;
      ASSERT_TRUE(leaf.parent_chunk_id && by_id.count(*leaf.parent_chunk_id));
      EXPECT_EQ(by_id.at(*leaf.parent_chunk_id)->level, 2u);
      EXPECT_EQ(leaf.source_locator, by_id.at(*leaf.parent_chunk_id)->source_locator);
    }
  }
}

TEST(CharacterModeTest, NoModelGivesFixedWindowsWithLocators) {
  std::string text;
  for (int line = 0; line < 50; ++line) text += repeat(std::to_string(line % 10), 49) + "\n";  // 2500 characters
  const auto joined = join_segments_with_source_spans(text_line_segments(text));
  // Default settings: it is the null model pointer below that selects the character mode.
  IngestLlmConfig settings;
  EventCapture capture;
  const auto levels =
      testing::run_to_end(chunk_document_levels(joined.text, joined.spans, nullptr, settings, {"doc-7", {}}));
  ASSERT_TRUE(levels.ok());
  // Two level-1 windows would leave the last 100 characters alone, so the
  // last 1300 are shared by two windows.
  EXPECT_EQ(levels->parents.size(), 9u);
  // The 2500 characters give three level-1 windows, one of 1200 and two sharing 1300, so the other
  // six of the nine parents are level 2.
  EXPECT_EQ(levels->leaves.size(), 10u);
  EXPECT_EQ(levels->parents[0].source_locator, SourceLocator(TextLinesLocator{1, 24}));
  EXPECT_EQ(levels->parents[1].source_locator, SourceLocator(TextLinesLocator{1, 12}));
  const auto* last = std::get_if<TextLinesLocator>(&levels->leaves.back().source_locator->value());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->end, 50u);
  const auto event = capture.with_action("ingest_char_chunking");
  ASSERT_EQ(event.size(), 1u);
  EXPECT_EQ(event[0].message, "no LLM configured; deterministic three-level character chunking");
  EXPECT_EQ(EventCapture::field(event[0], "doc_id"), "doc-7");
  EXPECT_EQ(EventCapture::field(event[0], "parents"), "9");
  EXPECT_EQ(EventCapture::field(event[0], "leaves"), "10");
  EXPECT_EQ(EventCapture::field(event[0], "target"), "rag_engine::ingestion::writer");

  const auto without_segments = testing::run_to_end(chunk_document_levels(text, {}, nullptr, settings, {"d", {}}));
  ASSERT_TRUE(without_segments.ok());
  // The field is empty here, not a default locator as in the model path, so code that reads it has
  // to handle both.
  for (const auto& record : without_segments->parents) EXPECT_FALSE(record.source_locator);
}

}  // namespace
}  // namespace ombrix::knowledge
