// What the engine program links: it hashes packages with its own SHA-256
// and draws ids from getrandom(2), so no crypto library may come back into
// its dynamic dependencies, or into the program itself where it is linked
// statically (each costs resident code pages in every engine process).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<std::string> output_lines(const std::string& command) {
  std::vector<std::string> out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) out.emplace_back(line);
  return out;
}

std::vector<std::string> needed_libraries(const std::vector<std::string>& dynamic_section) {
  std::vector<std::string> out;
  for (const std::string& text : dynamic_section) {
    if (text.find("(NEEDED)") == std::string::npos) continue;
    const auto open = text.find('['), close = text.find(']');
    if (open != std::string::npos && close != std::string::npos && close > open) {
      out.push_back(text.substr(open + 1, close - open - 1));
    }
  }
  return out;
}

TEST(EngineProgram, LinksNoCryptoLibrary) {
  const std::string program = OMBRIX_SIDECAR_PATH;
  const std::vector<std::string> dynamic_section = output_lines("readelf -d '" + program + "' 2>&1");
  ASSERT_FALSE(dynamic_section.empty()) << "readelf could not read " << program;
  const bool linked_statically = std::any_of(dynamic_section.begin(), dynamic_section.end(), [](const std::string& line) {
    return line.find("no dynamic section") != std::string::npos;
  });
  if (!linked_statically) {
    const std::vector<std::string> needed = needed_libraries(dynamic_section);
    ASSERT_FALSE(needed.empty()) << "readelf listed no dependencies of " << program;
    for (const std::string& library : needed) {
      EXPECT_EQ(library.find("libcrypto"), std::string::npos) << library;
      EXPECT_EQ(library.find("libssl"), std::string::npos) << library;
    }
    return;
  }
  // Every function of libcrypto's that anything calls starts at one of its
  // entry points' prefixes.
  const std::vector<std::string> symbols = output_lines("nm '" + program + "' 2>&1");
  ASSERT_GT(symbols.size(), 100u) << "nm could not list the symbols of " << program;
  for (const std::string& symbol : symbols) {
    EXPECT_EQ(symbol.find(" OPENSSL_"), std::string::npos) << symbol;
    EXPECT_EQ(symbol.find(" EVP_"), std::string::npos) << symbol;
    EXPECT_EQ(symbol.find(" CRYPTO_"), std::string::npos) << symbol;
  }
}

}  // namespace
