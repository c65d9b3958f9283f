// The cloud parsing exchange against a local fake service: batch, upload,
// polls, archive download, and the failure of every step.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/event_log.h"
#include "knowledge/ingest/convert/builtin_converter.h"
#include "knowledge/ingest/convert/mineru_client.h"
#include "knowledge/providers/tests/fake_provider_server.h"
#include "zip/zip_writer.h"
#include "test_support/provider_transfers.h"

namespace ombrix::knowledge {
namespace {

namespace asio = boost::asio;
using testing::FakeProviderServer;
using testing::ScriptedReply;
using namespace std::chrono_literals;

// Drives the cloud client through scripted replies of a local HTTP server, then checks both the
// outcome and the requests that arrived. Replies are listed in the order the client asks for them,
// so a script also spells out the expected sequence of steps. The fixture builds replies whose
// addresses lead back to its own server, and its parse call runs the coroutine to the end before
// returning. One test goes through parse_document to show the fall back to local extraction, and
// the last one reads archives with no server involved.
std::string archive(const std::vector<std::pair<std::string, std::string>>& members) {
  ZipWriter writer;
  for (const auto& [name, data] : members) EXPECT_TRUE(writer.add_entry(name, data));
  return std::move(writer.finish()).value();
}

class MineruExchange : public ::testing::Test {
 protected:
  FakeProviderServer server_;

  // An empty path gives the bare origin, to which parse appends its suffix; any other path must
  // bring its own leading slash.
  std::string address(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_.port()) + path; }

  // The upload address points back at this server, so the client's PUT takes the next scripted
  // reply.
  ScriptedReply batch_reply() const {
    return ScriptedReply::json(200, "OK",
                               R"({"code":0,"data":{"batch_id":"b-1","file_urls":[")" + address("/upload") + R"("]}})");
  }
  // The extra text is spliced in unchanged after the state, so it must begin with a comma:
  // "FAILED" with ,"err_msg":"bad pdf" gives {"state":"FAILED","err_msg":"bad pdf"}.
  ScriptedReply poll_reply(const std::string& state, const std::string& extra = "") const {
    return ScriptedReply::json(200, "OK", R"({"code":0,"data":{"extract_result":[{"state":")" + state + "\"" + extra + "}]}}");
  }
  // The capital D makes every test using this reply depend on the client accepting that spelling
  // as finished.
  ScriptedReply done_reply() const { return poll_reply("Done", R"(,"full_zip_url":")" + address("/result.zip") + "\""); }

  Result<std::string, ParseError> parse(std::string base_suffix = "", std::chrono::milliseconds deadline = 10s) {
    MineruSettings settings;
    settings.service = {true, address("") + base_suffix, "secret-token"};
    // A short interval keeps the tests that poll several times quick.
    settings.poll_interval = 10ms;
    settings.poll_deadline = deadline;
    settings.client_timeout = 20s;
    auto client = MineruClient::create(settings, test_support::provider_transfers());
    EXPECT_TRUE(client);
    asio::io_context context;
    // Stays empty until the coroutine stores its result, since a Result has to hold either a value
    // or an error from the start.
    std::optional<Result<std::string, ParseError>> outcome;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> { outcome.emplace(co_await (*client)->parse("%PDF bytes", "a.pdf", "en")); },
        asio::detached);
    // Blocks until the coroutine has finished, which is why the lambda may capture locals by
    // reference and the next line may read the outcome.
    context.run();
    return std::move(*outcome);
  }
};

TEST_F(MineruExchange, ARoundTripUploadsPollsAndReadsTheMarkdown) {
  // Neither "running" nor "pending" ends the polling, so the requests are 0 batch, 1 upload, 2 to
  // 4 polls and 5 download. The image comes first in the archive, so the Markdown has to be
  // searched for.
  server_.script({batch_reply(), ScriptedReply::json(200, "OK", ""), poll_reply("running"), poll_reply("pending"),
                  done_reply(),
                  ScriptedReply::json(200, "OK", archive({{"images/a.png", "png"}, {"out/full.md", "# Parsed\n"}}))});
  // The base address ends in two slashes here, yet the request paths checked below must start with
  // a single one.
  auto markdown = parse("//");
  ASSERT_TRUE(markdown) << markdown.error().message;
  EXPECT_EQ(*markdown, "# Parsed\n");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].request_line, "POST /api/v4/file-urls/batch HTTP/1.1");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret-token");
  // Compared as exact text, so key order and spacing count as well as the values; "a.pdf" and "en"
  // come from the parse helper.
  EXPECT_EQ(requests[0].body,
            R"({"enable_formula":true,"files":[{"is_ocr":true,"name":"a.pdf"}],"language":"en","model_version":"vlm"})");
  EXPECT_EQ(requests[1].request_line, "PUT /upload HTTP/1.1");
  // The token goes to the service's own API only; the upload and archive addresses come out of
  // replies and must be requested without it.
  EXPECT_EQ(requests[1].header("Authorization"), "<absent>");
  EXPECT_EQ(requests[1].body, "%PDF bytes");
  EXPECT_EQ(requests[2].request_line, "GET /api/v4/extract-results/batch/b-1 HTTP/1.1");
  EXPECT_EQ(requests[5].request_line, "GET /result.zip HTTP/1.1");
  EXPECT_EQ(requests[5].header("Authorization"), "<absent>");
}

