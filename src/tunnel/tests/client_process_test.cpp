#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "tunnel/client_process.h"
#include "tunnel/tests/stand_in_client.h"

namespace ombrix::tunnel {
namespace {

namespace fs = std::filesystem;
using testing::StandInClient;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 0777;
}

TEST(QuickTunnelUrl, FindsTheFirstLowerCaseMatch) {
  struct Case {
    std::string line;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"2024 INF |  https://calm-river-12.trycloudflare.com   |", "https://calm-river-12.trycloudflare.com"},
      {"see https://a.trycloudflare.com/x and https://b.trycloudflare.com", "https://a.trycloudflare.com"},
      {"https://Calm.trycloudflare.com", std::nullopt},
      {"https://a.b.trycloudflare.com", std::nullopt},
      {"https://.trycloudflare.com https://ok.trycloudflare.com", "https://ok.trycloudflare.com"},
      {"http://plain.trycloudflare.com", std::nullopt},
      {"https://x.trycloudflare.co", std::nullopt},
      {"https://x.trycloudflareXcom", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = find_quick_tunnel_url(c.line);
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.url) << c.line;
  }
}

TEST(RegisteredConnectionLine, IsAnExactSubstring) {
  EXPECT_TRUE(is_registered_connection_line("2024-01-01T00:00:00Z INF Registered tunnel connection connIndex=0"));
  EXPECT_FALSE(is_registered_connection_line("INF registered tunnel connection"));
  EXPECT_FALSE(is_registered_connection_line("ERR Registered tunnel connection"));
}

TEST(TunnelCommand, QuickAndNamedCommandLines) {
  StandInClient client({"exit"});
  auto quick = build_tunnel_command(client.client_path(), QuickLaunch{}, client.token_folder(), os_random_source());
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(quick->args, (std::vector<std::string>{"tunnel", "--url", "http://127.0.0.1:17689", "--no-autoupdate"}));
  EXPECT_FALSE(quick->token_file.has_value());

  fs::path token_path;
  {
    auto named = build_tunnel_command(client.client_path(), NamedLaunch{"host.example.org", "tok\n"},
                                      client.token_folder(), os_random_source());
    ASSERT_TRUE(named.ok()) << named.error().message;
    ASSERT_TRUE(named->token_file.has_value());
    token_path = named->token_file->path();
    EXPECT_EQ(named->args, (std::vector<std::string>{"tunnel", "--no-autoupdate", "run", "--token-file",
                                                     token_path.string()}));
    EXPECT_EQ(token_path.parent_path(), client.token_folder());
    EXPECT_EQ(token_path.filename().string().size(), 52u);
    EXPECT_EQ(read_file(token_path), "tok\n");  // exactly the credential
    EXPECT_EQ(mode_of(token_path), 0600u);
    EXPECT_EQ(mode_of(client.token_folder()), 0700u);
  }
  EXPECT_FALSE(fs::exists(token_path)) << "a discarded command leaves its credential file behind";
}

TEST(TokenFile, RefusesAFolderOpenToOthersOrALink) {
  StandInClient client({"exit"});
  const fs::path open_folder = client.token_folder().parent_path() / "open";
  fs::create_directory(open_folder);
  ::chmod(open_folder.c_str(), 0755);
  EXPECT_FALSE(create_token_file(open_folder, "x", os_random_source()).ok());

  const fs::path private_folder = client.token_folder().parent_path() / "private";
  fs::create_directory(private_folder);
  ::chmod(private_folder.c_str(), 0700);
  const fs::path link = client.token_folder().parent_path() / "link";
  fs::create_directory_symlink(private_folder, link);
  EXPECT_FALSE(create_token_file(link, "x", os_random_source()).ok());
  EXPECT_TRUE(fs::is_empty(private_folder));
}

TEST(TokenFile, NameClashesRetryThenGiveUp) {
  StandInClient client({"exit"});
  DeterministicRandomSource first(7);
  auto made = create_token_file(client.token_folder(), "a", first);
  ASSERT_TRUE(made.ok());
  DeterministicRandomSource replay(7);  // draws the same name again
  auto second = create_token_file(client.token_folder(), "b", replay);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_NE(*second, *made);

  class Constant final : public RandomSource {
   public:
    void fill(std::span<std::uint8_t> bytes) override { std::fill(bytes.begin(), bytes.end(), 0x11); }
  } constant;
  ASSERT_TRUE(create_token_file(client.token_folder(), "c", constant).ok());
  auto exhausted = create_token_file(client.token_folder(), "d", constant);
  ASSERT_FALSE(exhausted.ok());
  EXPECT_EQ(exhausted.error().message, "tunnel token file random suffix exhausted");
}

TEST(TokenFile, GuardedRemovalAndSweep) {
  StandInClient client({"exit"});
  const fs::path folder = client.token_folder();
  auto token = create_token_file(folder, "secret", os_random_source());
  ASSERT_TRUE(token.ok());
  const fs::path stale = folder / "ombrix-tunnel-token-0123";
  std::ofstream(stale) << "old";
  const fs::path foreign = folder / "notes.txt";
  std::ofstream(foreign) << "keep";
  const fs::path bare = folder / "ombrix-tunnel-token-";
  std::ofstream(bare) << "keep";
  const fs::path target = folder / "target";
  std::ofstream(target) << "keep";
  const fs::path link = folder / "ombrix-tunnel-token-link";
  fs::create_symlink(target, link);
  const fs::path sub = folder / "ombrix-tunnel-token-folder";
  fs::create_directory(sub);

  struct Refusal {
    fs::path path;
    std::string message;
  };
  for (const auto& r : {Refusal{foreign, "refusing to remove a non-credential file"},
                        Refusal{bare, "refusing to remove a non-credential file"},
                        Refusal{link, "refusing to remove a file that is not an owned regular file"},
                        Refusal{sub, "refusing to remove a file that is not an owned regular file"}}) {
    auto removed = remove_token_file(r.path);
    ASSERT_FALSE(removed.ok()) << r.path;
    EXPECT_EQ(removed.error().message, r.message);
  }

  EXPECT_EQ(sweep_stale_token_files(folder), 2u);
  EXPECT_FALSE(fs::exists(*token));
  EXPECT_FALSE(fs::exists(stale));
  for (const auto& kept : {foreign, bare, target, sub}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(sweep_stale_token_files(folder / "missing"), 0u);
}

TEST(ClientPath, ResolutionOrder) {
  StandInClient client({"exit"});
  const fs::path app = client.executable().parent_path();
  const fs::path beside = app / "cloudflared";
  const fs::path above = app.parent_path() / "binaries" / "cloudflared";
  fs::create_directories(above.parent_path());
  std::ofstream(above) << "";
  EXPECT_EQ(resolve_client_path(client.executable()), client.client_path());
  fs::remove(client.client_path());
  fs::create_directory(beside);  // a folder by that name is no client
  EXPECT_EQ(resolve_client_path(client.executable()), above);
  fs::remove(beside);
  std::ofstream(beside) << "";
  EXPECT_EQ(resolve_client_path(client.executable()), beside);
  fs::remove(beside);
  fs::remove(above);
  EXPECT_EQ(resolve_client_path(client.executable()), std::nullopt);
}

}  // namespace
}  // namespace ombrix::tunnel
