#include "knowledge/runtime/model_download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "knowledge/runtime/tests/runtime_test_support.h"

namespace ombrix::knowledge::runtime {
namespace {

using namespace test;

// Members are initialised in declaration order: catalog needs the server's origin and models needs
// the temporary folder, so server and dir have to stay above them. GoogleTest builds a new fixture
// for each test, which also resets cancel and records.
struct DownloadFixture : ::testing::Test {
  HttpsUpdateServer server;
  TempDir dir;
  ModelCatalog catalog = tiny_catalog(server.origin());
  std::filesystem::path models = dir.path() / "models";
  std::vector<PreparationRecord> records;
  std::atomic<bool> cancel{false};

  // The total is looked up when a report arrives, not when the reporter is made, so edits a test
  // makes to the catalog beforehand are taken into account. The lambda captures this and must not
  // outlive the fixture.
  ReadinessReporter reporter(ModelKind kind) {
    return [this, kind](const ModelReadiness& readiness) {
      records.push_back(record_for_report(kind, catalog.descriptor(kind).total_bytes(), readiness));
    };
  }
  JobOutcome download(ModelKind kind) {
    return download_model(posix_file_system(), catalog, models, catalog.descriptor(kind), cancel, reporter(kind));
  }
  // An installed folder that no longer verifies: one file differs.
  void install_stale(ModelKind kind) {
    // All files are written correctly first and then one is overwritten, so the folder fails on
    // the content of config.json alone. Without that fault the download would end early, as it
    // does for an intact model.
    const auto& model = catalog.descriptor(kind);
    write_model_files(models / model.folder_name, model);
    test_support::write_whole_file(models / model.folder_name / "config.json", "{\"stale\":true}");
  }
};

TEST_F(DownloadFixture, FetchesEveryFileInOrderAndPublishesTheVerifiedFolder) {
  const auto& model = catalog.descriptor(ModelKind::Embedding);
  serve_model(server, model);
  install_stale(ModelKind::Embedding);

  const JobOutcome outcome = download(ModelKind::Embedding);

  ASSERT_EQ(outcome.end, JobEnd::Installed) << outcome.error.code;
  std::vector<std::string> expected_targets;
  for (const auto& file : model.files) expected_targets.push_back(hub_path(model, file.name));
  // Comparing the whole list catches a wrong order, a repeated request and a surplus one alike.
  EXPECT_EQ(server.targets(), expected_targets);
  for (const auto& file : model.files) {
    EXPECT_EQ(test_support::read_whole_file(models / "embed" / file.name), tiny_content(ModelKind::Embedding, file.name));
  }
  EXPECT_FALSE(std::filesystem::exists(models / ".staging-embed"));
  EXPECT_FALSE(std::filesystem::exists(models / ".backup-embed"));
  EXPECT_TRUE(verify_model_cache(models, model));

  ASSERT_FALSE(records.empty());
  // The cache check is reported before any fetching, since its result decides whether a download
  // is needed.
  EXPECT_EQ(records.front().status, "verifying");
  EXPECT_EQ(records.front().verify_stage, VerifyStage::Cache);
  EXPECT_EQ(records.back(), default_preparation_record(ModelKind::Embedding, model.total_bytes()));
  // The last byte count of a download report reaches the total.
  std::uint64_t last_downloaded = 0;
  for (const auto& record : records) {
    if (record.status == "downloading") {
      // Counts run across the whole model and do not restart with each file, so they may repeat
      // but not fall.
      EXPECT_GE(*record.downloaded_bytes, last_downloaded);
      last_downloaded = *record.downloaded_bytes;
    }
  }
  EXPECT_EQ(last_downloaded, model.total_bytes());
}

TEST_F(DownloadFixture, AnIntactInstalledModelIsNotFetchedAgain) {
  const auto& model = catalog.descriptor(ModelKind::Rerank);
  write_model_files(models / "rerank", model);
  EXPECT_EQ(download(ModelKind::Rerank).end, JobEnd::Installed);
  EXPECT_TRUE(server.targets().empty());
  // Just two records, the cache check and the final state, with no downloading record between
  // them.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1], default_preparation_record(ModelKind::Rerank, model.total_bytes()));
}

TEST_F(DownloadFixture, RedirectsToHttpsAreFollowed) {
  const auto& model = catalog.descriptor(ModelKind::Embedding);
  serve_model(server, model);
  // This has to come after serve_model, whose route for the same path it takes over.
  server.route(hub_path(model, "tokenizer.json"), ScriptedHttpsReply::redirect(server.origin() + "/cdn/tokenizer"));
  server.route("/cdn/tokenizer", ScriptedHttpsReply::ok(tiny_content(ModelKind::Embedding, "tokenizer.json")));
  EXPECT_EQ(download(ModelKind::Embedding).end, JobEnd::Installed);
  EXPECT_TRUE(verify_model_cache(models, model));
}

// One way for a download to go wrong. The reply function receives the correct content, so a case
// can build a bad body of a chosen size from it.
struct FailureCase {
  const char* name;
  const char* file;
  std::function<ScriptedHttpsReply(const std::string& good)> reply;
  const char* code;
  // Requests sent before the download stopped.
  std::size_t requests;
  // What the outcome names: the failing file (a transfer failure only) and
  // a part of its cause.
  bool names_file = false;
  const char* detail = "";
};

TEST_F(DownloadFixture, EveryFailureLeavesTheInstalledFolderAsItWas) {
  // The request counts follow the file order. tokenizer.json is fourth, so a 404 there stops after
  // 4 requests. A short body for the same file gives 5, because wrong content is noticed only when
  // the digests are checked after all five files have arrived. An oversized body, in contrast,
  // ends the transfer at once.
  const std::vector<FailureCase> cases = {
      {"not found", "tokenizer.json", [](const std::string&) { return ScriptedHttpsReply::status_only(404, "Not Found"); },
       "download_failed", 4, true, "HTTP 404"},
      {"server error", "config.json",
       [](const std::string&) { return ScriptedHttpsReply::status_only(503, "Unavailable"); }, "download_failed", 1,
       true, "HTTP 503"},
      {"body larger than the file's size", "special_tokens_map.json",
       [](const std::string& good) { return ScriptedHttpsReply::ok(good + "x"); }, "download_failed", 3, true,
       "exceeds"},
      {"declared length larger than the file's size", "config.json",
       [](const std::string& good) {
         auto reply = ScriptedHttpsReply::ok(good);
         // Only the declared length is wrong; the body is the right content. The expected result
         // is a transfer failure after the first request, not a digest failure.
         reply.content_length = std::to_string(good.size() + 1000);
         return reply;
       },
       "download_failed", 1, true, ""},
      {"redirect to plain http", "model_quantized.onnx",
       [](const std::string&) { return ScriptedHttpsReply::redirect("http://127.0.0.1:9/model"); }, "download_failed",
       2, true, ""},
      {"content that differs from its digest", "tokenizer_config.json",
       [](const std::string& good) { return ScriptedHttpsReply::ok(std::string(good.size(), 'z')); },
       "integrity_failed", 5},
      {"short body", "tokenizer.json",
       [](const std::string& good) { return ScriptedHttpsReply::ok(good.substr(0, good.size() / 2)); },
       "integrity_failed", 5},
  };
  const auto& model = catalog.descriptor(ModelKind::Embedding);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server per case makes the request count start at zero. The catalog has to be pointed at
    // it, since its hub_base still names the previous one.
    HttpsUpdateServer mirror;
    catalog.hub_base = mirror.origin();
    serve_model(mirror, model);
    mirror.route(hub_path(model, c.file), c.reply(tiny_content(ModelKind::Embedding, c.file)));
    // Clears what the previous case left, so the snapshot below describes only the freshly
    // installed stale folder.
    std::filesystem::remove_all(models);
    install_stale(ModelKind::Embedding);
    // Taken of the parent folder rather than of the model's own, so a staging or backup folder
    // left behind shows up as a difference too.
    const auto before = folder_snapshot(models);
    // The fixture is shared by all cases of the loop. Without this, an earlier case's failed
    // record could satisfy the checks below.
    records.clear();

    const JobOutcome outcome = download(ModelKind::Embedding);

    EXPECT_EQ(outcome.end, JobEnd::Failed);
    EXPECT_EQ(outcome.error.code, c.code);
    EXPECT_EQ(outcome.error.next_step, "retry the download once the network is back, or import a verified offline model package (ombrix invoke "
              "knowledge_model_import with the same capability and --pick PACKAGE-FOLDER)");
    EXPECT_EQ(folder_snapshot(models), before);
    EXPECT_EQ(mirror.targets().size(), c.requests);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().status, "failed");
    EXPECT_EQ(records.back().error_tag, std::optional<std::string>(c.code));
    EXPECT_EQ(outcome.file, c.names_file ? c.file : "");
    EXPECT_NE(outcome.detail.find(c.detail), std::string::npos) << outcome.detail;
    if (c.names_file) {
      EXPECT_FALSE(outcome.detail.empty());
    }
    EXPECT_EQ(outcome.detail.find("127.0.0.1"), std::string::npos) << "no address in " << outcome.detail;
  }
}