TEST_F(MineruExchange, EveryStepFailsWithItsCode) {
  struct Case {
    std::string name;
    std::vector<ScriptedReply> replies;
    // Empty means the error must carry no code at all, as for blank Markdown.
    std::optional<std::string> code;
    // Only the beginning of the expected message, so rows may end where variable detail starts.
    std::string message;
  };
  // Each script stops at the reply that causes the failure. A quota is recognised by HTTP status
  // 429 or by code -60018 inside a 200 reply. A msg in the reply wins over the generic text, so
  // code 7 without one becomes "MinerU API returned code 7". An empty batch_id or a file_urls that
  // is not a list is an error even when batchId or fileUrls beside it holds a usable value.
  const std::vector<Case> table = {
      {"quota status", {ScriptedReply::json(429, "Too Many Requests", "{}")}, "144003", "MinerU daily quota exceeded"},
      {"quota code", {ScriptedReply::json(200, "OK", R"({"code":-60018})")}, "144003", "MinerU daily quota exceeded"},
      {"server error", {ScriptedReply::json(503, "Service Unavailable", "")}, "144001",
       "MinerU API returned 503 Service Unavailable"},
      {"refusal", {ScriptedReply::json(401, "Unauthorized", "bad token")}, "144001",
       "MinerU API returned 401 Unauthorized: bad token"},
      {"not JSON", {ScriptedReply::json(200, "OK", "<html>")}, "144001", "MinerU returned invalid JSON: "},
      {"code message", {ScriptedReply::json(200, "OK", R"({"code":"A1","msg":"file too big"})")}, "144001", "file too big"},
      {"code only", {ScriptedReply::json(200, "OK", R"({"code":7})")}, "144001", "MinerU API returned code 7"},
      {"empty batch id", {ScriptedReply::json(200, "OK", R"({"data":{"batch_id":"","batchId":"b","file_urls":["x"]}})")},
       "144001", "MinerU upload-url response missing batch_id"},
      {"urls as text", {ScriptedReply::json(200, "OK", R"({"data":{"batch_id":"b","file_urls":"x","fileUrls":["y"]}})")},
       "144001", "MinerU upload-url response missing file_urls"},
      {"file address", {ScriptedReply::json(200, "OK", R"({"data":{"batch_id":"b","file_urls":["file:///etc/passwd"]}})")},
       "144001", "MinerU PUT upload failed: not an http or https address"},
      {"upload refused", {batch_reply(), ScriptedReply::json(403, "Forbidden", "")}, "144001", "MinerU PUT upload returned 403"},
      {"parse failed", {batch_reply(), ScriptedReply::json(200, "OK", ""), poll_reply("FAILED", R"(,"err_msg":"bad pdf")")},
       "143002", "bad pdf"},
      {"no archive", {batch_reply(), ScriptedReply::json(200, "OK", ""), poll_reply("success")}, "143003",
       "MinerU result missing full_zip_url"},
      {"archive missing", {batch_reply(), ScriptedReply::json(200, "OK", ""), done_reply(), ScriptedReply::json(404, "Not Found", "")},
       "143003", "Markdown zip download returned 404"},
      {"not a zip", {batch_reply(), ScriptedReply::json(200, "OK", ""), done_reply(), ScriptedReply::json(200, "OK", "PK?")},
       "143003", "invalid MinerU markdown zip: "},
      {"images only", {batch_reply(), ScriptedReply::json(200, "OK", ""), done_reply(),
                       ScriptedReply::json(200, "OK", archive({{"a.png", "png"}}))},
       "143003", "full.md not found in MinerU zip"},
      {"blank markdown", {batch_reply(), ScriptedReply::json(200, "OK", ""), done_reply(),
                          ScriptedReply::json(200, "OK", archive({{"Out.MD", " \n\t"}}))},
       std::nullopt, "MinerU markdown zip produced empty text"},
  };
  for (const Case& c : table) {
    server_.script(c.replies);
    auto outcome = parse();
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().code, c.code) << c.name;
    // Finding the text at position 0 is a prefix test: "MinerU returned invalid JSON: " matches
    // whatever parser detail follows it.
    EXPECT_EQ(outcome.error().message.rfind(c.message, 0), 0u) << c.name << ": " << outcome.error().message;
  }
}

TEST_F(MineruExchange, PollingEndsAtItsDeadlineWithTheLastEntry) {
  std::vector<ScriptedReply> replies = {batch_reply(), ScriptedReply::json(200, "OK", "")};
  // More polls than the deadline leaves time for, however slow the machine.
  for (int i = 0; i < 2000; ++i) replies.push_back(poll_reply("running"));
  server_.script(replies);
  // At 10 ms apart, 2000 polls would take 20 s, so the 1.5 s deadline is reached long before the
  // replies run out.
  auto outcome = parse("", 1500ms);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, "144002");
  // The message names the batch and quotes the last poll entry, which tells a reader what state
  // the job was stuck in.
  EXPECT_EQ(outcome.error().message, R"(MinerU polling timed out for batch b-1: {"state":"running"})");
}

