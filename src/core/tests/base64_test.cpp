#include "core/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrix {
namespace {

TEST(Base64, CanonicalTextOnly) {
  for (std::string bytes : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("\x00\xff\x10 binary", 10)}) {
    std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size(), base64_length(bytes.size()));
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  for (const char* bad : {"Zm9vYg=", "Zm9vYh==", "Zm9vY===", "Zm9v\n", "Zm=v", "Zm9vYg-_", "=AAA"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(Base64, DecodingIsStrictAboutPaddingAndAlphabet) {
  EXPECT_EQ(base64_decode("TWFu"), "Man");
  EXPECT_EQ(base64_decode("TWE="), "Ma");
  EXPECT_EQ(base64_decode("TQ=="), "M");
  EXPECT_EQ(base64_decode(""), "");
  for (const char* bad : {"TWE", "T===", "TW=u", "TWFu\n", "TW-u"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace ombrix
