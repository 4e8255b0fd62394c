/*
 * Exercises the JSON reader, the JSON writer and the WSDL-driven request adjustment and reply
 * annotation with GoogleTest. The reader tests go through readInto or readWithin, which fill a
 * fresh element "r" and return either its printed XML or "FAIL:" plus the gateway's parse error
 * message, so that each table row compares one string. The writer tests go through written, which
 * parses an XML snippet and returns toJSON of its root. JSONAdjustTest builds a qfWSDL model from
 * kSchema in SetUp, and each of its tests then adjusts a request read from JSON or annotates a
 * reply parsed from XML against the SetZone declarations.
 */
#include "lattix/xml/qfJSON.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lattix/core/qfException.h"
#include "lattix/netobjects/qfNetWriter.h"
#include "lattix/xml/qfWSDL.h"
#include "lattix/xml/qfXMLUtil.h"
#include "lattix/xml/qfXMLWriter.h"

namespace {

// Printing is the common form for comparing trees: attributes, texts and CDATA all appear in it,
// and so does their order.
std::string printed(pugi::xml_node inNode) {
  std::string theText;
  qfXMLUtil::printXML(inNode, theText);
  return theText;
}

// Reads inJSON into an element "r" and prints it, or returns "FAIL:" and the message.
std::string readInto(const std::string& inJSON, bool inNest = true, bool inMark = true) {
  // A new document per call, so every case starts from an "r" with no attributes and no children.
  pugi::xml_document theDocument;
  pugi::xml_node theRoot = theDocument.append_child("r");
  const qfJSON::ParseResult theResult = qfJSON::fromJSON(inJSON, theRoot, inNest, inMark);
  if (!theResult) {
    // Checks the rule that a failed read leaves the target with no children. It is a non-fatal
    // expectation, so the caller still gets the failure message to compare.
    EXPECT_FALSE(theRoot.first_child()) << "children left after a failure: " << inJSON;
    return "FAIL:" + qfJSON::parseErrorMessage(theResult);
  }
  return printed(theRoot);
}

// The XML here is only input: it is parsed, and the JSON of its root element is returned, compact
// by default.
std::string written(const char* inXML, int inLevel = -1) {
  pugi::xml_document theDocument;
  // parse_ws_pcdata_single keeps a whitespace-only text node when it is an element's only child,
  // so such a text reaches the writer as the element's value instead of being dropped.
  EXPECT_TRUE(theDocument.load_string(inXML, pugi::parse_default | pugi::parse_ws_pcdata_single))
      << inXML;
  std::string theText;
  qfJSON::toJSON(theDocument.document_element(), theText, inLevel);
  return theText;
}

// One row of a reader table. name becomes the GoogleTest parameter name through the lambda passed
// to each suite, so it must be usable as an identifier. expected holds either the printed tree or
// a "FAIL:" message.
struct ReadCase {
  const char* name;
  std::string json;
  bool nest;
  bool mark;
  std::string expected;
};

// The parameterized fixture. Each INSTANTIATE_TEST_SUITE_P below adds a table of ReadCase rows to
// it.
class FromJSONTest : public testing::TestWithParam<ReadCase> {};

TEST_P(FromJSONTest, Reads) {
  const ReadCase& theCase = GetParam();
  EXPECT_EQ(readInto(theCase.json, theCase.nest, theCase.mark), theCase.expected) << theCase.json;
}

// A syntax failure has an empty detail, so its message is the bare "Parse error" with no ": "
// suffix.
const std::string kSyntax = "FAIL:Parse error";

TEST(FromJSONTextTest, ControlEscapesGiveTheirBytes) {
  pugi::xml_document theDocument;
  pugi::xml_node theRoot = theDocument.append_child("r");
  ASSERT_TRUE(qfJSON::fromJSON(R"({"a": "\b\f\u0001"})", theRoot, true, false));
  EXPECT_STREQ("\b\f\x01", theRoot.child("a").text().get());
}

// The grammar table. With marks on, every bare word other than true or false is marked int, "abc"
// included. Items of an array may go without commas, as [[1] {"x": 2}] shows. With nesting, an
// inner array becomes an "item" that holds its own "item" children. An empty key is a syntax
// error, while a member name that is merely not an XML name is invalidName. A NUL byte inside a
// quoted string is a syntax error. The EmbeddedNul row gives its length, 12, so that std::string
// keeps the bytes after the NUL.
INSTANTIATE_TEST_SUITE_P(
    Grammar, FromJSONTest,
    testing::Values(
        ReadCase{"NestedArrayWithMarks", R"({"a": [1, 2]})", true, true,
                 R"(<r type="object"><a type="array"><item type="int">1</item>)"
                 R"(<item type="int">2</item></a></r>)"},
        ReadCase{"FlatArray", R"({"a": [1, 2]})", false, true,
                 R"(<r type="object"><a type="int">1</a><a type="int">2</a></r>)"},
        ReadCase{"FlatEmptyArrayLeavesNothing", R"({"a": [], "b": 1})", false, false,
                 "<r><b>1</b></r>"},
        ReadCase{"NestedArrayWithoutMarks", R"({"a": [[1] {"x": 2}]})", true, false,
                 "<r><a><item><item>1</item></item><item><x>2</x></item></a></r>"},
        ReadCase{"Null", R"({"a": null})", true, true, R"(<r type="object"><a type="null" /></r>)"},
        ReadCase{"QuotedNullIsAString", R"({"a": "null"})", true, true,
                 R"(<r type="object"><a type="string">null</a></r>)"},
        ReadCase{"EmptyStringKeepsATextNode", R"({"a": ""})", true, false, "<r><a></a></r>"},
        ReadCase{"BooleansAnyCaseAndBareWords", R"({"t": TRUE, "f": false, "n": -1.5e3, "w": abc})",
                 true, true,
                 R"(<r type="object"><t type="boolean">TRUE</t><f type="boolean">false</f>)"
                 R"(<n type="int">-1.5e3</n><w type="int">abc</w></r>)"},
        ReadCase{"AttributesAndTexts", R"({"@id": "5", "#text": "hi", "#cdata": "<x>"})", true,
                 false, "<r id=\"5\">hi<![CDATA[<x>]]></r>"},
        // A repeated attribute member keeps its place and takes the last value; "@type"
        // replaces the kind mark the object already has.
        ReadCase{"RepeatedAttributesAndTheKindMark",
                 R"({"@b": "1", "@type": "struct", "@c": "2", "@b": "3"})", true, true,
                 R"(<r type="struct" b="3" c="2" />)"},
        ReadCase{"NestedObjectsBareKeysNoCommas", "{a: {b: 1 c: \"2\"}\n d:{}}", true, false,
                 "<r><a><b>1</b><c>2</c></a><d /></r>"},
        ReadCase{"DuplicateMembersBecomeSiblings", R"({"a": 1, "a": 2})", true, false,
                 "<r><a>1</a><a>2</a></r>"},
        ReadCase{"SeparatorsInsideStrings", R"({"a": "{[:,]}"})", true, false,
                 "<r><a>{[:,]}</a></r>"},
        ReadCase{"EmptyObject", "  { }  ", true, true, R"(<r type="object" />)"},
        ReadCase{"TopLevelArray", "[1]", true, true, kSyntax},
        ReadCase{"TrailingCommaInObject", R"({"a":1,})", true, true, kSyntax},
        ReadCase{"LeadingComma", R"({,"a":1})", true, true, kSyntax},
        ReadCase{"Empty", "", true, true, kSyntax},
        ReadCase{"Truncated", R"({"a": [1, 2)", true, true, kSyntax},
        ReadCase{"UnterminatedString", R"({"a": "x})", true, true, kSyntax},
        ReadCase{"MissingColon", R"({"a" 1})", true, true, kSyntax},
        ReadCase{"EmptyKey", R"({"": 1})", true, true, kSyntax},
        ReadCase{"TextAfterTheObject", R"({"a": 1} {})", true, true, kSyntax},
        ReadCase{"AttributeNeedsAString", R"({"@id": 5})", true, true, kSyntax},
        ReadCase{"ColonAsValue", R"({"a": :})", true, true, kSyntax},
        ReadCase{"EmbeddedNul", std::string("{\"a\": \"x\0y\"}", 12), true, true, kSyntax}),
    [](const testing::TestParamInfo<ReadCase>& inInfo) { return std::string(inInfo.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Escapes, FromJSONTest,
    testing::Values(
        // XML text cannot show backspace and form feed (see ControlEscapesGiveTheirBytes).
        ReadCase{"Controls", R"({"a": "\b\f\n\r\t"})", true, false,
                 "<r><a>??&#x0A;&#x0D;&#x09;</a></r>"},
        ReadCase{"LatinEscapeGivesOneByte", R"({"a": "x\u00e9\u00FF"})", true, false,
                 "<r><a>x&#xE9;&#xFF;</a></r>"},
        ReadCase{"OtherCharactersStandForThemselves", R"({"a": "\"\\\/\q"})", true, false,
                 "<r><a>&quot;&#x5C;/q</a></r>"},
        ReadCase{"RawLatinBytesPass", "{\"a\": \"\xE9\"}", true, false, "<r><a>&#xE9;</a></r>"},
        ReadCase{"LoneBackslashAtTheEnd", R"({"a": "x\"})", true, false, kSyntax},
        ReadCase{"ShortUnicodeEscape", R"({"a": "\u00e"})", true, false, kSyntax},
        ReadCase{"NonHexUnicodeEscape", R"({"a": "\u00zz"})", true, false, kSyntax},
        ReadCase{"AboveLatin", R"({"a": "\u4e2d"})", true, false,
                 "FAIL:Parse error: the character U+4E2D cannot be carried; texts hold the "
                 "characters U+0001 to U+00FF only."},
        ReadCase{"LoneSurrogate", R"({"a": "\ud800"})", true, false,
                 "FAIL:Parse error: the character U+D800 cannot be carried; texts hold the "
                 "characters U+0001 to U+00FF only."},
        ReadCase{"EscapedNul", R"({"a": "\u0000"})", true, false,
                 "FAIL:Parse error: the character U+0000 cannot be carried; texts hold the "
                 "characters U+0001 to U+00FF only."},
        ReadCase{"AttributeValueEscapes", R"({"@a": "\u4e2d"})", true, false,
                 "FAIL:Parse error: the character U+4E2D cannot be carried; texts hold the "
                 "characters U+0001 to U+00FF only."}),
    [](const testing::TestParamInfo<ReadCase>& inInfo) { return std::string(inInfo.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Names, FromJSONTest,
    testing::Values(
        ReadCase{"Blank", R"({"a b": 1})", true, false,
                 "FAIL:Parse error: the member name \"a b\" is not a valid element name."},
        ReadCase{"LeadingDigit", R"({"1a": 1})", true, false,
                 "FAIL:Parse error: the member name \"1a\" is not a valid element name."},
        ReadCase{"MarkupCharacters", R"({"a<b": 1})", true, false,
                 "FAIL:Parse error: the member name \"a<b\" is not a valid element name."},
        ReadCase{"EscapesAreNotDecodedInNames", R"({"a\u0041": 1})", true, false,
                 "FAIL:Parse error: the member name \"a\\u0041\" is not a valid element name."},
        ReadCase{"DeepInside", R"({"a": {"b": [{"c d": 1}]}})", true, false,
                 "FAIL:Parse error: the member name \"c d\" is not a valid element name."},
        ReadCase{"EmptyAttributeName", R"({"@": "x"})", true, false,
                 "FAIL:Parse error: the member name \"\" is not a valid attribute name."},
        ReadCase{"AttributeName", R"({"@x y": "1"})", true, false,
                 "FAIL:Parse error: the member name \"x y\" is not a valid attribute name."},
        ReadCase{"PrefixedAndDashed", R"({"tns:a-b.c_d": 1})", true, false,
                 "<r><tns:a-b.c_d>1</tns:a-b.c_d></r>"}),
    [](const testing::TestParamInfo<ReadCase>& inInfo) { return std::string(inInfo.param.name); });

// theNested(n, false) builds n nested objects. With inArrays, every level after the first adds an
// array holding an object, two levels each. So theNested(256, true) nests 1 + 2*255 = 511 levels
// and must fail, although 256 plain objects pass.
TEST(FromJSONDepthTest, NestingIsBounded) {
  auto theNested = [](int inDepth, bool inArrays) {
    std::string theText = "{";
    for (int i = 1; i < inDepth; ++i)
      theText += inArrays ? "\"a\": [{" : "\"a\": {";
    theText.append(inArrays ? 1 : 0, ' ');
    for (int i = 1; i < inDepth; ++i)
      theText += inArrays ? "}]" : "}";
    return theText + "}";
  };
  const std::string kTooDeep =
      "FAIL:Parse error: objects and arrays are nested deeper than 256 levels.";
  // Exactly kMaxDepth levels of objects read successfully. Only the prefix is compared, to avoid
  // spelling out a 256-level tree.
  EXPECT_NE(readInto(theNested(qfJSON::kMaxDepth, false)).substr(0, 5), "FAIL:");
  EXPECT_EQ(readInto(theNested(qfJSON::kMaxDepth + 1, false)), kTooDeep);
  EXPECT_EQ(readInto(theNested(qfJSON::kMaxDepth, true)), kTooDeep); // arrays count as levels
  // 100000 unclosed brackets fail as tooDeep rather than as syntax: the depth bound is hit before
  // the missing end of the text is reached, and no recursion that deep ever happens.
  EXPECT_EQ(readInto("{\"a\": " + std::string(100000, '[')), kTooDeep);
  std::string theUnclosed;
  for (int i = 0; i < 100000; ++i)
    theUnclosed += "{\"a\":";
  EXPECT_EQ(readInto(theUnclosed), kTooDeep);
}

// theMembers gives inCount distinct "@aN" members, then three repeats of one name, then a child
// "x" so the object is not empty. readInto marks kinds, so the object's "type" mark is one
// attribute more.
TEST(FromJSONAttributeTest, DistinctAttributesAreBounded) {
  auto theMembers = [](size_t inCount, const char* inRepeated) {
    std::string theText = "{";
    for (size_t i = 0; i < inCount; ++i)
      theText += "\"@a" + std::to_string(i) + "\": \"v\", ";
    for (int i = 0; i < 3; ++i)
      theText += std::string("\"@") + inRepeated + "\": \"again\", ";
    return theText + "\"x\": 1}";
  };
  // The kind mark counts as one of the attributes; repeating a name adds none.
  const std::string theFull = readInto(theMembers(qfJSON::kMaxAttributes - 1, "a7"));
  EXPECT_NE(theFull.substr(0, 5), "FAIL:");
  EXPECT_NE(theFull.find("a7=\"again\""), std::string::npos);
  // With kMaxAttributes distinct names the mark brings the total to 4097, one past the limit.
  EXPECT_EQ(readInto(theMembers(qfJSON::kMaxAttributes, "a7")),
            "FAIL:Parse error: an object has more than 4096 attribute members.");
  // 100000 names give the same message: the read stops at the limit instead of building every
  // attribute.
  EXPECT_EQ(readInto(theMembers(100000, "a7")),
            "FAIL:Parse error: an object has more than 4096 attribute members.");
}

// Reads inJSON within inLimits into "r"; the printed tree, or "FAIL:" and the message.
std::string readWithin(const std::string& inJSON, const qfJSON::Limits& inLimits,
                       bool inNest = true) {
  // Unlike readInto, this never marks kinds, so no "type" attribute appears in expected trees.
  // Otherwise it applies the same no-children-after-failure check.
  pugi::xml_document theDocument;
  pugi::xml_node theRoot = theDocument.append_child("r");
  const qfJSON::ParseResult theResult = qfJSON::fromJSON(inJSON, theRoot, inNest, false, inLimits);
  if (!theResult) {
    EXPECT_FALSE(theRoot.first_child()) << "children left after a failure: " << inJSON;
    return "FAIL:" + qfJSON::parseErrorMessage(theResult);
  }
  return printed(theRoot);
}

// Only the element budget changes; keepDepth stays -1, so everything read is kept.
qfJSON::Limits elementLimit(size_t inCount) {
  qfJSON::Limits theLimits;
  theLimits.maxElements = inCount;
  return theLimits;
}

// Only the skim depth changes; the element budget stays at kMaxElements.
qfJSON::Limits skimTo(int inDepth) {
  qfJSON::Limits theLimits;
  theLimits.keepDepth = inDepth;
  return theLimits;
}

// With a budget of 3 elements, the given root "r" is not counted. Three members pass and a fourth
// fails. With nesting, the array element "a" counts with its items: 1 + 2 = 3 passes and 1 + 3 = 4
// fails. Without nesting, the array makes no element of its own, so three items fit. Nested
// objects a, b, c make 3, and adding d makes 4. The message says "values" although elements are
// what is counted.
TEST(FromJSONLimitTest, ElementsAreCountedWhereverTheyAre) {
  const std::string kOverThree = "FAIL:Parse error: the text holds more than 3 values.";
  const struct {
    const char* json;
    bool nest;
    std::string expected;
  } kCases[] = {
      {R"({"a": 1, "b": 2, "c": 3})", true, "<r><a>1</a><b>2</b><c>3</c></r>"},
      {R"({"a": 1, "b": 2, "c": 3, "d": 4})", true, kOverThree},
      // The array's own element counts with its items; without nesting it makes none.
      {R"({"a": [1, 2]})", true, "<r><a><item>1</item><item>2</item></a></r>"},
      {R"({"a": [1, 2, 3]})", true, kOverThree},
      {R"({"a": [1, 2, 3]})", false, "<r><a>1</a><a>2</a><a>3</a></r>"},
      {R"({"a": {"b": {"c": {}}}})", true, "<r><a><b><c /></b></a></r>"},
      {R"({"a": {"b": {"c": {"d": null}}}})", true, kOverThree},
      // Attributes and texts are not elements.
      {R"({"@x": "1", "#text": "t", "a": {"@y": "2"}})", true, R"(<r x="1">t<a y="2" /></r>)"},
  };
  for (const auto& theCase : kCases)
    EXPECT_EQ(readWithin(theCase.json, elementLimit(3), theCase.nest), theCase.expected)
        << theCase.json;
}

// About a megabyte of text ("1," per item) holding kMaxElements + 11 items. The default Limits
// stop it, and the message names the default budget.
TEST(FromJSONLimitTest, ALongArrayStopsAtTheDefaultBudget) {
  std::string theArray = R"({"a": [)";
  for (size_t i = 0; i < qfJSON::kMaxElements + 10; ++i)
    theArray += "1,";
  theArray += "1]}";
  EXPECT_EQ(readWithin(theArray, {}), "FAIL:Parse error: the text holds more than " +
                                          std::to_string(qfJSON::kMaxElements) + " values.");
}

// Skim depth 1 keeps the root's members "method" and "params", the latter with its attribute only,
// plus the root's text "t". Depth 2 adds params' members, but "list" stays empty because array
// items are never kept. Depth 3 adds "deep". Attributes travel with the element that owns them.
TEST(FromJSONSkimTest, KeepsTheFirstLevelsAndNoArrayItems) {
  const std::string kText =
      R"({"method": "M", "params": {"session": "S", "@id": "7", "list": [1, {"x": 2}],)"
      R"( "inner": {"deep": 1, "@a": "b"}}, "#text": "t"})";
  // Attributes and texts go with their element.
  EXPECT_EQ(readWithin(kText, skimTo(1)), R"(<r><method>M</method><params id="7" />t</r>)");
  EXPECT_EQ(readWithin(kText, skimTo(2)),
            R"(<r><method>M</method><params id="7"><session>S</session><list />)"
            R"(<inner a="b" /></params>t</r>)");
  EXPECT_EQ(readWithin(kText, skimTo(3)),
            R"(<r><method>M</method><params id="7"><session>S</session><list />)"
            R"(<inner a="b"><deep>1</deep></inner></params>t</r>)");
  // What is not kept is still read: its faults fail the skim as they fail the full reading.
  EXPECT_EQ(readWithin(R"({"a": {"b": {"c": [1, }]}}})", skimTo(1)), "FAIL:Parse error");
  EXPECT_EQ(readWithin(R"({"a": [{"x y": 1}]})", skimTo(1)),
            "FAIL:Parse error: the member name \"x y\" is not a valid element name.");
}

// Each item here would cost two elements in a full reading, far past the budget. In a skim, items
// are never kept and so never counted, and the array costs only its own element "a".
TEST(FromJSONSkimTest, AnArrayPastTheElementBudgetCostsOneElement) {
  std::string theArray = R"({"session": "S", "a": [)";
  for (size_t i = 0; i < qfJSON::kMaxElements + 10; ++i)
    theArray += "{\"v\": 1},";
  theArray += "1]}";
  EXPECT_EQ(readWithin(theArray, skimTo(2)), "<r><session>S</session><a /></r>");
}

// The failed read removes the child "old" that was there before the call, not only what the read
// itself made. Attributes survive, including the "type" mark the read had already set on the root
// before failing.
TEST(FromJSONTest, FailureKeepsEarlierAttributesAndDropsChildren) {
  pugi::xml_document theDocument;
  pugi::xml_node theRoot = theDocument.append_child("r");
  theRoot.append_attribute("keep") = "1";
  theRoot.append_child("old");
  EXPECT_FALSE(qfJSON::fromJSON(R"({"a": 1, "b": [)", theRoot, true, true));
  EXPECT_EQ(printed(theRoot), R"(<r keep="1" type="object" />)");
}

// ---- Writing ----

struct WriteCase {
  // One row of a writer table. The XML is parsed by written, and level is passed as inIndentLevel.
  const char* name;
  const char* xml;
  int level;
  std::string expected;
};

// The parameterized writer fixture; the suites below add rows of WriteCase to it.
class ToJSONTest : public testing::TestWithParam<WriteCase> {};

TEST_P(ToJSONTest, Writes) {
  const WriteCase& theCase = GetParam();
  EXPECT_EQ(written(theCase.xml, theCase.level), theCase.expected) << theCase.xml;
}

// The kind table. In RepeatLaterThanSecond the first child's name "b" recurs in third place, so
// the element is an array and the empty "c" is written as "". "unknown" is not a recognised mark,
// so guessing applies. Number texts that are not JSON numbers are written as strings: "01"
// (leading zero), "1." (no digit after the point), "1e" (no exponent digits), "+1" (leading plus).
// Boolean "0.5" is a non-zero number, so true; "no" and an empty text give false. Text inside a
// container is ignored. A root without child elements writes a bare string.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ToJSONTest,
    testing::Values(
        WriteCase{"UnmarkedTwoNamesIsObject", "<r><b>1</b><c>x</c></r>", -1,
                  R"({"b":"1","c":"x"})"},
        WriteCase{"UnmarkedRepeatedNameIsArray", "<r><b>1</b><b>2</b></r>", -1, R"(["1","2"])"},
        WriteCase{"RepeatLaterThanSecond", "<r><b>1</b><c/><b>2</b></r>", -1, R"(["1","","2"])"},
        WriteCase{"OneChildIsObject", "<r><b>1</b></r>", -1, R"({"b":"1"})"},
        WriteCase{"OneChildMarkedArray", "<r type='array'><b>1</b></r>", -1, R"(["1"])"},
        WriteCase{"UnknownMarkGuesses", "<r type='unknown'><b/></r>", -1, R"({"b":""})"},
        WriteCase{"MarksIgnoreCase",
                  "<r type='OBJECT'><a type='S:INT'>3</a><b type='Str'>4</b>"
                  "<c type='Number'>5</c><d type='s:unsignedint'>6</d></r>",
                  -1, R"({"a":3,"b":"4","c":5,"d":6})"},
        WriteCase{"Null", "<r type='object'><a type='null'>ignored</a></r>", -1, R"({"a":null})"},
        WriteCase{"EmptyNumbersAreNull",
                  "<r><a type='int'/><b type='uint'></b><c type='real'/></r>", -1,
                  R"({"a":null,"b":null,"c":null})"},
        WriteCase{"NumbersUnchanged",
                  "<r><a type='int'>-12</a><b type='real'>1.5E+300</b><c type='uint'>0</c>"
                  "<d type='int'>123456789012345678901234567890</d></r>",
                  -1, R"({"a":-12,"b":1.5E+300,"c":0,"d":123456789012345678901234567890})"},
        WriteCase{"NonNumbersAsStrings",
                  "<r><a type='int'>abc</a><b type='int'>01</b><c type='real'>1.</c>"
                  "<d type='int'>1e</d><e type='int'>+1</e><f type='int'>\"</f></r>",
                  -1, R"({"a":"abc","b":"01","c":"1.","d":"1e","e":"+1","f":"\""})"},
        WriteCase{"Booleans",
                  "<r><a type='boolean'>YES</a><b type='boolean'>2</b><c type='boolean'>0</c>"
                  "<d type='boolean'>no</d><e type='boolean'/><f type='boolean'>t</f>"
                  "<g type='boolean'>0.5</g></r>",
                  -1, R"({"a":true,"b":true,"c":false,"d":false,"e":false,"f":true,"g":true})"},
        WriteCase{"ContainersWithoutChildren", "<r><a type='array'>text</a><b type='object'/></r>",
                  -1, R"({"a":[],"b":{}})"},
        WriteCase{"TextsBetweenChildrenIgnored", "<r>x<a>1</a>y<b>2</b>z</r>", -1,
                  R"({"a":"1","b":"2"})"},
        WriteCase{"ScalarTopLevel", "<r>plain</r>", -1, R"("plain")"}),
    [](const testing::TestParamInfo<WriteCase>& inInfo) { return std::string(inInfo.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Strings, ToJSONTest,
    testing::Values(
        WriteCase{"Utf8IsWrittenByteByByte", "<r>caf\xC3\xA9</r>", -1, R"("caf\u00c3\u00a9")"},
        WriteCase{"EscapesAndControls", "<r>\"\\/&#x08;&#x09;&#x0A;&#x0C;&#x0D;&#x01;&#x7F;</r>",
                  -1, R"("\"\\/\b\t\n\f\r\u0001\u007f")"},
        WriteCase{"NamesAreEscapedToo", "<r><caf\xC3\xA9>1</caf\xC3\xA9></r>", -1,
                  R"({"caf\u00c3\u00a9":"1"})"}),
    [](const testing::TestParamInfo<WriteCase>& inInfo) { return std::string(inInfo.param.name); });

// Level 0 puts members at two spaces and the closing bracket at column 0. Level 1 puts members at
// four spaces and the closing bracket at two, while the opening bracket gets no indent. An empty
// container stays "{}" on one line.
INSTANTIATE_TEST_SUITE_P(
    Indentation, ToJSONTest,
    testing::Values(
        WriteCase{"OneMember", "<r type='object'><x type='int'>1</x></r>", 0, "{\n  \"x\": 1\n}"},
        WriteCase{"Nested", "<r><a type='array'><i>1</i><i>2</i></a><b type='object'/></r>", 0,
                  "{\n  \"a\": [\n    \"1\",\n    \"2\"\n  ],\n  \"b\": {}\n}"},
        WriteCase{"StartingLevel", "<r><a>1</a></r>", 1, "{\n    \"a\": \"1\"\n  }"}),
    [](const testing::TestParamInfo<WriteCase>& inInfo) { return std::string(inInfo.param.name); });

// A chain of 200000 nested elements, far deeper than the call stack would allow if the writer
// recursed per level.
TEST(ToJSONTest, DeepTreesDoNotRecurse) {
  pugi::xml_document theDocument;
  pugi::xml_node theNode = theDocument.append_child("r");
  for (int i = 0; i < 200000; ++i)
    theNode = theNode.append_child("a");
  std::string theText;
  qfJSON::toJSON(theDocument.document_element(), theText, -1);
  // "r" and the 199999 outer "a" elements are objects, each writing {"a": (5 bytes) and } (1
  // byte). The innermost "a" has no child and writes "" (2 bytes). Total: 200000 * 6 + 2.
  EXPECT_EQ(theText.size(), 200000 * 6 + 2u); // {"a": per level, "" innermost, } per level
  EXPECT_EQ(theText.substr(0, 6), "{\"a\":{");
}

TEST(JSONRoundTripTest, WhatIsReadWritesBack) {
  const std::vector<std::string> kTexts = {
      R"({"a":[1,2,{"b":"x\"y"}],"c":{"d":null,"e":true},"f":"\u00e9\t","g":[]})",
      R"({"n":-0.5e-3,"m":[[1],[2,3]],"s":"","o":{}})",
  };
  for (const std::string& theText : kTexts) {
    pugi::xml_document theDocument;
    pugi::xml_node theRoot = theDocument.append_child("r");
    ASSERT_TRUE(qfJSON::fromJSON(theText, theRoot, true, true)) << theText;
    std::string theOut;
    qfJSON::toJSON(theRoot, theOut, -1);
    EXPECT_EQ(theOut, theText);
  }
}

