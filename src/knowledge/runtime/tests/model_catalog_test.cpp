/*
 * Checks how the model table is built and changed. The built-in values come first, then a JSON
 * settings document laid over them, then documents that must be turned down, and last the mapping
 * from capability text to model kind. The override test ties the two sources together: a model the
 * document does not mention has to equal its built-in entry. The expected values are written out
 * literally, so a change to the built-in table has to be repeated here on purpose.
 */
#include "knowledge/runtime/model_catalog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ombrix::knowledge::runtime {
namespace {

// The parentheses select the count-and-character constructor, giving 64 times 'a'. That is the
// length and alphabet of a SHA-256 in hex, so the settings parser accepts it.
const std::string kDigest(64, 'a');

// The published INT8 BGE-M3 bundle at the one revision its digests belong
// to; the rerank bundle is published nowhere and so has neither.
TEST(ModelCatalog, BuiltInTablePinsThePublishedEmbeddingBundle) {
  const ModelCatalog catalog = built_in_model_catalog();
  EXPECT_EQ(catalog.hub_base, "https://huggingface.co");
  const auto& embedding = catalog.descriptor(ModelKind::Embedding);
  EXPECT_EQ(embedding.repository, "gpahal/bge-m3-onnx-int8");
  EXPECT_EQ(embedding.revision, "2b34e84df040034d4b9eabb62383a87c18955822");
  // The comparison below goes by index, so the order of the table is checked along with its names.
  const std::vector<std::pair<std::string, std::string>> digests = {
      {"config.json", "68bf436cb7a210655f599b3944065f12a81317291b32e78bd4338b5745cda63a"},
      {"model_quantized.onnx", "16de7ea1146ca427e14938ec3e9abfdcaff0e6ac76434cd693ac35d761250bcb"},
      {"special_tokens_map.json", "8c785abebea9ae3257b61681b4e6fd8365ceafde980c21970d001e834cf10835"},
      {"tokenizer.json", "249df0778f236f6ece390de0de746838ef25b9d6954b68c2ee71249e0a9d8fd4"},
      {"tokenizer_config.json", "b87c8703482b0300d3da30e201519aa641f6a450f5eb5bf1e624afbf70c74d80"},
  };
  // This must stop the test on a mismatch, because the loop indexes embedding.files up to
  // digests.size().
  ASSERT_EQ(embedding.files.size(), digests.size());
  for (std::size_t i = 0; i < digests.size(); ++i) {
    EXPECT_EQ(embedding.files[i].name, digests[i].first);
    EXPECT_EQ(embedding.files[i].sha256, digests[i].second) << digests[i].first;
  }
  // Index 1 is model_quantized.onnx, as the loop has just confirmed. The other four files account
  // for the remaining 17,085,645 bytes of the total.
  EXPECT_EQ(embedding.files[1].size, 569'958'496u);
  EXPECT_EQ(embedding.total_bytes(), 587'044'141u);
  EXPECT_TRUE(embedding.downloadable());
  EXPECT_EQ(model_file_url(catalog, embedding, "model_quantized.onnx"),
            "https://huggingface.co/gpahal/bge-m3-onnx-int8/resolve/2b34e84df040034d4b9eabb62383a87c18955822/"
            "model_quantized.onnx");

  const auto& rerank = catalog.descriptor(ModelKind::Rerank);
  // The sizes are known even though the digests are not. This sum is above 2,147,483,647, so a
  // signed 32-bit byte count could not hold it.
  EXPECT_EQ(rerank.total_bytes(), 2'288'282'930u);
  EXPECT_EQ(rerank.file_names(),
            (std::vector<std::string>{"config.json", "model.onnx", "model.onnx.data", "special_tokens_map.json",
                                      "tokenizer.json", "tokenizer_config.json"}));
  for (const auto& file : rerank.files) EXPECT_TRUE(file.sha256.empty()) << file.name;
  EXPECT_TRUE(rerank.repository.empty());
  EXPECT_FALSE(rerank.downloadable());
}

TEST(ModelCatalog, SettingsDocumentOverridesHubDigestsAndSizes) {
  const auto document = nlohmann::json::parse(R"({"hubBase": "https://127.0.0.1:8443/", "caFile": "/tmp/ca.pem",
      "models": {"rerank": {"repository": "mirror/reranker", "revision": "v2",
                            "files": {"model.onnx": {"sha256": ")" + kDigest + R"(", "size": 12}}}}})");
  auto catalog = model_catalog_from_document(document);
  ASSERT_TRUE(catalog) << catalog.error();
  // The trailing slash of the document's hubBase is dropped, which lets model_file_url join the
  // parts with a single slash.
  EXPECT_EQ(catalog->hub_base, "https://127.0.0.1:8443");
  EXPECT_EQ(catalog->ca_file, std::optional<std::string>("/tmp/ca.pem"));
  const auto& rerank = catalog->descriptor(ModelKind::Rerank);
  EXPECT_EQ(rerank.repository, "mirror/reranker");
  // The document names the file and the table keeps its order: model.onnx is still index 1, and
  // config.json at index 0 stays without a digest.
  EXPECT_EQ(rerank.files[1].sha256, kDigest);
  EXPECT_EQ(rerank.files[1].size, 12u);
  EXPECT_TRUE(rerank.files[0].sha256.empty());
  EXPECT_FALSE(rerank.downloadable()) << "one digest is still unknown";
  EXPECT_EQ(model_file_url(*catalog, rerank, "model.onnx"), "https://127.0.0.1:8443/mirror/reranker/resolve/v2/model.onnx");
  // Members the document leaves out keep the built-in values.
  EXPECT_EQ(catalog->descriptor(ModelKind::Embedding), built_in_model_catalog().descriptor(ModelKind::Embedding));
}

TEST(ModelCatalog, FaultyDocumentsAreRefusedWhole) {
  // Each entry is well-formed JSON with one fault, so a refusal comes from the catalog's own
  // checks: root type, scheme and path of the hub, known model kinds, shape of repository and
  // revision, known file names, digest format and size range.
  const std::vector<std::string> refused = {
      R"([])",
      R"({"hubBase": "http://127.0.0.1"})",
      R"({"hubBase": "https://host/path"})",
      R"({"models": {"vision": {}}})",
      R"({"models": {"embedding": {"repository": "../escape"}}})",
      R"({"models": {"embedding": {"repository": "a/b/c"}}})",
      R"({"models": {"embedding": {"revision": "../main"}}})",
      R"({"models": {"embedding": {"revision": "a/b"}}})",
      R"({"models": {"embedding": {"revision": ""}}})",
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
  // The match is case-sensitive, and unknown text gives no value rather than a default kind.
  EXPECT_EQ(model_kind_from_capability("Rerank"), std::nullopt);
  EXPECT_EQ(model_kind_from_capability(""), std::nullopt);
}

}  // namespace
}  // namespace ombrix::knowledge::runtime
