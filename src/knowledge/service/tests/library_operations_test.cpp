/*
 * Checks the knowledge service's answers, down to exact user messages and JSON texts, for search,
 * status, listing, import, removal, reindex, rebuild and model commands. The fixture builds one
 * service over fakes it also keeps hold of, so a test scripts a fake's fields, calls the service,
 * then reads both the result and what the fakes recorded. A scripted field stays set until the
 * test changes it, which makes the order of statements inside a test matter. The plain tests need
 * no service: they call the free functions for shaping hits and for admitting import files
 * directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "knowledge/service/knowledge_service.h"
#include "wire_records/result_writing.h"
#include "service_fakes.h"
#include "test_support/temp_dir.h"

namespace ombrix::knowledge {
namespace {

namespace fs = std::filesystem;
using testing::FakeLibrary;
using testing::FakeModels;
using testing::FakeRuntime;

// The documents a search request is scoped by, sorted; it carries them as
// the shared set only, never as an id list.
std::vector<std::string> scoped_documents(const RetrievalRequest& request) {
  // Each expectation is paired with a plain return because gtest's fatal ASSERT macros need a
  // function returning void. Without the returns, a missing scope or set would be dereferenced
  // below and crash the run instead of reporting a failure.
  EXPECT_TRUE(request.scope.has_value());
  if (!request.scope) return {};
  EXPECT_FALSE(request.scope->doc_ids.has_value());
  EXPECT_NE(request.scope->documents, nullptr);
  if (!request.scope->documents) return {};
  const auto& set = *request.scope->documents->key_prefixes();
  std::vector<std::string> ids(set.begin(), set.end());
  // Sorting lets callers compare with a literal list whatever order the set iterates in. An empty
  // result can mean an empty scope, but a missing scope has already failed the test above.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Stands in for the file dialog. An unset answer is what the service reports as a cancelled
// import, and the count lets a test prove that a refusal came before the dialog opened.
class ScriptedPicker final : public KnowledgeFilePicker {
 public:
  std::optional<std::vector<fs::path>> answer;
  int asked = 0;
  ServiceResult<std::optional<std::vector<fs::path>>> pick_files() override {
    ++asked;
    return answer;
  }
};

class ScriptedConfirmer final : public RemovalConfirmer {
 public:
  // Confirmed is the default, so tests about what follows a confirmation need not set it.
  RemovalAnswer answer = RemovalAnswer::Confirmed;
  // Keeps the names in the order they were asked with, which shows both what the user would be
  // shown and how often a dialog was raised.
  std::vector<std::string> asked;
  ServiceResult<RemovalAnswer> confirm_removal(const std::string& display_name) override {
    asked.push_back(display_name);
    return answer;
  }
};

// Stands in for the folder dialog of a model import. As with the file picker, an unset answer
// reads as cancelled and the count shows whether the dialog was reached.
class ScriptedFolder final : public ModelFolderPicker {
 public:
  std::optional<fs::path> answer;
  int asked = 0;
  ServiceResult<std::optional<fs::path>> pick_folder() override {
    ++asked;
    return answer;
  }
};

// gtest constructs a new fixture for each test, so fake state never carries over between tests.
// Members are destroyed in reverse order of declaration: the service goes first and the temporary
// folder, whose path it was given, goes last. Keep that order when adding members.
class LibraryTest : public ::testing::Test {
 protected:
  test_support::TempDir data;
  std::shared_ptr<FakeLibrary> library = std::make_shared<FakeLibrary>();
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  std::shared_ptr<FakeModels> models = std::make_shared<FakeModels>();
  std::shared_ptr<KnowledgeService> service;

  void SetUp() override {
    KnowledgeServiceDeps d;
    d.library = library;
    d.runtime = runtime;
    d.models = models;
    d.credentials = std::make_shared<platform::InMemoryCredentialStore>();
    // Answers no value for any variable name, so what is set in the environment of the machine
    // running the tests does not come in through this lookup.
    d.environment = [](const char*) { return std::optional<std::string>(); };
    // The service gets a subfolder of the temporary directory, which keeps its own data apart from
    // the import files that tests write directly into that directory.
    service = KnowledgeService::apply_saved_llm_provider(d, data.path() / "knowledge");
  }
  fs::path file(const std::string& name, std::size_t bytes = 5) {
    const fs::path path = data.path() / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file has its full length before the path is returned. The default of 5 bytes is the
    // byteLength that the import tests expect.
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'a');
    return path;
  }
  static RetrievalHit hit(std::string doc, std::string text, std::optional<SourceExcerpt> excerpt = std::nullopt) {
    RetrievalHit h;
    // The chunk id is built from the document id before the id is moved away on the next line;
    // swapping the two would build it from a moved-from string.
    h.chunk_id = doc + "#c";
    h.doc_id = std::move(doc);
    h.text = std::move(text);
    // None of the tests expects this name, so a shaped hit that took its basename from here would
    // fail the basename checks.
    h.filename = "from-hit.txt";
    h.source_reference = std::move(excerpt);
    return h;
  }
};

// --- Shaping ---

TEST(SearchShaping, TruncatesByCharacters) {
  // The limit is inclusive: exactly 2000 characters come back unchanged, while 2001 are cut to
  // 2000 and gain an ellipsis on top, so a cut text is one character longer than the limit.
  EXPECT_EQ(truncate_chars_with_ellipsis(std::string(2000, 'x'), 2000), std::string(2000, 'x'));
  EXPECT_EQ(truncate_chars_with_ellipsis(std::string(2001, 'x'), 2000), std::string(2000, 'x') + "…");
  // The four characters take twelve bytes in UTF-8. A limit of 2 keeps two whole characters, six
  // bytes, where a cut by bytes would split the first one.
  EXPECT_EQ(truncate_chars_with_ellipsis("中文字符", 2), "中文…");
  EXPECT_EQ(truncate_chars_with_ellipsis("", 2), "");
}

// A range whose ends are equal collapses to one number, so pages 3 to 3 read as page 3. For DOCX a
// heading path wins over the paragraph range: paragraphs 2 to 7 under two headings show the joined
// headings, and the numbers appear when the path is empty. An unavailable locator has no label at
// all, not an empty one.
TEST(SearchShaping, LabelsEachLocatorKind) {
  const std::vector<std::pair<SourceLocator, std::optional<std::string>>> cases = {
      {PdfPagesLocator{3, 3}, "第 3 页"},
      {PdfPagesLocator{3, 5}, "第 3–5 页"},
      {DocxLocator{2, 7, {"第一章", "背景"}}, "第一章 / 背景"},
      {DocxLocator{4, 4, {}}, "第 4 段"},
      {DocxLocator{4, 6, {}}, "第 4–6 段"},
      {TextLinesLocator{1, 9}, "第 1–9 行"},
      {CsvRowsLocator{2, 2}, "第 2 行"},
      {XlsxRowsLocator{"Sheet1", 2, 9}, "「Sheet1」第 2–9 行"},
      {UnavailableLocator{}, std::nullopt},
  };
  for (const auto& [locator, label] : cases) EXPECT_EQ(source_locator_label(locator), label) << locator.kind();
}

TEST(SearchShaping, BudgetStopsAtTheFirstHitThatWouldOverrunIt) {
  std::vector<RetrievalHit> hits;
  // Each text of 2001 characters is shaped to 2000 plus the ellipsis. Nine such hits take 18009
  // characters and a tenth would bring the total to 20010, so the cut falls after the ninth.
  for (int i = 0; i < 12; ++i) {
    RetrievalHit h;
    h.doc_id = "d" + std::to_string(i);
    h.text = std::string(2001, 'x');
    hits.push_back(h);
  }
  // A short hit after the cut is dropped too.
  hits[10].text = "short";
  // These hits set no filename and no source reference, the second argument is empty and the
  // predicate accepts any document. What the checks below see is therefore the budget at work and
  // the fallback values for name, origin and locator.
  auto shaped = shape_search_hits(hits, {}, [](const std::string&) { return true; });
  ASSERT_EQ(shaped.size(), 9u);
  // size() counts bytes and the ellipsis is three of them in UTF-8, hence its string size is added
  // and not 1.
  EXPECT_EQ(shaped[0].snippet.size(), 2000u + std::string("…").size());
  EXPECT_EQ(shaped[0].basename, "document");
  EXPECT_EQ(shaped[0].origin, "file");
  EXPECT_TRUE(shaped[0].locator_unavailable);
}

// --- Search ---

TEST_F(LibraryTest, SearchRefusesByRuntimeState) {
  struct Case {
    KnowledgeRuntimeState state;
    StableErrorCode code;
    std::string message;
  };
  // InvalidModel alone among these states has its own error code. The other four share
  // KnowledgeNotReady and differ in wording: Failed and Stopping read as unavailable, Initializing
  // and PreparingModels as not ready yet.
  const std::vector<Case> cases = {
      {KnowledgeRuntimeState::InvalidModel, StableErrorCode::IndexModelInvalid, "索引已失效，当前无法检索"},
      {KnowledgeRuntimeState::Failed, StableErrorCode::KnowledgeNotReady, "知识库当前不可用"},
      {KnowledgeRuntimeState::Stopping, StableErrorCode::KnowledgeNotReady, "知识库当前不可用"},
      {KnowledgeRuntimeState::Initializing, StableErrorCode::KnowledgeNotReady, "知识库尚未就绪"},
      {KnowledgeRuntimeState::PreparingModels, StableErrorCode::KnowledgeNotReady, "知识库尚未就绪"},
  };
  for (const Case& c : cases) {
    runtime->current = c.state;
    auto result = service->search("q", 10);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().error_code, c.code);
    EXPECT_EQ(result.error().message, c.message);
  }
  // None of the five refused searches reached the engine; the state is checked before a request is
  // sent.
  EXPECT_TRUE(runtime->requests.empty());
  // Reindex words the index refusal for search and ingest alike.
  runtime->current = KnowledgeRuntimeState::InvalidModel;
  EXPECT_EQ(service->reindex_document("d").error().message, "索引已失效，当前无法检索或摄入");
}

// While a confirmed rebuild runs, a refused search or import says so and how
// far it is, keeping the code, instead of asking to confirm the rebuild.
TEST_F(LibraryTest, RefusalsDuringARunningRebuildNameIt) {
  runtime->current = KnowledgeRuntimeState::InvalidModel;
  // The runtime stays in InvalidModel during a rebuild, so the state alone cannot tell the two
  // situations apart. The presence of a progress value switches the wording: absent means the
  // index is invalid and waits for a confirmation, present means a rebuild is under way, even when
  // its figures are still zero.
  runtime->progress = RebuildProgress{40, 100};
  auto searched = service->search("q", 10);
  ASSERT_FALSE(searched.ok());
  EXPECT_EQ(searched.error().error_code, StableErrorCode::IndexModelInvalid);
  EXPECT_EQ(searched.error().message, "索引正在重建，当前无法检索");
  EXPECT_EQ(searched.error().next_step, "重建索引已确认并正在进行（已完成 40 / 100 个片段）；完成后即可使用，无需再次确认");
  EXPECT_EQ(service->reindex_document("d").error().message, "索引正在重建，当前无法检索或摄入");
  // Confirmed, not yet at its first step: no figures yet.
  runtime->progress = RebuildProgress{};
  EXPECT_EQ(service->search("q", 10).error().next_step, "重建索引已确认并正在进行；完成后即可使用，无需再次确认");
  EXPECT_TRUE(runtime->requests.empty());
}

// A start that waits for the embedding provider is not a failure: the
// status and the refusals say what it waits for and that it becomes ready
// by itself, without the client's own words.
TEST_F(LibraryTest, AStartWaitingForTheProviderSaysSo) {
  runtime->current = KnowledgeRuntimeState::Initializing;
  runtime->start_waits = "embedding request failed: provider=p, model=m, error_kind=connect";
  auto searched = service->search("q", 10);
  ASSERT_FALSE(searched.ok());
  EXPECT_EQ(searched.error().error_code, StableErrorCode::KnowledgeNotReady);
  EXPECT_EQ(searched.error().message, "知识库正在等待嵌入服务");
  const auto status = service->status();
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->ready);
  ASSERT_TRUE(status->not_ready_reason.has_value());
  // The status and the search refusal must give the same advice, so the two are compared with each
  // other before the wording is checked.
  EXPECT_EQ(*status->not_ready_reason, searched.error().next_step);
  EXPECT_NE(status->not_ready_reason->find("应答后知识库自动就绪，无需重启"), std::string::npos);
  EXPECT_EQ(status->not_ready_reason->find("error_kind"), std::string::npos);
  // Starting for another reason: the general answer, no reason.
  runtime->start_waits.reset();
  EXPECT_EQ(service->search("q", 10).error().message, "知识库尚未就绪");
  EXPECT_EQ(service->status()->not_ready_reason, std::nullopt);
}

// A failed runtime that waiting does not mend says what to do instead of
// "retry later", in the search refusal and in the status: set up an
// embedder when none is there (a fresh data folder), or mend what stopped
// the engine from starting, which it names.
TEST_F(LibraryTest, AFailureNoWaitMendsSaysWhatToDo) {
  const std::string set_up =
      "尚未设置可用的嵌入模型：请下载本地模型（knowledge_model_download）、导入模型包（knowledge_model_import），"
      "或保存并确认嵌入服务（knowledge_provider_save）；已有资料仍保留在本机";
  const std::string worker = "inference worker: the Node module onnxruntime-node was not found in a node_modules "
                             "folder of /opt/copy or of a folder above it";
  struct Case {
    std::optional<RuntimeFailureView> failure;
    std::string next_step;
    bool in_status;
  };
  // Both the failure code and its text decide the advice. With a text, engine_init_failed quotes
  // it and appears in the status; with an empty text the same code falls back to the general retry
  // advice, and the status gives no reason, just as when no failure is recorded.
  const std::vector<Case> cases = {
      {RuntimeFailureView{"missing_file", ""}, set_up, true},
      {RuntimeFailureView{"integrity_failed", ""}, set_up, true},
      {RuntimeFailureView{"engine_init_failed", worker},
       "知识库引擎未能启动（" + worker + "）；请按此处理后重启应用；已有资料仍保留在本机", true},
      {RuntimeFailureView{"models_dir_unwritable", ""},
       "数据文件夹中的模型文件夹无法写入：请让当前用户可以写入数据文件夹后重启应用；已有资料仍保留在本机", true},
      {RuntimeFailureView{"engine_init_failed", ""}, "请稍后重试；已有资料仍保留在本机", false},
      {std::nullopt, "请稍后重试；已有资料仍保留在本机", false},
  };
  // The state stays Failed through the loop while the recorded failure changes, so each call has
  // to read the failure afresh. Message and error code stay the same throughout; the next step is
  // what varies.
  runtime->current = KnowledgeRuntimeState::Failed;
  for (const Case& c : cases) {
    runtime->failed_with = c.failure;
    const std::string label = c.failure ? c.failure->code : "none";
    auto result = service->search("q", 10);
    ASSERT_FALSE(result.ok()) << label;
    EXPECT_EQ(result.error().error_code, StableErrorCode::KnowledgeNotReady) << label;
    EXPECT_EQ(result.error().message, "知识库当前不可用") << label;
    EXPECT_EQ(result.error().next_step, c.next_step) << label;
    auto status = service->status();
    ASSERT_TRUE(status.ok()) << label;
    EXPECT_EQ(status->not_ready_reason, c.in_status ? std::optional<std::string>(c.next_step) : std::nullopt) << label;
  }
  runtime->current = KnowledgeRuntimeState::Ready;
  EXPECT_EQ(service->status()->not_ready_reason, std::nullopt);
}

TEST_F(LibraryTest, SearchShapesOnlyHitsOfActiveDocuments) {
  library->add("a", "报告.pdf", "ready", true, "ai_import");
  library->add("b", "notes.md");
  library->add("gone", "old.txt", "failed", false);
  // The two excerpts differ in their preview text. This one is empty, so the snippet falls back to
  // the hit's own text; the other has a preview, which replaces the hit's text "body".
  SourceExcerpt excerpt{"报告.pdf", "", PdfPagesLocator{2, 3}, false};
  SourceExcerpt lines{"notes.md", "preview text", TextLinesLocator{4, 6}, false};
  RetrievalHit orphan = hit("x", "no doc");
  // A hit may come without a document id. It cannot be matched to an active document, so it has to
  // be dropped and not shown without a source.
  orphan.doc_id.reset();
  // Of these five hits the one of the inactive document and the one without an id are dropped.
  // That leaves a, b, a: three fragments from two documents, because repeated hits of one document
  // stay separate while the document is counted once.
  runtime->answer = EngineRetrieval{
      {hit("a", "全文内容", excerpt), hit("gone", "stale"), orphan, hit("b", "body", lines), hit("a", "again", excerpt)},
      true};
  auto result = service->search("报告", 10);
  ASSERT_TRUE(result.ok()) << result.error().message;
  ASSERT_EQ(runtime->requests.size(), 1u);
  EXPECT_EQ(runtime->requests[0].top_k, 10u);
  // The inactive document is missing from the scope sent to the engine, and its hit is dropped
  // again on the way back. The two filters are separate: the fake engine answers with the stale
  // hit regardless of the scope.
  EXPECT_EQ(scoped_documents(runtime->requests[0]), (std::vector<std::string>{"a", "b"}));
  // The active set is read once and filters every hit: no lookup per hit.
  EXPECT_EQ(library->active_id_reads, 1);
  EXPECT_TRUE(library->active_checks.empty());
  ASSERT_EQ(result->hits.size(), 3u);
  EXPECT_EQ(result->hits[0].basename, "报告.pdf");
  EXPECT_EQ(result->hits[0].origin, "ai_import");
  EXPECT_EQ(result->hits[0].snippet, "全文内容");
  EXPECT_EQ(result->hits[0].locator_label, "第 2–3 页");
  EXPECT_EQ(result->hits[1].snippet, "preview text");
  // A text locator also fills the numeric line range beside its label. The JSON checked below
  // carries the label but neither these numbers nor the document id.
  EXPECT_EQ(result->hits[1].start_line, 4u);
  EXPECT_EQ(result->hits[1].end_line, 6u);
  EXPECT_EQ(result->document_count, 2u);
  EXPECT_FALSE(result->no_evidence);
  EXPECT_EQ(result->conflict_detection, "unavailable");
  // The flag is the second value of the engine's answer, true here. It is read from the service
  // after the search and is not part of the JSON.
  EXPECT_EQ(service->last_search_reranked(), true);
  EXPECT_EQ(result_json_text(to_search_result(*result)),
            R"({"noEvidence":false,"conflictDetection":"unavailable","fragmentCount":3,"documentCount":2,"hits":[)"
            R"({"basename":"报告.pdf","locatorLabel":"第 2–3 页","locatorUnavailable":false,"snippet":"全文内容","origin":"ai_import"},)"
            R"({"basename":"notes.md","locatorLabel":"第 4–6 行","locatorUnavailable":false,"snippet":"preview text","origin":"file"},)"
            R"({"basename":"报告.pdf","locatorLabel":"第 2–3 页","locatorUnavailable":false,"snippet":"again","origin":"ai_import"}]})");
}

TEST_F(LibraryTest, SearchKeepsOnlyHitsOfDocumentsActiveInTheLibrary) {
  // One document per state a hit can come from; the engine answers with hits
  // of all of them, interleaved, and of one the library no longer holds.
  struct State {
    std::string doc_id;
    std::string status;
    bool active;
    bool deleting;
  };
  const std::vector<State> states = {
      {"active-1", "ready", true, false},  {"pending", "processing", false, false},
      {"failed", "failed", false, false},  {"active-2", "ready", true, false},
      {"deleting", "ready", true, true},
  };
  for (const State& state : states) {
    library->add(state.doc_id, state.doc_id + ".txt", state.status, state.active);
    // The entry just added is the last one. It is still active and ready, so the deleting flag
    // alone has to keep it out of both the scope and the results.
    if (state.deleting) library->documents.back().deleting = true;
  }
  std::vector<RetrievalHit> answer;
  // Eight hits, of which the four from the two active documents survive in the engine's order:
  // active-2, active-1, active-2, active-1. Filtering must neither reorder hits nor merge repeated
  // ones.
  for (const char* doc : {"pending", "active-2", "removed", "active-1", "deleting", "failed", "active-2", "active-1"}) {
    answer.push_back(hit(doc, std::string(doc) + " text"));
  }
  runtime->answer = EngineRetrieval{answer, false};
  auto result = service->search("text", 10);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(scoped_documents(runtime->requests.back()), (std::vector<std::string>{"active-1", "active-2"}));
  std::vector<std::string> snippets;
  for (const KnowledgeSearchHit& shaped : result->hits) snippets.push_back(shaped.snippet);
  EXPECT_EQ(snippets, (std::vector<std::string>{"active-2 text", "active-1 text", "active-2 text", "active-1 text"}));
  EXPECT_EQ(result->document_count, 2u);

  // Once none is active, no hit is shaped, whatever the engine answers.
  for (auto& document : library->documents) document.active = false;
  // The scripted answer is unchanged, so the engine still returns the same eight hits and the
  // service's own filter has to drop them.
  auto none = service->search("text", 10);
  ASSERT_TRUE(none.ok());
  // With nothing active the request still carries a scope, an empty one. A request without a scope
  // would fail inside the helper, since the lack of a restriction is not the same as a restriction
  // to nothing.
  EXPECT_TRUE(scoped_documents(runtime->requests.back()).empty());
  EXPECT_TRUE(none->hits.empty());
  EXPECT_TRUE(none->no_evidence);
}

TEST_F(LibraryTest, SearchHitsKeepTheirDocumentsOwnOriginInALargeLibrary) {
  // The oldest documents lie far outside any listing window of the newest.
  library->add("old-ai", "对话摘录.md", "ready", true, "ai");
  library->add("old-file", "合同.pdf", "ready", true, "file");
  // 600 documents exceed the 500 entries that one listing returns, so origins looked up through a
  // listing would miss the two added first.
  for (int i = 0; i < 600; ++i) library->add("d" + std::to_string(i), "f" + std::to_string(i) + ".txt");
  library->add("new-ai", "新摘录.md", "ready", true, "ai");
  runtime->answer = EngineRetrieval{{hit("old-ai", "旧的"), hit("d3", "middle"), hit("old-ai", "again"),
                                     hit("new-ai", "新的"), hit("old-file", "条款")},
                                    false};
  auto result = service->search("摘录", 10);
  ASSERT_TRUE(result.ok()) << result.error().message;
  std::vector<std::pair<std::string, std::string>> origins;
  for (const KnowledgeSearchHit& shaped : result->hits) origins.emplace_back(shaped.doc_id, shaped.origin);
  EXPECT_EQ(origins, (std::vector<std::pair<std::string, std::string>>{
                         {"old-ai", "ai"}, {"d3", "file"}, {"old-ai", "ai"}, {"new-ai", "ai"}, {"old-file", "file"}}));
  // Only the hits' documents are asked about, each once.
  ASSERT_EQ(library->origin_requests.size(), 1u);
  // Five hits name four documents, because old-ai appears twice. The ids are asked for in one
  // request, in the order of their first appearance.
  EXPECT_EQ(library->origin_requests[0], (std::vector<std::string>{"old-ai", "d3", "new-ai", "old-file"}));
}

TEST_F(LibraryTest, SearchFailuresCarryNothingOfTheirCause) {
  runtime->answer.reset();
  auto failed = service->search("q", 10);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "检索未能完成");
  EXPECT_EQ(failed.error().next_step, "请稍后重试；本次未改写资料");
  // The engine has to answer again here, so that the next failure can come from nothing but the
  // library's read of its active ids. Both causes give the same fixed message.
  runtime->answer = EngineRetrieval{};
  library->fail_active_ids = true;
  EXPECT_EQ(service->search("q", 10).error().message, "检索未能完成");
  library->fail_active_ids = false;
  // An empty library still searches, with an empty scope.
  auto empty = service->search("q", 10);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->no_evidence);
  EXPECT_TRUE(scoped_documents(runtime->requests.back()).empty());
  EXPECT_EQ(service->last_search_reranked(), false);
}

// A query the embedding provider could not embed, which the full-text leg
// alone could not answer, is refused naming the provider's failure; it never
// reads as "no evidence".
TEST_F(LibraryTest, AQueryThatCouldNotBeEmbeddedIsRefusedNamingTheProvider) {
  runtime->answer.reset();
  // The kind selects this refusal. An engine failure without it, as in the preceding test, gives
  // the general message and hides the cause, while this one quotes the provider's text and advises
  // how to mend it.
  runtime->failure = RuntimeError{RuntimeError::Kind::QueryNotEmbedded,
                                  "embedding request failed: provider=provider-0123456789ab, model=m, error_kind=connect"};
  auto failed = service->search("q", 10);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().error_code, StableErrorCode::KnowledgeNotReady);
  EXPECT_EQ(failed.error().message,
            "嵌入服务无法应答，本次检索未完成（embedding request failed: provider=provider-0123456789ab, model=m, "
            "error_kind=connect）");
  EXPECT_TRUE(failed.error().next_step.starts_with("请确认嵌入服务")) << failed.error().next_step;
  EXPECT_TRUE(failed.error().next_step.ends_with("或在知识库中改用本地模型")) << failed.error().next_step;
}

// --- Status and listing ---

TEST_F(LibraryTest, StatusAndListingReadTheLibrary) {
  auto empty = service->list_documents();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(result_json_text(*empty), R"({"libraryName":"本地资料","total":0,"documents":[],"indexInvalid":false})");
  // Even a listing with nothing in it asks for the default library, whose name is part of the
  // answer. A cancelled import, checked further down, does not.
  EXPECT_EQ(library->default_library_calls, 1);

  for (int i = 0; i < 600; ++i) library->add("d" + std::to_string(i), "f" + std::to_string(i) + ".txt");
  // A document being deleted no longer counts, which is why the status below reports 599 of the
  // 600.
  library->documents[0].deleting = true;
  // The listing shows the newest document first, so the entries changed here at indexes 599 and
  // 598 are read back below at positions 0 and 1.
  library->documents[599].entry.status_label = "failed";
  library->documents[599].entry.failure_category = "engine_failed";
  library->documents[599].entry.byte_length = 5'000'000'000;
  library->documents[598].entry.status_label = "pending";
  runtime->current = KnowledgeRuntimeState::InvalidModel;
  auto status = service->status();
  ASSERT_TRUE(status.ok());
  // Rebuild and provider details are absent from the JSON while the runtime has none, not written
  // as null. They appear once both are set below.
  EXPECT_EQ(result_json_text(*status), R"({"ready":false,"indexInvalid":true,"documentCount":599,"llmConfigured":false})");
  // A running rebuild and a remote provider's reach are part of the status.
  runtime->progress = RebuildProgress{128, 300};
  runtime->provider_reach = EmbeddingProviderReach{EmbeddingProviderReach::Reach::Unreachable, "error_kind=connect"};
  EXPECT_EQ(result_json_text(*service->status()),
            R"({"ready":false,"indexInvalid":true,"documentCount":599,"llmConfigured":false,)"
            R"("rebuild":{"embedded":128,"total":300},"embeddingProvider":{"reach":"unreachable","failure":"error_kind=connect"}})");
  auto listed = service->list_documents();
  ASSERT_TRUE(listed.ok());
  // The total counts the entries returned, capped at 500, and not the 599 documents that the
  // status reports.
  EXPECT_EQ(listed->total, 500);
  EXPECT_TRUE(listed->index_invalid);
  EXPECT_EQ(listed->documents[0].failure_message, "无法读取此文件，可重试");
  // The stored length of 5,000,000,000 does not fit a signed 32-bit integer, so the listing
  // reports the largest one, 2147483647, and does not wrap round to an unrelated number.
  EXPECT_EQ(listed->documents[0].byte_length, 2147483647);
  EXPECT_EQ(listed->documents[1].parse_status, "pending");
  EXPECT_EQ(listed->documents[1].failure_message, std::nullopt);

  library->fail_storage = true;
  // The braced list holds copies of both errors, so they outlive the temporary results they were
  // read from.
  for (const auto& error : {service->status().error(), service->list_documents().error()}) {
    EXPECT_EQ(error.error_code, StableErrorCode::InternalError);
    EXPECT_EQ(error.message, "资料存储未能完成该操作");
  }
}

TEST_F(LibraryTest, FailureMessagesByCategory) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"parse_failed", "无法读取此文件（可能已加密或损坏）"},
      {"invalid_grant", "暂不支持此格式（支持 PDF、DOCX、XLSX、PPTX、EPUB、MD/TXT、CSV）"},
      {"io_failed", "文件超过 200 MB，无法导入"},
      {"provider_blocked", "无法读取此文件，可重试"},
      {"something new", "无法读取此文件，可重试"},
  };
  // The library is emptied on each pass so that the document under test is at index 0. A category
  // the service does not know gets the general retry message, as "something new" shows.
  for (const auto& [category, message] : cases) {
    library->documents.clear();
    library->add("d", "d.pdf", "failed", false);
    library->documents[0].entry.failure_category = category;
    EXPECT_EQ(service->list_documents()->documents[0].failure_message, message) << category;
  }
  // A refusal keeps its category's fixed message and says why beside it.
  library->documents[0].entry.failure_category = "parse_failed";
  library->documents[0].entry.failure_reason = "元素嵌套超过 1024 层的上限";
  EXPECT_EQ(result_json_text(*service->list_documents()),
            R"({"libraryName":"本地资料","total":1,"documents":[{"docId":"d","displayName":"d.pdf","coarseType":"pdf",)"
            R"("byteLength":10,"origin":"file","parseStatus":"failed","failureMessage":"无法读取此文件（可能已加密或损坏）",)"
            R"("failureReason":"元素嵌套超过 1024 层的上限"}],"indexInvalid":false})");
}

// --- Import ---

TEST(ImportChecks, CoarseTypeAndFileAdmission) {
  // The extension is compared without regard to case, and a missing or unknown one gives txt. The
  // type is thus no sign of admission: a .doc file is typed txt and still refused by the check
  // below.
  for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"Notes.MARKDOWN", "md"}, {"README", "txt"}, {"a.doc", "txt"}, {"x.PDF", "pdf"}, {"t.txt", "txt"},
           {"s.xlsx", "xlsx"}, {"b.epub", "epub"}}) {
    EXPECT_EQ(coarse_type_for_name(name), type) << name;
  }
  test_support::TempDir dir;
  auto make = [&](const std::string& name) {
    std::ofstream(dir.path() / name) << "x";
    return dir.path() / name;
  };
  EXPECT_TRUE(validate_import_file(make("a.PDF")).ok());
  EXPECT_EQ(validate_import_file(make("legacy.doc")).error().message,
            "暂不支持此格式（支持 PDF、DOCX、XLSX、PPTX、EPUB、MD/TXT、CSV）");
  EXPECT_EQ(validate_import_file(make("README")).error().error_code, StableErrorCode::InvalidArgument);
  EXPECT_EQ(validate_import_file(dir.path() / "missing.md").error().message, "找不到所选文件或不是普通文件");
  fs::create_directory(dir.path() / "folder.md");
  EXPECT_EQ(validate_import_file(dir.path() / "folder.md").error().message, "仅支持单个普通文件");
  // The link points to a file that was accepted above and has a supported extension, so the
  // refusal shows that the path itself is judged and not what it leads to.
  fs::create_symlink(dir.path() / "a.PDF", dir.path() / "link.pdf");
  EXPECT_EQ(validate_import_file(dir.path() / "link.pdf").error().message, "仅支持单个普通文件");
  const fs::path big = make("big.txt");
  // The limit is 200 × 1024 × 1024 = 209,715,200 bytes, inclusive, so one byte more is refused.
  // Resizing sets the length without the test having to write that much content.
  fs::resize_file(big, 209'715'200);
  EXPECT_TRUE(validate_import_file(big).ok());
  fs::resize_file(big, 209'715'201);
  EXPECT_EQ(validate_import_file(big).error().error_code, StableErrorCode::PayloadTooLarge);
}

TEST_F(LibraryTest, AddFilesReportsEachFile) {
  ScriptedPicker picker;
  picker.answer = std::vector<fs::path>{file("a.md"), file("legacy.doc"), file("b.md"), file("dup.md")};
  // Grants are numbered as they are issued, and the refused legacy.doc never gets one. So a.md has
  // grant-1, b.md grant-2 and dup.md grant-3, the one marked here as a duplicate: it is still
  // accepted but starts no ingest.
  library->duplicate_grants = {"grant-3"};
  auto result = service->add_files(picker);
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->files.size(), 4u);
  EXPECT_EQ(result_json_text(result->files[0]),
            R"({"grantId":"grant-1","basename":"a.md","coarseType":"md","byteLength":5,"accepted":true})");
  EXPECT_FALSE(result->files[1].accepted);
  EXPECT_EQ(result->files[1].grant_id, "");
  EXPECT_EQ(result->files[1].coarse_type, "txt");
  EXPECT_EQ(result->files[1].byte_length, 5);
  ASSERT_TRUE(result->files[1].error.has_value());
  EXPECT_TRUE(result->files[2].accepted);
  EXPECT_EQ(result->files[3].grant_id, "grant-3");
  EXPECT_TRUE(result->files[3].accepted);
  // Only newly registered documents are ingested.
  ASSERT_EQ(library->ingests.size(), 2u);
  EXPECT_EQ(library->ingests[0].first, "doc-grant-1");
  EXPECT_EQ(library->ingests[1].second, "/staging/doc-grant-2");
}

// A refused file's record says how big it is, as the accepted ones do:
// a file refused for its size must not read as empty beside that refusal.
// Only what cannot be read as a file has no size to report.
TEST_F(LibraryTest, RefusedFilesReportTheirRealSize) {
  const fs::path over = file("over.txt");
  // The file is written small and then stretched to one byte over the limit; its neighbour is set
  // to exactly the limit and must be accepted.
  fs::resize_file(over, 209'715'201);
  const fs::path at_limit = file("at-limit.txt");
  fs::resize_file(at_limit, 209'715'200);
  fs::create_directory(data.path() / "folder.md");
  struct Case {
    fs::path path;
    bool accepted;
    std::int32_t byte_length;
    std::optional<StableErrorCode> code;
  };
  const std::vector<Case> cases = {
      {over, false, 209'715'201, StableErrorCode::PayloadTooLarge},
      {at_limit, true, 209'715'200, std::nullopt},
      {file("legacy.doc", 7), false, 7, StableErrorCode::InvalidArgument},
      {data.path() / "missing.md", false, 0, StableErrorCode::InvalidArgument},
      {data.path() / "folder.md", false, 0, StableErrorCode::InvalidArgument},
  };
  ScriptedPicker picker;
  std::vector<fs::path> paths;
  for (const Case& c : cases) paths.push_back(c.path);
  picker.answer = paths;
  auto result = service->add_files(picker);
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->files.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ImportFileEntry& entry = result->files[i];
    const std::string name = cases[i].path.filename().string();
    EXPECT_EQ(entry.accepted, cases[i].accepted) << name;
    EXPECT_EQ(entry.byte_length, cases[i].byte_length) << name;
    // Comparing optionals covers two checks in one: an accepted file must carry no error, and a
    // refused one must carry exactly this code.
    EXPECT_EQ(entry.error ? std::optional(entry.error->error_code) : std::nullopt, cases[i].code) << name;
  }
  EXPECT_NE(result_json_text(result->files[0]).find(R"("byteLength":209715201,"accepted":false,"error":{)"),
            std::string::npos)
      << result_json_text(result->files[0]);
}

TEST_F(LibraryTest, AddFilesCancelRefusalsAndLimits) {
  ScriptedPicker picker;
  // The picker has no answer yet, which counts as a cancelled dialog. The call succeeds with a
  // cancelled result and leaves the library untouched.
  auto cancelled = service->add_files(picker);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(result_json_text(*cancelled), R"({"cancelled":true,"files":[]})");
  EXPECT_EQ(library->default_library_calls, 0);

  std::vector<fs::path> forty;
  // One call takes at most 32 files. With 40 picked, the last eight are neither ingested nor given
  // an entry in the answer.
  for (int i = 0; i < 40; ++i) forty.push_back(file("f" + std::to_string(i) + ".txt"));
  picker.answer = forty;
  // Imports go ahead while the models are still being prepared, and their ingests are started. A
  // search or a reindex is refused in the same state.
  runtime->current = KnowledgeRuntimeState::PreparingModels;
  auto many = service->add_files(picker);
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many->files.size(), 32u);
  EXPECT_EQ(library->ingests.size(), 32u);

  picker.answer = std::vector<fs::path>{file("g.md"), file("h.md"), file("i.md")};
  // A grant that cannot be issued, or cannot be redeemed as in the next cases, is reported on the
  // file's entry while the call itself succeeds. A failing store further down fails the whole
  // call.
  library->fail_grant = true;
  auto no_grant = service->add_files(picker);
  EXPECT_EQ(no_grant->files[0].error->message, "无法为所选文件签发导入凭据");
  // The flag has to be cleared first: a grant must be issued before it can be redeemed, so a
  // failing issue would hide the redeem errors set next.
  library->fail_grant = false;
  library->redeem_error = KnowledgeGovernanceError::engine(IngestFailureCategory::ProviderBlocked, "provider blocked");
  EXPECT_EQ(service->add_files(picker)->files[0].error->error_code, StableErrorCode::ProviderConsentRequired);
  library->redeem_error = LibraryError{LibraryErrorKind::InvalidGrant, ""};
  EXPECT_EQ(service->add_files(picker)->files[0].error->message, "导入凭据无效或已过期");

  // The redeem error is still set from the case before, yet the storage failure is what the call
  // answers with.
  library->fail_storage = true;
  EXPECT_EQ(service->add_files(picker).error().message, "资料存储未能完成该操作");

  // The store is still failing here, so getting the index refusal shows that the runtime state is
  // checked before the library is used. The unchanged count shows that no dialog was opened
  // either.
  runtime->current = KnowledgeRuntimeState::InvalidModel;
  const int asked = picker.asked;
  auto refused = service->add_files(picker);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "索引已失效，当前无法摄入");
  EXPECT_EQ(picker.asked, asked);
}

// An AI client's ingest stages its document once and starts one background
// ingest; the same content again answers the live document and ingests
// nothing; a store that fails or a staging it refuses answers as the
// desktop's imports do.
TEST_F(LibraryTest, AiIngestsStageOnceAndStartTheirIngest) {
  auto first = service->ingest_ai_content("notes.md", "the harbour opens at dawn");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_TRUE(first->pending);
  ASSERT_EQ(library->ingests.size(), 1u);
  EXPECT_EQ(library->ingests[0], (std::pair<std::string, fs::path>{first->doc_id, "/staging/" + first->doc_id}));
  EXPECT_EQ(library->documents.back().entry.origin, "ai");

  // The same text under another name answers the first document, so the match is made on content
  // and not on the name.
  auto again = service->ingest_ai_content("other", "the harbour opens at dawn");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->doc_id, first->doc_id);
  EXPECT_FALSE(again->pending);
  // This file's content differs from the text above, so it becomes a document of its own and
  // starts the second ingest.
  auto by_path = service->ingest_ai_file(file("plan.txt"));
  ASSERT_TRUE(by_path.ok());
  EXPECT_NE(by_path->doc_id, first->doc_id);
  EXPECT_EQ(library->ingests.size(), 2u);

  struct Case {
    bool fail_storage;
    std::optional<LibraryError> stage_error;
    StableErrorCode code;
    std::string message;
  };
  // A storage error from staging must read the same as a store that fails altogether, while a
  // refused grant is the caller's error and has its own code.
  const Case cases[] = {
      {true, std::nullopt, StableErrorCode::InternalError, "资料存储未能完成该操作"},
      {false, LibraryError{LibraryErrorKind::InvalidGrant, ""}, StableErrorCode::InvalidArgument, "导入凭据无效或已过期"},
      {false, LibraryError{LibraryErrorKind::Storage, ""}, StableErrorCode::InternalError, "资料存储未能完成该操作"},
  };
  for (const Case& c : cases) {
    library->fail_storage = c.fail_storage;
    library->stage_error = c.stage_error;
    // The text differs from what was ingested above; repeated content could be answered with the
    // existing document and never reach the failure under test.
    auto refused = service->ingest_ai_content("new", "text never seen " + c.message);
    ASSERT_FALSE(refused.ok()) << c.message;
    EXPECT_EQ(refused.error().error_code, c.code) << c.message;
    EXPECT_EQ(refused.error().message, c.message);
  }
  EXPECT_EQ(library->ingests.size(), 2u);
}

// --- Removal, reindex, rebuild ---

TEST_F(LibraryTest, RemovalAsksWithTheDisplayName) {
  library->add("d1", "报告.pdf");
  ScriptedConfirmer confirmer;
  confirmer.answer = RemovalAnswer::Cancelled;
  // Declining is a normal outcome, not an error: the result is ok, says cancelled, and the
  // document is not marked as deleting. A confirmation that could not be asked for is an error, as
  // the next case shows.
  auto cancelled = service->remove_document("d1", confirmer);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(result_json_text(*cancelled), R"({"cancelled":true,"removed":false})");
  EXPECT_EQ(confirmer.asked, std::vector<std::string>{"报告.pdf"});
  EXPECT_FALSE(library->documents[0].deleting);

  confirmer.answer = RemovalAnswer::InteractionRequired;
  EXPECT_EQ(service->remove_document("d1", confirmer).error().error_code, StableErrorCode::InteractionRequired);

  // The runtime state does not stop a removal.
  runtime->current = KnowledgeRuntimeState::InvalidModel;
  confirmer.answer = RemovalAnswer::Confirmed;
  auto removed = service->remove_document("d1", confirmer);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(removed->removed);
  EXPECT_TRUE(library->documents.empty());

  confirmer.asked.clear();
  // The document is gone by now, and the lookup comes before the confirmation, so nobody is asked
  // about a document that does not exist.
  EXPECT_EQ(service->remove_document("d1", confirmer).error().error_code, StableErrorCode::KnowledgeNotFound);
  EXPECT_TRUE(confirmer.asked.empty());
}

// Once marked, a document whose engine delete cannot run now (engine not
// ready, failing, or the store failing under it) has still been removed:
// the answer says so and the delete stays pending for the recovery.
TEST_F(LibraryTest, FailedEngineDeleteLeavesTheDocumentDeletingAndAnswersRemoved) {
  const LibraryError failures[] = {
      KnowledgeGovernanceError::engine(IngestFailureCategory::EngineFailed, "engine delete failed"),
      KnowledgeGovernanceError::engine(IngestFailureCategory::ProviderBlocked, "provider blocked"),
      KnowledgeGovernanceError::storage(),
  };
  for (const LibraryError& failure : failures) {
    SCOPED_TRACE(failure.display());
    // The previous pass leaves its document behind, marked as deleting, so the library is emptied
    // to begin each failure with one fresh entry.
    library->documents.clear();
    library->add("d1", "a.md");
    library->delete_error = failure;
    ScriptedConfirmer confirmer;
    auto result = service->remove_document("d1", confirmer);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result_json_text(*result), R"({"cancelled":false,"removed":true})");
    // Here the entry stays in the library with its mark, whereas a removal whose engine delete
    // succeeds takes the entry out. The answer to the user is the same in both cases.
    ASSERT_EQ(library->documents.size(), 1u);
    EXPECT_TRUE(library->documents[0].deleting);
    // A deleting document is not found again, and nobody is asked.
    EXPECT_EQ(service->remove_document("d1", confirmer).error().error_code, StableErrorCode::KnowledgeNotFound);
    EXPECT_EQ(confirmer.asked.size(), 1u);
  }
}

// Every listed document can be reindexed once the engine is ready: a ready
// one has its refused leaves asked for again, a failed one goes through the
// ingest again, a pending one is taken up; an unknown one is not found.
TEST_F(LibraryTest, ReindexEveryListedDocumentWhenReady) {
  library->add("ok", "a.md");
  library->add("bad", "b.md", "failed", false);
  // A failed document is ingested again from its staged copy, so the path set here is the one the
  // new ingest must receive.
  library->documents[1].staged = "/staging/bad";
  // What the engine holds is scripted apart from what the library lists. A ready document needs
  // both, as the end of this test shows.
  runtime->engine_active = {"ok"};
  runtime->current = KnowledgeRuntimeState::PreparingModels;
  EXPECT_EQ(service->reindex_document("bad").error().message, "知识库尚未就绪");
  runtime->current = KnowledgeRuntimeState::Ready;
  ASSERT_TRUE(service->reindex_document("ok").ok());
  // A ready document does not go through the ingest again; the engine is asked to retry its
  // refused parts. This is why the ingest count below starts from the failed document.
  EXPECT_EQ(runtime->refused_retried, std::vector<std::string>{"ok"});
  ASSERT_TRUE(service->reindex_document("bad").ok());
  EXPECT_EQ(library->documents[1].entry.status_label, "pending");
  ASSERT_EQ(library->ingests.size(), 1u);
  EXPECT_EQ(library->ingests[0].second, "/staging/bad");
  // The document is pending now, and asking again starts another ingest instead of being refused
  // or ignored.
  ASSERT_TRUE(service->reindex_document("bad").ok());
  EXPECT_EQ(library->ingests.size(), 2u);
  EXPECT_EQ(service->reindex_document("gone").error().error_code, StableErrorCode::KnowledgeNotFound);
  // The library holds it, the engine does not: nothing to send again.
  runtime->engine_active.clear();
  EXPECT_EQ(service->reindex_document("ok").error().error_code, StableErrorCode::KnowledgeNotFound);
}

// What a listed document waits for is said with its reason: a pending one
// no engine could take, a ready one whose leaves the provider keeps
// refusing; the status then says "refused", never "reachable".
TEST_F(LibraryTest, WaitingDocumentsAndTheStatusSayWhatTheyWaitFor) {
  library->add("kept", "early.md", "pending", false);
  library->add("ready", "ready.md");
  runtime->current = KnowledgeRuntimeState::Initializing;
  // The runtime supplies the reason, and the listing puts it on the pending entry's failure_reason
  // although that document has not failed; waiting_for is what tells the two apart. The ready
  // document gets no such mark.
  runtime->engine_wait = "知识库引擎正在启动，此文件已保留";
  auto listed = service->list_documents();
  ASSERT_TRUE(listed.ok());
  for (const auto& entry : listed->documents) {
    SCOPED_TRACE(entry.doc_id);
    if (entry.doc_id == "kept") {
      EXPECT_EQ(entry.waiting_for, "knowledgeEngine");
      EXPECT_EQ(entry.failure_reason, "知识库引擎正在启动，此文件已保留");
    } else {
      EXPECT_FALSE(entry.waiting_for.has_value());
    }
  }

  runtime->current = KnowledgeRuntimeState::Ready;
  runtime->engine_wait.reset();
  // One waiting document is enough to turn a provider that answers into "refused", with the
  // refusal text as its failure. A provider can be reachable and still turn down what it is sent.
  runtime->waiting_documents = 1;
  runtime->provider_reach = EmbeddingProviderReach{EmbeddingProviderReach::Reach::Reachable, ""};
  runtime->wait_refusal = "嵌入服务拒绝了发给它的每一段文本";
  auto status = service->status();
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(status->embedding_provider.has_value());
  EXPECT_EQ(status->embedding_provider->reach, "refused");
  EXPECT_EQ(status->embedding_provider->failure, "嵌入服务拒绝了发给它的每一段文本");
  // The refusal text is still set, but with no document waiting it no longer counts and the
  // provider's own reach is reported again.
  runtime->waiting_documents = 0;
  EXPECT_EQ(service->status()->embedding_provider->reach, "reachable");
}

TEST_F(LibraryTest, RebuildAnswersHowItEnded) {
  EXPECT_EQ(service->rebuild_index()->state, "ready");
  // A rebuild that ran and failed is still a successful call, with the outcome in its state. A
  // rebuild that could not be started is an error, as the next case shows.
  runtime->rebuild = RebuildOutcome::Failed;
  EXPECT_EQ(service->rebuild_index()->state, "failed");
  // The runtime's own text is not passed on: the user gets a fixed message under the index error
  // code.
  runtime->rebuild = make_err(std::string("rebuild confirmation requires an invalid_model index"));
  auto refused = service->rebuild_index();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().error_code, StableErrorCode::IndexModelInvalid);
  EXPECT_EQ(refused.error().message, "无法开始重建索引");
  // A rebuild already under way is answered as running, with its progress.
  runtime->rebuild = RebuildOutcome::Running;
  runtime->progress = RebuildProgress{64, 300};
  EXPECT_EQ(result_json_text(*service->rebuild_index()), R"({"state":"running","progress":{"embedded":64,"total":300}})");
}

// --- Model commands ---

TEST_F(LibraryTest, ModelCommands) {
  // Capability names are matched exactly, including case: "Embedding" is unknown while "embedding"
  // is accepted below.
  for (const char* bad : {"Embedding", "Rerank", "llm"}) {
    EXPECT_EQ(service->download_model(bad).error().message, "未知的模型能力");
    EXPECT_EQ(service->cancel_model(bad).error().message, "未知的模型能力");
  }
  // With no job running there is nothing to cancel. That is a successful call answering false, not
  // an error; the same call answers true further down once a job is marked as busy.
  EXPECT_EQ(service->cancel_model("embedding").value(), false);
  ScriptedFolder folder;
  EXPECT_EQ(service->import_model("Embedding", folder).error().message, "未知的模型能力");
  auto cancelled = service->import_model("embedding", folder);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(result_json_text(*cancelled), R"({"cancelled":true})");
  // The chosen folder is handed to the model service as picked, and the answer comes back while
  // the job is still verifying, without waiting for its end.
  folder.answer = "/models/bge";
  auto started = service->import_model("embedding", folder);
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started->preparation->status, "verifying");
  EXPECT_EQ(models->started.back().second, fs::path("/models/bge"));
  // A running job answers its record without a dialog.
  models->busy = {ModelKind::Embedding};
  // The count is taken before the calls that must not open a dialog and compared after each, so
  // earlier dialogs in this test do not disturb the check.
  const int asked = folder.asked;
  auto busy = service->import_model("embedding", folder);
  ASSERT_TRUE(busy.ok());
  EXPECT_FALSE(busy->cancelled);
  EXPECT_EQ(folder.asked, asked);
  EXPECT_EQ(service->cancel_model("embedding").value(), true);
  // The rerank import is gated like the download.
  EXPECT_EQ(service->import_model("rerank", folder).error().message, "本地重排序未启用");
  EXPECT_EQ(folder.asked, asked);
}

}  // namespace
}  // namespace ombrix::knowledge