// Two setKind calls leave a single "type" attribute holding the later name. A null node reads as
// unmarked.
TEST(JSONKindTest, NamesAndMarks) {
  pugi::xml_document theDocument;
  pugi::xml_node theElement = theDocument.append_child("e");
  EXPECT_EQ(qfJSON::markedKind(theElement), qfJSON::kind_unmarked);
  EXPECT_STREQ(qfJSON::kindName(qfJSON::kind_unmarked), "unknown");
  qfJSON::setKind(theElement, qfJSON::kind_uint);
  qfJSON::setKind(theElement, qfJSON::kind_real);
  EXPECT_EQ(printed(theElement), R"(<e type="real" />)");
  EXPECT_EQ(qfJSON::markedKind(theElement), qfJSON::kind_real);
  EXPECT_EQ(qfJSON::markedKind(pugi::xml_node()), qfJSON::kind_unmarked);
}

// ---- Adjustment and annotation ----

constexpr const char kSchema[] = R"(<?xml version="1.0" encoding="utf-8"?>
<wsdl:definitions xmlns:s="http://www.w3.org/2001/XMLSchema" xmlns:tns="urn:test"
    xmlns:wsdl="http://schemas.xmlsoap.org/wsdl/" targetNamespace="urn:test">
 <wsdl:types>
  <s:schema elementFormDefault="qualified" targetNamespace="urn:test">
   <s:element name="SetZone"><s:complexType><s:sequence>
    <s:element name="count" type="s:int"/>
    <s:element name="ref" type="tns:ObjRef"/>
    <s:element name="objType" type="tns:ObjectType"/>
    <s:element name="customProperties" type="tns:ArrayOfProperty"/>
    <s:element name="refs" type="tns:ArrayOfObjRef"/>
    <s:element name="zone" type="tns:Zone"/>
   </s:sequence></s:complexType></s:element>
   <s:element name="SetZoneResponse"><s:complexType><s:sequence>
    <s:element name="zones" type="tns:ArrayOfZone"/>
    <s:element name="total" type="s:int"/>
    <s:element name="ref" type="tns:ObjRef"/>
    <s:element name="objType" type="tns:ObjectType"/>
   </s:sequence></s:complexType></s:element>
   <s:complexType name="ArrayOfProperty"><s:sequence>
    <s:element name="property" type="tns:Property" maxOccurs="unbounded"/>
   </s:sequence></s:complexType>
   <s:complexType name="Property"><s:sequence>
    <s:element name="name" type="s:string"/><s:element name="value" type="s:string"/>
   </s:sequence></s:complexType>
   <s:complexType name="ArrayOfObjRef"><s:sequence>
    <s:element name="ref" type="tns:ObjRef" maxOccurs="unbounded"/>
   </s:sequence></s:complexType>
   <s:complexType name="ArrayOfZone"><s:sequence>
    <s:element name="zone" type="tns:Zone" maxOccurs="unbounded"/>
   </s:sequence></s:complexType>
   <s:complexType name="Zone"><s:sequence>
    <s:element name="name" type="s:string"/>
    <s:element name="ttl" type="s:unsignedInt"/>
    <s:element name="signed" type="s:boolean"/>
    <s:element name="customProperties" type="tns:ArrayOfProperty"/>
   </s:sequence></s:complexType>
   <s:complexType name="SignedZone"><s:complexContent><s:extension base="tns:Zone">
    <s:sequence><s:element name="keys" type="s:int"/></s:sequence>
   </s:extension></s:complexContent></s:complexType>
   <s:simpleType name="ObjRef"><s:restriction base="s:string"/></s:simpleType>
   <s:simpleType name="ObjectType"><s:restriction base="s:string"/></s:simpleType>
  </s:schema>
 </wsdl:types>
