#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/event_log.h"
#include "knowledge/service/provider_settings_store.h"
#include "test_support/temp_dir.h"

namespace ombrix::knowledge {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct CapturedEvents {
  std::vector<InternalEvent> events;
  EventSink previous;
  CapturedEvents() {
    previous = set_event_sink([this](const InternalEvent& e) { events.push_back(e); });
  }
  ~CapturedEvents() { set_event_sink(previous); }
  int count(std::string_view message) const {
    int n = 0;
    for (const auto& e : events) n += e.message == message ? 1 : 0;
    return n;
  }
};

constexpr std::string_view kDefaultText =
    R"({"llm":{"mode":"recommended","endpoint":null,"model":null},"embedding":{"mode":"recommended","endpoint":null,"model":null},"rerank":{"mode":"recommended","endpoint":null,"model":null}})";

TEST(ProviderUrl, ValidatesAndNormalises) {
  struct Case {
    std::string input;
    std::string normalised;  // empty with a message: refused
    std::string message;
  };
  const std::vector<Case> cases = {
      {"HTTP://192.168.1.20:8080/v1/", "http://192.168.1.20:8080/v1", ""},
      {"https://10.0.0.5:443/v1", "https://10.0.0.5/v1", ""},
      {"https://Example.COM", "https://example.com", ""},
      {"  https://api.example.com/v1//  ", "https://api.example.com/v1", ""},
      {"   ", "", ""},
      {"https://api.example.com/v1\t", "", "URL 包含非法控制字符"},
      {"https://api.example.com/\x7F", "", "URL 包含非法控制字符"},
      {"not a url", "", "URL 格式无效"},
      {"ftp://files.example.com/v1", "", "不支持的 URL 协议"},
      {"https://user:secret@api.example.com/v1", "", "URL 不得包含用户名或密码凭据"},
      {"https://user@api.example.com/v1", "", "URL 不得包含用户名或密码凭据"},
      {"https://10.0.0.5/v1?", "", "URL 不得包含查询参数或锚点"},
      {"https://10.0.0.5/v1#x", "", "URL 不得包含查询参数或锚点"},
  };
  for (const Case& c : cases) {
    auto result = provider_url_error_message(c.input);
    if (c.message.empty()) {
      ASSERT_TRUE(result.ok()) << c.input;
      EXPECT_EQ(*result, c.normalised) << c.input;
    } else {
      ASSERT_FALSE(result.ok()) << c.input;
      EXPECT_EQ(result.error().error_code, StableErrorCode::InvalidArgument);
      EXPECT_EQ(result.error().message, c.message) << c.input;
      // The typed text never comes back in the refusal.
      EXPECT_EQ(result.error().next_step.find("secret"), std::string::npos);
    }
  }
}

TEST(RerankExecutionModeText, ParsesTrimmedAnyCase) {
  EXPECT_EQ(parse_rerank_execution_mode(" Remote "), RerankExecutionMode::Remote);
  EXPECT_EQ(parse_rerank_execution_mode("LOCAL"), RerankExecutionMode::Local);
  EXPECT_EQ(parse_rerank_execution_mode("off"), RerankExecutionMode::Off);
  EXPECT_EQ(parse_rerank_execution_mode("on"), std::nullopt);
  EXPECT_EQ(parse_rerank_execution_mode(""), std::nullopt);
}

TEST(ProviderSettingsLoad, UnusableFilesGiveDefaultsWithoutWriting) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "knowledge" / "provider-settings.json";
  EXPECT_EQ(load_provider_settings(posix_file_system(), path), default_provider_settings());
  EXPECT_FALSE(fs::exists(path));

  fs::create_directories(path.parent_path());
  for (const std::string& text :
       {std::string("{}"), std::string(R"({"llm":{"mode":"custom"},"embedding":{"mode":"x"}})"),
        std::string(kDefaultText) + "x", std::string(R"({"llm":1,"embedding":{},"rerank":{}})")}) {
    write_text(path, text);
    EXPECT_EQ(load_provider_settings(posix_file_system(), path), default_provider_settings()) << text;
    EXPECT_EQ(read_text(path), text);
  }
}

