// The document tool group over a real store: the frame's order (switch,
// input check, reading, output check), each tool's own limits and the store
// failures as tool errors.

#include "mcp/document_tools.h"

#include <gtest/gtest.h>

#include <fstream>

#include "documents/store_paths.h"
#include "domain/domain_db.h"
#include "domain/storage_layout.h"
#include "test_support/run_to_end.h"
#include "test_support/temp_dir.h"

namespace ombrix::mcp {
namespace {

using nlohmann::json;

using test_support::run_to_end;

// Drives the document tools against a migrated store in a temporary directory, with no hub or HTTP
// in between. Calls go through raw(), which runs the coroutine to its end; call() turns a hub
// error into an exception, and ok() and failed() check the error flag and hand back the structured
// output. The tests then follow the content version: a new document is at 1 and an applied batch
// adds one, however many operations it holds. A write has to name the current version, so the
// order of the calls within a test matters.
struct Tools {
  // Declared first, so it is destroyed last, after the store and the tools that work under it.
  test_support::TempDir root;
  // The tools hold the same flag, so a test can switch them off after they are built.
  std::shared_ptr<std::atomic<bool>> switch_on = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<documents::DocumentStore> store;
  std::shared_ptr<DocumentTools> tools;

  Tools() {
    // The migrations have to run before the store is given the database. A failure throws because
    // gtest's ASSERT macros cannot be used in a constructor.
    if (!domain::run_domain_migrations(root.path())) throw std::runtime_error("migrations failed");
    store = std::make_shared<documents::DocumentStore>(domain::DatabaseHandle::at(domain::StorageLayout::under(root.path()).domain_db), root.path());
    tools = std::make_shared<DocumentTools>(store, switch_on);
  }

  // Keeps the two kinds of failure apart: an unknown tool comes back as a HubError, while refused
  // arguments come back as a normal output with is_error set.
  Result<ToolCallOutput, HubError> raw(const std::string& tool, json arguments) {
    ToolCallRequest request{"00000000-0000-4000-8000-000000000000", "document", tool, std::move(arguments), {}};
    return run_to_end(tools->call_tool(std::move(request)));
  }
  // {isError, structured}
  std::pair<bool, json> call(const std::string& tool, json arguments) {
    auto output = raw(tool, std::move(arguments));
    if (!output) throw std::runtime_error("hub error");
    return {output->is_error, output->structured};
  }
  json ok(const std::string& tool, json arguments) {
    // EXPECT does not stop the test, so the value is returned even when the flag is wrong and the
    // later checks still run on it.
    auto [is_error, value] = call(tool, std::move(arguments));
    EXPECT_FALSE(is_error) << tool << ": " << value.dump();
    return value;
  }
  json failed(const std::string& tool, json arguments) {
    auto [is_error, value] = call(tool, std::move(arguments));
    EXPECT_TRUE(is_error) << tool << ": " << value.dump();
    return value;
  }
  std::string create(const std::string& name) {
    return ok("create", {{"displayName", name}})["document"]["documentId"];
  }
};

json append(const std::string& text) { return {{"type", "document.append_paragraph"}, {"text", text}}; }

// atomic is a json rather than a bool so that a test can also send it as text, as in "true".
json apply_args(const std::string& id, std::int64_t version, json operations, json atomic = true) {
  return {{"documentId", id}, {"expectedContentVersion", version}, {"atomic", atomic}, {"operations", operations}};
}

TEST(DocumentTools, ListingAndFrameOrder) {
  Tools t;
  auto descriptors = run_to_end(t.tools->list_tools());
  ASSERT_TRUE(descriptors.ok());
  std::vector<std::string> names;
  for (const ToolDescriptor& d : *descriptors) names.push_back(d.name);
  // Comparing vectors fixes the order of the listing as well as its names.
  EXPECT_EQ(names, (std::vector<std::string>{"create", "list", "open", "read", "apply_operations"}));

  auto unknown = t.raw("delete", json::object());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code, HubErrorCode::ToolNotFound);

