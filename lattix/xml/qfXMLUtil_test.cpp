/*
 * Tests for the qfXMLUtil toolkit. The printer and appendEncoded are checked byte for byte against
 * expected XML text, and several outputs are reparsed to confirm they are well-formed. loadText is
 * checked for reference expansion and refusal, and the element helpers for lookup, text, boolean
 * and attribute results. Trees come either from pugixml parsing through parsed() or from
 * qfXMLTinyWriter. Invariant reports are counted through AssertionCapture, which collects log
 * texts only while it is alive.
 */
#include "lattix/xml/qfXMLUtil.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/xml/qfXMLWriter.h"
#include "tests/support/qfTestLog.h"

namespace {

// Collects the assertion reports logged while it lives.
class AssertionCapture : public qftest::LogCapture {
public:
  // The base class receives 6 as its constructor argument; reports() filters whatever texts()
  // returns.
  AssertionCapture() : qftest::LogCapture(6) {}

  // Keeps only logged texts containing "Assertion failed.", so unrelated log lines do not change
  // the counts the tests compare.
  std::vector<std::string> reports() {
    std::vector<std::string> theReports;
    for (const std::string& theText : texts())
      if (theText.find("Assertion failed.") != std::string::npos)
        theReports.push_back(theText);
    return theReports;
  }
};

// Starts from an empty string, so each result is exactly what appendEncoded appended for inText.
std::string encoded(std::string_view inText, bool inReplaceControls = false) {
  std::string theText;
  qfXMLUtil::appendEncoded(inText, theText, inReplaceControls);
  return theText;
}

// The parameter order here (indent, skip attributes, replace controls) differs from printXML
// (replace, skip, indent); the call below reorders them.
std::string printed(pugi::xml_node inNode, bool inIndent = false, bool inSkipAttributes = false,
                    bool inReplaceControls = false) {
  std::string theText;
  qfXMLUtil::printXML(inNode, theText, inReplaceControls, inSkipAttributes, inIndent);
  return theText;
}

// Keeps comments while parsing and returns the document's first child, which for these inputs is
// the root element.
pugi::xml_node parsed(pugi::xml_document& ioDocument, const char* inText) {
  EXPECT_TRUE(ioDocument.load_string(inText, pugi::parse_default | pugi::parse_comments));
  return ioDocument.first_child();
}

TEST(qfXMLPrinterTest, EncodesAttributeValuesAndUTF8Text) {
  pugi::xml_document theDocument;
  pugi::xml_node theElement = theDocument.append_child("e");
  theElement.append_attribute("a").set_value("x<y");
  theElement.text().set("caf\xC3\xA9");
  // "é" is the two UTF-8 bytes C3 A9, so it is printed as two byte references, while "<" inside
  // the attribute value becomes "&lt;".
  EXPECT_EQ(printed(theDocument), "<e a=\"x&lt;y\">caf&#xC3;&#xA9;</e>");
}

TEST(qfXMLPrinterTest, EncodingByteByByte) {
  struct Case {
    std::string_view in;
    std::string_view out;
    bool replaceControls;
  };
  // For example, "&#x0000041;" has seven hex digits, one over the limit of six, so its "&" becomes
  // "&amp;". "&#x85;" passes unchanged unless controls are replaced, in which case it becomes "?".
  const Case kCases[] = {
      {"plain text 123 ~!@#$%^*()", "plain text 123 ~!@#$%^*()", false},
      {"<>\"'&", "&lt;&gt;&quot;&apos;&amp;", false},
      {"&#x41;&#xc3;", "&#x41;&#xc3;", false}, // character references pass unchanged
      {"&#xZZ;", "&amp;#xZZ;", false},
      {"&#x41", "&amp;#x41", false},
      {"&#x;", "&amp;#x;", false},
      {"&#x\"/><evil x=\";", "&amp;#x&quot;/&gt;&lt;evil x=&quot;;", false},
      {"&amp;", "&amp;amp;", false},
      // Only references to characters XML allows, with at most six digits, pass.
      {"&#x10FFFF;&#xFFFD;&#x9;", "&#x10FFFF;&#xFFFD;&#x9;", false},
      {"&#x0000041;", "&amp;#x0000041;", false},
      {"&#x110000;", "&amp;#x110000;", false},
      {"&#x1;&#xD800;&#xFFFE;&#x0;", "&amp;#x1;&amp;#xD800;&amp;#xFFFE;&amp;#x0;", false},
      // Replacing control characters also replaces references to them.
      {"&#x1;&#x7F;&#x85;&#x9;&#x41;", "???&#x9;&#x41;", true},
      {"&#x85;", "&#x85;", false},
      {"a\tb\nc\rd", "a&#x09;b&#x0A;c&#x0D;d", false},
      {"a\tb\nc\rd", "a&#x09;b&#x0A;c&#x0D;d", true},
      // XML 1.0 cannot carry C0 controls, not even as references: "?" whatever the setting.
      {"\x01\x1F", "??", false},
      {"\x01\x1F", "??", true},
      {"\\ \x7F \x80\xFF", "&#x5C; &#x7F; &#x80;&#xFF;", true},
      {"", "", false},
  };
  for (const Case& theCase : kCases)
    EXPECT_EQ(encoded(theCase.in, theCase.replaceControls), theCase.out) << theCase.in;
}

TEST(qfXMLPrinterTest, NamesFollowTheXmlNameRules) {
  // The false cases at the end cover malformed or disallowed UTF-8 sequences as well as ASCII
  // characters that may not appear in names. The middle-dot case shows a character that is allowed
  // after the first position but not at the start.
  const std::pair<std::string_view, bool> kNames[] = {
      {"a", true},
      {"_x-1.2", true},
      {"ns:el", true},
      {"caf\xC3\xA9", true},
      {"\xC3\xA9"
       "t\xC3\xA9",
       true},
      {"a\xC2\xB7"
       "b",
       true},
      {"", false},
      {"1a", false},
      {"-a", false},
      {".a", false},
      {"a b", false},
      {"a>b", false},
      {"a\"b", false},
      {"a/b", false},
      {"a=b", false},
      {"\xC2\xB7"
       "a",
       false},
      {"a\x01", false},
      {"caf\xC3", false},
      {"\xC0\xAF", false},
      {"\xED\xA0\x80", false},
      {"a\xEF\xBF\xBE", false},
  };
  for (const auto& [name, valid] : kNames)
    EXPECT_EQ(valid, qfXMLUtil::isXMLName(name)) << name;

  // JSON keys may become names: one that is not an XML name is refused, never printed.
  for (const char* theName : {"a><script", "x y", "1"}) {
    SCOPED_TRACE(theName);
    pugi::xml_document theDocument;
    // Only the inner element carries the bad name, so the refusal must come from a nested element,
    // not the root.
    theDocument.append_child("r").append_child(theName);
    std::string theText;
    try {
      qfXMLUtil::printXML(theDocument, theText);
      FAIL() << "printed " << theText;
    } catch (const qfException& e) {
      EXPECT_EQ(qfErr_invalidXML, e.errorValue());
      // The message names the offending name itself, not the enclosing element "r".
      EXPECT_EQ("Invalid XML in element <" + std::string(theName) + ">.", e.what());
    }
    pugi::xml_document theAttributes;
    theAttributes.append_child("r").append_attribute(theName) = "v";
    // theText is reused across these calls; clearing it before the skip-attributes run keeps
    // whatever the failed prints appended out of the comparison.
    EXPECT_THROW(qfXMLUtil::printXML(theAttributes, theText), qfException);
    // Skipped attributes are not looked at.
    theText.clear();
    qfXMLUtil::printXML(theAttributes, theText, false, true);
    EXPECT_EQ("<r />", theText);
  }
  // A valid name outside ASCII is written as it is.
  pugi::xml_document theDocument;
  theDocument.append_child("caf\xC3\xA9").append_attribute("\xC3\xA9") = "1";
  EXPECT_EQ("<caf\xC3\xA9 \xC3\xA9=\"1\" />", printed(theDocument));
}

TEST(qfXMLPrinterTest, CommentsCannotCloseEarly) {
  // Trace for "---": each hyphen is separated by a blank, giving "- - -", and the final hyphen
  // also gets a blank, so the printed comment is "<!--" + "- - - " + "-->".
  const std::pair<const char*, const char*> kCases[] = {
      {" a -- b ", "<!-- a - - b -->"},
      {"x-->&<evil/><!--", "<!--x- ->&<evil/><!- - -->"},
      {"ends-", "<!--ends- -->"},
      {"---", "<!--- - - -->"},
      {"a-b", "<!--a-b-->"},
  };
  for (const auto& [text, out] : kCases) {
    pugi::xml_document theDocument;
    theDocument.append_child("r").append_child(pugi::node_comment).set_value(text);
    const std::string thePrinted = printed(theDocument);
    EXPECT_EQ("<r>" + std::string(out) + "</r>", thePrinted);
    pugi::xml_document theReparsed;
    EXPECT_TRUE(
        theReparsed.load_string(thePrinted.c_str(), pugi::parse_default | pugi::parse_comments));
    const pugi::xml_node theRoot = theReparsed.child("r");
    EXPECT_EQ(pugi::node_comment, theRoot.first_child().type());
    // First and last child being equal proves the reparsed text holds exactly one comment, so
    // nothing in it ended the comment early.
    EXPECT_EQ(theRoot.first_child(), theRoot.last_child());
  }
}

TEST(qfXMLPrinterTest, ShapesWithAndWithoutIndentation) {
  pugi::xml_document theDocument;
  parsed(theDocument, "<a x='1'><b><c/></b><d>t</d><e></e></a>");
  EXPECT_EQ(printed(theDocument), "<a x=\"1\"><b><c /></b><d>t</d><e /></a>");
  // With indentation even the first element start begins with a line feed. "d" keeps its text and
  // end tag on one line because it holds no child element.
  EXPECT_EQ(printed(theDocument, true),
            "\n<a x=\"1\">\n  <b>\n    <c />\n  </b>\n  <d>t</d>\n  <e />\n</a>");
  // Skipping attributes drops x="1" but leaves the shape unchanged.
  EXPECT_EQ(printed(theDocument, false, true), "<a><b><c /></b><d>t</d><e /></a>");
  // Printing a subtree starts at depth 0.
  EXPECT_EQ(printed(theDocument.first_child().child("b"), true), "\n<b>\n  <c />\n</b>");

  // Text mixed with elements keeps the end tag on its own line.
  pugi::xml_document theMixed;
  parsed(theMixed, "<m>lead<n/>tail</m>");
  // "lead" stays on the "m" line, the child "n" gets a new line at depth 1, "tail" follows it
  // directly, and the end tag goes on its own line because "m" holds a child element.
  EXPECT_EQ(printed(theMixed, true), "\n<m>lead\n  <n />tail\n</m>");
}

TEST(qfXMLPrinterTest, DeclarationsCommentsCDATAAndRawMarkup) {
  pugi::xml_document theDocument;
  {
    // The writer's scope ends before the tree is printed.
    qfXMLTinyWriter theWriter(theDocument);
    theWriter.declaration("1.0", "", nullptr);
    theWriter.unknown("!DOCTYPE r");
    theWriter.startElement("r");
    theWriter.comment(" note ");
    theWriter.text("a]]>b<", true);
    theWriter.text("\x02", false);
    theWriter.endElement();
  }
  // "a]]>b<" is split after "]]", so the first section is "a]]" and the second starts with ">".
  // The non-CDATA text "\x02" prints as "?" even though controls are not replaced here.
  EXPECT_EQ(printed(theDocument),
            "<?xml version=\"1.0\" ?><!DOCTYPE r><r><!-- note --><![CDATA[a]]]]><![CDATA[>b<]]>"
            "?</r>");
  // Indentation puts a line feed only before the element start; the declaration and doctype stay
  // on the first line. "r" holds no child element, so its end tag stays inline.
  EXPECT_EQ(printed(theDocument, true, false, true),
            "<?xml version=\"1.0\" ?><!DOCTYPE r>\n<r><!-- note --><![CDATA[a]]]]><![CDATA[>b<]]>"
            "?</r>");
}

// Whatever a tree holds, its XML text is well-formed: controls XML 1.0 cannot carry become "?",
// Latin-1 bytes are references where references exist, "?" where they do not.
TEST(qfXMLPrinterTest, OutputIsAlwaysWellFormed) {
  // Holds C0 controls, a Latin-1 byte, a tab, "]]>" and DEL, so every encoding path of each node
  // kind is used at once.
  const std::string kText = std::string("a\x01\x1F\xE9\t]]>z") + '\x7F';
  for (const bool theReplace : {false, true}) {
    SCOPED_TRACE(theReplace);
    pugi::xml_document theDocument;
    {
      qfXMLTinyWriter theWriter(theDocument);
      theWriter.startElement("r");
      theWriter.attribute("v", kText.c_str());
      theWriter.comment(kText.c_str());
      theWriter.text(kText.c_str(), true);
      theWriter.text(kText.c_str(), false);
      theWriter.endElement();
    }
    const std::string thePrinted = printed(theDocument, false, false, theReplace);
    // The same text is expected for both settings. In the comment the controls and the Latin-1
    // byte become "?" while tab and DEL stay raw. In CDATA the Latin-1 byte is closed out as
    // "&#xE9;" between sections, and "]]>" is split as in the earlier test.
    EXPECT_EQ("<r v=\"a??&#xE9;&#x09;]]&gt;z&#x7F;\"><!--a??\?\t]]>z\x7F-->"
              "<![CDATA[a??]]>&#xE9;<![CDATA[\t]]]]><![CDATA[>z\x7F]]>a??&#xE9;&#x09;]]&gt;z&#x7F;"
              "</r>",
              thePrinted);
    pugi::xml_document theReparsed;
    // parse_full also reads declarations, doctype, comments and CDATA, so every node printed above
    // is parsed again.
    EXPECT_TRUE(theReparsed.load_string(thePrinted.c_str(), pugi::parse_full)) << thePrinted;
  }
}

TEST(qfXMLTextTest, ReferencesBecomeOneByteCharactersOrAreRefused) {
  struct Case {
    const char* in;
    const char* text;  // the text of <a>, or nullptr when refused
    const char* value; // its attribute b
  };
  const Case kCases[] = {
      {"<a b='Ren&#233;'>Ren&#233;</a>", "Ren\xE9", "Ren\xE9"},
      {"<a b='&#xE9;&#xe9;'>&#xE9;&#x41;&#65;</a>",
       "\xE9"
       "AA",
       "\xE9\xE9"},
      {"<a b='&lt;&amp;&quot;&apos;&gt;'>&lt;x&gt; &amp;amp;</a>", "<x> &amp;", "<&\"'>"},
      {"<a b='Ren\xE9'>Ren\xE9</a>", "Ren\xE9", "Ren\xE9"}, // Latin-1 bytes stay
      {"<a b='x'>&#1;&#xFF;</a>", "\x01\xFF", "x"},
      {"<a b='x'>&unknown; &# &#x; 5 & 6</a>", "&unknown; &# &#x; 5 & 6", "x"},
      {"<a b='x'><![CDATA[&#x4E2D;&lt;]]></a>", "&#x4E2D;&lt;", "x"},
      {"<a b='x'>&#x4E2D;</a>", nullptr, nullptr},
      {"<a b='&#20013;'/>", nullptr, nullptr},
      {"<a b='x'>&#0;</a>", nullptr, nullptr},
      {"<a b='x'>&#x1F600;</a>", nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    pugi::xml_document theDocument;
    if (!c.text) {
      try {
        qfXMLUtil::loadText(theDocument, c.in);
        ADD_FAILURE() << "not refused";
      } catch (const qfException& e) {
        EXPECT_EQ(293, e.errorValue());
        EXPECT_NE(std::string(e.what()).find("cannot be carried"), std::string::npos) << e.what();
      }
      continue;
    }
    ASSERT_TRUE(qfXMLUtil::loadText(theDocument, c.in));
    const pugi::xml_node theA = theDocument.child("a");
    EXPECT_EQ(std::string(c.text), theA.text().get());
    EXPECT_EQ(std::string(c.value), theA.attribute("b").value());
  }
  pugi::xml_document theDocument;
  // A syntax error (mismatched end tag) is reported through the returned result, not thrown.
  EXPECT_FALSE(qfXMLUtil::loadText(theDocument, "<a>&#233;</b>"));
  try {
    qfXMLUtil::loadText(theDocument, "<a>&#x4E2D;</a>");
  } catch (const qfException& e) {
    EXPECT_STREQ("The character U+4E2D cannot be carried; texts hold the characters U+0001 to "
                 "U+00FF only.",
                 e.what());
  }
}

TEST(qfXMLPrinterTest, DeepTreesDoNotRecurse) {
  // Far deeper than any stack could take recursively.
  pugi::xml_document theDocument;
  constexpr int kDepth = 200000;
  {
    qfXMLTinyWriter theWriter(theDocument);
    for (int i = 0; i < kDepth; ++i)
      theWriter.startElement("d");
    theWriter.text("x", false);
  }
  std::string theText;
  qfXMLUtil::printXML(theDocument, theText);
  // Each level contributes "<d>" (3 bytes) and "</d>" (4 bytes), 7 in all, and the innermost
  // element holds "x" (1 byte). It has a child, so it is not printed as " />".
  EXPECT_EQ(theText.size(), static_cast<size_t>(kDepth) * 7 + 1);
  // The innermost start tag begins after kDepth - 1 opening tags, at offset 3 * kDepth - 3, and is
  // followed by "x" and the first end tag.
  EXPECT_EQ(theText.substr(3 * static_cast<size_t>(kDepth) - 3, 8), "<d>x</d>");
}

TEST(qfXMLUtilTest, FindPath) {
  pugi::xml_document theDocument;
  pugi::xml_node theRoot = parsed(theDocument, "<r><a>1</a><a><b>first</b><b>second</b></a></r>");
  struct Case {
    std::string_view path;
    std::optional<std::string_view> text; // nullopt: not found
    bool reportsInvariant;
  };
  const Case kCases[] = {
      {"a", "1", false},
      {"a/b", std::nullopt, false}, // the first a has no b
      {"a/x", std::nullopt, false},
      {"/a", std::nullopt, true},
      {"a//b", std::nullopt, true},
      {"a/", std::nullopt, true},
      {"", std::nullopt, true},
  };
  for (const Case& theCase : kCases) {
    AssertionCapture theCapture;
    pugi::xml_node theFound = qfXMLUtil::findPath(theRoot, theCase.path);
    if (theCase.text)
      EXPECT_EQ(theFound.child_value(), *theCase.text) << theCase.path;
    else
      EXPECT_FALSE(theFound) << theCase.path;
    EXPECT_EQ(theCapture.reports().size(), theCase.reportsInvariant ? 1u : 0u) << theCase.path;
  }

  pugi::xml_document theOther;
  // Here the root's first child is "x", so the lookup must search for "a" by name rather than take
  // the first child.
  pugi::xml_node theTop = parsed(theOther, "<r><x/><a><b>in</b></a></r>");
  EXPECT_STREQ(qfXMLUtil::findPath(theTop, "a/b").child_value(), "in");

  // One capture spans both calls, so the second report is appended after the first and is read at
  // index 1.
  AssertionCapture theCapture;
  qfXMLUtil::findPath(theRoot, "/a");
  ASSERT_EQ(theCapture.reports().size(), 1u);
  EXPECT_NE(theCapture.reports()[0].find("Offending command: \"!inPath.empty() && inPath[0] != "
                                         "'/'\"."),
            std::string::npos);
  qfXMLUtil::findPath(theRoot, "a//b");
  ASSERT_EQ(theCapture.reports().size(), 2u);
  EXPECT_NE(theCapture.reports()[1].find("\"!iter->empty()\""), std::string::npos);
}

TEST(qfXMLUtilTest, BoolValue) {
  struct Case {
    const char* xml;
    std::optional<bool> value; // nullopt: error 2049
  };
  const Case kCases[] = {
      {"<flag>T</flag>", true},
      {"<flag>0</flag>", false},
      {"<flag/>", true},
      {"<flag>maybe</flag>", std::nullopt},
      {"<flag>1</flag>", true},
      {"<flag>TRUE</flag>", true},
      {"<flag>f</flag>", false},
      {"<flag>False</flag>", false},
      {"<flag><![CDATA[t]]></flag>", true},
      {"<flag>yes</flag>", std::nullopt},
      {"<flag> 1</flag>", std::nullopt},
      {"<flag><x/></flag>", std::nullopt},
      {"<flag>1<x/></flag>", std::nullopt},
  };
  for (const Case& theCase : kCases) {
    pugi::xml_document theDocument;
    pugi::xml_node theFlag = parsed(theDocument, theCase.xml);
    if (theCase.value) {
      // The default passed is the opposite of the expected value, so a result that fell back to
      // the default would fail the check.
      EXPECT_EQ(qfXMLUtil::boolValue(theFlag, !*theCase.value), *theCase.value) << theCase.xml;
      continue;
    }
    try {
      qfXMLUtil::boolValue(theFlag, false);
      ADD_FAILURE() << theCase.xml << " gave no error";
    } catch (const qfException& theException) {
      EXPECT_EQ(theException.errorValue(), qfErr_invalidXML);
      EXPECT_STREQ(theException.what(), "Invalid XML in element <flag>.");
    }
  }
  EXPECT_TRUE(qfXMLUtil::boolValue(pugi::xml_node(), true));
  EXPECT_FALSE(qfXMLUtil::boolValue(pugi::xml_node(), false));
}

TEST(qfXMLUtilTest, TextAccess) {
  pugi::xml_document theDocument;
  pugi::xml_node theRoot =
      parsed(theDocument, "<r><name>abcd</name><empty/><mixed><x/>t</mixed></r>");
  pugi::xml_node theName = theRoot.child("name");

  std::string theText;
  EXPECT_TRUE(qfXMLUtil::getText(theName, theText));
  EXPECT_EQ(theText, "abcd");
  EXPECT_TRUE(qfXMLUtil::getText(theName, theText, 4));
  try {
    // The text is four bytes, so a limit of 4 passes and a limit of 3 throws.
    qfXMLUtil::getText(theName, theText, 3);
    ADD_FAILURE() << "no error";
  } catch (const qf::ex::InvalidArgument& theException) {
    EXPECT_EQ(theException.errorValue(), qfErr_invalidArgument);
    EXPECT_STREQ(theException.what(), "'name' must not exceed 3 characters.");
  }
  EXPECT_FALSE(qfXMLUtil::getText(theRoot.child("empty"), theText));
  EXPECT_FALSE(qfXMLUtil::getText(theRoot.child("mixed"), theText)); // first child not a text
  EXPECT_FALSE(qfXMLUtil::getText(pugi::xml_node(), theText));

  EXPECT_EQ(qfXMLUtil::childText(theName, "dflt"), "abcd");
  EXPECT_EQ(qfXMLUtil::childText(theRoot.child("empty"), "dflt"), "dflt");
  EXPECT_EQ(qfXMLUtil::childText(theRoot.child("missing"), "dflt"), "dflt");
  EXPECT_THROW(qfXMLUtil::childText(theName, "dflt", 2), qf::ex::InvalidArgument);

  qfXMLUtil::setText(theName, "new");
  qfXMLUtil::setText(theRoot.child("empty"), "filled");
  // The first child of "mixed" is the element "x", so the new text node is appended after the
  // existing "t" and prints next to it as "tappended".
  qfXMLUtil::setText(theRoot.child("mixed"), "appended");
  // The empty text node keeps the element from printing as "<blank />".
  qfXMLUtil::addTextChild(theRoot, "blank", "");
  qfXMLUtil::addTextChild(theRoot, "full", "a&b");
  EXPECT_EQ(printed(theDocument), "<r><name>new</name><empty>filled</empty>"
                                  "<mixed><x />tappended</mixed><blank></blank>"
                                  "<full>a&amp;b</full></r>");

  AssertionCapture theCapture;
  // A null element changes nothing and is reported once as a failed invariant.
  qfXMLUtil::setText(pugi::xml_node(), "lost");
  EXPECT_EQ(theCapture.reports().size(), 1u);
}

TEST(qfXMLUtilTest, AttributeValues) {
  pugi::xml_document theDocument;
  pugi::xml_node theElement =
      parsed(theDocument, "<e s='text' empty='' i1='42' i2=' -7' i3='+5' i4='12abc' i5='abc' "
                          "i6='99999999999' i7='' i8='-2147483648'/>");
  EXPECT_EQ(qfXMLUtil::attributeOr(theElement, "s", "d"), "text");
  EXPECT_EQ(qfXMLUtil::attributeOr(theElement, "empty", "d"), "");
  EXPECT_EQ(qfXMLUtil::attributeOr(theElement, "none", "d"), "d");
  EXPECT_EQ(qfXMLUtil::attributeOr(pugi::xml_node(), "s", "d"), "d");

  // "12abc" reads as 12 because reading stops at the first non-digit. "abc", "", an absent
  // attribute and 99999999999, which does not fit in an int, all give the default -1. INT_MIN is
  // written as -2147483647 - 1 because the literal 2147483648 is not an int.
  const std::pair<const char*, int> kIntegers[] = {
      {"i1", 42},   {"i2", -7}, {"i3", 5},  {"i4", 12},
      {"i5", -1},   {"i6", -1}, {"i7", -1}, {"i8", -2147483647 - 1},
      {"none", -1},
  };
  for (const auto& [theName, theValue] : kIntegers)
    EXPECT_EQ(qfXMLUtil::intAttribute(theElement, theName, -1), theValue) << theName;
}

TEST(qfXMLUtilTest, WalkTreeVisitsInDocumentOrderAndCanSkip) {
  pugi::xml_document theDocument;
  pugi::xml_node theRoot = parsed(theDocument, "<a><b><c/></b><skip><x/></skip><d/></a>");
  std::string theOrder;
  qfXMLUtil::walkTree(
      theRoot,
      [&theOrder](pugi::xml_node theNode) {
        theOrder += '+';
        theOrder += theNode.name();
        return std::string_view(theNode.name()) != "skip";
      },
      [&theOrder](pugi::xml_node theNode) {
        theOrder += '-';
        theOrder += theNode.name();
      });
  // "skip" is entered and left, but its child "x" never appears because the enter callback
  // returned false for it.
  EXPECT_EQ(theOrder, "+a+b+c-c-b+skip-skip+d-d-a");
}

} // namespace
