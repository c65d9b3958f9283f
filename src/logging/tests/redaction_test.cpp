#include "logging/redaction.h"

#include <gtest/gtest.h>

#include "logging/tests/planted_secrets.h"

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ombrix {
namespace {

struct ClassCase {
  std::string text;
  std::optional<std::string_view> expected;
};

std::string describe(const std::string& text) {
  std::string shown;
  for (unsigned char c : text.substr(0, 80)) {
    if (c >= 0x20 && c < 0x7F) {
      shown.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      shown += "\\x";
      shown.push_back(kHex[c >> 4]);
      shown.push_back(kHex[c & 0xF]);
    }
  }
  return shown;
}

void expect_classes(const std::vector<ClassCase>& cases) {
  for (const ClassCase& c : cases) {
    EXPECT_EQ(classify_sensitive_key(c.text), c.expected) << "text: " << describe(c.text);
  }
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(ClassifySensitiveKey, SensitiveWordsNeedSeparatorsOnBothSides) {
  expect_classes({
      {"", std::nullopt},
      {"plain words only", std::nullopt},
      {"TOKEN", "sensitive_key"},
      {"Access_Token", "sensitive_key"},
      {"my_token", std::nullopt},      // the underscore joins words
      {"my-token", "sensitive_key"},   // the hyphen separates them
      {"tokens", std::nullopt},        // plurals are other words...
      {"credentials", "sensitive_key"},  // ...unless listed
      {"cells", "sensitive_key"},
      {"token:", "sensitive_key"},
      {"x.token.y", "sensitive_key"},
      {"tokenizer", std::nullopt},
      {"tokentoken", std::nullopt},       // only the first starts a word, and it runs on
      {"xtoken token", "sensitive_key"},  // a later whole word still counts
      {"authx", std::nullopt},            // a listed word as the start of a longer one
      {"\xE4\xB8\xADtoken", "sensitive_key"},  // CJK before the word
      {"token\xE4\xB8\xAD", "sensitive_key"},  // CJK after the word
      {"set-cookie", "sensitive_key"},
      // A word hit wins over a pattern that would also match.
      {"authorization: abcdefgh", "sensitive_key"},
  });
}

TEST(ClassifySensitiveKey, PatternClassesInTableOrder) {
  expect_classes({
      {"Basic abcdefgh", "credential"},
      {"BASIC abcdefgh", "credential"},
      {"basic abcdefg", std::nullopt},  // 7 characters are not enough
      {"api-key=abcd", "credential"},
      {"refreshcode 1234", "credential"},
      {"-----BEGIN RSA PRIVATE KEY-----", "private_key"},
      {"-----BEGIN PRIVATE KEY-----", "private_key"},
      {"-----begin rsa private key-----", std::nullopt},  // case-sensitive
      {"eyJhbGciOi.eyJzdWIi", "jwt"},
      {"EYJhbGciOi.eyJzdWIi", std::nullopt},
      {"opennonce: abc", "nonce"},
      {"publicsession-id=abc", "session_id"},
      {"session: abcdef", "session_token"},
      {"session: abcde", std::nullopt},
      {"see https://example.com/x", "absolute_url"},
      {"see 9ab://example.com", std::nullopt},  // a scheme starts with a letter at a word start
      {"page?page=2", "url_query"},
      {"page?page=", std::nullopt},
      {"C:\\Users\\me", "windows_path"},
      {"open d:/data", "windows_path"},
      {"\\\\server\\share$", "windows_unc"},
      {"open /home/me/notes", "unix_path"},
      {"/tmp/x", "unix_path"},
      {"x=(/etc/hosts", "unix_path"},
      {"open /homework/x", std::nullopt},
      {"open /Users/me", "unix_path"},
      {"open /users/me", std::nullopt},
      {"a/home/me", std::nullopt},  // not after a separator
      {"~/notes", "unix_home"},
      {"~\\notes", "unix_home"},
      {"confirmhandle=abc", "internal_handle"},
      {"snapshot-id 9", "internal_handle"},
      {"at foo::bar<T> (lib.rs:10)", "stack_trace"},
      {"thread 'main' panicked at lib", "stack_trace"},
      {"failed\n  12: 0x7ffdeadbeef", "stack_trace"},
      {"failed\n  12: 0xABCDEF", std::nullopt},  // capital hex digits only
      {repeat("0123456789abcdef", 4), "binary_bytes"},
      {repeat("0123456789abcdef", 4).substr(1), std::nullopt},  // 63 digits
      {repeat("QUJD", 16) + "RA==", "binary_bytes"},
      {repeat("ab+/", 16) + "==", std::nullopt},  // no word boundary after the run
      {"{\"name\": 1}", "json_body"},
      {"[ \"name\" :", "json_body"},
      {"{\"\": 1}", std::nullopt},  // the member name needs a character
  });
}

// The classes and the word boundary follow Unicode, and case folds simply.
TEST(ClassifySensitiveKey, UnicodeAwareClassesAndBoundaries) {
  expect_classes({
      // An ideograph is a word character: no boundary before the scheme word.
      {"\xE4\xB8\xAD" "Basic abcdefgh", std::nullopt},
      {"\xE4\xB8\xAD Basic abcdefgh", "credential"},
      // So is a zero-width joiner (Join_Control).
      {"x\xE2\x80\x8D" "Basic abcdefgh", std::nullopt},
      {"x\xE2\x80\x8C" "Basic abcdefgh", std::nullopt},
      // Ideographic space is white space.
      {"Basic\xE3\x80\x80" "abcdefgh", "credential"},
      // Arabic-Indic digit three is a decimal digit.
      {"failed\n\xD9\xA3: 0xabcdef", "stack_trace"},
      // Simple case folding: long s folds to s, sharp s does not become "ss".
      {"Ba\xC5\xBFic abcdefgh", "credential"},
      {"acce\xC3\x9F-code 1234", std::nullopt},
      // A (?m) line start includes the start of the text.
      {"12: 0xabcdef", "stack_trace"},
  });
}

TEST(ClassifySensitiveKey, InvalidUtf8IsReadAsReplacementCharacters) {
  expect_classes({
      {"\xFF" "Basic abcdefgh", "credential"},  // U+FFFD is not a word character
      {"abc\xE4\xB8", std::nullopt},             // truncated sequence at the end
      {"\xC0\xAF" "etc", std::nullopt},          // overlong slash is no slash
      {std::string("a\0b", 3), std::nullopt},
  });
}

// A search that exhausts its backtracking budget must count as a hit, never
// as a pass, and must end promptly.
TEST(ClassifySensitiveKey, HostileInputEndsAndFailsSafe) {
  // "\s*[:=]?\s*" over a long run of spaces before a too-short value is
  // quadratic for a backtracking engine.
  const std::string hostile = "accesscode" + std::string(4000, ' ') + "x";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(classify_sensitive_key(hostile).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Every rule gets the input that makes it try hardest: its opening repeated
// up to the size limit without ever completing. Each classification must
// stay cheap; far longer texts are refused before any rule runs.
TEST(ClassifySensitiveKey, AdversarialInputForEveryRuleStaysCheap) {
  const std::vector<std::string> openings = {
      "bearer ", "basic\t", "accesskey ", "-----BEGIN A ", "eyJaaaa", "set-cookie ", "authorization ",
      "open_nonce ", "public-session-id ", "session ", "ab://", "?a", "c:\\a\\", "\\\\a", " /homex",
      "~/", "confirm_handle ", "handle ", "at x(", "at x", "panicked a", "\n 1: 0x", "AAAA", "aaaa",
      "{\"a", "[ \"", "sk-", "ghp_", "AKIA", "_eyJabcd", "a:b", "a:b@", "key ", "key=", "\xE5\xAF\x86\xE7\xA0\x81",
      "aB1", "\xEF\xBD\x81", "a\n", "\xE2\x80\xA8" "a", "\xE4\xB8\x80", "\xFF",
  };
  auto worst = std::chrono::steady_clock::duration::zero();
  std::string worst_opening;
  for (const std::string& opening : openings) {
    std::string text;
    while (text.size() + opening.size() <= 4096) text += opening;
    const auto start = std::chrono::steady_clock::now();
    (void)classify_sensitive_key(text);
    const auto took = std::chrono::steady_clock::now() - start;
    if (took > worst) {
      worst = took;
      worst_opening = opening;
    }
  }
  // Sanitizer builds are several times slower than Release.
  EXPECT_LT(worst, std::chrono::milliseconds(500)) << "opening: " << describe(worst_opening);

  for (const std::string& opening : openings) {
    const std::string huge = repeat(opening, 800'000 / opening.size());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(classify_sensitive_key(huge), "oversize_text") << describe(opening);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50)) << describe(opening);
  }
}

TEST(ClassifySensitiveKey, LongTextsAreRefusedWhole) {
  EXPECT_EQ(classify_sensitive_key(repeat("plain words, ", 20000)), "oversize_text");
  const std::string limit = repeat("plain words, ", 400).substr(0, 4096);
  EXPECT_EQ(classify_sensitive_key(limit), std::nullopt);
  EXPECT_EQ(classify_sensitive_key(limit + "x"), "oversize_text");
  // A compatibility form that grows past the limit is refused too:
  // U+FDFA expands to 18 characters.
  EXPECT_EQ(classify_sensitive_key(repeat("\xEF\xB7\xBA", 1000)), "oversize_text");
}

TEST(ClassifySensitiveKey, PlantedSecretsAreFoundAndHarmlessTextsPass) {
  for (const planted::Planted& secret : planted::secrets()) {
    EXPECT_TRUE(classify_sensitive_key(secret.text).has_value()) << secret.label;
    // Wherever it stands in a longer text.
    EXPECT_TRUE(classify_sensitive_key("call " + secret.text + " done").has_value()) << secret.label;
  }
  for (const planted::Planted& text : planted::harmless()) {
    EXPECT_EQ(classify_sensitive_key(text.text), std::nullopt) << text.label;
  }
}

TEST(ClassifySensitiveKey, GeneratedRunsAndTheirNeighbours) {
  expect_classes({
      // 43 characters of base64url, as our client and OAuth tokens are.
      {"Cp-zX_lKrSk80o30gLPXSj2cdtt1EWN9EbJEkJ4BFt0", "high_entropy"},
      {"x_Cp-zX_lKrSk80o30gLPXSj2cdtt1EWN9EbJEkJ4BFt0", "high_entropy"},
      {"aB3dE5gH7jK9mN1pQ3sT", "high_entropy"},  // 20 characters switching case and digits
      {"aB3dE5gH7jK9mN1pQ3s", std::nullopt},     // 19 are too few
      {"9f86d081884c7d659a2feaa0c55ad015", "high_entropy"},  // 32 hex digits
      {"AlphaProject2024Reports", std::nullopt},             // words switch rarely
      {"3f2b8c1e-9d4a-4e6b-8f0c-2a1b3c4d5e6f", std::nullopt},
      {"3f2b8c1e-9d4a-4e6b-8f0c-2a1b3c4d5e6fa", "high_entropy"},  // not a UUID any more
      {"20240131080509042123456789", std::nullopt},              // digits only
  });
}

TEST(ClassifySensitiveKey, OtherSpellingsAreClassifiedToo) {
  expect_classes({
      // Full-width forms read as ASCII.
      {"\xEF\xBD\x94\xEF\xBD\x8F\xEF\xBD\x8B\xEF\xBD\x85\xEF\xBD\x8E", "sensitive_key"},
      // A value wrapped over lines is read joined.
      {"ghp_FXmbiIm8Ul\n   xj03pMYtEBUtT9", "provider_key"},
      {"ghp_FXmbiIm8Ul\xE2\x80\xA8xj03pMYtEBUtT9", "provider_key"},
      // Line breaks alone change nothing.
      {"kind=a\nkind=b", std::nullopt},
  });
}

TEST(ClassifySensitiveKey, ConcurrentFirstCallsAgree) {
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 50; ++i) {
        if (classify_sensitive_key("open /home/me") != std::optional<std::string_view>("unix_path")) ++failures[t];
        if (classify_sensitive_key("kind=ok") != std::nullopt) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(IsSafeDiagnosticMessage, LengthCharactersPrefixAndClassification) {
  std::string max_length = "kind=";
  while (max_length.size() < 280) max_length += "x-";
  max_length.resize(280);
  struct Case {
    std::string message;
    bool safe;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"kind=", false},  // a prefix alone
      {"kind=a", true},
      {"Kind=a", false},
      {"kind=tool_call_completed", true},
      {"status=ok (retry 2), done.", true},
      {"http_status=404 path/part's:x", true},
      {"reason=a\tb", false},
      {"reason=a\nb", false},
      {"reason=a?b", false},
      {"reason=a&b", false},
      {"reason=\"a\"", false},
      {"reason=a\\b", false},
      {"reason=\xC3\xA9", false},
      {"message=ok", false},  // not a safe prefix
      {"kind=handle", false},  // sensitive word
      {"field=x /tmp/a", false},  // unix path
      {max_length, true},
      {max_length + "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_safe_diagnostic_message(c.message), c.safe) << describe(c.message);
  }
}

TEST(RedactDiagnosticEntry, DropsEntryOrUnsafeFields) {
  const DiagnosticLogEntry base{"workbook_read", "ok", 42, "req-1", "kind=tool_call_completed", "NOT_FOUND"};
  EXPECT_EQ(redact_diagnostic_entry(base), base);

  DiagnosticLogEntry entry = base;
  entry.tool_name = "read token";
  EXPECT_EQ(redact_diagnostic_entry(entry), std::nullopt);

  entry = base;
  entry.status = "/home/me";
  EXPECT_EQ(redact_diagnostic_entry(entry), std::nullopt);

  entry = base;
  entry.request_id = "session_id=1";
  DiagnosticLogEntry expected = base;
  expected.request_id.reset();
  EXPECT_EQ(redact_diagnostic_entry(entry), expected);

  entry = base;
  entry.error_code = "eyJhbGciOi.eyJzdWIi";
  expected = base;
  expected.error_code.reset();
  EXPECT_EQ(redact_diagnostic_entry(entry), expected);

  // Fields longer than their column allows are refused unread.
  entry = base;
  entry.tool_name = repeat("a_", 32) + "a";
  EXPECT_EQ(redact_diagnostic_entry(entry), std::nullopt);
  entry.tool_name = repeat("a_", 32);
  EXPECT_TRUE(redact_diagnostic_entry(entry).has_value());
  entry = base;
  entry.status = repeat("a_", 16) + "a";
  EXPECT_EQ(redact_diagnostic_entry(entry), std::nullopt);
  entry = base;
  entry.request_id = repeat("a_", 32) + "a";
  entry.error_code = repeat("A_", 32) + "A";
  expected = base;
  expected.request_id.reset();
  expected.error_code.reset();
  EXPECT_EQ(redact_diagnostic_entry(entry), expected);

  for (const char* unsafe : {"", "kind=", "free prose here", "kind=handle"}) {
    entry = base;
    entry.message = unsafe;
    expected = base;
    expected.message.reset();
    EXPECT_EQ(redact_diagnostic_entry(entry), expected) << unsafe;
  }
}


// Rows as the tool-call audit writes them, with secrets in each field. Most
// of them reach no pattern at all now; each must come out as it did when
// every pattern ran on every field.
TEST(RedactDiagnosticEntry, RowsComeOutAsEveryPatternWouldHaveThem) {
  const std::string uuid = "3f2b8c1e-9d4a-4e6b-8f0c-2a1b3c4d5e6f";
  const std::string marker = "kind=tool_call_completed";
  const auto row = [](std::string tool, std::string status, std::optional<std::string> request_id,
                      std::optional<std::string> message, std::optional<std::string> code) {
    return DiagnosticLogEntry{std::move(tool), std::move(status), 7, std::move(request_id), std::move(message),
                              std::move(code)};
  };
  struct RowCase {
    std::string label;
    DiagnosticLogEntry in;
    std::optional<DiagnosticLogEntry> out;
  };
  const DiagnosticLogEntry call = row("spreadsheet.list", "ok", uuid, marker, std::nullopt);
  const DiagnosticLogEntry failed = row("unregistered_tool", "error", uuid, marker, "TOOL_NOT_FOUND");
  const auto with_request_id = [&](std::string id) {
    DiagnosticLogEntry entry = call;
    entry.request_id = std::move(id);
    return entry;
  };
  const auto with_message = [&](std::string message) {
    DiagnosticLogEntry entry = call;
    entry.message = std::move(message);
    return entry;
  };
  const auto with_code = [&](std::string code) {
    DiagnosticLogEntry entry = failed;
    entry.error_code = std::move(code);
    return entry;
  };
  DiagnosticLogEntry no_request_id = call;
  no_request_id.request_id.reset();
  DiagnosticLogEntry no_message = call;
  no_message.message.reset();
  DiagnosticLogEntry no_code = failed;
  no_code.error_code.reset();

  const std::vector<RowCase> cases = {
      {"plain call", call, call},
      {"plain failure", failed, failed},
      {"listing", row("tools/list", "ok", uuid, marker, std::nullopt), row("tools/list", "ok", uuid, marker, std::nullopt)},
      {"numeric request id", with_request_id("12"), with_request_id("12")},
      {"code naming a token", with_code("INVALID_TOKEN"), with_code("INVALID_TOKEN")},
      {"code naming a key", with_code("KEY_NOT_FOUND"), with_code("KEY_NOT_FOUND")},
      {"client token id", with_request_id("Cp-zX_lKrSk80o30gLPXSj2cdtt1EWN9EbJEkJ4BFt0"), no_request_id},
      {"project key id", with_request_id("sk-proj-XQ0r9FSJChBaVGJLNzuYseV2k5koGiSu"), no_request_id},
      {"slack token id", with_request_id("xoxb-1234567890-1234567890123-AbCdEf"), no_request_id},
      {"user info id", with_request_id("alice:s3cretpass@db.example.com"), no_request_id},
      {"url with credentials id", with_request_id("postgres://alice:s3cretpass@db"), no_request_id},
      {"key assignment id", with_request_id("api_key=abcd1234"), no_request_id},
      {"query id", with_request_id("a?x=1"), no_request_id},
      {"windows path id", with_request_id("C:\\Users\\me"), no_request_id},
      {"key over two lines id", with_request_id("sk-proj-XQ0r9F\nSJChBaVGJLNzuYse"), no_request_id},
      {"word over two lines id", with_request_id("tok\nen=abcd1234"), no_request_id},
      {"full-width bearer id",
       with_request_id("\xEF\xBC\xA2\xEF\xBD\x85\xEF\xBD\x81\xEF\xBD\x92\xEF\xBD\x85\xEF\xBD\x92 abcdefgh1234"),
       no_request_id},
      {"chinese password id", with_request_id("\xE6\x88\x91\xE7\x9A\x84\xE5\xAF\x86\xE7\xA0\x81\xE6\x98\xAF" "hunter2"),
       no_request_id},
      {"kelvin sign key id", with_request_id("api_\xE2\x84\xAA" "ey=abcd1234"), no_request_id},
      {"password message", with_message("kind=x pwd=hunter2x"), no_message},
      {"bearer message", with_message("status=Bearer abcdefgh12345678"), no_message},
      {"path message", with_message("field=/home/me/x"), no_message},
      {"jwt message", with_message("reason=eyJhbGciOi.eyJzdWIi"), no_message},
      {"aws key code", with_code("AKIAIOSFODNN7EXAMPLE"), no_code},
      {"github token code", with_code("ghp_FXmbiIm8Ulxj03pMYtEBUtT9M6JsXeimAnWf"), no_code},
      {"stripe key code", with_code("sk_live_abcdefgh12345678ABCD"), no_code},
      {"home code", with_code("~/secret"), no_code},
      {"jwt code", with_code("eyJhbGciOi.eyJzdWIi"), no_code},
      {"tool name with a word", row("sheets.read token", "ok", uuid, marker, std::nullopt), std::nullopt},
      {"tool name with a url", row("https://u:p@host/x", "ok", uuid, marker, std::nullopt), std::nullopt},
      {"status with a password", row("spreadsheet.list", "password=abc", uuid, marker, std::nullopt), std::nullopt},
  };
  const auto unscreened_keeps = [](const std::string& text) {
    return !classify_sensitive_key_unscreened(text).has_value();
  };
  for (const RowCase& c : cases) {
    EXPECT_EQ(redact_diagnostic_entry(c.in), c.out) << c.label;
    // The reference agrees field by field.
    const DiagnosticLogEntry& in = c.in;
    const bool kept = unscreened_keeps(in.tool_name) && unscreened_keeps(in.status);
    EXPECT_EQ(kept, c.out.has_value()) << c.label;
    if (!kept || !c.out) continue;
    if (in.request_id) {
      EXPECT_EQ(unscreened_keeps(*in.request_id), c.out->request_id.has_value()) << c.label;
    }
    if (in.error_code) {
      EXPECT_EQ(unscreened_keeps(*in.error_code), c.out->error_code.has_value()) << c.label;
    }
  }
}

// Texts built from every piece a pattern looks for, next to letters, digits,
// separators, line breaks and non-ASCII characters: skipping the patterns a
// text cannot match never changes the answer.
TEST(ClassifySensitiveKey, SkippingPatternsNeverChangesTheAnswer) {
  const std::vector<std::string> pieces = {
      "token", "Key", "code", "bearer", "basic", "access", "refresh", "client", "api", "_", "-", ".", " ", "  ",
      "=", ":", ": ", "/", "//", "://", "?", "&", "@", "~", "\\", "\\\\", "(", ")", "{", "[", "\"", "'", ",",
      "\n", "\r\n", "\t", "-----BEGIN ", "RSA ", "PRIVATE KEY-----", "eyJ", "eyJhbGciOi", "cookie", "Set-",
      "authorization", "nonce", "open_", "session", "id", "public-", "http", "C", "d:", "home", "tmp", "Users",
      "confirm", "handle", "grant", "file_", "snapshot", "at ", "foo::bar", "panicked at", "12", "0x",
      "7ffdeadbeef", "0123456789abcdef", "QUJD", "ab+/", "sk-", "sk_live_", "rk_test_", "ghp_", "github_pat_",
      "xoxb-", "AKIA", "ASIA", "AIza", "glpat-", "hf_", "npm_", "pypi-", "SG.", "ya29.", "secret", "passwd",
      "Password", "pwd", "sig", "credentials", "abcdefgh", "ABCDEFGH", "12345678", "Zq9", "xY7", "\xE2\x84\xAA",
      "\xEF\xBC\xA2", "\xE5\xAF\x86\xE7\xA0\x81", "\xE6\x98\xAF", "\xE4\xB8\x80", "\xE2\x80\x8D", "\xC2\x85",
      "\xFF", "kind=", "status=", "error_code="};
  std::mt19937 random(20261228);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> count(1, 14);
  std::size_t found = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (int n = count(random); n > 0; --n) text += pieces[piece(random)];
    const auto screened = classify_sensitive_key(text);
    ASSERT_EQ(screened, classify_sensitive_key_unscreened(text)) << describe(text);
    if (screened) ++found;
  }
  // The texts are varied enough to reach both answers often.
  EXPECT_GT(found, 300u);
  EXPECT_LT(found, 2900u);
  for (const auto* set : {&planted::secrets(), &planted::harmless()}) {
    for (const planted::Planted& planted : *set) {
      EXPECT_EQ(classify_sensitive_key(planted.text), classify_sensitive_key_unscreened(planted.text))
          << planted.label;
    }
  }
}

}  // namespace
}  // namespace ombrix