TEST_F(MineruExchange, AFailingServiceLeavesTheFileToTheBuiltinConverterWithOneWarning) {
  server_.script({ScriptedReply::json(429, "Too Many Requests", "{}")});
  // A single word/document.xml member is enough for the built-in converter to extract the text.
  const std::string docx = archive(
      {{"word/document.xml",
        R"(<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>Local words</w:t></w:r></w:p></w:body></w:document>)"}});
  MineruSettings settings;
  // The polling settings keep their defaults because the first reply already ends the exchange.
  settings.service = {true, address(""), "secret-token"};
  auto client = MineruClient::create(settings, test_support::provider_transfers());
  ASSERT_TRUE(client);
  auto converter = make_builtin_converter();
  std::vector<InternalEvent> events;
  // The sink is shared by the whole process and writes into the local vector, so the previous one
  // is kept for restoring.
  const EventSink previous = set_event_sink([&](const InternalEvent& e) { events.push_back(e); });
  asio::io_context context;
  std::optional<Result<ParsedDocument, ParseError>> outcome;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        outcome.emplace(co_await parse_document(**client, *converter, docx, "notes.docx", std::nullopt));
      },
      asio::detached);
  context.run();
  // Restored before the first assertion on the result, because a failing ASSERT returns at once
  // and would leave a sink referring to a destroyed vector.
  set_event_sink(previous);
  ASSERT_TRUE(*outcome) << (*outcome).error().message;
  EXPECT_EQ((*outcome)->parse_engine, "native");
  EXPECT_EQ((*outcome)->text, "Local words");
  ASSERT_EQ(events.size(), 1u);
  // Read by position, so error_code has to remain the first field of the warning.
  EXPECT_EQ(events[0].fields[0].name, "error_code");
  EXPECT_EQ(events[0].fields[0].value, "144003");
  // One request in total: the quota reply is not retried.
  EXPECT_EQ(server_.requests().size(), 1u);
}

// A member called full.md wins even when another Markdown file precedes it; without one, Out.MD is
// taken, so the extension matches in either case.
TEST(MineruArchive, PicksTheMarkdownMember) {
  const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>> table = {
      {{{"a/x.md", "first md"}, {"a/full.md", "full"}}, "full"},
      {{{"img.png", "p"}, {"Out.MD", "upper"}}, "upper"},
  };
  for (const auto& [members, expected] : table) {
    auto markdown = markdown_from_result_archive(archive(members), 1024);
    ASSERT_TRUE(markdown) << markdown.error().message;
    EXPECT_EQ(*markdown, expected);
  }
  // 2048 bytes against a limit of 1024 must give an error, not shortened text.
  auto too_big = markdown_from_result_archive(archive({{"full.md", std::string(2048, 'x')}}), 1024);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message.rfind("MinerU markdown decode failed: ", 0), 0u);
}

}  // namespace
}  // namespace ombrix::knowledge
