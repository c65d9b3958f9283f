// The parse flow's choice of path: local text, cloud service, local
// extraction, and the single warning of a cloud failure.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "core/event_log.h"
#include "knowledge/ingest/convert/parse_document.h"

namespace ombrix::knowledge {
namespace {

namespace asio = boost::asio;

// Finds out which branch parse_document takes by giving it a cloud parser that counts its calls
// and a converter with fixed answers. The parse helper runs the coroutine to completion on its own
// io_context, and the tests then compare engine name, language, call count and recorded events.
// EventCapture swaps the process-wide event sink for as long as it lives, so a test has to create
// it before calling parse.
class ScriptedCloud final : public CloudDocumentParser {
 public:
  CloudParseSettings configured;
  // Succeeds unless a test assigns an error.
  Result<std::string, ParseError> answer = std::string("# From the cloud");
  // Mutable because parse is const in the interface but still has to record its call.
  mutable int calls = 0;
  mutable std::string seen_language;

  // Returns a reference to the member, so settings assigned after construction take effect.
  const CloudParseSettings& settings() const override { return configured; }
  asio::awaitable<Result<std::string, ParseError>> parse(std::string_view, std::string_view,
                                                         std::string language) const override {
    ++calls;
    seen_language = language;
    co_return answer;
  }
};

// Answers every office file with the Markdown "local text".
class ScriptedConverter final : public DocumentConverter {
 public:
  // This label is what the tests expect as parse_engine after local extraction.
  std::string_view label() const override { return "scripted"; }
  // Matches lower-case names without a dot, and reports anything but docx and pptx as unsupported.
  std::optional<DocumentFormat> format_for_extension(std::string_view extension) const override {
    if (extension == "docx" || extension == "pptx") return extension == "docx" ? DocumentFormat::Docx : DocumentFormat::Pptx;
    return std::nullopt;
  }
  Result<std::string, ConvertError> to_markdown(std::string_view, DocumentFormat) const override {
    return std::string("local text");
  }
  Result<std::vector<DocBlock>, ConvertError> to_blocks(std::string_view, DocumentFormat) const override {
    return std::vector<DocBlock>{DocBlock{ParagraphBlock{"local text"}}};
  }
};

class EventCapture {
 public:
  // The installed lambda keeps this, so the object must stay where it was built. The events member
  // is declared ahead of previous_ and therefore exists before the sink can write to it.
  EventCapture() : previous_(set_event_sink([this](const InternalEvent& e) { events.push_back(e); })) {}
  // Puts back the sink found at construction, so nested captures must end in reverse order.
  ~EventCapture() { set_event_sink(previous_); }
  std::vector<InternalEvent> events;

 private:
  EventSink previous_;
};

Result<ParsedDocument, ParseError> parse(const ScriptedCloud& cloud, std::string_view bytes, std::string_view name,
                                         std::optional<std::string> language = std::nullopt) {
  // Lives until run has returned, as the coroutine holds only a reference to it.
  const ScriptedConverter converter;
  asio::io_context context;
  std::optional<Result<ParsedDocument, ParseError>> outcome;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        outcome.emplace(co_await parse_document(cloud, converter, bytes, name, std::move(language)));
      },
      asio::detached);
  context.run();
  return std::move(*outcome);
}

std::string field(const InternalEvent& event, std::string_view name) {
  for (const auto& f : event.fields) {
    if (f.name == name) return f.value;
  }
  // A visible marker makes a missing field fail the comparison with a readable value.
  return "<absent>";
}