</wsdl:definitions>)";

// The model is rebuilt for every test, and the adjust and annotate calls only read it.
class JSONAdjustTest : public testing::Test {
protected:
  // The stream readFrom consumes holds the schema document's XML children followed by the four
  // plain values put below, in that order.
  void SetUp() override {
    pugi::xml_document theDocument;
    ASSERT_TRUE(theDocument.load_string(kSchema, pugi::parse_default | pugi::parse_declaration));
    qfDynamicNetWriter theWriter;
    {
      // The braces end theXMLWriter's lifetime before the plain values are appended to theWriter.
      qfXMLNetWriter theXMLWriter(theWriter);
      qfXMLUtil::writeXMLChildren(theDocument, theXMLWriter);
    }
    theWriter.putUInt32(1);
    theWriter.putString("SetZone");
    theWriter.putString("");
    theWriter.putUInt32(0);
    // The reader covers exactly the bytes written so far, from data() and count().
    qfNetReader theReader(theWriter.data(), theWriter.count());
    itsModel.readFrom(theReader);
  }

  // Reads inJSON as the command element, adjusts it and prints it without marks.
  std::string adjusted(const char* inJSON, qfJSON::RequestKind inKind) {
    pugi::xml_document theDocument;
    pugi::xml_node theCommand = theDocument.append_child("SetZone");
    // Kinds are marked except for REST with XML. The adjustment starts from the SetZone input
    // declaration and descends through its children's declarations.
    EXPECT_TRUE(qfJSON::fromJSON(inJSON, theCommand, true, inKind != qfJSON::request_restXml));
    qfJSON::adjustRequest(theCommand, &itsModel, itsModel.inputDeclaration("SetZone"), inKind);
    std::string theText;
    qfXMLUtil::printXML(theCommand, theText, false, true);
    return theText;
  }

