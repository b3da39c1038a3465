// Scanner documents and statuses: parsing, assembling lines into documents,
// the muted test, the source name and the port names.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "listed_ports.h"
#include "sources/scanner_document.h"
#include "sources/scanner_parse.h"
#include "sources/scanner_status.h"

namespace vemo {
namespace {

// The XML declaration that opens every scanner document. The table below shows three things: text
// without it fails to parse, text before it is skipped, and a second declaration ends the first
// document.
constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// One row of the parse table: the raw text, the expected root element name and the expected
// status. The status is a map from each direct child element's name to its attributes.
struct ParseCase {
  const char* name;
  std::string text;
  std::optional<std::string> root;  // nothing: the parse fails
  ScannerStatus status;
};

// Prefixes the declaration with nothing between, so doc("<A/>") is the declaration followed
// directly by "<A/>".
std::string doc(const std::string& body) { return kDecl + body; }

TEST(ParseScannerInfo, Table) {
  // The rows show the rules the parser keeps. Status is keyed by element name, so a repeated
  // element overwrites the earlier one. Only direct children of the root are recorded, so Inner is
  // absent. A bare "&" or "<" inside an attribute is kept as written, while "&amp;" is decoded. An
  // invalid byte is replaced rather than dropped or failing. Two roots fail unless a declaration
  // separates them.
  const std::vector<ParseCase> cases = {
      {"plain", doc("<ScannerInfo><Property Mute=\"Unmute\" VOL=\"9\"/></ScannerInfo>"), "ScannerInfo",
       {{"Property", {{"Mute", "Unmute"}, {"VOL", "9"}}}}},
      {"text before the declaration", "STS,junk" + doc("<ScannerInfo><Property Mute=\"Mute\"/></ScannerInfo>"),
       "ScannerInfo", {{"Property", {{"Mute", "Mute"}}}}},
      {"last of two elements wins",
       doc("<ScannerInfo><Property Mute=\"Mute\"/><Property Mute=\"Unmute\"/></ScannerInfo>"), "ScannerInfo",
       {{"Property", {{"Mute", "Unmute"}}}}},
      {"nested elements and text ignored",
       doc("<ScannerInfo><Department Name=\"Fire\">x<Inner A=\"1\"/></Department></ScannerInfo>"),
       "ScannerInfo", {{"Department", {{"Name", "Fire"}}}}},
      {"up to the next declaration",
       doc("<ScannerInfo><UnitID Name=\"E12\"/></ScannerInfo>") + doc("<ScannerInfo/>"), "ScannerInfo",
       {{"UnitID", {{"Name", "E12"}}}}},
      {"another root", doc("<Other><A B=\"c\"/></Other>"), "Other", {{"A", {{"B", "c"}}}}},
      {"bare ampersand repaired", doc("<ScannerInfo><TGID Name=\"Fire & EMS\" TGID=\"&amp;1\"/></ScannerInfo>"),
       "ScannerInfo", {{"TGID", {{"Name", "Fire & EMS"}, {"TGID", "&1"}}}}},
      {"bare less-than repaired", doc("<ScannerInfo><Department Name=\"A<B\"/></ScannerInfo>"), "ScannerInfo",
       {{"Department", {{"Name", "A<B"}}}}},
      {"UTF-8 names", doc("<ScannerInfo><Department Name=\"Feuerwehr M\xc3\xbcnchen\"/></ScannerInfo>"),
       "ScannerInfo", {{"Department", {{"Name", "Feuerwehr M\xc3\xbcnchen"}}}}},
      {"invalid UTF-8 replaced", doc("<ScannerInfo><Department Name=\"a\xff\"/></ScannerInfo>"), "ScannerInfo",
       {{"Department", {{"Name", "a\xef\xbf\xbd"}}}}},
      {"no declaration", "<ScannerInfo><Property Mute=\"Unmute\"/></ScannerInfo>", std::nullopt, {}},
      {"not closed", doc("<ScannerInfo><Property Mute=\"Unmute\"/>"), std::nullopt, {}},
      {"text after the root", doc("<ScannerInfo/>trailing"), std::nullopt, {}},
      {"second root", doc("<ScannerInfo/><ScannerInfo/>"), std::nullopt, {}},
      {"broken beyond repair", doc("<ScannerInfo><Property Mute=Unmute/></ScannerInfo>"), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Success prints nothing and each failure prints exactly "unable to parse" and a newline, so
    // stdout is captured around the one call.
    testing::internal::CaptureStdout();
    std::optional<ScannerInfo> info = parse_scanner_info(c.text);
    std::string out = testing::internal::GetCapturedStdout();
    // A row without a root expects no ScannerInfo at all, not an empty one.
    if (!c.root) {
      EXPECT_FALSE(info.has_value());
      EXPECT_EQ(out, "unable to parse\n");
      continue;
    }
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->root, *c.root);
    EXPECT_EQ(info->status, c.status);
    EXPECT_EQ(out, "");
  }
}

// add_line trims each line and joins lines with a single blank, and that blank is what separates
// Mute="Unmute" from VOL="3" across the line break. It returns kMore until the root element
// closes, then kComplete, and take() hands over the assembled text.
TEST(ScannerDocumentTest, JoinsTrimmedLinesWithOneBlankUpToTheEnd) {
  ScannerDocument d;
  EXPECT_EQ(d.add_line(std::string("  ") + kDecl), ScannerDocument::Result::kMore);
  EXPECT_EQ(d.add_line("<ScannerInfo><Property Mute=\"Unmute\""), ScannerDocument::Result::kMore);
  EXPECT_EQ(d.add_line("VOL=\"3\"/>\n"), ScannerDocument::Result::kMore);
  ASSERT_EQ(d.add_line("</ScannerInfo>"), ScannerDocument::Result::kComplete);
  std::optional<ScannerInfo> info = parse_scanner_info(d.take());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->status.at("Property").at("VOL"), "3");
}

TEST(ScannerDocumentTest, OversizeDocumentIsDroppedAndTheNextOneParses) {
  // The buffer is capped at 1024 bytes. The declaration (38 bytes), a blank and "<ScannerInfo>"
  // make 52 buffered bytes, and each 100-byte line plus its blank adds 101. So 9 lines reach 961
  // and the tenth would pass the cap; the bound of 11 leaves room for how the cap is counted.
  ScannerDocument d(1024);
  EXPECT_EQ(d.add_line(kDecl), ScannerDocument::Result::kMore);
  EXPECT_EQ(d.add_line("<ScannerInfo>"), ScannerDocument::Result::kMore);
  ScannerDocument::Result r = ScannerDocument::Result::kMore;
  int lines = 0;
  while (r == ScannerDocument::Result::kMore) {
    r = d.add_line(std::string(100, 'x'));
    ++lines;
  }
  EXPECT_EQ(r, ScannerDocument::Result::kDropped);
  EXPECT_LE(lines, 11);
  // The rest of the runaway document is skipped, up to the next declaration.
  EXPECT_EQ(d.add_line(std::string(2000, 'y')), ScannerDocument::Result::kMore);
  // The text before the declaration on this line is discarded, and a fresh document starts at the
  // declaration.
  EXPECT_EQ(d.add_line(std::string("junk ") + kDecl + "<ScannerInfo><Property Mute=\"Unmute\"/>"),
            ScannerDocument::Result::kMore);
  ASSERT_EQ(d.add_line("</ScannerInfo>"), ScannerDocument::Result::kComplete);
  std::optional<ScannerInfo> info = parse_scanner_info(d.take());
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(scanner_unmuted(&info->status));
}

TEST(ScannerUnmuted, OnlyTheExactUnmuteOfAPropertyOpens) {
  // Each case pairs an optional status with the expected result; an absent status means a null
  // pointer is passed.
  struct Case {
    std::optional<ScannerStatus> status;
    bool unmuted;
  };
  // Only the Property element's Mute attribute with exactly "Unmute" counts. A missing element or
  // attribute, "Mute", the lowercase "unmute", or the right attribute on another element all give
  // false.
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {ScannerStatus{}, false},
      {ScannerStatus{{"Property", {}}}, false},
      {ScannerStatus{{"Property", {{"Mute", "Mute"}}}}, false},
      {ScannerStatus{{"Property", {{"Mute", "unmute"}}}}, false},
      {ScannerStatus{{"Other", {{"Mute", "Unmute"}}}}, false},
      {ScannerStatus{{"Property", {{"Mute", "Unmute"}}}}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(scanner_unmuted(cases[i].status ? &*cases[i].status : nullptr), cases[i].unmuted);
  }
}

TEST(ScannerSourceName, Table) {
  // A status holding all five elements the name builder looks at; the rows derive variants by
  // removing or replacing elements.
  const ScannerStatus full = {{"Department", {{"Name", "Fire"}}},
                              {"TGID", {{"Name", "Dispatch"}, {"TGID", "1234"}}},
                              {"ConvFrequency", {{"Name", "Ops"}, {"Freq", "154.1"}}},
                              {"SrchFrequency", {{"Freq", "460.5"}}},
                              {"UnitID", {{"Name", "E12"}}}};
  // Copies full and erases each named element.
  auto without = [&](std::initializer_list<const char*> elements) {
    ScannerStatus s = full;
    for (const char* e : elements) s.erase(e);
    return s;
  };
  // Copies full and replaces one element's attributes wholesale.
  auto with = [&](const char* element, ScannerAttributes attributes) {
    ScannerStatus s = full;
    s[element] = std::move(attributes);
    return s;
  };
  // All three flags on. Only true booleans count, as the rows with a string "true" and with null
  // params show.
  Json all = {{"send_department_name", true}, {"send_channel_name", true}, {"send_uid", true}};
  struct Case {
    const char* name;
    Json params;
    ScannerStatus status;
    std::string expected;
  };
  // Each chosen part is followed by one blank. The channel part tries, in order, TGID Name, the
  // TGID attribute, ConvFrequency Name, ConvFrequency Freq and SrchFrequency Freq. The unit part
  // appears only when send_channel_name is also set. An empty Department Name still contributes
  // its blank, while a missing UnitID Name contributes nothing.
  const std::vector<Case> cases = {
      {"all three", all, full, "Fire Dispatch E12 "},
      {"unit needs the channel flag", {{"send_department_name", true}, {"send_uid", true}}, full, "Fire "},
      {"channel only", {{"send_channel_name", true}}, full, "Dispatch "},
      {"talkgroup without name", all, with("TGID", {{"TGID", "1234"}}), "Fire 1234 E12 "},
      {"talkgroup with neither falls through", all, with("TGID", {}), "Fire Ops E12 "},
      {"conventional channel without a talkgroup", all, without({"TGID"}), "Fire Ops E12 "},
      {"search frequency last", all, without({"TGID", "ConvFrequency"}), "Fire 460.5 E12 "},
      {"no channel element", all, without({"TGID", "ConvFrequency", "SrchFrequency"}), "Fire E12 "},
      {"empty name kept as a blank", all, with("Department", {{"Name", ""}}), " Dispatch E12 "},
      {"unit without name", all, with("UnitID", {}), "Fire Dispatch "},
      {"flags false", Json::object(), full, ""},
      {"flags that are not booleans", {{"send_channel_name", "true"}}, full, ""},
      {"no params", Json(), full, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scanner_source_name(c.params, c.status), c.expected);
  }
  // ConvFrequency without a Name falls back to its own Freq before SrchFrequency is tried.
  ScannerStatus conventional = without({"TGID"});
  conventional["ConvFrequency"].erase("Name");
  EXPECT_EQ(scanner_source_name(all, conventional), "Fire 154.1 E12 ");
  // "Fire Dispatch E12 " is 4 + 1 + 8 + 1 + 3 + 1 = 18 bytes, so the trailing blank is part of the
  // result.
  EXPECT_EQ(scanner_source_name(all, full).size(), 18u);
}

using test::ListedPorts;

TEST(FindSerialPorts, WindowsNamesAndPathsStayBaseNamesGetDev) {
  // The names cover three shapes. A COM name and an absolute path come back unchanged, a bare name
  // gets "/dev/" in front, and the listed order is kept.
  ListedPorts ports({"COM7", "ttyUSB0", "/dev/ttyACM0"});
  EXPECT_EQ(find_serial_ports(ports),
            (std::vector<std::string>{"COM7", "/dev/ttyUSB0", "/dev/ttyACM0"}));
}

}  // namespace
}  // namespace vemo
