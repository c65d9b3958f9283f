// What the real program answers a user or an AI client when a part of the
// system it needs is missing (the tunnel client, the credential store), on
// every path that needs it, and what it records for a file it refuses.
// A missing part is refused with a code that says a part is not there, not
// that the program failed, in a Chinese text with no stray English words,
// and with the same steps wherever the same part is missing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/invoke_cli.h"
#include "test_support/linked_program.h"
#include "test_support/ombrix_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ombrix::test_support::invoke_answered;
using ombrix::test_support::InvokeAnswer;
using ombrix::test_support::LinkedProgram;
using ombrix::test_support::OmbrixProcess;

// The steps to bring a credential store, the same on every path.
const std::string kStoreSteps =
    "系统凭据存储（Secret Service，例如 gnome-keyring）在当前会话中不可用：请在图形桌面会话中启动 ombrix；"
    "没有桌面时，先运行 dbus-run-session -- bash，在其中运行 gnome-keyring-daemon --unlock --components=secrets，"
    "输入一个钥匙环密码后按 Ctrl-D，再在同一终端中重新启动 ombrix，然后重试";

// The names a Chinese refusal may spell in Latin letters: commands, their
// options, keys and products.
const std::set<std::string> kNames = {
    "cloudflared", "Secret",     "Service", "gnome-keyring", "ombrix", "dbus-run-session", "bash",
    "gnome-keyring-daemon", "--unlock", "--components=secrets", "Ctrl-D", "invoke", "knowledge_model_download"};

bool latin(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_-=.").find(c) != std::string_view::npos;
}

// The words in Latin letters of `text` that are none of kNames, once the
// file paths it names (`paths`) are taken out.
std::vector<std::string> stray_latin_words(std::string text, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    for (auto at = text.find(path); at != std::string::npos; at = text.find(path)) text.erase(at, path.size());
  }
  std::vector<std::string> stray;
  for (std::size_t i = 0; i < text.size();) {
    if (!latin(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && latin(text[end])) ++end;
    const std::string word = text.substr(i, end - i);
    const bool has_letter = word.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") !=
                            std::string::npos;
    if (has_letter && !kNames.contains(word)) stray.push_back(word);
    i = end;
  }
  return stray;
}

TEST(RefusalTexts, StrayLatinWordsAreFoundOutsideNamesAndPaths) {
  EXPECT_EQ(stray_latin_words("系统安全存储不可用，无法保存 Named 凭据", {}), std::vector<std::string>{"Named"});
  EXPECT_EQ(stray_latin_words("请把 cloudflared 放在 /a/b/binaries/x（或 /c）", {"/a/b/binaries/x", "/c"}),
            std::vector<std::string>{});
  EXPECT_EQ(stray_latin_words("改用不需要 API Key 的本地模型", {}), (std::vector<std::string>{"API", "Key"}));
}

TEST(RefusalsProcess, MissingPartsAreRefusedWithTheCodeAndStepsThatSaySo) {
  LinkedProgram linked("refusals-process", "https://refusals-1.trycloudflare.com");
  ASSERT_TRUE(linked.linked()) << "could not link the program";
  // No session bus: no credential store can be reached.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  const fs::path folder = linked.program().parent_path();
  const fs::path client = folder / "binaries" / "cloudflared";
  const fs::path aside = folder / "cloudflared.aside";
  fs::rename(client, aside);
  OmbrixProcess app(std::nullopt, {}, linked.program());
  ASSERT_TRUE(app.ready()) << app.skip_reason();

  const std::string client_steps = "未找到隧道客户端程序 cloudflared：请把它放在 " + client.string() + "（或 " +
                                   (folder / "cloudflared").string() +
                                   "）并设为可执行，然后重试开启远程访问，无需重启应用";
  struct Case {
    const char* name;
    const char* command;
    json input;
    const char* message;
    std::string next_step;
    bool client_in_place;
  };
  const json named = {{"hostname", "mcp.example.com"}, {"credential", "TOKEN"}};
  const json keyed = {{"capability", "embedding"}, {"mode", "custom"}, {"endpoint", "https://emb.example.com/v1"},
                      {"modelName", "e-3"},         {"apiKey", "sk-never-kept-31c"}};
  const Case cases[] = {
      {"tunnel client, quick", "tunnel_enable", {{"mode", "quick"}}, "隧道组件不可用", client_steps, false},
      {"tunnel client, named", "tunnel_enable", {{"mode", "named"}}, "隧道组件不可用", client_steps, false},
      {"store, named configure", "tunnel_named_configure", named, "系统凭据存储不可用，无法保存固定域名隧道凭据",
       kStoreSteps, false},
      {"store, named clear", "tunnel_named_clear", json::object(), "系统凭据存储不可用，无法清除固定域名隧道凭据",
       kStoreSteps, false},
      {"store, named enable", "tunnel_enable", {{"mode", "named"}}, "系统凭据存储不可用，无法读取固定域名隧道凭据",
       kStoreSteps, true},
      {"store, provider key", "knowledge_provider_save", keyed, "无法保存密钥",
       kStoreSteps + "；或改用不需要密钥的本地模型（ombrix invoke knowledge_model_download '{\"input\":{\"capability\":\"embedding\"}}'）", true},
  };
  for (const Case& c : cases) {
    if (c.client_in_place && fs::exists(aside)) fs::rename(aside, client);
    const InvokeAnswer answer = invoke_answered(c.command, {{"input", c.input}});
    EXPECT_EQ(answer.status, 1) << c.name << ": " << answer.text;
    const json error = answer.value();
    EXPECT_EQ(error, json({{"dataAffected", false},
                           {"errorCode", "RUNTIME_NOT_READY"},
                           {"message", c.message},
                           {"nextStep", c.next_step}}))
        << c.name;
    // A command's input is the command's own words, as a path is.
    const std::vector<std::string> paths = {client.string(), (folder / "cloudflared").string(),
                                            R"('{"input":{"capability":"embedding"}}')"};
    EXPECT_EQ(stray_latin_words(error.value("message", ""), paths), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(stray_latin_words(error.value("nextStep", ""), paths), std::vector<std::string>{}) << c.name;
  }
  // Refused, and nothing taken in its place.
  EXPECT_EQ(invoke_answered("tunnel_status").value(), json({{"state", "off"}, {"mode", "quick"}}));
  EXPECT_EQ(invoke_answered("knowledge_providers_get").value()["embedding"]["hasCredential"], false);
  EXPECT_EQ(linked.read("args.log"), "");
}

// A file refused for its size says how big it is, beside the refusal.
TEST(RefusalsProcess, AFileOverTheImportLimitIsRecordedWithItsRealSize) {
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  const fs::path over = app.home() / "over.txt";
  std::ofstream(over) << "x";
  fs::resize_file(over, 200ull * 1024 * 1024 + 1);
  const InvokeAnswer added = invoke_answered("knowledge_add_files", json::object(), "--pick '" + over.string() + "'");
  ASSERT_EQ(added.status, 0) << added.text;
  const json files = added.value()["files"];
  ASSERT_EQ(files.size(), 1u) << added.text;
  EXPECT_EQ(files[0]["accepted"], false) << added.text;
  EXPECT_EQ(files[0]["byteLength"], 209715201) << added.text;
  EXPECT_EQ(files[0]["error"]["errorCode"], "PAYLOAD_TOO_LARGE") << added.text;
}

}  // namespace
