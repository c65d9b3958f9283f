/*
 * Pins the figures and the JSON text that report how far a model has come towards being ready. One
 * table feeds byte counts to the percent calculation. The other builds records through the
 * default, report and loaded functions and serializes each into a progress event.
 */
#include "knowledge/runtime/preparation_record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ombrix::knowledge::runtime {
namespace {

TEST(ProgressPercent, IsBoundedAndNeverOverflows) {
  struct Case {
    std::uint64_t downloaded, total;
    std::uint8_t percent;
  };
  // The share is rounded down: 2 of 3 gives 66, and one byte short of 587'044'141 stays at 99. A
  // total of zero gives 0, and a count above its total is capped at 100. For 1ull << 62 bytes a
  // plain multiplication by 100 would not fit in 64 bits.
  for (const Case& c : std::vector<Case>{{0, 0, 0},
                                         {5, 0, 0},
                                         {1, 3, 33},
                                         {2, 3, 66},
                                         {300, 200, 100},
                                         {1ull << 62, 10, 100},
                                         {587'044'141, 587'044'141, 100},
                                         {587'044'140, 587'044'141, 99}}) {
    EXPECT_EQ(progress_percent(c.downloaded, c.total), c.percent) << c.downloaded << "/" << c.total;
  }
}

TEST(ModelPrepProgressPayload, KeysFollowTheRecordAndAbsentValuesAreLeftOut) {
  struct Case {
    const char* name;
    PreparationRecord record;
    const char* json;
  };
  // A reported zero is written, as in the download start, while a value that was not set loses its
  // key. The size argument serves only where the report brings no total: the download start passes
  // 9 but prints the reported 0.
  const std::vector<Case> cases = {
      {"default record", default_preparation_record(ModelKind::Embedding, 587'044'141),
       R"({"capability":"embedding","status":"verifying","currentFile":"config.json","totalBytes":587044141,"verifyStage":"recheck"})"},
      {"failed report", record_for_report(ModelKind::Rerank, 2'288'282'930,
                                          ModelReadiness::failed(prep_error::download_failed())),
       R"({"capability":"rerank","status":"failed","totalBytes":2288282930,"errorTag":"download_failed"})"},
      {"download start keeps a zero percent",
       record_for_report(ModelKind::Embedding, 9, ModelReadiness::downloading(0, 0, "config.json")),
       R"({"capability":"embedding","status":"downloading","currentFile":"config.json","progressPercent":0,"downloadedBytes":0,"totalBytes":0})"},
      {"package check", record_for_report(ModelKind::Rerank, 7, ModelReadiness::verifying(VerifyStage::Package, "model.onnx")),
       R"({"capability":"rerank","status":"verifying","currentFile":"model.onnx","totalBytes":7,"verifyStage":"package"})"},
      {"installed waits for the engine", record_for_report(ModelKind::Rerank, 7, ModelReadiness::installed()),
       R"({"capability":"rerank","status":"verifying","currentFile":"config.json","totalBytes":7,"verifyStage":"recheck"})"},
      {"loaded", loaded_preparation_record(ModelKind::Embedding, 11),
       R"({"capability":"embedding","status":"loaded","totalBytes":11})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is on text, not on parsed JSON, so a changed key order fails too.
    EXPECT_EQ(model_prep_progress_event(c.record), std::string(R"({"preparation":)") + c.json + "}");
  }
}

}  // namespace
}  // namespace ombrix::knowledge::runtime