  EXPECT_EQ(t.ok("list", json::object()), json({{"documents", json::array()}}));
  EXPECT_EQ(t.failed("list", {{"any", 1}})["errorCode"], "INVALID_ARGUMENT");
  // The same bad argument gave INVALID_ARGUMENT just above. With the switch off it gives
  // AI_CONNECTION_DISABLED, which shows that the switch is read before the input is checked.
  t.switch_on->store(false);
  json disabled = t.failed("list", {{"any", 1}});
  EXPECT_EQ(disabled["errorCode"], "AI_CONNECTION_DISABLED");
  EXPECT_EQ(disabled["message"], "AI 连接未开启，无法调用文档工具");
}

TEST(DocumentTools, CreateOpenReadApply) {
  Tools t;
  json created = t.ok("create", {{"displayName", "报告"}});
  const std::string id = created["document"]["documentId"];
  EXPECT_EQ(created["document"]["contentVersion"], 1);
  EXPECT_EQ(created["document"]["structuredWritability"], json({{"writable", true}}));
  EXPECT_TRUE(created["document"]["updatedAt"].is_string());
  EXPECT_EQ(t.ok("open", {{"documentId", id}})["sessionReady"], true);

  // The text "true" is accepted for atomic. Two operations in one batch move the version from 1 to
  // 2, not to 3.
  json applied = t.ok("apply_operations", apply_args(id, 1, {append("one"), append("two\nthree")}, "true"));
  EXPECT_EQ(applied, json({{"contentVersion", 2}, {"docFormat", "brisko-docx"}, {"documentId", id}, {"operationCount", 2}}));

  json read = t.ok("read", {{"documentId", id}});
  // The one paragraph a new document starts with, then "one", "two" and "three": the line break in
  // the second operation splits it into two paragraphs, which makes 4.
  EXPECT_EQ(read["totalParagraphs"], 4);
  EXPECT_EQ(read["paragraphs"][3], json({{"index", 3}, {"text", "three"}}));
  // A start equal to the paragraph count gives an empty window, not an error.
  EXPECT_EQ(t.ok("read", {{"documentId", id}, {"startParagraph", 4}})["paragraphs"], json::array());
  EXPECT_EQ(t.ok("read", {{"documentId", id}, {"startParagraph", 1}, {"paragraphLimit", 1}})["paragraphs"],
            json::array({json({{"index", 1}, {"text", "one"}})}));

  // A null message means that just the error code is compared.
  struct Case {
    const char* label;
    json arguments;
    const char* code;
    const char* message;
  };
  // The document is at version 2 by now. The rows that pass 2 for it therefore get past the
  // version check and fail for the reason in their label, while the stale row passes 1 to fail on
  // the version itself.
  const Case cases[] = {
      {"stale version", apply_args(id, 1, {append("x")}), "DOCUMENT_WRITE_CONFLICT", "文档内容版本或编辑状态已冲突"},
      {"atomic false", apply_args(id, 2, {append("x")}, false), "INVALID_ARGUMENT", nullptr},
      {"65 operations", apply_args(id, 2, json(std::vector<json>(65, append("x")))), "INVALID_ARGUMENT", nullptr},
      {"no operations", apply_args(id, 2, json::array()), "INVALID_ARGUMENT", nullptr},
      {"style on insert_text",
       apply_args(id, 2, {{{"type", "document.insert_text"}, {"paragraph_index", 0}, {"offset", 0}, {"text", "x"},
                           {"style", json::object()}}}),
       "INVALID_ARGUMENT", nullptr},
      {"range past the end",
       apply_args(id, 2, {{{"type", "document.replace_range"}, {"from_paragraph", 2}, {"to_paragraph", 9}, {"text", "x"}}}),
       "INVALID_ARGUMENT", "文档操作参数无效或不支持当前内容"},
      {"id the store refuses", apply_args(std::string(100, 'a') + ".", 2, {append("x")}), "INVALID_ARGUMENT",
       "文档操作参数无效或不支持当前内容"},
      {"unknown document", apply_args("missing", 1, {append("x")}), "DOCUMENT_NOT_FOUND", "找不到这份文档"},
  };
  for (const Case& c : cases) {
    json error = t.failed("apply_operations", c.arguments);
    EXPECT_EQ(error["errorCode"], c.code) << c.label;
    if (c.message) {
      EXPECT_EQ(error["message"], c.message) << c.label;
    }
    EXPECT_EQ(error["dataAffected"], false) << c.label;
  }
  // Still the version left by the one successful batch, so none of the refused calls wrote
  // anything.
  EXPECT_EQ(t.store->load_document(id)->content_version, 2);
}

// An assistant filling a form line by line: identical lines shrink far more
// than a hundredfold, and every batch of them stays editable up to 5,000
// lines; the stored file is one the scan takes as it is.
TEST(DocumentTools, FiveThousandIdenticalFormLinesStayEditable) {
  Tools t;
  const std::string id = t.create("表单");
  json batch = json::array();
  // 64 operations is the largest batch that passes; the test above has 65 refused.
  for (int i = 0; i < 64; ++i) batch.push_back(append("姓名：________  日期：________  签名：________"));
  std::int64_t version = 1;
  // 78 batches make 4,992 lines, which is still under 5,000, so a 79th runs. The loop ends at
  // version 80 with 5,056 lines added, and the read below counts 5,057 paragraphs.
  while ((version - 1) * 64 < 5000) {
    json applied = t.ok("apply_operations", apply_args(id, version, batch));
    // Stops at the first refused batch. The default of 0 makes a reply without the key fail this
    // comparison with the line count in its message, instead of throwing.
    ASSERT_EQ(applied.value("contentVersion", 0), version + 1) << "after " << (version - 1) * 64 << " lines";
    ++version;
  }
  EXPECT_EQ(t.ok("read", {{"documentId", id}})["totalParagraphs"], 1 + (version - 1) * 64);
  auto loaded = t.store->load_document(id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->package_class, documents::PackageClass::Supported);
}

TEST(DocumentTools, ReadWindowLimits) {
  Tools t;
  const std::string id = t.create("long");
  // Characters outside the Basic Multilingual Plane (one scalar value, two
  // UTF-16 units each), varied so that the package does not compress like a
  // decompression bomb, which the package scan refuses.
  std::string text;
  // A fixed seed gives the same text in each run, and the unsigned arithmetic wraps modulo 2^32 by
  // definition.
  std::uint32_t state = 1;
  for (int i = 0; i < 32768; ++i) {
    state = state * 1103515245u + 12345u;
    // The shift drops the low bits, which repeat quickly in a generator of this kind. The result
    // lies between 0x20000 and 0x24FFF, so each character takes four bytes in UTF-8.
    const char32_t c = 0x20000 + (state >> 8) % 0x5000;
    // The four-byte UTF-8 form, written by hand: 0x20000 becomes F0 A0 80 80.
    text += static_cast<char>(0xF0 | (c >> 18));
    text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  // Two paragraphs of 32,768 scalar values each: exactly 65,536 in the window.
  t.ok("apply_operations", apply_args(id, 1, {{{"type", "document.replace_range"}, {"from_paragraph", 0},
                                               {"to_paragraph", 0}, {"text", text}},
                                              append(text)}));
  // Exactly at the limit the read still succeeds. The first operation replaced the document's only
  // paragraph, so there are two and not three.
  EXPECT_EQ(t.ok("read", {{"documentId", id}})["paragraphs"].size(), 2u);
  // One more character brings the window to 65,537, the smallest amount over the limit.
  t.ok("apply_operations", apply_args(id, 2, {{{"type", "document.insert_text"}, {"paragraph_index", 1}, {"offset", 0},
                                               {"text", "x"}}}));
  json too_big = t.failed("read", {{"documentId", id}});
  EXPECT_EQ(too_big["errorCode"], "PAYLOAD_TOO_LARGE");
  EXPECT_EQ(too_big["message"], "所选段落超过 65,536 个 Unicode 字符");
  // The limit applies to the paragraphs selected, not to the document: the first one alone has
  // 32,768 characters.
  EXPECT_EQ(t.ok("read", {{"documentId", id}, {"paragraphLimit", 1}})["paragraphs"].size(), 1u);
  EXPECT_EQ(t.failed("read", {{"documentId", id}, {"paragraphLimit", 257}})["errorCode"], "INVALID_ARGUMENT");
}

TEST(DocumentTools, RestrictedAndDamagedDocuments) {
  Tools t;
  const std::string id = t.create("doc");
  const std::string damaged = t.create("damaged");
  // Damage the second document's file, then make the store restrict it.
  for (const auto& entry : std::filesystem::directory_iterator(documents::docs_root(t.root.path()) / damaged)) {
    // Opening the stream truncates the file, and the temporary closes it at the end of the
    // statement, so the damage is on disk before the store looks.
    std::ofstream(entry.path(), std::ios::binary) << "damaged";
  }
  // This failed open is what gets the document restricted, so it has to come before the tool calls
  // below.
  ASSERT_FALSE(t.store->open_document(damaged).ok());
  EXPECT_EQ(t.failed("open", {{"documentId", damaged}})["errorCode"], "DOCUMENT_SESSION_NOT_READY");
  // Version 1 is still the current one, so the refusal comes from the restriction and not from a
  // version conflict.
  EXPECT_EQ(t.failed("apply_operations", apply_args(damaged, 1, {append("x")}))["errorCode"],
            "DOCUMENT_SESSION_NOT_READY");
  json listed = t.ok("list", json::object());
  ASSERT_EQ(listed["documents"].size(), 2u);
  // A damaged document does not make the listing fail or hide the other one. The order of the two
  // is left open.
  for (const json& doc : listed["documents"]) {
    if (doc["documentId"] == damaged) {
      EXPECT_EQ(doc["structuredWritability"],
                json({{"writable", false}, {"reason", "restricted"}, {"detail", "document is restricted"}}));
    } else {
      EXPECT_EQ(doc["documentId"], id);
    }
  }
  // Reading stays possible while open and apply_operations are refused; the reply carries the
  // restriction along.
  json read = t.ok("read", {{"documentId", damaged}});
  EXPECT_EQ(read["structuredWritability"]["reason"], "restricted");
}

}  // namespace
}  // namespace ombrix::mcp
