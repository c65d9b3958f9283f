// The Docs app's commands through the dispatcher, on a real domain database
// and data folder, with scripted file dialogs.

#include "app/document_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "app/command_dispatch.h"
#include "app/document_setup.h"
#include "core/base64.h"
#include "documents/package_rewrite.h"
#include "documents/tests/docx_test_support.h"
#include "zip/tests/zip_craft.h"
#include "domain/domain_db.h"
#include "domain/storage_layout.h"
#include "test_support/picture_packages.h"
#include "test_support/temp_dir.h"
#include "viewer/session_registry.h"

namespace ombrix::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Replaces the whole file. Binary mode and an explicit length keep the bytes exact, NULs included,
// which zip packages and the zero-filled old.doc need. The folder must exist already, because an
// ofstream creates only the file.
void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads to the end in binary mode, so results can be compared byte for byte. A file that cannot be
// opened reads as an empty string, so callers compare against content that is not empty.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One isolated app per test: its own data folder, clock, shell, store and scripted dialogs.
// Declaration order matters, since members are built top down and destroyed bottom up. The folder
// and the clock come before the store that uses them, and the dispatcher comes after the shell and
// the pools it is built from.
struct Docs {
  test_support::TempDir root;
  // Milliseconds, and fixed, so timestamps can be compared exactly: the round trip test expects
  // this very number back as the text of updatedAt. The store receives the clock by pointer, so
  // the clock has to outlive it.
  ManualClock clock{1'735'689'600'000};
  platform::Shell shell{platform::ShellConfig{.log_sink = [](std::string_view) {}}};
  std::shared_ptr<documents::DocumentStore> store;
  std::shared_ptr<ConfirmationStore> confirmations = std::make_shared<ConfirmationStore>();
  std::shared_ptr<platform::ScriptedDialogService> dialogs = std::make_shared<platform::ScriptedDialogService>();
  CommandPools command_pools;
  std::shared_ptr<CommandDispatcher> dispatcher = std::make_shared<CommandDispatcher>(shell, command_pools);

  Docs() {
    // The migrations create the database the store is then pointed at, so they run first. A
    // failure throws because the fatal gtest assertions return from a void function and cannot be
    // used in a constructor.
    if (!domain::run_domain_migrations(root.path())) throw std::runtime_error("migrations failed");
    store = std::make_shared<documents::DocumentStore>(domain::DatabaseHandle::at(domain::StorageLayout::under(root.path()).domain_db), root.path(),
                                                       documents::DocumentStoreEnv{.clock = &clock});
    // State handed to the shell is found again by its type, as try_state shows in the set-up test
    // below. A test that needs more state, such as a RuntimeOwner, adds it to the same shell.
    shell.manage(store);
    shell.manage(confirmations);
  }

  // The answer as JSON: the result, or the rejection when not ok.
  std::pair<bool, json> call(const std::string& command, json input = nullptr) {
    // A null input leaves the "input" key out, while an empty object sends it empty. So
    // ok("brisko_document_list") sends {} and ok("brisko_document_import", json::object()) sends
    // {"input":{}}.
    json payload = json::object();
    if (!input.is_null()) payload["input"] = std::move(input);
    // Turns the callback answer into a return value, whichever thread the command answers on. The
    // lambda refers to this local promise, which stays valid because the get() below blocks until
    // the answer has arrived. A command that never answered would hang the test here.
    std::promise<platform::CommandAnswer> answer;
    platform::CallContext context;
    context.dialogs = dialogs;
    platform::invoke_command(dispatcher.get(), command, std::move(payload), context,
                             [&](platform::CommandAnswer a) { answer.set_value(std::move(a)); });
    platform::CommandAnswer got = answer.get_future().get();
    // Results and rejections both arrive as JSON text, so both are parsed; text that is not JSON
    // throws and fails the test.
    return {got.ok, json::parse(got.json)};
  }
  // The check does not stop the test: after an unexpected refusal the caller receives the
  // rejection object, and its text is in the failure message.
  json ok(const std::string& command, json input = nullptr) {
    auto [ok, value] = call(command, std::move(input));
    EXPECT_TRUE(ok) << command << ": " << value.dump();
    return value;
  }
  // The counterpart of ok() for commands that must fail. It returns the rejection, so the caller
  // can check errorCode, message, nextStep or dataAffected.
  json refused(const std::string& command, json input = nullptr) {
    auto [ok, value] = call(command, std::move(input));
    EXPECT_FALSE(ok) << command << ": " << value.dump();
    return value;
  }
  // If the create is refused there is no "document" to read, the lookups yield null, and the
  // conversion to a string throws. A test therefore never goes on with an empty id.
  std::string create(const std::string& name) {
    return ok("brisko_document_create", {{"displayName", name}})["document"]["documentId"];
  }
};