TEST_F(DownloadFixture, AModelWithoutKnownDigestsIsNeverFetched) {
  auto& model = catalog.models[static_cast<std::size_t>(ModelKind::Rerank)];
  serve_model(server, model);
  // The files are already being served when the digest is removed, so the refusal can only come
  // from the catalog entry. The request list further down confirms that it comes before any
  // traffic.
  model.files[2].sha256.clear();
  const JobOutcome outcome = download(ModelKind::Rerank);
  EXPECT_EQ(outcome.end, JobEnd::Failed);
  EXPECT_EQ(outcome.error.code, "integrity_failed");
  EXPECT_EQ(outcome.detail, "the model's digests are not configured");
  EXPECT_TRUE(server.targets().empty());
  EXPECT_FALSE(std::filesystem::exists(models / "rerank"));

  // The built-in rerank model has no published source at all.
  EXPECT_EQ(download_refusal(built_in_model_catalog().descriptor(ModelKind::Rerank)),
            "the model has no published download source");
  EXPECT_EQ(download_refusal(built_in_model_catalog().descriptor(ModelKind::Embedding)), "");
}

TEST_F(DownloadFixture, CancelInTheMiddleOfTheThirdFileStopsAtOnceAndKeepsTheInstalledFolder) {
  const auto& model = catalog.descriptor(ModelKind::Rerank);
  serve_model(server, model);
  auto slow = ScriptedHttpsReply::ok(tiny_content(ModelKind::Rerank, "model.onnx.data"));
  slow.trickle = std::chrono::milliseconds(100);  // 24 pieces: 2.4 s unless cancelled
  server.route(hub_path(model, "model.onnx.data"), slow);
  install_stale(ModelKind::Rerank);
  const auto before = folder_snapshot(models);

  const auto started = std::chrono::steady_clock::now();
  // Uses its own callback in place of the fixture's reporter, because the cancel has to happen
  // while download_model is still running.
  const JobOutcome outcome = download_model(
      posix_file_system(), catalog, models, model, cancel, [&](const ModelReadiness& readiness) {
        // The byte count is cumulative, so exceeding the first two sizes proves that part of the
        // third body has arrived. If those files had 10 and 20 bytes, the first report to cancel
        // would show at least 31. The file name alone could already match before any of its bytes
        // came in.
        if (readiness.tag == ModelReadiness::Tag::Downloading && readiness.file == "model.onnx.data" &&
            readiness.downloaded > model.files[0].size + model.files[1].size) {
          EXPECT_TRUE(std::filesystem::exists(models / ".staging-rerank" / "model.onnx.part"));
          cancel.store(true);
        }
      });

  EXPECT_EQ(outcome.end, JobEnd::Cancelled);
  // The limit lies below the 2.4 s that the full body takes, so a cancel noticed only at the end
  // of the file would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
  EXPECT_EQ(folder_snapshot(models), before);
  // The third request is the interrupted one; the other three files of the model are not asked
  // for.
  EXPECT_EQ(server.targets().size(), 3u);
}

// Partial files share the staging folder, so their names must not clash. Only the last extension
// is replaced, which keeps model.onnx (model.part) apart from model.onnx.data (model.onnx.part).
TEST(PartialDownloadPath, ReplacesTheLastExtension) {
  EXPECT_EQ(partial_download_path("/s/config.json"), std::filesystem::path("/s/config.part"));
  EXPECT_EQ(partial_download_path("/s/model.onnx"), std::filesystem::path("/s/model.part"));
  EXPECT_EQ(partial_download_path("/s/model.onnx.data"), std::filesystem::path("/s/model.onnx.part"));
}

}  // namespace
}  // namespace ombrix::knowledge::runtime
