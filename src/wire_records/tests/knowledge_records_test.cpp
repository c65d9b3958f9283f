/*
 * Pins the JSON text that result_json_text writes for knowledge views, command results and the
 * progress event. Each table pairs written text with a literal and compares them as strings, so
 * key names, key order, omitted members and spacing all count. The two bare_ helpers build the
 * smallest views, which the tests fill in further or nest inside larger results.
 */
#include "wire_records/knowledge_records.h"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

// Leaves the optional members unset, so the written object holds just capability and status. Tests
// that need more set it on the returned copy.
ModelPreparationView bare_preparation(std::string capability) {
  ModelPreparationView view;
  view.capability = std::move(capability);
  view.status = "idle";
  return view;
}

// Sets the four strings that are written even for an unconfigured provider. The credential flag
// keeps its default, which the expected texts show as false, while endpoint, model name, masked
// key and load status stay out of the output.
ProviderSettingView bare_provider(std::string capability) {
  ProviderSettingView view;
  view.capability = std::move(capability);
  view.mode = "disabled";
  view.connection_status = "unknown";
  view.consent_status = "none";
  return view;
}

// Covers the single views twice where they have optional members: once bare, to show that unset
// members leave no key behind, and once filled, to show where each key goes.
TEST(KnowledgeRecords, ViewRecords) {
  ModelPreparationView downloading = bare_preparation("embedding");
  downloading.status = "downloading";
  downloading.current_file = "model.onnx";
  downloading.progress_percent = 42;
  // 5000000000 does not fit in 32 bits, so a narrower byte counter would change the written
  // digits.
  downloading.downloaded_bytes = 5000000000ULL;
  // The largest unsigned 64-bit value, 2^64 - 1. It must come out as these exact digits; passing
  // through a signed integer would give -1 and a double would round it.
  downloading.total_bytes = 18446744073709551615ULL;
  downloading.error_tag = "none";
  downloading.verify_stage = "sha";

  // Mode stays "disabled" from the helper although an endpoint and a credential are set: the
  // writer copies members as they are and does not derive one from another.
  ProviderSettingView remote = bare_provider("llm");
  remote.endpoint = "https://api.example.com";
  remote.model_name = "m";
  remote.has_credential = true;
  remote.masked_key = "sk-…1234";
  remote.load_status = "ok";

  // The written side owns its string because it is computed here, while the expected side can be a
  // view of a literal, which lives for the whole program. The accepted file has no error and so no
  // `error` key; the refused one nests the whole envelope, with its enum value written as
  // INVALID_ARGUMENT.
  const std::pair<std::string, std::string_view> cases[] = {
      {result_json_text(ImportFileEntry{"g1", "a.pdf", "pdf", 10, true, std::nullopt}),
       R"({"grantId":"g1","basename":"a.pdf","coarseType":"pdf","byteLength":10,"accepted":true})"},
      {result_json_text(ImportFileEntry{"g1", "a.exe", "other", 0, false,
                                        ErrorEnvelope{StableErrorCode::InvalidArgument, "不支持", "r-1",
                                                      false, "换一个"}}),
       R"({"grantId":"g1","basename":"a.exe","coarseType":"other","byteLength":0,"accepted":false,)"
       R"("error":{"errorCode":"INVALID_ARGUMENT","message":"不支持","requestId":"r-1","dataAffected":false,"nextStep":"换一个"}})"},
      {result_json_text(KnowledgeDocumentEntry{"k1", "A", "md", 3, "user", "failed", "坏了"}),
       R"({"docId":"k1","displayName":"A","coarseType":"md","byteLength":3,"origin":"user","parseStatus":"failed","failureMessage":"坏了"})"},
      {result_json_text(bare_provider("rerank")),
       R"({"capability":"rerank","mode":"disabled","hasCredential":false,"connectionStatus":"unknown","consentStatus":"none"})"},
      {result_json_text(remote),
       R"({"capability":"llm","mode":"disabled","endpoint":"https://api.example.com","modelName":"m",)"
       R"("hasCredential":true,"maskedKey":"sk-…1234","connectionStatus":"unknown","consentStatus":"none","loadStatus":"ok"})"},
      {result_json_text(RankingView{"auto", "off", "absent", true, "memory", "add RAM", "default"}),
       R"({"requestedMode":"auto","effectiveMode":"off","modelState":"absent","fallbackActive":true,)"
       R"("hardGateReason":"memory","resourceAdvice":"add RAM","source":"default"})"},
      {result_json_text(bare_preparation("rerank")), R"({"capability":"rerank","status":"idle"})"},
      {result_json_text(downloading),
       R"({"capability":"embedding","status":"downloading","currentFile":"model.onnx","progressPercent":42,)"
       R"("downloadedBytes":5000000000,"totalBytes":18446744073709551615,"errorTag":"none","verifyStage":"sha"})"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports every differing record.
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);

  // Without a locator, from_ranked fills in a fixed label, so the hit still carries text to show.
  // The unavailable flag is passed separately and is expected back as given.
  EXPECT_EQ(SearchHit::from_ranked("a.md", std::nullopt, true, "s", "o"),
            (SearchHit{"a.md", "位置不可用", true, "s", "o"}));
  // A locator that is present is kept word for word and not replaced by the fallback label.
  EXPECT_EQ(SearchHit::from_ranked("a.md", "第 3 页", false, "s", "o").locator_label, "第 3 页");
}

// Covers the outer results, where lists, optional objects and nested views have to keep the same
// key order and omission rules as the single views.
TEST(KnowledgeRecords, CommandResultsAndProgressEvent) {
  // Combines the two ways of having no text in one ranking view: the hard gate reason is nullopt
  // and its key disappears, while the resource advice is an empty string and is written as "".
  const KnowledgeProvidersResult providers{
      bare_provider("llm"), bare_provider("embedding"), bare_provider("rerank"),
      RankingView{"off", "off", "none", false, std::nullopt, "", "default"},
      ModelPreparationViews{bare_preparation("embedding"), bare_preparation("rerank")}};
  // An optional object is written whenever it is set, whatever it holds: rebuild progress {0, 0}
  // gives {"embedded":0,"total":0}, while an unset one leaves no key. Empty lists are written as
  // [], never dropped, so a reader can count on the key. Document counts are signed and -3 passes
  // through unchanged.
  const std::pair<std::string, std::string_view> cases[] = {
      {result_json_text(KnowledgeStatusResult{true, false, -3, true}),
       R"({"ready":true,"indexInvalid":false,"documentCount":-3,"llmConfigured":true})"},
      {result_json_text(KnowledgeDocumentListResult{"库", 0, {}, true}),
       R"({"libraryName":"库","total":0,"documents":[],"indexInvalid":true})"},
      {result_json_text(KnowledgeAddFilesResult{true, {}}), R"({"cancelled":true,"files":[]})"},
      {result_json_text(KnowledgeRemoveResult{false, true}), R"({"cancelled":false,"removed":true})"},
      {result_json_text(KnowledgeSearchResult{true, "unavailable", 0, 0, {}}),
       R"({"noEvidence":true,"conflictDetection":"unavailable","fragmentCount":0,"documentCount":0,"hits":[]})"},
      {result_json_text(KnowledgeSearchResult{false, "none", 2, 1, {{"a.md", "L1", false, "x", "user"}}}),
       R"({"noEvidence":false,"conflictDetection":"none","fragmentCount":2,"documentCount":1,)"
       R"("hits":[{"basename":"a.md","locatorLabel":"L1","locatorUnavailable":false,"snippet":"x","origin":"user"}]})"},
      {result_json_text(KnowledgeRebuildResult{"failed"}), R"({"state":"failed"})"},
      {result_json_text(KnowledgeRebuildResult{"running", KnowledgeRebuildProgress{64, 300}}),
       R"({"state":"running","progress":{"embedded":64,"total":300}})"},
      {result_json_text(KnowledgeStatusResult{false, true, 4, false, KnowledgeRebuildProgress{0, 0},
                                              EmbeddingProviderStatus{"unreachable", "error_kind=connect"}}),
       R"({"ready":false,"indexInvalid":true,"documentCount":4,"llmConfigured":false,"rebuild":{"embedded":0,"total":0},)"
       R"("embeddingProvider":{"reach":"unreachable","failure":"error_kind=connect"}})"},
      {result_json_text(KnowledgeStatusResult{true, false, 1, false, std::nullopt, EmbeddingProviderStatus{"reachable", {}}}),
       R"({"ready":true,"indexInvalid":false,"documentCount":1,"llmConfigured":false,"embeddingProvider":{"reach":"reachable"}})"},
      {result_json_text(providers),
       R"({"llm":{"capability":"llm","mode":"disabled","hasCredential":false,"connectionStatus":"unknown","consentStatus":"none"},)"
       R"("embedding":{"capability":"embedding","mode":"disabled","hasCredential":false,"connectionStatus":"unknown","consentStatus":"none"},)"
       R"("rerank":{"capability":"rerank","mode":"disabled","hasCredential":false,"connectionStatus":"unknown","consentStatus":"none"},)"
       R"("ranking":{"requestedMode":"off","effectiveMode":"off","modelState":"none","fallbackActive":false,"resourceAdvice":"","source":"default"},)"
       R"("modelPreparation":{"embedding":{"capability":"embedding","status":"idle"},"rerank":{"capability":"rerank","status":"idle"}}})"},
      {result_json_text(ProviderTestResult{false, "检查地址"}), R"({"connected":false,"nextStep":"检查地址"})"},
      {result_json_text(KnowledgeModelDownloadResult{bare_preparation("rerank")}),
       R"({"preparation":{"capability":"rerank","status":"idle"}})"},
      {result_json_text(KnowledgeModelResult{true, std::nullopt}), R"({"cancelled":true})"},
      {result_json_text(KnowledgeModelResult{false, bare_preparation("embedding")}),
       R"({"cancelled":false,"preparation":{"capability":"embedding","status":"idle"}})"},
      {result_json_text(KnowledgeModelCancelResult{true}), R"({"cancelled":true})"},
      {result_json_text(ModelPreparationProgress{bare_preparation("embedding")}),
       R"({"preparation":{"capability":"embedding","status":"idle"}})"},
  };
  // Compares whole strings, so a reordered key fails just as a wrong value does, even though both
  // texts would parse to equal JSON objects.
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace ombrix