// A rejection without a message compares as empty text instead of throwing, so the mismatch shows
// up as an ordinary failed expectation.
std::string message_of(const json& rejection) { return rejection.value("message", std::string()); }

TEST(DocumentCommands, CreateOpenSaveListRoundTrip) {
  Docs d;
  json created = d.ok("brisko_document_create", json::object());
  EXPECT_EQ(created["document"]["displayName"], "未命名文档 1");
  // The timestamp travels as a string of milliseconds, whereas contentVersion below is a JSON
  // number.
  EXPECT_EQ(created["document"]["updatedAt"], "1735689600000");
  EXPECT_EQ(created["document"]["saveState"], "saved");
  EXPECT_EQ(created["document"]["docFormat"], "brisko-docx");
  // Versions start at 1 and a save raises them by one. A writer passes the version it last saw,
  // and the store compares that with the current one.
  EXPECT_EQ(created["contentVersion"], 1);
  const std::string id = created["document"]["documentId"];

  json opened = d.ok("brisko_document_open", {{"documentId", id}});
  EXPECT_EQ(opened["saveState"], "ready");
  // Relies on build_blank_package() giving the same bytes on each call. The decoded bytes are
  // compared, so the document must come back exactly as it was stored.
  EXPECT_EQ(base64_decode(opened["docx"].get<std::string>()), *documents::build_blank_package());

  const std::string edited = base64_encode(*documents::build_blank_package());
  // Two rules in one call: an unknown field such as "extra" is ignored rather than refused, and a
  // save whose bytes equal the stored ones still counts as a new version, here 2.
  json saved = d.ok("brisko_document_save",
                    {{"documentId", id}, {"docx", edited}, {"expectedContentVersion", 1}, {"extra", "ignored"}});
  EXPECT_EQ(saved["document"]["contentVersion"], 2);

  json list = d.ok("brisko_document_list");
  ASSERT_EQ(list["documents"].size(), 1u);
  EXPECT_EQ(list["documents"][0]["documentId"], id);
  EXPECT_EQ(list["documents"][0]["writability"]["writable"], true);
  EXPECT_TRUE(CommandDispatcher::serves("brisko_document_session_update"));
}

TEST(DocumentCommands, FreeNamesAreChosenInOrder) {
  Docs d;
  // Takes the default names 1 to 3 by hand, so the create without a name has to skip them and
  // choose 4.
  for (int n = 1; n <= 3; ++n) d.create("未命名文档 " + std::to_string(n));
  EXPECT_EQ(d.ok("brisko_document_create", json::object())["document"]["displayName"], "未命名文档 4");
  d.create("Plan");
  // Asking for a taken name does not fail a create: it gets the first free number, counting from
  // 2. The next request finds both "Plan" and "Plan (2)" taken and becomes "Plan (3)".
  EXPECT_EQ(d.ok("brisko_document_create", {{"displayName", "Plan"}})["document"]["displayName"], "Plan (2)");
  EXPECT_EQ(d.ok("brisko_document_create", {{"displayName", "Plan"}})["document"]["displayName"], "Plan (3)");
  // The limit counts characters, not bytes. This character takes 3 bytes in UTF-8, so 100 of them
  // make 300 bytes and still fit.
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "长";
  d.create(long_name);
  std::string variant = d.ok("brisko_document_create", {{"displayName", long_name}})["document"]["displayName"];
  // The suffix " (2)" needs 4 of the 100 characters, so the base is cut to 96 characters, which is
  // 96 * 3 = 288 bytes. Cutting by bytes without regard to characters could split one and leave
  // broken UTF-8.
  EXPECT_EQ(variant, long_name.substr(0, 96 * 3) + " (2)");
  // One character more, 101 in all, is refused instead of being shortened. Only the room for a
  // number suffix is made by cutting.
  EXPECT_EQ(message_of(d.refused("brisko_document_create", {{"displayName", long_name + "长"}})), "文档请求无效");
}

