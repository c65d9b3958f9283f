/*
 * Pins the exact text that redact_urls and build_document_metadata hand back. Redaction runs from
 * a table of messages, then from length cases that tie the 512 limit to characters. The metadata
 * test compares whole dump() strings, so member order, nulls and empty strings are checked
 * together.
 */
#include "knowledge/ingest/document_metadata.h"

#include <gtest/gtest.h>

#include "knowledge/ingest/text_chars.h"

namespace ombrix::knowledge {
namespace {

TEST(RedactUrlsTest, ReplacesAddresses) {
  const struct {
    std::string message, expected;
  } cases[] = {
      {"fetch https://h/x failed", "fetch [redacted-url] failed"},
      {"(see http://h/p)", "(see [redacted-url])"},
      {"got \"https://h/a?b=c\" back", "got \"[redacted-url]\" back"},
      {"ends in http://h/tail", "ends in [redacted-url]"},
      {"a http://one b https://two c", "a [redacted-url] b [redacted-url] c"},
      {"HTTPS://h/x and ahttp://b", "[redacted-url] and a[redacted-url]"},
      {"<https://h/x> [http://y]", "<[redacted-url]> [[redacted-url]]"},
      {"'http://q' ftp://left", "'[redacted-url]' ftp://left"},
      {"地址https://例子.中国/路径\u3000之后", "地址[redacted-url]\u3000之后"},
      {"nbsp http://h/x\u00a0after", "nbsp [redacted-url]\u00a0after"},
      {"http://", "[redacted-url]"},
      {"no address", "no address"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_urls(c.message), c.expected) << c.message;
}

TEST(RedactUrlsTest, CapsAtFiveHundredTwelveCharacters) {
  EXPECT_EQ(redact_urls(std::string(1000, 'x')), std::string(512, 'x'));
  std::string astral;
  // Each emoji takes four bytes in UTF-8, so a cap counted in bytes would leave 128 of them, not
  // 512.
  for (int i = 0; i < 600; ++i) astral += "😀";
  EXPECT_EQ(count_chars(redact_urls(astral)), 512u);

  const std::string long_message = std::string(300, 'a') + " https://h/" + std::string(100, 'p') + " " +
                                   std::string(300, 'b');
  // Redaction has to come before the cut: 616 characters remain after it and are cut to 512.
  // Cutting first would leave only 416.
  const auto redacted = redact_urls(long_message);
  EXPECT_EQ(redacted.size(), 512u);
  EXPECT_EQ(redacted.substr(0, 316), std::string(300, 'a') + " [redacted-url] ");
}

TEST(BuildDocumentMetadataTest, MembersInByteOrder) {
  IngestOptions options;
  options.platform = "web";
  options.source = "";
  options.org_id = "o";
  options.user_id = "u";
  EXPECT_EQ(build_document_metadata(options, std::nullopt).dump(),
            R"({"is_public":false,"language":null,"org_id":"o","parse_engine":null,"platform":"web","source":"",)"
            R"("tags":[],"title":null,"url":null,"user_id":"u"})");

  options.tags = {"b", "a"};
  options.title = "标题";
  // An empty url stays "" in the output, while the unset one above became null.
  options.url = "";
  options.language = "en";
  options.is_public = true;
  const auto metadata = build_document_metadata(options, "local-pdf");
  EXPECT_EQ(metadata.dump(),
            R"({"is_public":true,"language":"en","org_id":"o","parse_engine":"local-pdf","platform":"web",)"
            R"("source":"","tags":["b","a"],"title":"标题","url":"","user_id":"u"})");
}

}  // namespace
}  // namespace ombrix::knowledge
