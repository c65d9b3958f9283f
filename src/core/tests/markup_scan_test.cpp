#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/markup_scan.h"

namespace ombrix {
namespace {

TEST(MarkupScan, EachConstructEndsWhereItsOwnTerminatorIs) {
  constexpr std::size_t npos = std::string_view::npos;
  const struct {
    std::string_view text;
    std::size_t end;
  } cases[] = {
      {"<a href='>'>x", 12},
      {R"(<!ENTITY e "a>b">rest)", 17},
      {"<!-- > ]> -->after", 13},
      {"<?pi ]> LEAK ?>after", 15},
      {"<![CDATA[ > ]]>after", 15},
      {"<a title=\"never closed>", npos},
      {"<!-- never closed", npos},
      {"<?pi", npos},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(markup_construct_end(c.text, 0), c.end) << c.text;
  }
  EXPECT_EQ(markup_construct_end("x<b>y", 1), 4u);
}

}  // namespace
}  // namespace ombrix