TEST(DocumentCommands, SaveRefusesOversizedOrBrokenText) {
  Docs d;
  const std::string id = d.create("doc");
  // The label is only printed on failure. The version is what the caller claims to have read; the
  // document itself is at version 1.
  struct Case {
    const char* label;
    std::string docx;
    std::int64_t version;
    const char* code;
    const char* message;
  };
  const std::string blank = base64_encode(*documents::build_blank_package());
  // 64 MiB is 67108864 bytes, which base64 turns into 22369622 groups of 4, or 89478488
  // characters; the first row has one more. That length is no multiple of 4 either, yet the answer
  // is the size refusal, so size must be judged before the encoding. The second row has a broken
  // length only, the third a wrong version only, and the last decodes well but is no package.
  const Case cases[] = {
      {"text one character too long", std::string(89'478'489, 'A'), 1, "PAYLOAD_TOO_LARGE", "文档超过 64 MiB 限制"},
      {"missing padding", blank.substr(0, blank.size() - 1), 1, "INVALID_ARGUMENT", "文档内容编码无效"},
      {"stale version", blank, 0, "DOCUMENT_WRITE_CONFLICT", "文档内容已被其他编辑更新"},
      {"not a package", base64_encode("hello"), 1, "INVALID_ARGUMENT", "无法识别的文档格式，请选择 .docx 文件"},
  };
  for (const Case& c : cases) {
    json rejection = d.refused("brisko_document_save", {{"documentId", id}, {"docx", c.docx}, {"expectedContentVersion", c.version}});
    EXPECT_EQ(rejection["errorCode"], c.code) << c.label;
    EXPECT_EQ(message_of(rejection), c.message) << c.label;
    // A refusal also has to tell the user that the stored document was not changed.
    EXPECT_EQ(rejection["dataAffected"], false);
  }
}

