#include "knowledge/runtime/model_catalog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ombrix::knowledge::runtime {
namespace {

const std::string kDigest(64, 'a');

TEST(ModelCatalog, BuiltInTableKnowsNamesAndSizesButNoDigests) {
  const ModelCatalog catalog = built_in_model_catalog();
  EXPECT_EQ(catalog.descriptor(ModelKind::Embedding).total_bytes(), 587'044'141u);
  EXPECT_EQ(catalog.descriptor(ModelKind::Rerank).total_bytes(), 2'288'282'930u);
  EXPECT_EQ(catalog.descriptor(ModelKind::Rerank).file_names(),
            (std::vector<std::string>{"config.json", "model.onnx", "model.onnx.data", "special_tokens_map.json",
                                      "tokenizer.json", "tokenizer_config.json"}));
  for (const auto& model : catalog.models) {
    for (const auto& file : model.files) EXPECT_TRUE(file.sha256.empty()) << file.name;
  }
  EXPECT_EQ(model_file_url(catalog, catalog.descriptor(ModelKind::Embedding), "config.json"),
            catalog.hub_base + "/ombrix-models/bge-m3-onnx-int8/resolve/main/config.json");
}

TEST(ModelCatalog, SettingsDocumentOverridesHubDigestsAndSizes) {
  const auto document = nlohmann::json::parse(R"({"hubBase": "https://127.0.0.1:8443/", "caFile": "/tmp/ca.pem",
      "models": {"rerank": {"repository": "mirror/reranker",
                            "files": {"model.onnx": {"sha256": ")" + kDigest + R"(", "size": 12}}}}})");
  auto catalog = model_catalog_from_document(document);
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(catalog->hub_base, "https://127.0.0.1:8443");
  EXPECT_EQ(catalog->ca_file, std::optional<std::string>("/tmp/ca.pem"));
  const auto& rerank = catalog->descriptor(ModelKind::Rerank);
  EXPECT_EQ(rerank.repository, "mirror/reranker");
  EXPECT_EQ(rerank.files[1].sha256, kDigest);
  EXPECT_EQ(rerank.files[1].size, 12u);
  EXPECT_TRUE(rerank.files[0].sha256.empty());
}

TEST(ModelCatalog, FaultyDocumentsAreRefusedWhole) {
  const std::vector<std::string> refused = {
      R"([])",
      R"({"hubBase": "http://127.0.0.1"})",
      R"({"hubBase": "https://host/path"})",
      R"({"models": {"vision": {}}})",
      R"({"models": {"embedding": {"repository": "../escape"}}})",
      R"({"models": {"embedding": {"repository": "a/b/c"}}})",
      R"({"models": {"embedding": {"files": {"weights.bin": {"size": 1}}}}})",
      R"({"models": {"embedding": {"files": {"config.json": {"sha256": "ABC"}}}}})",
      R"({"models": {"embedding": {"files": {"config.json": {"size": -1}}}}})",
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(model_catalog_from_document(nlohmann::json::parse(text))) << text;
  }
}

TEST(ModelCatalog, CapabilityTextsAreExact) {
  EXPECT_EQ(model_kind_from_capability("embedding"), ModelKind::Embedding);
  EXPECT_EQ(model_kind_from_capability("rerank"), ModelKind::Rerank);
  EXPECT_EQ(model_kind_from_capability("Rerank"), std::nullopt);
  EXPECT_EQ(model_kind_from_capability(""), std::nullopt);
}

}  // namespace
}  // namespace ombrix::knowledge::runtime
