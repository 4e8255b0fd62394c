/*
 * Tests the text helpers qfTrim, qfContainsNoCase, qfLowerAsciiText, qfSplitAtAny and qfSplit
 * against tables of cases. Each row runs under a SCOPED_TRACE that names its input, so a failure
 * shows which row broke. The trim test also checks that the result points into the input's own
 * storage rather than into a copy. The split test runs every single-separator row through both
 * split functions, which holds them to the same pieces.
 */
#include "lattix/core/qfText.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using Pieces = std::vector<std::string_view>;

// Trimming with qfBlanks keeps a trailing "\r\n", while qfBlanksAndLineEnds removes it. A text
// made only of strip characters trims to empty.
TEST(qfTextTest, TrimStripsOnlyTheGivenCharactersAtBothEnds) {
  struct Case {
    std::string_view text;
    std::string_view strip;
    std::string_view trimmed;
  };
  const Case kCases[] = {
      {"", qfBlanks, ""},
      {" \t ", qfBlanks, ""},
      {"Basic", qfBlanks, "Basic"},
      {" \tKerberos\t ", qfBlanks, "Kerberos"},
      {"  a b  ", qfBlanks, "a b"},         // inner blanks stay
      {"value\r\n", qfBlanks, "value\r\n"}, // line ends only when asked for
      {"\r\n 9.2:41 \r\n", qfBlanksAndLineEnds, "9.2:41"},
      {"\n\r\t ", qfBlanksAndLineEnds, ""},
      {"xxaxx", "x", "a"},
  };
  for (const Case& theCase : kCases) {
    SCOPED_TRACE(std::string(theCase.text));
    const std::string_view theTrimmed = qfTrim(theCase.text, theCase.strip);
    EXPECT_EQ(theTrimmed, theCase.trimmed);
    // An empty view's data pointer may point anywhere, so the containment check applies only when
    // something is left.
    if (!theTrimmed.empty()) { // a view into the text, not a copy
      EXPECT_TRUE(theTrimmed.data() >= theCase.text.data() &&
                  theTrimmed.data() + theTrimmed.size() <=
                      theCase.text.data() + theCase.text.size());
    }
  }
  EXPECT_EQ(qfTrim(" \tx\t "), "x"); // blanks and tabs by default
}

// An empty part is found in every text, including the empty one. A part longer than the text is
// never found. Bytes above ASCII are compared as they are, so two different such bytes never
// match.
TEST(qfTextTest, ContainsNoCaseFindsAPartAnywhereIgnoringAsciiCase) {
  struct Case {
    std::string_view text;
    std::string_view part;
    bool found;
  };
  const Case kCases[] = {
      {"application/json; charset=UTF-8", "Application/JSON", true},
      {"text/html,application/xml", "text/html", true},
      {"getPropertyDefinitions", "propertydefinition", true},
      {"abc", "abc", true},
      {"abc", "", true},
      {"", "", true},
      {"", "a", false},
      {"ab", "abc", false}, // longer than the text
      {"password1", "passwort", false},
      {"\xC4pfel", "\xE4", false}, // no folding beyond ASCII
  };
  for (const Case& theCase : kCases) {
    SCOPED_TRACE(std::string(theCase.text) + " / " + std::string(theCase.part));
    EXPECT_EQ(qfContainsNoCase(theCase.text, theCase.part), theCase.found);
  }
}

TEST(qfTextTest, LowerAsciiTextLowersOnlyAsciiCapitals) {
  EXPECT_EQ(qfLowerAsciiText(""), "");
  EXPECT_EQ(qfLowerAsciiText("Admin@EXAMPLE.org"), "admin@example.org");
  EXPECT_EQ(qfLowerAsciiText("[\\]^_`{Z}@"), "[\\]^_`{z}@");
  EXPECT_EQ(qfLowerAsciiText("\xC4\xD6\xDC-9"), "\xC4\xD6\xDC-9");
}

// Each separator ends a piece, so n separators give n + 1 pieces. For example, "a//b/" has three
// slashes and gives four pieces, and the empty text gives one empty piece.
TEST(qfTextTest, SplitKeepsEveryPieceIncludingEmptyOnes) {
  struct Case {
    std::string_view text;
    std::string_view separators;
    Pieces pieces;
  };
  const Case kCases[] = {
      {"", "/", {""}},
      {"/", "/", {"", ""}},
      {"dns", "/", {"dns"}},
      {"zones/{zoneRef}/records", "/", {"zones", "{zoneRef}", "records"}},
      {"a//b/", "/", {"a", "", "b", ""}},
      {"a:b:c", ":", {"a", "b", "c"}},
      {"dir\\sub/../x", "/\\", {"dir", "sub", "..", "x"}},
      {"\\/", "/\\", {"", "", ""}},
      {"a,b", "/", {"a,b"}}, // other characters never separate
  };
  for (const Case& theCase : kCases) {
    SCOPED_TRACE(std::string(theCase.text) + " at " + std::string(theCase.separators));
    EXPECT_EQ(qfSplitAtAny(theCase.text, theCase.separators), theCase.pieces);
    // qfSplit takes a single character, so only rows with one separator can be checked against it.
    if (theCase.separators.size() == 1) {
      EXPECT_EQ(qfSplit(theCase.text, theCase.separators[0]), theCase.pieces);
    }
  }
}

} // namespace