TEST(DocumentCommands, ImportThroughTheDialog) {
  Docs d;
  test_support::TempDir picked;
  const std::string package = *documents::build_blank_package();
  write_bytes(picked.path() / "My Report.docx", package);
  // The name of this file is blank once the extension is taken off, so the import below has to
  // fall back to the default document name.
  write_bytes(picked.path() / "   .docx", package);
  write_bytes(picked.path() / "old.doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(512, '\0'));
  const fs::path huge = picked.path() / "huge.docx";
  // Only two bytes are written; resize_file then extends the file with zeros to 67112960 bytes,
  // 4096 past the 64 MiB limit. The test gets an oversized file without building that much data in
  // memory.
  write_bytes(huge, "PK");
  fs::resize_file(huge, (std::uintmax_t(64) << 20) + 4096);

  // Nothing is scripted yet, so the dialog answers as cancelled. A cancelled dialog is a
  // successful answer with its own shape, not a refusal.
  EXPECT_EQ(d.ok("brisko_document_import", json::object()), json({{"cancelled", true}}));
  struct Case {
    fs::path file;
    json input;
    const char* expected_name;  // or the refusal message
    bool ok;
  };
  // The rows run in order against one store, and the order matters: the second import of the same
  // file becomes "My Report (2)" because the first holds the name. A displayName in the input wins
  // over the file name. In the refused rows the name column holds the message.
  const Case cases[] = {
      {picked.path() / "My Report.docx", json::object(), "My Report", true},
      {picked.path() / "My Report.docx", json::object(), "My Report (2)", true},
      {picked.path() / "My Report.docx", {{"displayName", "Chosen"}}, "Chosen", true},
      {picked.path() / "   .docx", json::object(), "未命名文档 1", true},
      {picked.path() / "old.doc", json::object(), "这是 Word 97-2003 旧版格式", false},
      {huge, json::object(), "文档超过 64 MiB 限制", false},
      {picked.path() / "missing.docx", json::object(), "文档请求无效", false},
  };
  for (const Case& c : cases) {
    // The answer has to be scripted before the call, since the command asks for its file while it
    // runs.
    d.dialogs->script_open({c.file});
    auto [ok, value] = d.call("brisko_document_import", c.input);
    // Fatal, because the branch below reads fields that only the expected kind of answer has.
    ASSERT_EQ(ok, c.ok) << c.file << value.dump();
    if (ok) {
      EXPECT_EQ(value["cancelled"], false);
      EXPECT_EQ(value["document"]["displayName"], c.expected_name);
      EXPECT_EQ(value["contentVersion"], 1);
    } else {
      EXPECT_EQ(message_of(value), c.expected_name);
    }
  }
  // Kept in a local because dialog refers into it. The first recorded request belongs to the
  // cancelled import at the top, so a cancelled dialog is recorded too.
  auto requests = d.dialogs->requests();
  ASSERT_FALSE(requests.empty());
  const auto& dialog = std::get<platform::OpenFileDialog>(requests.front());
  EXPECT_EQ(dialog.title, "导入 Word 文档");
  // Old .doc files can be picked although they are refused, so the user gets the message that
  // names the old format.
  EXPECT_EQ(dialog.filters.at(0).extensions, (std::vector<std::string>{"docx", "doc"}));
}

// Documents whose BMP and TIFF pictures shrink up to a thousandfold in the
// package open for editing like any other.
TEST(DocumentCommands, DocumentsWithLargeUncompressedPicturesImport) {
  Docs d;
  test_support::TempDir picked;
  test_support::write_picture_packages(picked.path());
  for (const char* file : {"one-bmp.docx", "three-bmp.docx", "tiff.docx"}) {
    SCOPED_TRACE(file);
    // Scripted anew for each file, and each import must succeed, so the list at the end holds
    // exactly three documents.
    d.dialogs->script_open({picked.path() / file});
    auto [ok, value] = d.call("brisko_document_import", json::object());
    ASSERT_TRUE(ok) << value.dump();
    EXPECT_EQ(value["contentVersion"], 1);
  }
  EXPECT_EQ(d.ok("brisko_document_list")["documents"].size(), 3u);
}

// Small hostile files picked for import are refused for the bound they
// break, which the refusal names, and nothing is stored.
TEST(DocumentCommands, ImportRefusalsNameTheBoundAHostileFileBreaks) {
  using documents::testing_support::minimal_package;
  Docs d;
  test_support::TempDir picked;
  // Each round opens two elements, so 1000 rounds nest 2000 levels deep, well past the limit of
  // 1024. All are opened first and then all closed, which keeps the XML well formed: depth is the
  // only thing wrong with it.
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "<w:sdt><w:sdtContent>";
  for (int i = 0; i < 1000; ++i) deep += "</w:sdtContent></w:sdt>";
  // A "{}" in a message stands for a number known only once the package is built. The zeros of the
  // second row are 160 MiB, or 167772160 bytes, the unpacked size its message gives.
  const struct {
    const char* file;
    std::string package;
    const char* message;
  } cases[] = {
      {"deep.docx", minimal_package(deep), "文档部件 word/document.xml 的元素嵌套超过 1024 层的上限"},
      {"bomb.docx", minimal_package("<w:p/>", {{"word/media/image1.png", std::string(std::size_t{160} << 20, '\0')}}),
       "文档部件 word/media/image1.png 由 {} 字节解压为 167772160 字节，超过 100 倍的压缩比上限（疑似压缩炸弹）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Keeps the cases meaningful: below 262144 bytes the file is far from the 64 MiB file limit,
    // so a refusal must come from what the package holds.
    ASSERT_LT(c.package.size(), 256u << 10);
    write_bytes(picked.path() / c.file, c.package);
    d.dialogs->script_open({picked.path() / c.file});
    const json rejection = d.refused("brisko_document_import", json::object());
    // Nesting and compression ratio share the code that an oversized file gets; only the message
    // tells the bounds apart.
    EXPECT_EQ(rejection["errorCode"], "PAYLOAD_TOO_LARGE");
    std::string message = c.message;
    // The compressed size depends on the deflate code, so it is read from the package instead of
    // being written into the test. Messages without a hole skip this step.
    if (const auto hole = message.find("{}"); hole != std::string::npos) {
      auto reader = ZipReader::open(c.package);
      ASSERT_TRUE(reader);
      // Takes the last entry, so the picture has to be the last part in the package. The 2 is the
      // length of "{}".
      message.replace(hole, 2, std::to_string(reader->entry(reader->entry_count() - 1).compressed_size));
    }
    EXPECT_EQ(message_of(rejection), message);
    EXPECT_EQ(rejection["nextStep"], "请确认文档来源可信，并在 Word 中另存为新文件后重试");
  }
  EXPECT_EQ(d.ok("brisko_document_list")["documents"].size(), 0u);
}

// A relationships part with a single link that points outside the package. Both arguments go into
// the XML unescaped, so they must not contain quotes, ampersands or angle brackets.
std::string external_relationship_part(const std::string& type, const std::string& target) {
  return "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/" +
         type + "\" Target=\"" + target + "\" TargetMode=\"External\"/></Relationships>";
}

// The import command tells what keeps a picked file out, as the store's
// scan found it, with the step that helps and the code the class has
// always had; a name from the file stays on one line.
TEST(DocumentCommands, ImportRefusalsNameTheContentThatKeepsADocumentOut) {
  using documents::testing_support::content_types_xml;
  using documents::testing_support::document_xml;
  using documents::testing_support::minimal_package;
  using documents::testing_support::root_rels_xml;
  Docs d;
  test_support::TempDir picked;
  // Each row has its own message and next step, because the remedy differs with the content found.
  // The second row puts a right-to-left override and a line separator into a part name. The
  // expected message drops the first and shows the second as a space, so the name can neither
  // reorder the text nor break the line.
  const struct {
    const char* file;
    std::string package;
    std::string message;
    std::string next_step;
  } cases[] = {
      {"template.docx",
       minimal_package("<w:p/>", {{"word/_rels/settings.xml.rels",
                                   external_relationship_part("attachedTemplate", "file:///C:/Templates/Report.dotx")}}),
       "文档链接了外部模板 file:///C:/Templates/Report.dotx，无法打开编辑",
       "请在 Word 或 LibreOffice 中取消模板链接（改用 Normal 模板）后另存一份副本再导入；这份文档仍可添加到知识库"},
      {"turned-name.docx",
       zip_craft::build({zip_craft::Entry{.name = "[Content_Types].xml", .content = content_types_xml()},
                         zip_craft::Entry{.name = "_rels/.rels", .content = root_rels_xml()},
                         zip_craft::Entry{.name = "word/\u202Eexe.\u2028../document.xml", .content = document_xml("<w:p/>")}}),
       "文档部件名称 word/exe. ../document.xml 不安全（含有 NUL、“..”、“:”、反斜杠或以“/”开头）",
       "请在 Word 或 LibreOffice 中打开并另存为新的 .docx 文件后重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_bytes(picked.path() / c.file, c.package);
    d.dialogs->script_open({picked.path() / c.file});
    const json rejection = d.refused("brisko_document_import", json::object());
    // Unacceptable content answers with INVALID_ARGUMENT, unlike the broken bounds of the previous
    // test, which answer with PAYLOAD_TOO_LARGE.
    EXPECT_EQ(rejection["errorCode"], "INVALID_ARGUMENT");
    EXPECT_EQ(message_of(rejection), c.message);
    EXPECT_EQ(rejection["nextStep"], c.next_step);
  }
  EXPECT_EQ(d.ok("brisko_document_list")["documents"].size(), 0u);
}

TEST(DocumentCommands, SaveAsExportsAndGuardsTheTarget) {
  Docs d;
  const std::string id = d.create("doc");
  test_support::TempDir out;
  // Reused for several exports below. It stays valid because an export does not raise the content
  // version.
  const json input = {{"documentId", id}, {"expectedContentVersion", 1}};

  EXPECT_EQ(d.ok("brisko_document_save_as", input), json({{"cancelled", true}}));
  d.dialogs->script_save(out.path() / "copy.docx");
  // Compares the whole answer, so an added or missing field fails as well.
  EXPECT_EQ(d.ok("brisko_document_save_as", input),
            json({{"cancelled", false}, {"documentId", id}, {"saved", true}, {"externalTargetChanged", false}}));
  // The export hands out the stored package unchanged, byte for byte.
  EXPECT_EQ(read_bytes(out.path() / "copy.docx"), *documents::build_blank_package());
  // Copied out rather than referred to, so it does not depend on how long the list from requests()
  // lives. The suggested file name is the display name "doc" plus the extension.
  const auto dialog = std::get<platform::SaveFileDialog>(d.dialogs->requests().back());
  EXPECT_EQ(dialog.file_name, "doc.docx");
  EXPECT_EQ(dialog.title, "另存为 Word 文档");

  // A target below the data root is refused, so an export cannot place a file among the ones the
  // store manages.
  d.dialogs->script_save(d.root.path() / "inside.docx");
  EXPECT_EQ(message_of(d.refused("brisko_document_save_as", input)), "不能保存到受管文档目录");
  // The document is at version 1 and the caller claims 0, so the export is a conflict even though
  // the target itself is fine.
  d.dialogs->script_save(out.path() / "stale.docx");
  EXPECT_EQ(d.refused("brisko_document_save_as", {{"documentId", id}, {"expectedContentVersion", 0}})["errorCode"],
            "DOCUMENT_WRITE_CONFLICT");

  // Unsaved edits in the editor must be saved or discarded before an
  // export, even for an editor that never reopened the document.
  d.ok("brisko_document_open", {{"documentId", id}});
  // The stored version is still 1 and matches the input, so the refusal below comes from the dirty
  // session alone.
  d.ok("brisko_document_session_update", {{"documentId", id}, {"state", "dirty"}});
  d.dialogs->script_save(out.path() / "dirty.docx");
  EXPECT_EQ(message_of(d.refused("brisko_document_save_as", input)), "文档请求无效");
  // The refusal has to come before anything is written to the chosen path.
  EXPECT_FALSE(fs::exists(out.path() / "dirty.docx"));
}

TEST(DocumentCommands, TwoStepDelete) {
  Docs d;
  const std::string id = d.create("doc");
  d.ok("brisko_document_open", {{"documentId", id}});
  d.ok("brisko_document_session_update", {{"documentId", id}, {"state", "dirty"}});
  // With unsaved edits the first step already refuses, so no confirmation is given out for a
  // document whose edits would be lost unmentioned.
  EXPECT_EQ(message_of(d.refused("brisko_document_delete_prepare", {{"documentId", id}, {"discardUnsaved", false}})),
            "文档存在未保存更改");
  d.ok("brisko_document_session_update", {{"documentId", id}, {"state", "clean"}, {"expectedContentVersion", 1}});

  // The handle is bound to the state that the user confirmed, here version 1 without unsaved
  // edits. The steps below change one and then the other.
  json prepared = d.ok("brisko_document_delete_prepare", {{"documentId", id}, {"discardUnsaved", false}});
  EXPECT_EQ(prepared["expiresInSecs"], 60);
  EXPECT_EQ(prepared["contentVersion"], 1);
  // Saved again after the confirmation: the handle no longer fits.
  d.ok("brisko_document_save", {{"documentId", id},
                                {"docx", base64_encode(*documents::build_blank_package())},
                                {"expectedContentVersion", 1}});
  json stale = d.refused("brisko_document_delete", {{"documentId", id}, {"confirmationHandle", prepared["confirmationHandle"]}});
  EXPECT_EQ(message_of(stale), "文档内容在确认后已发生变化");
  // Presenting the same handle a second time does not help either; a new prepare is needed.
  EXPECT_EQ(d.refused("brisko_document_delete", {{"documentId", id}, {"confirmationHandle", prepared["confirmationHandle"]}})["errorCode"],
            "INVALID_ARGUMENT");

  prepared = d.ok("brisko_document_delete_prepare", {{"documentId", id}, {"discardUnsaved", false}});
  // The edits appear after the confirmation, which did not agree to discard any, so the delete has
  // to notice them itself.
  d.ok("brisko_document_session_update", {{"documentId", id}, {"state", "dirty"}});
  EXPECT_EQ(message_of(d.refused("brisko_document_delete",
                                 {{"documentId", id}, {"confirmationHandle", prepared["confirmationHandle"]}})),
            "文档出现新的未保存更改");
  // The session is still dirty here. Because discardUnsaved was given at the prepare step, the
  // delete goes through without another question.
  prepared = d.ok("brisko_document_delete_prepare", {{"documentId", id}, {"discardUnsaved", true}});
  EXPECT_EQ(d.ok("brisko_document_delete", {{"documentId", id}, {"confirmationHandle", prepared["confirmationHandle"]}}),
            json({{"documentId", id}}));
  EXPECT_EQ(d.ok("brisko_document_list")["documents"].size(), 0u);
}

TEST(DocumentCommands, DeletingADocumentEndsItsViewerSessionsOnly) {
  Docs d;
  const std::string id = d.create("doc");
  const std::string other = d.create("other");
  // The viewer sessions hang off the runtime owner, which Docs does not set up. It is created here
  // and given to the shell so that the delete command can reach the registry.
  auto owner = RuntimeOwner::create(*parse_socket_address(kFixedBindAddress));
  viewer::RegistryServices services;
  services.clock = [] { return std::chrono::steady_clock::now(); };
  auto registry = viewer::BrowserSessionRegistry::create(std::move(services));
  // The registry has to be in place before the delete runs, since the command finds the sessions
  // through this field.
  owner->with_fields([&](RuntimeOwner::Fields& f) { f.browser_sessions = registry; });
  d.shell.manage(owner);
  // Three sessions around one id: the document itself, another document, and a workbook that
  // happens to have the same id. Only the first may end, so the match must be on id and app
  // together.
  const auto doomed = registry->create_session({id, viewer::ViewerApp::Docs});
  const auto kept = registry->create_session({other, viewer::ViewerApp::Docs});
  const auto same_id_workbook = registry->create_session({id, viewer::ViewerApp::Sheets});

  json prepared = d.ok("brisko_document_delete_prepare", {{"documentId", id}, {"discardUnsaved", false}});
  // A wrong handle must not end any session. It does not use up the prepared handle either, which
  // the real delete below still presents with success.
  d.refused("brisko_document_delete", {{"documentId", id}, {"confirmationHandle", "not-the-handle"}});
  EXPECT_TRUE(registry->session_binding(doomed.public_session_id));
  d.ok("brisko_document_delete", {{"documentId", id}, {"confirmationHandle", prepared["confirmationHandle"]}});
  EXPECT_FALSE(registry->session_binding(doomed.public_session_id));
  EXPECT_TRUE(registry->session_binding(kept.public_session_id));
  EXPECT_TRUE(registry->session_binding(same_id_workbook.public_session_id));
}

TEST(DocumentCommands, RenameSessionAndClose) {
  Docs d;
  const std::string a = d.create("A");
  d.create("B");
  // A document does not collide with itself, so renaming it to its present name succeeds and adds
  // no number.
  EXPECT_EQ(d.ok("brisko_document_rename", {{"documentId", a}, {"displayName", "A"}})["document"]["displayName"], "A");
  // Unlike a create, a rename never picks a free variant: a name held by another document is
  // refused.
  EXPECT_EQ(message_of(d.refused("brisko_document_rename", {{"documentId", a}, {"displayName", "B"}})), "名称已被使用");
  EXPECT_EQ(message_of(d.refused("brisko_document_rename", {{"documentId", a}, {"displayName", std::string(101, 'x')}})),
            "文档请求无效");

  // Reporting "clean" says that a certain version is on screen, so the version is required.
  // Version 5 in the next check does not match the stored 1 and is a conflict.
  EXPECT_EQ(message_of(d.refused("brisko_document_session_update", {{"documentId", a}, {"state", "clean"}})),
            "文档请求无效");
  EXPECT_EQ(d.refused("brisko_document_session_update",
                      {{"documentId", a}, {"state", "clean"}, {"expectedContentVersion", 5}})["errorCode"],
            "DOCUMENT_WRITE_CONFLICT");
  EXPECT_EQ(d.refused("brisko_document_session_update", {{"documentId", std::string(65, 'a')}, {"state", "detached"}})["errorCode"],
            "INVALID_ARGUMENT");
  // Leaves the session dirty, which both close calls below depend on.
  EXPECT_EQ(d.ok("brisko_document_session_update", {{"documentId", a}, {"state", "dirty"}}),
            json({{"documentId", a}, {"state", "dirty"}}));
  // Unsaved edits do not make a close fail: it answers ok with closed false, and the caller can
  // ask and repeat with discardUnsaved. The delete preparation refuses in the same situation.
  EXPECT_EQ(d.ok("brisko_document_close", {{"documentId", a}, {"discardUnsaved", false}}),
            json({{"documentId", a}, {"closed", false}}));
  EXPECT_EQ(d.ok("brisko_document_close", {{"documentId", a}, {"discardUnsaved", true}}),
            json({{"documentId", a}, {"closed", true}}));
}

TEST(DocumentCommands, ListLimitsAndDamagedDocuments) {
  Docs d;
  const std::string good = d.create("good");
  const std::string damaged = d.create("damaged");
  // A second connection straight to the database file, used to find the stored file and later to
  // add rows that no command would create.
  auto connection = domain::open_existing_connection(domain::StorageLayout::under(d.root.path()).domain_db);
  ASSERT_TRUE(connection.ok());
  auto relative = connection->prepare(
      "SELECT f.relative_path FROM documents d JOIN document_docx_files f ON f.id = d.latest_complete_docx_id "
      "WHERE d.id = ?1");
  // The order counts: the id is bound before the step, and the step must yield a row before the
  // column is read below.
  ASSERT_TRUE(relative.ok() && relative->bind_text(1, damaged).ok() && *relative->step());
  // Only the file on disk changes; its database row still calls it complete. The damage can
  // therefore be noticed only by looking at the file.
  write_bytes(d.root.path() / relative->column_text(0), "damaged bytes");

  json list = d.ok("brisko_document_list");
  ASSERT_EQ(list["documents"].size(), 2u);
  // One damaged file must not fail the whole list. It is shown as restricted and not writable,
  // while its neighbour is unaffected.
  for (const json& entry : list["documents"]) {
    const bool is_damaged = entry["documentId"] == damaged;
    EXPECT_EQ(entry["saveState"], is_damaged ? "restricted" : "saved");
    EXPECT_EQ(entry["writability"]["writable"], !is_damaged);
  }

  // The recursion counts from 1 to 199. With the two documents above that makes 201, one more than
  // the list allows.
  ASSERT_TRUE(connection->exec("INSERT INTO documents (id, display_name, created_at_ms, updated_at_ms, doc_format) "
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 199) "
                               "SELECT 'bulk-' || i, 'bulk ' || i, 0, 0, 'brisko-docx' FROM n")
                  .ok());
  // Too many documents refuse the list as a whole, so a caller never takes a shortened list for
  // the full one.
  json too_many = d.refused("brisko_document_list");
  EXPECT_EQ(too_many["errorCode"], "PAYLOAD_TOO_LARGE");
  EXPECT_EQ(message_of(too_many), "文档数量超过列表上限（200）");
  (void)good;
}

TEST(DocumentSetup, QuarantineRecoveryFailureStopsTheSetUp) {
  test_support::TempDir root;
  ASSERT_TRUE(domain::run_domain_migrations(root.path()).ok());
  const fs::path quarantine = domain::StorageLayout::under(root.path()).docs_store_dir / ".quarantine";
  fs::create_directories(quarantine);
  // A plain file in the quarantine folder is something the recovery cannot deal with, which makes
  // the set-up fail at that step.
  write_bytes(quarantine / "stray", "x");
  platform::Shell shell{platform::ShellConfig{.log_sink = [](std::string_view) {}}};
  auto owner = RuntimeOwner::create(*parse_socket_address(kFixedBindAddress));
  auto failed = setup_document_store(shell, *owner, root.path());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "brisko quarantine recovery failed: Storage");
  // A failed set-up must leave no store behind in the shell, or commands would run on one whose
  // recovery never finished.
  EXPECT_EQ(shell.try_state<documents::DocumentStore>(), nullptr);

  fs::remove(quarantine / "stray");
  // The same shell and owner are used again, so a failed attempt must not get in the way of a
  // later one.
  auto built = setup_document_store(shell, *owner, root.path());
  ASSERT_TRUE(built.ok());
  // The same object, not just an equal one: commands and the caller of the set-up have to share
  // one store.
  EXPECT_EQ(shell.try_state<documents::DocumentStore>(), *built);
  // Exactly one, so the failed first attempt registered nothing for the drain.
  ASSERT_EQ(owner->drain_participants().size(), 1u);

  // The store's notices reach the front end as its two events.
  std::vector<std::pair<std::string, json>> events;
  // Has to listen before the import, whose notice is the first event expected. The texts are
  // copied because views are only good during the call.
  shell.listen([&](std::string_view event, std::string_view payload) {
    events.emplace_back(std::string(event), json::parse(payload));
  });
  auto imported = (*built)->import_document(*documents::build_blank_package(), "imported");
  ASSERT_TRUE(imported.ok());
  (*built)->notify_external_change(imported->document_id, DocumentChangeKind::ExternalTargetMissing);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "brisko-document-content-updated");
  EXPECT_EQ(events[0].second, json({{"documentId", imported->document_id}, {"contentVersion", 1}}));
  EXPECT_EQ(events[1].first, "brisko-document-external-change");
  EXPECT_EQ(events[1].second, json({{"documentId", imported->document_id}, {"kind", "external_target_missing"}}));

  // The drain closes the store's gate: no write is admitted afterwards.
  owner->drain_participants().front()->close_for_drain();
  // Closing comes first: it turns new writes away, and the wait is then for those already
  // admitted.
  owner->drain_participants().front()->wait_drained();
  EXPECT_EQ((*built)->create_from_template("late").error(), documents::DocStoreError::Shutdown);
}

}  // namespace
}  // namespace ombrix::app
