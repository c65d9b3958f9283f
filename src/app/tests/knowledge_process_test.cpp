// The knowledge base through the real program: the service is there as soon
// as the runtime is ready, files picked in the add-files dialog are
// imported, a confirmed removal takes a document out of the library even
// while the engine has no model to delete it with, and the program still
// exits cleanly with the service and its library in place.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "test_support/ombrix_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ombrix::test_support::kOmbrixProgram;
using ombrix::test_support::OmbrixProcess;
using ombrix::test_support::run_command_line;

struct Answer {
  int status = -1;
  std::string text;  // the result on success, the error record otherwise
  json value() const { return json::parse(text, nullptr, false); }
};

// `ombrix invoke ARGS`; a refusal prints its error record on stderr, so
// both streams are kept.
Answer invoke(const std::string& args) {
  auto ran = run_command_line(kOmbrixProgram.string() + " invoke " + args + " 2>&1");
  return Answer{ran.status, std::move(ran.out)};
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

TEST(KnowledgeProcess, StatusImportRemoveAndCleanExit) {
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();

  // The runtime start registers the service before it publishes ready.
  const Answer status = invoke("knowledge_status");
  ASSERT_EQ(status.status, 0) << status.text;
  EXPECT_EQ(status.value()["documentCount"], 0) << status.text;
  EXPECT_EQ(status.value()["ready"], false) << status.text;

  const fs::path pdf = app.home() / "a.pdf";
  const fs::path docx = app.home() / "b.docx";
  write_file(pdf, "%PDF-1.4\n1 0 obj<</Type/Catalog>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n");
  write_file(docx, std::string("PK\x03\x04", 4) + "not a full package");
  const Answer added = invoke("knowledge_add_files --pick '" + pdf.string() + "' --pick '" + docx.string() + "'");
  ASSERT_EQ(added.status, 0) << added.text;
  const json files = added.value()["files"];
  ASSERT_EQ(files.size(), 2u) << added.text;
  EXPECT_EQ(files[0]["accepted"], true) << added.text;
  EXPECT_EQ(files[0]["coarseType"], "pdf");
  EXPECT_EQ(files[1]["accepted"], true) << added.text;
  EXPECT_EQ(files[1]["coarseType"], "docx");

  const Answer listed = invoke("knowledge_list_documents");
  ASSERT_EQ(listed.status, 0) << listed.text;
  ASSERT_EQ(listed.value()["total"], 2) << listed.text;
  const std::string doc_id = listed.value()["documents"][0]["docId"];

  const std::string remove = "knowledge_document_remove '" + json{{"input", {{"docId", doc_id}}}}.dump() + "'";
  const Answer kept = invoke(remove + " --no");
  ASSERT_EQ(kept.status, 0) << kept.text;
  EXPECT_EQ(kept.value(), json::parse(R"({"cancelled":true,"removed":false})"));
  // No model is prepared, so the engine cannot delete now: the document
  // leaves the library all the same and its delete waits for the recovery.
  const Answer removed = invoke(remove + " --yes");
  ASSERT_EQ(removed.status, 0) << removed.text;
  EXPECT_EQ(removed.value(), json::parse(R"({"cancelled":false,"removed":true})"));

  const Answer after = invoke("knowledge_list_documents");
  ASSERT_EQ(after.status, 0) << after.text;
  EXPECT_EQ(after.value()["total"], 1) << after.text;
  EXPECT_EQ(invoke("knowledge_status").value()["documentCount"], 1);
  EXPECT_NE(invoke(remove + " --yes").text.find("KNOWLEDGE_NOT_FOUND"), std::string::npos);

  // The service, its library and the knowledge start end with the process
  // without touching the runtime threads after they are gone.
  EXPECT_EQ(invoke("desktop_request_exit").text, "null\n");
  EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace
