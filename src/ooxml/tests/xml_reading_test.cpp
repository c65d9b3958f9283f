/*
 * Holds the streaming and the tree XML reader to one set of expectations: the parameterized suite
 * receives each reader as a function pointer, so both must give the same events, end states and
 * refusals. A recorder turns the handler callbacks into strings that the tests compare as an
 * ordered list. Separate tests feed the streaming reader in pieces and check the helpers that
 * parse attribute values.
 */
#include "ooxml/xml_reading.h"

#include <gtest/gtest.h>

#include "core/work_stop.h"

#include <string>
#include <vector>

namespace ombrix::ooxml {
namespace {

// Records the events as "<path" for starts and ">name" for ends, with the
// attributes that the test asks for.
class Recorder final : public XmlHandler {
 public:
  // Nothing clears this between reads, so each read needs a fresh Recorder.
  std::vector<std::string> events;
  std::vector<XmlAttribute> last_attributes_copy;
  // A later element with an id overwrites an earlier one; elements without it leave the value
  // alone.
  std::optional<std::string> id;

  void on_start(const ElementPath& path, XmlAttributes attributes) override {
    std::string text = "<";
    // from_end(0) is the element just started, so counting down writes the root first: at depth 2
    // this gives "<a/b". The test before the decrement lets the unsigned k reach 0 inside the body
    // and skips an empty path.
    for (std::size_t k = path.depth(); k-- > 0;) {
      text += std::string(path.from_end(k));
      if (k > 0) text += "/";
    }
    events.push_back(text);
    if (auto value = read_attribute(attributes, "id")) id = value;
  }
  void on_end(const ElementPath& path) override {
    // The path still includes the element while its end is reported, so current() names the one
    // that closes.
    events.push_back(">" + std::string(path.current()));
  }
};

using Reader = Result<XmlEnd, std::string> (*)(std::string_view, XmlHandler&);

class BothReaders : public ::testing::TestWithParam<Reader> {};

TEST_P(BothReaders, LocalNamesAndEventsInDocumentOrder) {
  Recorder recorder;
  auto end = GetParam()(
      R"(<?xml version="1.0"?><x:a xmlns:x="urn:x" xmlns:r="urn:r"><!-- c --><x:b r:id="R&amp;1" id="second"/>text<c><d></d></c></x:a>)",
      recorder);
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(*end, XmlEnd::Complete);
  // Prefixes are dropped, the comment and the text give no event, and the self-closing b still
  // gives both a start and an end.
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"<a", "<a/b", ">b", "<a/c", "<a/c/d", ">d",
                                                       ">c", ">a"}));
  EXPECT_EQ(recorder.id, "R&1");  // the first attribute with the local name counts
}

TEST_P(BothReaders, OpenElementsAtTheEndAreToldApartFromBrokenInput) {
  Recorder recorder;
  auto open = GetParam()("<a><b>", recorder);
  ASSERT_TRUE(open.ok()) << open.error();
  EXPECT_EQ(*open, XmlEnd::OpenElements);
  // In each of these the root is still open, whether the input stops after white space, in text or
  // after a closed child.
  for (const char* cut : {"<a><b/>\n  ", "<a><b>text", "<a><b></b>"}) {
    Recorder more;
    auto ended = GetParam()(cut, more);
    ASSERT_TRUE(ended.ok()) << cut << ": " << ended.error();
    EXPECT_EQ(*ended, XmlEnd::OpenElements) << cut;
  }

  Recorder broken;
  // Input that stops inside a tag is an error, unlike input that stops between tags.
  EXPECT_FALSE(GetParam()("<a><b", broken).ok());
  Recorder mismatched;
  EXPECT_FALSE(GetParam()("<a><b></a></b>", mismatched).ok());
  Recorder empty;
  auto nothing = GetParam()("", empty);
  ASSERT_TRUE(nothing.ok());
  // Empty input has no element left open and so counts as complete; a caller that needs a root
  // element has to check for it separately.
  EXPECT_EQ(*nothing, XmlEnd::Complete);
  EXPECT_TRUE(empty.events.empty());
}

TEST_P(BothReaders, DocumentTypeDeclarationsAreRefused) {
  // Expanding y would give four times the eight characters of x. The read has to fail on the
  // declaration itself, which the message check below confirms.
  const std::string laughs =
      R"(<?xml version="1.0"?><!DOCTYPE a [<!ENTITY x "xxxxxxxx"><!ENTITY y "&x;&x;&x;&x;">]><a v="&y;"/>)";
  Recorder recorder;
  auto read = GetParam()(laughs, recorder);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().find("document type"), std::string::npos) << read.error();
  Recorder external;
  EXPECT_FALSE(
      GetParam()(R"(<!DOCTYPE a SYSTEM "file:///etc/passwd"><a>&e;</a>)", external).ok());
}

TEST_P(BothReaders, NestingIsBounded) {
  // The tags balance, so depth is the only reason for this input to fail.
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "<a>";
  for (int i = 0; i < 2000; ++i) deep += "</a>";
  Recorder recorder;
  auto read = GetParam()(deep, recorder);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().find("nested deeper"), std::string::npos) << read.error();
}

// A read stops soon after the work it serves is told to stop, with an
// error, and only while a check is installed on its thread: the same part
// is read whole without one.
TEST_P(BothReaders, AStopOfTheWorkEndsTheReadSoonAfter) {
  std::string part = "<a>";
  for (int i = 0; i < 20000; ++i) part += "<b>t</b>";
  part += "</a>";
  // This read has to come before the check is installed below, since it shows that the part is
  // valid and read to its end.
  Recorder whole;
  ASSERT_TRUE(GetParam()(part, whole).ok());
  // 20000 b elements give 40000 events, and the root adds two.
  ASSERT_EQ(whole.events.size(), 40002u);

  Recorder stopped;
  std::size_t events_at_stop = 0;
  // Declared after the recorder and the counter it refers to, so it is destroyed before them. The
  // first call that sees 1000 or more events stores the count, and from then on the answer stays
  // true.
  const ScopedWorkStop check([&] {
    if (events_at_stop == 0 && stopped.events.size() >= 1000) events_at_stop = stopped.events.size();
    return events_at_stop != 0;
  });
  auto read = GetParam()(part, stopped);
  ASSERT_FALSE(read.ok());
  ASSERT_GT(events_at_stop, 0u);
  // The reader may poll at intervals, but at most 1024 further events may arrive after the first
  // true answer.
  EXPECT_LE(stopped.events.size(), events_at_stop + 1024) << "the read went on long after the stop";
}

// Of each alternate-content block the first choice whose required
// namespaces the reader implements is read, else the fallback; the block's
// own elements never appear on the path.
TEST_P(BothReaders, AlternateContentReadsOneBranchInPlace) {
  // Every branch that must be skipped holds a b, so a wrong choice shows up as an extra event. The
  // first block falls back because x14 is not implemented, and its fallback holds a nested block.
  // The second takes the choice whose s prefix is declared on the choice itself. The third has no
  // usable choice and no fallback, so it yields nothing.
  Recorder recorder;
  auto end = GetParam()(
      R"(<a xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" xmlns:x14="urn:x14">)"
      R"(<mc:AlternateContent><mc:Choice Requires="x14"><b/></mc:Choice>)"
      R"(<mc:Fallback><c><mc:AlternateContent><mc:Fallback><d/></mc:Fallback></mc:AlternateContent></c></mc:Fallback>)"
      R"(</mc:AlternateContent>)"
      R"(<mc:AlternateContent><mc:Choice xmlns:s="http://schemas.openxmlformats.org/spreadsheetml/2006/main" Requires="s"><e/></mc:Choice>)"
      R"(<mc:Choice Requires="s"><b/></mc:Choice><mc:Fallback><b/></mc:Fallback></mc:AlternateContent>)"
      R"(<mc:AlternateContent><mc:Choice Requires="x14 undeclared"><b/></mc:Choice></mc:AlternateContent>)"
      R"(</a>)",
      recorder);
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(*end, XmlEnd::Complete);
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"<a", "<a/c", "<a/c/d", ">d", ">c", "<a/e",
                                                       ">e", ">a"}));

  Recorder open;
  auto cut = GetParam()(R"(<a><mc:AlternateContent xmlns:mc="urn:mc"><mc:Fallback>)", open);
  ASSERT_TRUE(cut.ok()) << cut.error();
  EXPECT_EQ(*cut, XmlEnd::OpenElements);
}

// A further reader with the same signature gets the whole suite by being added to this list.
INSTANTIATE_TEST_SUITE_P(Readers, BothReaders, ::testing::Values(&read_xml_stream, &read_xml_tree));

TEST(StreamingXmlReader, ChunksSplitAnywhereGiveTheSameEvents) {
  const std::string part = R"(<root><row r="1"><c r="A1" s="2"/></row><row r="2"/></root>)";
  Recorder whole;
  ASSERT_TRUE(read_xml_stream(part, whole).ok());
  // Cuts run from 1 to size - 1, so both pieces are non-empty and the split also falls inside
  // names, quoted values and closing tags.
  for (std::size_t cut = 1; cut < part.size(); ++cut) {
    Recorder pieces;
    StreamingXmlReader reader(pieces);
    ASSERT_TRUE(reader.feed(std::string_view(part).substr(0, cut)).ok());
    ASSERT_TRUE(reader.feed(std::string_view(part).substr(cut)).ok());
    ASSERT_TRUE(reader.finish().ok());
    EXPECT_EQ(pieces.events, whole.events) << cut;
  }
}

TEST(AttributeReaders, NumbersBooleansAndFloatsFollowTheirRules) {
  const auto u32 = [](std::string value) {
    const XmlAttribute attribute{"v", value};
    return read_u32_attribute(XmlAttributes(&attribute, 1), "v");
  };
  // Outer spaces and a single leading plus are accepted.
  EXPECT_EQ(u32(" +7 "), 7u);
  EXPECT_EQ(u32("4294967295"), 4294967295u);
  // 4294967296 is one past the 32-bit maximum and must give no value instead of wrapping to 0.
  for (const char* bad : {"+", "-1", "7a", "4294967296", "", "++7"}) EXPECT_FALSE(u32(bad)) << bad;

  const auto flag = [](std::string value) {
    // The prefixed name checks that the lookup for "v" goes by local name.
    const XmlAttribute attribute{"x:v", value};
    return read_bool_attribute(XmlAttributes(&attribute, 1), "v");
  };
  EXPECT_EQ(flag("1"), true);
  EXPECT_EQ(flag(" true "), true);
  // An unrecognized word gives a present value of false, whereas a missing attribute, tested
  // below, gives no value at all.
  EXPECT_EQ(flag("yes"), false);
  EXPECT_EQ(flag("on"), false);
  EXPECT_FALSE(read_bool_attribute({}, "v"));

  const auto real = [](std::string value) {
    const XmlAttribute attribute{"v", value};
    return read_f64_attribute(XmlAttributes(&attribute, 1), "v");
  };
  EXPECT_EQ(real("15.75"), 15.75);
  EXPECT_EQ(real("1e1"), 10.0);
  EXPECT_FALSE(real(" 15"));  // size attributes are not trimmed
  EXPECT_FALSE(real("abc"));
  // Too large for a double, so it is rejected and not returned as infinity.
  EXPECT_FALSE(real("1e999"));

  // The literal is split because b is a hex digit and would otherwise extend the \xff escape. The
  // invalid byte comes back as U+FFFD, three bytes in UTF-8.
  const XmlAttribute invalid{"v", "a\xff" "b"};
  EXPECT_EQ(read_attribute(XmlAttributes(&invalid, 1), "v"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace ombrix::ooxml
