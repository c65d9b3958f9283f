/*
 * Checks how a stored .docx package is compared with a fresh one. The first tests cover what the
 * comparison builds on: reading entries, normalising part names and finding attribute values. The
 * save tests pass both packages and a list of removed part names to check_save_preservation and
 * compare the error name through kind. The last test uses main_part_only_changed, which takes just
 * the two packages and answers true or false.
 */
#include "documents/package_preservation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zip/tests/zip_craft.h"
#include "documents/tests/docx_test_support.h"

namespace ombrix::documents {
namespace {

using testing_support::make_package;
using testing_support::minimal_parts;

const std::string kImageType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";

std::string rels(std::string_view relationships) {
  return "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
         std::string(relationships) + "</Relationships>";
}

// The extra text is pasted straight after the Target attribute, so it has to start with a space,
// as the TargetMode case below does.
std::string image_rel(std::string_view target, std::string_view extra = {}) {
  return "<Relationship Id=\"rId9\" Type=\"" + kImageType + "\" Target=\"" + std::string(target) + "\"" +
         std::string(extra) + "/>";
}

// A package with a picture part and the given document relationships.
std::vector<PackageEntry> picture_parts(std::string_view relationships,
                                        bool with_picture = true) {
  std::vector<PackageEntry> extra = {{"word/_rels/document.xml.rels", rels(relationships)}};
  if (with_picture) extra.push_back({"word/media/a.png", "PNG bytes"});
  return minimal_parts("<w:p/>", extra);
}

std::string kind(const DocStatus& status) {
  return status.ok() ? "ok" : std::string(doc_store_error_name(status.error()));
}

TEST(PackageEntries, ReadsPartsInOrderWithoutFolders) {
  // Three entries go in and two come out: the folder entry is dropped, so the document gets index
  // 0. The backslash in its name turns into a slash.
  std::string archive = zip_craft::build({
      zip_craft::Entry{.name = "word/", .content = ""},
      zip_craft::Entry{.name = "word\\document.xml", .content = "<doc/>"},
      zip_craft::Entry{.name = "a.bin", .content = std::string(1000, 'a'), .method = 12},
  });
  auto entries = read_package_entries(archive);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "word/document.xml");
  EXPECT_EQ((*entries)[0].bytes, "<doc/>");
  EXPECT_EQ((*entries)[1].bytes, std::string(1000, 'a'));