  // Parses inXML as the reply element, annotates it and writes it as JSON.
  std::string annotated(const char* inXML, qfJSON::RequestKind inKind) {
    // The reply element is annotated against the SetZone output declaration, then written
    // compactly. The JSON shows which kinds the annotation gave.
    pugi::xml_document theDocument;
    EXPECT_TRUE(theDocument.load_string(inXML));
    qfJSON::annotateReply(theDocument.document_element(), &itsModel,
                          itsModel.outputDeclaration("SetZone"), inKind);
    std::string theText;
    qfJSON::toJSON(theDocument.document_element(), theText, -1);
    return theText;
  }

  qfWSDL itsModel;
};

// Object-form custom properties become property elements with name and value; the number 7 becomes
// the text "7". For REST with JSON, array items take the declared name "ref", the path form of a
// reference becomes the braced form, a text already braced is kept, and the collection name
// "dnsZones" becomes "DNSZone". JSON-RPC renames items but converts nothing. REST with XML leaves
// items named "item", which therefore match no declaration. Undeclared members and unknown type
// names stay as they are, while the nested "zone" is still adjusted through its own declaration.
TEST_F(JSONAdjustTest, RequestsTakeTheDeclaredShape) {
  struct Case {
    const char* json;
    qfJSON::RequestKind kind;
    const char* expected;
  };
  const Case kCases[] = {
      // Custom properties given as an object become property elements.
      {R"({"customProperties": {"owner": "bob", "site": 7}})", qfJSON::request_jsonRpc,
       "<SetZone><customProperties><property><name>owner</name><value>bob</value></property>"
       "<property><name>site</name><value>7</value></property></customProperties></SetZone>"},
      // Already a property list: items are renamed to the declared item name.
      {R"({"customProperties": [{"name": "owner", "value": "bob"}]})", qfJSON::request_restJson,
       "<SetZone><customProperties><property><name>owner</name><value>bob</value></property>"
       "</customProperties></SetZone>"},
      // Arrays take the declared item name; references convert for REST only.
      {R"({"refs": ["dnsZones/12", "{#4-#13}"], "ref": "ranges/3", "objType": "dnsZones"})",
       qfJSON::request_restJson,
       "<SetZone><refs><ref>{#4-#12}</ref><ref>{#4-#13}</ref></refs><ref>{#6-#3}</ref>"
       "<objType>DNSZone</objType></SetZone>"},
      {R"({"refs": ["dnsZones/12"], "ref": "ranges/3", "objType": "dnsZones"})",
       qfJSON::request_jsonRpc,
       "<SetZone><refs><ref>dnsZones/12</ref></refs><ref>ranges/3</ref>"
       "<objType>dnsZones</objType></SetZone>"},
      // REST with XML keeps item names and properties as given; items named otherwise than
      // declared have no declaration.
      {R"({"refs": ["dnsZones/12"], "customProperties": {"owner": "bob"}})",
       qfJSON::request_restXml,
       "<SetZone><refs><item>dnsZones/12</item></refs><customProperties><owner>bob</owner>"
       "</customProperties></SetZone>"},
      // Unknown members and unknown object types stay as they are.
      {R"({"other": [1], "objType": "nothing", "zone": {"customProperties": {"a": "1"}}})",
       qfJSON::request_restJson,
       "<SetZone><other><item>1</item></other><objType>nothing</objType><zone>"
       "<customProperties><property><name>a</name><value>1</value></property>"
       "</customProperties></zone></SetZone>"},
  };
  for (const Case& theCase : kCases)
    EXPECT_EQ(adjusted(theCase.json, theCase.kind), theCase.expected) << theCase.json;
}

TEST_F(JSONAdjustTest, BadRestReferenceThrows) {
  // "a b" is not a REST reference. The test expects qfException, which the thrown error is caught
  // as.
  EXPECT_THROW(adjusted(R"({"ref": "a b"})", qfJSON::request_restJson), qfException);
}

TEST_F(JSONAdjustTest, MissingPiecesChangeNothing) {
  pugi::xml_document theDocument;
  pugi::xml_node theCommand = theDocument.append_child("SetZone");
  // The tree is read without marks, so an annotation that ran would add "type" attributes and the
  // printed comparison would show it.
  ASSERT_TRUE(qfJSON::fromJSON(R"({"refs": ["dnsZones/1"]})", theCommand, true, false));
  const std::string theBefore = printed(theCommand);
  qfJSON::adjustRequest(theCommand, nullptr, itsModel.inputDeclaration("SetZone"),
                        qfJSON::request_restJson);
  qfJSON::adjustRequest(theCommand, &itsModel, {}, qfJSON::request_restJson);
  qfJSON::annotateReply(theCommand, &itsModel, {}, qfJSON::request_restJson);
  // A default-constructed model: adjusting against its SetZone declaration must leave the tree
  // unchanged as well.
  qfWSDL theEmpty;
  qfJSON::adjustRequest(theCommand, &theEmpty, theEmpty.inputDeclaration("SetZone"),
                        qfJSON::request_restJson);
  EXPECT_EQ(printed(theCommand), theBefore);
}

// With REST and JSON, "ttl" (unsignedInt) and "total" become numbers, "signed" text "1" becomes
// true, and an empty "ttl" becomes null. The property list becomes an object of name/value
// members. The xsi:type SignedZone adds "keys" as an int. The braced reference and the type name
// take their REST forms. With JSON-RPC, properties stay a list of objects and the reference and
// type name stay as given.
TEST_F(JSONAdjustTest, RepliesGetTheirKinds) {
  const char* kReply =
      "<SetZoneResponse><zones>"
      "<zone><name>a.</name><ttl>60</ttl><signed>1</signed><customProperties>"
      "<property><name>owner</name><value>bob</value></property></customProperties></zone>"
      "<zone xsi:type='SignedZone'><name>b.</name><ttl></ttl><keys>2</keys></zone>"
      "</zones><total>2</total><ref>{#4-#12}</ref><objType>DNSZone</objType>"
      "</SetZoneResponse>";
  EXPECT_EQ(annotated(kReply, qfJSON::request_restJson),
            R"({"zones":[{"name":"a.","ttl":60,"signed":true,"customProperties":{"owner":"bob"}},)"
            R"({"name":"b.","ttl":null,"keys":2}],"total":2,"ref":"dnsZones/12",)"
            R"("objType":"dnsZones"})");
  EXPECT_EQ(annotated(kReply, qfJSON::request_jsonRpc),
            R"({"zones":[{"name":"a.","ttl":60,"signed":true,"customProperties":)"
            R"([{"name":"owner","value":"bob"}]},)"
            R"({"name":"b.","ttl":null,"keys":2}],"total":2,"ref":"{#4-#12}",)"
            R"("objType":"DNSZone"})");
}

// Unmarked, a single child would be guessed an object (see OneChildIsObject). The ArrayOfZone
// declaration marks "zones" as an array, so one item stays a one-element array and no items give
// [].
TEST_F(JSONAdjustTest, OneItemArraysStayArrays) {
  EXPECT_EQ(annotated("<SetZoneResponse><zones><zone><name>a.</name></zone></zones>"
                      "</SetZoneResponse>",
                      qfJSON::request_jsonRpc),
            R"({"zones":[{"name":"a."}]})");
  EXPECT_EQ(annotated("<SetZoneResponse><zones/></SetZoneResponse>", qfJSON::request_jsonRpc),
            R"({"zones":[]})");
}

} // namespace