TEST(ProviderSettingsLoad, RepairsEndpointsAndRewritesTheFile) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "provider-settings.json";
  write_text(path,
             R"( {"llm":{"mode":"custom","endpoint":"http://192.168.1.20:8080/v1/","model":"qwen"},)"
             R"("embedding":{"mode":"custom","endpoint":"https://u:p@api.example.com/v1","model":"e"},)"
             R"("rerank":{"mode":"odd","endpoint":"ftp://x.example/v1","model":null},"ranking":null,"extra":1} )");
  ProviderSettingsFile loaded = load_provider_settings(posix_file_system(), path);
  EXPECT_EQ(loaded.llm.endpoint, "http://192.168.1.20:8080/v1");
  EXPECT_EQ(loaded.embedding.endpoint, std::nullopt);
  EXPECT_EQ(loaded.embedding.model, "e");
  EXPECT_EQ(loaded.rerank.mode, "odd");
  EXPECT_EQ(loaded.rerank.endpoint, std::nullopt);
  EXPECT_EQ(loaded.ranking, std::nullopt);
  EXPECT_EQ(read_text(path),
            R"({"llm":{"mode":"custom","endpoint":"http://192.168.1.20:8080/v1","model":"qwen"},)"
            R"("embedding":{"mode":"custom","endpoint":null,"model":"e"},)"
            R"("rerank":{"mode":"odd","endpoint":null,"model":null}})");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ProviderSettingsLoad, FailsClosedWhenTheRepairCannotBeWritten) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "provider-settings.json";
  const std::string stored =
      R"({"llm":{"mode":"custom","endpoint":"https://user:pw@api.example.com/v1","model":"m"},)"
      R"("embedding":{"mode":"recommended"},"rerank":{"mode":"recommended"}})";
  write_text(path, stored);
  FaultInjectingFileSystem faulty(posix_file_system());
  faulty.fail_call(FsOperation::rename, 1, EIO);
  CapturedEvents events;
  EXPECT_EQ(load_provider_settings(faulty, path), default_provider_settings());
  EXPECT_EQ(read_text(path), stored);
  EXPECT_EQ(events.count("failed to write back sanitized provider settings; failing closed to prevent secret leakage"), 1);
  for (const auto& e : events.events) {
    for (const auto& f : e.fields) EXPECT_EQ(f.value.find(dir.path().string()), std::string::npos);
  }
  // Nothing of the failed attempt stays in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ProviderSettingsPersist, WritesCompactJsonAndOmitsAnAbsentRanking) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "new" / "provider-settings.json";
  ProviderSettingsFile settings = default_provider_settings();
  ASSERT_TRUE(persist_settings(posix_file_system(), path, settings).ok());
  EXPECT_EQ(read_text(path), kDefaultText);
  settings.ranking = RankingSetting{"remote"};
  ASSERT_TRUE(persist_settings(posix_file_system(), path, settings).ok());
  EXPECT_EQ(load_provider_settings(posix_file_system(), path), settings);
  EXPECT_NE(read_text(path).find(R"("ranking":{"mode":"remote"})"), std::string::npos);
}

TEST(ProviderSettingsPersist, RetriesWhileAnotherHandleHoldsTheFile) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "provider-settings.json";
  write_text(path, "old");
  {
    FaultInjectingFileSystem faulty(posix_file_system());
    for (int nth = 1; nth <= 3; ++nth) faulty.fail_call(FsOperation::rename, nth, EBUSY);
    CapturedEvents events;
    ASSERT_TRUE(persist_settings(faulty, path, default_provider_settings()).ok());
    EXPECT_EQ(events.count("atomic persist_settings blocked by another handle, retrying"), 3);
    EXPECT_EQ(read_text(path), kDefaultText);
  }
  {
    // Held for good: eight attempts, seven retry warnings, then the error.
    write_text(path, "old");
    FaultInjectingFileSystem faulty(posix_file_system());
    faulty.fail_call(FsOperation::rename, 1, EBUSY, true);
    CapturedEvents events;
    auto result = persist_settings(faulty, path, default_provider_settings());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "资料存储未能完成该操作");
    EXPECT_EQ(faulty.calls(FsOperation::rename), 8);
    EXPECT_EQ(events.count("atomic persist_settings blocked by another handle, retrying"), 7);
    EXPECT_EQ(events.count("atomic persist_settings failed"), 1);
    EXPECT_EQ(read_text(path), "old");
  }
  {
    // Any other failure is not retried.
    FaultInjectingFileSystem faulty(posix_file_system());
    faulty.fail_call(FsOperation::sync_file, 1, ENOSPC);
    EXPECT_FALSE(persist_settings(faulty, path, default_provider_settings()).ok());
    EXPECT_EQ(faulty.calls(FsOperation::create_exclusive), 1);
    EXPECT_EQ(read_text(path), "old");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace ombrix::knowledge
