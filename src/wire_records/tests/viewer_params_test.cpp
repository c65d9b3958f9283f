#include "wire_records/viewer_params.h"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

template <RecordType T>
std::string refusal(const PathParams& params) {
  auto read = from_path_params<T>(params);
  return read.ok() ? "<read>" : read.error().message;
}

TEST(ViewerParams, CapturedSegments) {
  auto asset = from_path_params<AppSessionAssetPath>(
      PathParams{{"app", "sheets"}, {"public_session_id", "p1"}, {"asset_path", "js/app.js"}});
  ASSERT_TRUE(asset.ok());
  EXPECT_EQ(*asset, (AppSessionAssetPath{"sheets", "p1", "js/app.js"}));

  auto extra = from_path_params<AppPath>(PathParams{{"public_session_id", "p1"}, {"app", ""}});
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(extra->app, "");

  EXPECT_EQ(refusal<AppPath>({}), "missing field `app`");
  EXPECT_EQ(refusal<AppSessionPath>({{"app", "docs"}}), "missing field `public_session_id`");
  EXPECT_EQ(refusal<AppSessionAssetPath>({{"asset_path", "a"}, {"public_session_id", "p"}}),
            "missing field `app`");
  EXPECT_EQ(refusal<AppSessionPath>({{"app", "a"}, {"app", "b"}, {"public_session_id", "p"}}),
            "duplicate field `app`");
}

}  // namespace
}  // namespace ombrix
