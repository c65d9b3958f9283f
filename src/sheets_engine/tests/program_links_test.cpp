// What the engine program links: it hashes packages with its own SHA-256
// and draws ids from getrandom(2), so no crypto library may come back into
// its dynamic dependencies (each costs resident code pages in every engine
// process).

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<std::string> needed_libraries(const std::string& program) {
  std::vector<std::string> out;
  const std::string command = "readelf -d '" + program + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    const std::string text(line);
    if (text.find("(NEEDED)") == std::string::npos) continue;
    const auto open = text.find('['), close = text.find(']');
    if (open != std::string::npos && close != std::string::npos && close > open) {
      out.push_back(text.substr(open + 1, close - open - 1));
    }
  }
  return out;
}

TEST(EngineProgram, LinksNoCryptoLibrary) {
  const std::vector<std::string> needed = needed_libraries(OMBRIX_SIDECAR_PATH);
  ASSERT_FALSE(needed.empty()) << "readelf listed no dependencies of " << OMBRIX_SIDECAR_PATH;
  for (const std::string& library : needed) {
    EXPECT_EQ(library.find("libcrypto"), std::string::npos) << library;
    EXPECT_EQ(library.find("libssl"), std::string::npos) << library;
  }
}

}  // namespace