TEST(ParseDocument, EachFileTakesItsPath) {
  CloudParseSettings complete{true, "https://parse.example", "token"};
  struct Case {
    std::string name;
    CloudParseSettings settings;
    std::string engine;
    int cloud_calls;
  };
  // Text files stay local even with a complete cloud setup, and table.CSV shows that the
  // extension's case does not matter. The last three rows each take away one requirement, the
  // switch, the address or the token, and any one missing leads to the converter.
  const std::vector<Case> table = {
      {"notes.md", complete, "local", 0},
      {"table.CSV", complete, "local", 0},
      {"report.docx", complete, "mineru", 1},
      {"slides.pptx", complete, "mineru", 1},
      {"report.docx", {false, "https://parse.example", "token"}, "scripted", 0},
      {"report.docx", {true, std::nullopt, "token"}, "scripted", 0},
      {"report.docx", {true, "https://parse.example", std::nullopt}, "scripted", 0},
  };
  for (const Case& c : table) {
    EventCapture capture;
    ScriptedCloud cloud;
    cloud.configured = c.settings;
    auto parsed = parse(cloud, "plain words", c.name, "zh");
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message;
    EXPECT_EQ(parsed->parse_engine, c.engine) << c.name;
    // "zh" becomes "ch" on every path, including those that never reach the cloud.
    EXPECT_EQ(parsed->language, "ch");
    EXPECT_EQ(cloud.calls, c.cloud_calls) << c.name;
    // Skipping an incomplete cloud setup is normal operation and must not produce a warning.
    EXPECT_TRUE(capture.events.empty()) << c.name;
    if (c.engine == "mineru") {
      EXPECT_EQ(cloud.seen_language, "ch");
      ASSERT_EQ(parsed->segments.size(), 1u);
      // Cloud Markdown arrives as one segment with no position in the source file.
      EXPECT_TRUE(parsed->segments[0].locator.is_unavailable());
      EXPECT_EQ(parsed->text, "# From the cloud");
    }
  }
}

TEST(ParseDocument, ACloudFailureIsOneWarningAndLocalExtraction) {
  // An error without a code is still logged with one, "INTERNAL".
  const std::vector<std::pair<ParseError, std::string>> table = {
      {ParseError{"144003", "daily quota"}, "144003"},
      {ParseError{std::nullopt, "connection reset"}, "INTERNAL"},
  };
  for (const auto& [failure, code] : table) {
    EventCapture capture;
    ScriptedCloud cloud;
    cloud.configured = {true, "https://parse.example", "token"};
    cloud.answer = make_err(failure);
    auto parsed = parse(cloud, "bytes", "Quarterly.docx", "en");
    // The cloud's error does not reach the caller; it shows up only in the event.
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->parse_engine, "scripted");
    EXPECT_EQ(parsed->language, "en");
    ASSERT_EQ(capture.events.size(), 1u);
    EXPECT_EQ(capture.events[0].level, EventLevel::Warn);
    EXPECT_EQ(field(capture.events[0], "error_code"), code);
    EXPECT_EQ(field(capture.events[0], "filename"), "Quarterly.docx");
    EXPECT_EQ(field(capture.events[0], "target"), "rag_engine::ingestion::parser");
  }
}

TEST(ParseDocument, GatesComeBeforeEveryPath) {
  ScriptedCloud cloud;
  cloud.configured = {true, "https://parse.example", "token"};
  // Upper-case "EN" is refused although "en" passes in the test above, and book.doc is refused for
  // its type.
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> table = {
      {"notes.txt", "EN", "141004"},
      {"book.doc", std::nullopt, "151002"},
  };
  for (const auto& [name, language, code] : table) {
    auto parsed = parse(cloud, "bytes", name, language);
    ASSERT_FALSE(parsed) << name;
    EXPECT_EQ(parsed.error().code, code) << name;
  }
  // The cloud is fully configured here, so zero calls shows that both refusals came first.
  EXPECT_EQ(cloud.calls, 0);
  // A bare ".docx" passes the type gate but names no extension to extract.
  ScriptedCloud off;
  auto nameless = parse(off, "bytes", ".docx");
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().code, "151002");
  // The byte 0xFF cannot occur in valid UTF-8, and the space after it ends the hex escape.
  auto invalid = parse(cloud, "bad \xff byte", "notes.md");
  ASSERT_FALSE(invalid);
  // This failure has a message but no code, so callers cannot count on one being present.
  EXPECT_FALSE(invalid.error().code);
  EXPECT_EQ(invalid.error().message.rfind("text document is not valid UTF-8: ", 0), 0u);
}

}  // namespace
}  // namespace ombrix::knowledge