  // 7 isn't the CRC-32 of "abc", and one damaged entry makes the whole read fail.
  zip_craft::Entry broken{.name = "x.bin", .content = "abc", .crc = 7};
  EXPECT_EQ(read_package_entries(zip_craft::build({broken})).error(), DocStoreError::InvalidArgument);
  EXPECT_EQ(read_package_entries("not a zip").error(), DocStoreError::InvalidArgument);
}

TEST(PackageEntries, NamesAndAttributes) {
  // Backslashes become slashes, then leading "./" pairs go, then leading slashes. The stripping
  // isn't repeated, so "/./x" loses its slash and keeps the "./" behind it.
  EXPECT_EQ(normalize_part_name("././/word\\media/a.png"), "word/media/a.png");
  EXPECT_EQ(normalize_part_name("/./x"), "./x");
  // The attribute name has to match as a whole, so Target and TargetMode aren't mixed up. A value
  // ends at the first quote of either kind, or at the end of the text if none follows.
  EXPECT_EQ(attribute_value("<R Target=\"a.png\" TargetMode='External'>", "Target"), "a.png");
  EXPECT_EQ(attribute_value("<R Target=\"a.png\" TargetMode='External'>", "TargetMode"), "External");
  EXPECT_EQ(attribute_value("<R Target=\"a'b\">", "Target"), "a");
  EXPECT_EQ(attribute_value("<R Target=\"unterminated", "Target"), "unterminated");
  // An empty value is still a value, whereas spaces around the equals sign mean the attribute
  // isn't found.
  EXPECT_EQ(attribute_value("<R Target=\"\"/>", "Target"), "");
  EXPECT_FALSE(attribute_value("<R Target = \"x\"/>", "Target").has_value());
}

TEST(SaveCheck, RelationshipTargetsMustResolve) {
  std::string stored = make_package(picture_parts(image_rel("media/a.png")));
  struct Case {
    const char* label;
    std::string relationships;
    const char* expected;
  };
  // Relative targets start from word/, the folder of the source part, and absolute ones from the
  // package root. So "../media/a.png" becomes media/a.png, which doesn't exist, while
  // "../word/media/a.png" comes back to the picture. A path that climbs above the root fails even
  // if its later segments name a part. A web address without external mode is looked up as a part
  // and isn't found.
  const Case cases[] = {
      {"relative target", image_rel("media/a.png"), "ok"},
      {"absolute target from the package root", image_rel("/word/media/a.png"), "ok"},
      {"absolute target with repeated slashes", image_rel("//word/media/a.png"), "ok"},
      {"absolute target naming no part", image_rel("/media/a.png"), "PartPreservationFailed"},
      {"missing part", image_rel("media/b.png"), "PartPreservationFailed"},
      {"parent folder", image_rel("../media/a.png"), "PartPreservationFailed"},
      {"parent folder back into the source folder", image_rel("../word/media/a.png"), "ok"},
      {"parent and current segments inside the package", image_rel("./media/../media/./a.png"), "ok"},
      {"parent folder above the package root", image_rel("../../word/media/a.png"), "PartPreservationFailed"},
      {"absolute target climbing above the root", image_rel("/../word/media/a.png"), "PartPreservationFailed"},
      {"internal web address", image_rel("https://example.com/a.png"), "PartPreservationFailed"},
      {"empty after slashes", image_rel("///"), "PartPreservationFailed"},
      {"external in any case is never resolved", image_rel("../../x:y", " TargetMode=\"eXtErNaL\""), "ok"},
      {"no target", "<Relationship Id=\"x\" Type=\"t\"/>", "ok"},
      {"backslashes become slashes", image_rel("media\\a.png"), "ok"},
  };
  for (const Case& c : cases) {
    std::string fresh = make_package(picture_parts(c.relationships));
    // The removal list is empty and the picture stays in both packages, so the relationship alone
    // decides the result.
    EXPECT_EQ(kind(check_save_preservation(stored, fresh, {})), c.expected) << c.label;
  }
}

// Word and python-docx link custom XML from the main part's relationships
// as "../customXml/item1.xml"; such a package must save even unedited.
TEST(SaveCheck, CustomXmlLinkedFromTheMainPartSaves) {
  auto package = [](std::string_view target) {
    const std::string custom_type =
        "http://schemas.openxmlformats.org/officeDocument/2006/relationships/customXml";
    std::string relationships =
        "<Relationship Id=\"rId1\" Type=\"" + custom_type + "\" Target=\"" + std::string(target) + "\"/>";
    // Both relationship parts resolve against the folder of their own source part:
    // "../customXml/item1.xml" from word/ and "itemProps1.xml" from customXml/.
    return make_package(minimal_parts(
        "<w:p/>", {{"word/_rels/document.xml.rels", rels(relationships)},
                   {"customXml/item1.xml", "<b:Sources xmlns:b=\"urn:x\"/>"},
                   {"customXml/_rels/item1.xml.rels", rels("<Relationship Id=\"rId1\" Type=\"t\" "
                                                           "Target=\"itemProps1.xml\"/>")},
                   {"customXml/itemProps1.xml", "<ds:datastoreItem xmlns:ds=\"urn:y\"/>"}}));
  };
  std::string stored = package("../customXml/item1.xml");
  EXPECT_EQ(kind(check_save_preservation(stored, stored, {})), "ok");
  EXPECT_EQ(kind(check_save_preservation(stored, package("../customXml/item2.xml"), {})), "PartPreservationFailed");
  EXPECT_EQ(kind(check_save_preservation(stored, package("../../customXml/item1.xml"), {})),
            "PartPreservationFailed");
}

TEST(SaveCheck, RemovedPartsMustBeDeclaredAndUnreferenced) {
  std::string stored = make_package(picture_parts(image_rel("media/a.png")));
  // In dropped both the picture and its relationship are gone, in kept_unreferenced just the
  // relationship is, and kept_referenced has the same parts as the stored package.
  std::string dropped = make_package(picture_parts("", false));
  std::string kept_unreferenced = make_package(picture_parts(""));
  std::string kept_referenced = make_package(picture_parts(image_rel("media/a.png")));
  std::vector<std::string> too_many(257, "word/media/a.png");

  EXPECT_EQ(kind(check_save_preservation(stored, dropped, {"word/media/a.png"})), "ok");
  EXPECT_EQ(kind(check_save_preservation(stored, dropped, {"./word/media/a.png"})), "ok");
  EXPECT_EQ(kind(check_save_preservation(stored, dropped, {})), "PartPreservationFailed");
  EXPECT_EQ(kind(check_save_preservation(stored, dropped, {"word/media/other.png"})), "PartPreservationFailed");
  // Names are normalised before they are compared, so this lists one part twice, and a duplicate
  // is refused.
  EXPECT_EQ(kind(check_save_preservation(stored, dropped, {"word/media/a.png", "./word/media/a.png"})),
            "PartPreservationFailed");
  // Declaring a part as removed doesn't oblige the new package to leave it out. What is refused is
  // a declared part that a relationship still points to.
  EXPECT_EQ(kind(check_save_preservation(stored, kept_unreferenced, {"word/media/a.png"})), "ok");
  EXPECT_EQ(kind(check_save_preservation(stored, kept_referenced, {"word/media/a.png"})),
            "PartPreservationFailed");
  EXPECT_EQ(kind(check_save_preservation(stored, dropped, too_many)), "PartPreservationFailed");
  // The valid name passes on its own above, so the second name causes the refusal: empty, a
  // leading slash, a ".." segment, backslashes or a colon.
  for (const char* bad : {"", "/word/media/a.png", "word/../media/a.png", "word\\media\\a.png", "c:a.png"}) {
    EXPECT_EQ(kind(check_save_preservation(stored, dropped, {"word/media/a.png", bad})),
              "PartPreservationFailed")
        << bad;
  }
  EXPECT_EQ(kind(check_save_preservation(stored, dropped, {std::string(513, 'a')})), "PartPreservationFailed");
}

TEST(SaveCheck, EmbeddedObjectsKeepTheirBytes) {
  auto with_object = [](std::string bytes) {
    return make_package(minimal_parts("<w:p/>", {{"word/embeddings/oleObject1.bin", std::move(bytes)}}));
  };
  std::string stored = with_object("OLE original");
  EXPECT_EQ(kind(check_save_preservation(stored, with_object("OLE original"), {})), "ok");
  // Both strings are 12 bytes long, so comparing sizes would miss the change. Altered bytes have
  // their own error, distinct from the one for a part that has gone missing.
  EXPECT_EQ(kind(check_save_preservation(stored, with_object("OLE changed!"), {})), "EmbeddedObjectReadOnly");
  std::string without = make_package(minimal_parts("<w:p/>"));
  EXPECT_EQ(kind(check_save_preservation(stored, without, {})), "PartPreservationFailed");
  EXPECT_EQ(kind(check_save_preservation(stored, without, {"word/embeddings/oleObject1.bin"})), "ok");
  EXPECT_EQ(kind(check_save_preservation("junk", without, {})), "InvalidArgument");
}

TEST(MainPartCheck, OnlyTheMainPartMayDiffer) {
  std::vector<PackageEntry> base = minimal_parts("<w:p/>", {{"word/styles.xml", "<w:styles/>"}});
  std::string stored = make_package(base);

  std::vector<PackageEntry> edited = base;
  // Index 2 is the main part and index 3 the styles part, because minimal_parts puts the extra
  // parts after its own three.
  edited[2].bytes = "<w:document>changed</w:document>";
  EXPECT_TRUE(*main_part_only_changed(stored, make_package(edited)));
  // Order and compression are not compared.
  std::vector<PackageEntry> reordered = {edited[3], edited[2], edited[1], edited[0]};
  EXPECT_TRUE(*main_part_only_changed(stored, make_package(reordered, {.method = kZipMethodStored})));

  // The cases below start from edited, whose main part already differs, so the added, altered,
  // missing or renamed part is what turns the answer to false.
  std::vector<PackageEntry> added = edited;
  added.push_back({"word/media/new.png", "x"});
  EXPECT_FALSE(*main_part_only_changed(stored, make_package(added)));
  std::vector<PackageEntry> styled = edited;
  // One extra space is enough, because parts are compared as bytes and not as XML.
  styled[3].bytes = "<w:styles/ >";
  EXPECT_FALSE(*main_part_only_changed(stored, make_package(styled)));
  std::vector<PackageEntry> removed(edited.begin(), edited.begin() + 3);
  EXPECT_FALSE(*main_part_only_changed(stored, make_package(removed)));
  std::vector<PackageEntry> renamed = edited;
  renamed[3].name = "word/Styles.xml";
  EXPECT_FALSE(*main_part_only_changed(stored, make_package(renamed)));
  // An unreadable package gives an error rather than false, so a caller has to check for the error
  // before using the answer.
  EXPECT_EQ(main_part_only_changed(stored, "junk").error(), DocStoreError::InvalidArgument);
}

}  // namespace
}  // namespace ombrix::documents
