/*
 * Checks qfStreamLexer and qfCustomStreamLexer against their documented behaviour: token
 * splitting, quoting, escapes, comments, line ends, buffer growth, errors and recovery. Most
 * splitting cases run through the tokens helper, which renders each token as a string so that a
 * whole input can be compared against one expected vector. Error cases feed a borrowed stream to
 * the base class, catch each qfException and keep reading, so that they also show the lexer ends
 * after a fault. The last test drives random inputs with varying options to show that every call
 * returns or throws one of the three documented errors.
 */
#include "lattix/util/qfStreamLexer.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lattix/core/qfException.h"

namespace {

using Lexer = qfStreamLexer;
using Base = qfCustomStreamLexer;
using Setup = std::function<void(Base&)>;

// Each token as its text, with the codes of ends and comments made visible:
// words plain, "<eol>", "<eof>", "#:" + comment text, single characters plain.
std::vector<std::string> tokens(const std::string& inText, const Setup& inSetup = nullptr) {
  // Setup runs after construction and before the first nextToken, since options only affect tokens
  // read after they are set.
  Lexer theLexer(inText);
  if (inSetup)
    inSetup(theLexer);
  std::vector<std::string> theResult;
  // The cap of 1000 calls keeps a lexer that never reaches tokenEndOfFile from hanging the test;
  // hitting it is reported as a failure.
  for (int i = 0; i < 1000; ++i) {
    const int theCode = theLexer.nextToken();
    EXPECT_EQ(theCode, theLexer.currToken());
    const std::string theText(theLexer.tokenText());
    // Comments get a "#:" prefix so they cannot be confused with a word of the same text in the
    // expected vectors.
    theResult.push_back(theCode == Lexer::tokenComment ? "#:" + theText : theText);
    if (theCode == Lexer::tokenEndOfFile)
      return theResult;
  }
  ADD_FAILURE() << "no end of input";
  return theResult;
}

using Tokens = std::vector<std::string>;

// One row of the parameterised splitting suite; name is also used as the generated test name, so
// it must be a valid test-name identifier.
struct TokenCase {
  const char* name;
  std::string text;
  Setup setup;
  Tokens expected;
};

// Shared option presets for the table below; each takes the base class so it applies to either
// lexer type.
const Setup kJsonLike = [](Base& l) { l.setSingleCharTokens("{}[]:,", true); };
const Setup kStrip = [](Base& l) { l.setStripQuotes(true); };
const Setup kRaw = [](Base& l) { l.setUnescape(false); };
const Setup kEol = [](Base& l) { l.setReportEol(true); };
const Setup kHashComments = [](Base& l) { l.setCommentStart('#', true); };
const Setup kHashReported = [](Base& l) {
  l.setCommentStart('#', true);
  l.setReportComments(true);
};
const Setup kC = [](Base& l) { l.setCComments(true); };
const Setup kCReported = [](Base& l) {
  l.setCComments(true);
  l.setReportComments(true);
};

// The test log shows a case by its name, not by its bytes.
void PrintTo(const TokenCase& inCase, std::ostream* outStream) {
  *outStream << inCase.name;
}

// Parameterised fixture; each TokenCase becomes one Splits test.
class LexerTokens : public testing::TestWithParam<TokenCase> {};

TEST_P(LexerTokens, Splits) {
  EXPECT_EQ(tokens(GetParam().text, GetParam().setup), GetParam().expected);
}

// The third argument of INSTANTIATE_TEST_SUITE_P names each generated test after TokenCase::name.
INSTANTIATE_TEST_SUITE_P(
    Cases, LexerTokens,
    testing::Values(
        TokenCase{"Empty", "", nullptr, {"<eof>"}},
        TokenCase{"BlanksAndTabs", "  a b\t\tc  ", nullptr, {"a", "b", "c", "<eof>"}},
        TokenCase{"LinesJoin", "a\nb\r\nc", nullptr, {"a", "b", "c", "<eof>"}},
        // The terminator written after "a" overwrites "{", which must come back as a token.
        TokenCase{"SingleChars",
                  "{a:1,\"b c\":[x]}",
                  kJsonLike,
                  {"{", "a", ":", "1", ",", "\"b c\"", ":", "[", "x", "]", "}", "<eof>"}},
        TokenCase{"QuotesInsideWord", "x\"a b\"y z", nullptr, {"x\"a b\"y", "z", "<eof>"}},
        TokenCase{"QuotesProtectSingles", "\"{a}\"", kJsonLike, {"\"{a}\"", "<eof>"}},
        TokenCase{"StripQuotes", "\"a b\" \"\" x\"y\"", kStrip, {"a b", "", "x\"y\"", "<eof>"}},
        TokenCase{"StripQuotesThenSingle",
                  "\"ab\"}",
                  [](Base& l) {
                    // The quote is stripped, and the closing brace right after it still comes out
                    // as its own token.
                    l.setStripQuotes(true);
                    l.setSingleCharToken('}', true);
                  },
                  {"ab", "}", "<eof>"}},
        TokenCase{"QuoteChar",
                  "'a b' \"c",
                  [](Base& l) { l.setQuoteChar('\''); },
                  {"'a b'", "\"c", "<eof>"}},
        TokenCase{"Unescape",
                  "a\\065b a\\\"b \\\\ a\\ b \\999 \\12 \"q\\\" r\"",
                  nullptr,
                  {"aAb", "a\"b", "\\", "a b", "999", "12", "\"q\" r\"", "<eof>"}},
        TokenCase{"EscapedQuotesAreNotStripped", "\\\"ab\\\"", kStrip, {"\"ab\"", "<eof>"}},
        TokenCase{"RawEscapes",
                  "\"a\\\"b c\" x\\065 \\ y",
                  kRaw,
                  {"\"a\\\"b c\"", "x\\065", "\\ y", "<eof>"}},
        TokenCase{"QuotedAcrossLines", "\"a\nb\" c", nullptr, {"\"a\nb\"", "c", "<eof>"}},
        TokenCase{"QuotedAcrossCrLf", "\"a\r\n\r\nb\"", kStrip, {"a\n\nb", "<eof>"}},
        TokenCase{"Eol", "a\n\nb c\n", kEol, {"a", "<eol>", "<eol>", "b", "c", "<eol>", "<eof>"}},
        TokenCase{"EolNotAfterLastLine", "a", kEol, {"a", "<eof>"}},
        TokenCase{
            "EolInsideQuotesIsPartOfWord", "\"a\nb\"\n", kEol, {"\"a\nb\"", "<eol>", "<eof>"}},
        TokenCase{"LineComments", "a #x y\nb#z", kHashComments, {"a", "b", "<eof>"}},
        TokenCase{"LineCommentsReported",
                  "a #x y\nb#z",
                  kHashReported,
                  {"a", "#:#x y", "b", "#:#z", "<eof>"}},
        TokenCase{"CommentStartInQuotes", "\"a#b\"", kHashComments, {"\"a#b\"", "<eof>"}},
        TokenCase{"CCommentsOff", "a/*b*/c //d", nullptr, {"a/*b*/c", "//d", "<eof>"}},
        TokenCase{"CComments",
                  "a /* x\n y */ b // z\nc/**/d /*/ */e",
                  kC,
                  {"a", "b", "c", "d", "e", "<eof>"}},
        TokenCase{"CCommentsReported",
                  "a /* x\n y */ b // z\nc",
                  kCReported,
                  {"a", "#:/* x\n y */", "b", "#:// z", "c", "<eof>"}},
        TokenCase{"CCommentsWithEol",
                  "a /* x\ny */ b\nc",
                  [](Base& l) {
                    // The comment spans the line end after x, yet no <eol> is reported for it;
                    // only the end after b is.
                    l.setCComments(true);
                    l.setReportEol(true);
                  },
                  {"a", "b", "<eol>", "c", "<eof>"}}),
    [](const testing::TestParamInfo<TokenCase>& inInfo) { return inInfo.param.name; });

// "\000" unescapes to byte 0, which stays inside the word. The view has length 3, so it is
// compared with an explicit length; data() read as a C string would stop at "a".
TEST(LexerTest, UnescapedNulByteStaysInWord) {
  Lexer theLexer("a\\000b");
  ASSERT_EQ(theLexer.nextToken(), Lexer::tokenWord);
  EXPECT_EQ(theLexer.tokenText(), std::string_view("a\0b", 3));
}

// The NUL written after "ab" lands on "{", which must be restored before the next token is scanned
// for "{" to come back.
TEST(LexerTest, TokenTextIsNulTerminatedInPlace) {
  Lexer theLexer("ab{cd");
  theLexer.setSingleCharToken('{', true);
  ASSERT_EQ(theLexer.nextToken(), Lexer::tokenWord);
  EXPECT_STREQ(theLexer.tokenText().data(), "ab");
  ASSERT_EQ(theLexer.nextToken(), '{');
  EXPECT_STREQ(theLexer.tokenText().data(), "{");
  ASSERT_EQ(theLexer.nextToken(), Lexer::tokenWord);
  EXPECT_STREQ(theLexer.tokenText().data(), "cd");
}

// Each case is read with stripQuotes on, so the two-quote text yields an empty word. The last case
// exceeds the uint64_t range and shows saturation.
TEST(LexerTest, NumberHelpers) {
  struct Case {
    const char* text;
    uint64_t integer;
    bool digits;
  };
  const Case kCases[] = {
      {"123abc", 123, false},
      {"0042", 42, true},
      {"abc", 0, false},
      {"\"\"", 0, false}, // stripped to nothing
      {"99999999999999999999999", std::numeric_limits<uint64_t>::max(), true},
  };
  for (const Case& theCase : kCases) {
    Lexer theLexer(theCase.text);
    theLexer.setStripQuotes(true);
    theLexer.nextToken();
    EXPECT_EQ(theLexer.tokenInteger(), theCase.integer) << theCase.text;
    EXPECT_EQ(theLexer.tokenIsDigits(), theCase.digits) << theCase.text;
  }
  // At the end of input the token text is "<eof>", which is not all digits.
  Lexer theEnd("");
  theEnd.nextToken();
  EXPECT_FALSE(theEnd.tokenIsDigits());
}

// ' ' counts as printable and so is named by itself, while '\n' and 200 are not and come out in
// decimal. 303 (tokenWord) has no name of its own.
TEST(LexerTest, TokenNames) {
  EXPECT_EQ(Lexer::tokenName(0), "<nul>");
  EXPECT_EQ(Lexer::tokenName(300), "<eol>");
  EXPECT_EQ(Lexer::tokenName(301), "<eof>");
  EXPECT_EQ(Lexer::tokenName(302), "<comment>");
  EXPECT_EQ(Lexer::tokenName('{'), "{");
  EXPECT_EQ(Lexer::tokenName(' '), " ");
  EXPECT_EQ(Lexer::tokenName(303), "303");
  EXPECT_EQ(Lexer::tokenName('\n'), "10");
  EXPECT_EQ(Lexer::tokenName(200), "200");
  // Before any nextToken the current code is tokenNone and its text is "<nul>".
  Lexer theLexer("x");
  EXPECT_EQ(theLexer.currToken(), Lexer::tokenNone);
  EXPECT_EQ(theLexer.tokenText(), "<nul>");
}

// One row of the error suite: input, options, the expected qfException value and the full message
// with f, l, e and t filled in.
struct ErrorCase {
  const char* name;
  std::string text;
  Setup setup;
  int32_t value;
  std::string message;
};

void PrintTo(const ErrorCase& inCase, std::ostream* outStream) {
  *outStream << inCase.name;
}

class LexerErrors : public testing::TestWithParam<ErrorCase> {};

// Every error carries its value and text, and the lexer is left past the fault: reading on
// ends (no endless loop, no crash).
TEST_P(LexerErrors, RaisesAndRecovers) {
  const ErrorCase& theCase = GetParam();
  // theInput is declared before theLexer, so it is destroyed after it and outlives the borrowed
  // use that setNamedInput requires.
  std::istringstream theInput(theCase.text);
  qfCustomStreamLexer theLexer;
  theLexer.setNamedInput(theInput, "in.json");
  if (theCase.setup)
    theCase.setup(theLexer);
  bool theRaised = false;
  int i = 0;
  // Errors are caught inside the loop and reading goes on. Exactly one raise is expected, and
  // reaching the end within 100 calls shows the lexer moved past the fault.
  for (; i < 100; ++i) {
    try {
      if (theLexer.nextToken() == Lexer::tokenEndOfFile)
        break;
    } catch (const qfException& e) {
      EXPECT_FALSE(theRaised) << "raised twice";
      theRaised = true;
      EXPECT_EQ(e.errorValue(), theCase.value);
      EXPECT_EQ(std::string(e.what()), theCase.message);
    }
  }
  EXPECT_TRUE(theRaised);
  EXPECT_LT(i, 100);
  // Once the end is reached, further calls keep returning tokenEndOfFile.
  EXPECT_EQ(theLexer.nextToken(), Lexer::tokenEndOfFile);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LexerErrors,
    testing::Values(ErrorCase{"OpenQuote", "a\n\"abc\ndef", nullptr, 1795,
                              "Error in file \"in.json\" line 3. Expected \"\"\" got \"<eof>\" ."},
                    ErrorCase{"OpenQuoteOtherChar", "'x", [](Base& l) { l.setQuoteChar('\''); },
                              1795,
                              "Error in file \"in.json\" line 1. Expected \"'\" got \"<eof>\" ."},
                    ErrorCase{"UnterminatedComment", "a /* b\nc", kC, 1794,
                              "Error in file \"in.json\" line 2. Unterminated comments."},
                    ErrorCase{"TrailingBackslash", "abc\\", nullptr, 1812,
                              "Error in file \"in.json\" line 1. Incorrect format."},
                    ErrorCase{"TrailingBackslashRaw", "x\nabc\\\nnext", kRaw, 1812,
                              "Error in file \"in.json\" line 2. Incorrect format."},
                    ErrorCase{"TrailingBackslashInQuotes", "\"a\\", nullptr, 1812,
                              "Error in file \"in.json\" line 1. Incorrect format."}),
    [](const testing::TestParamInfo<ErrorCase>& inInfo) { return inInfo.param.name; });

// After the format error the rest of that line is dropped, and reading resumes with the word on
// the next line.
TEST(LexerTest, ReadsOnAfterIncorrectFormat) {
  Lexer theLexer("abc\\\nnext");
  EXPECT_THROW(theLexer.nextToken(), qfException);
  ASSERT_EQ(theLexer.nextToken(), Lexer::tokenWord);
  EXPECT_EQ(theLexer.tokenText(), "next");
}

// qfStreamLexer has no input name, so $f is empty. An unclosed quote also leaves eofReached set.
TEST(LexerTest, TextLexerHasEmptyName) {
  Lexer theLexer("\"");
  try {
    theLexer.nextToken();
    FAIL() << "no error";
  } catch (const qfException& e) {
    EXPECT_STREQ(e.what(), "Error in file \"\" line 1. Expected \"\"\" got \"<eof>\" .");
  }
  EXPECT_TRUE(theLexer.eofReached());
}

// Counts are taken after reading to the end. A final line end adds no extra line ("a\nb\n" is 2),
// while an empty line between ends counts ("a\r\nb\r\n\r\nc" is 4). In "a\nb\r\nc" the CR and LF
// each end a line: a, b, an empty line and c.
TEST(LexerTest, LineEndsAndLineNumbers) {
  struct Case {
    const char* text;
    const char* lineEnd;
    uint32_t lines;
  };
  const Case kCases[] = {
      {"a\rb\rc", "\r", 3},
      {"a\nb\n", "\n", 2},
      {"a\r\nb\r\n\r\nc", "\r\n", 4},
      {"a\n\rb\n\r", "\n\r", 2},
      // Once LF is the line end, CR LF counts as two.
      {"a\nb\r\nc", "\n", 4},
      {"abc", "", 1},
  };
  for (const Case& theCase : kCases) {
    Lexer theLexer(theCase.text);
    while (theLexer.nextToken() != Lexer::tokenEndOfFile) {
    }
    EXPECT_EQ(theLexer.lineEnd(), theCase.lineEnd) << theCase.text;
    EXPECT_EQ(theLexer.lineNumber(), theCase.lines) << theCase.text;
    EXPECT_TRUE(theLexer.eofReached());
  }
}

TEST(LexerTest, LineNumberOfTokens) {
  Lexer theLexer("a\n\nb \"c\nd\" e");
  theLexer.nextToken();
  EXPECT_EQ(theLexer.lineNumber(), 1u);
  theLexer.nextToken();
  EXPECT_EQ(theLexer.lineNumber(), 3u);
  theLexer.nextToken(); // spans lines 3 and 4
  EXPECT_EQ(theLexer.lineNumber(), 4u);
  theLexer.nextToken();
  EXPECT_EQ(theLexer.tokenText(), "e");
}

// The length 1023 plus terminator fits in 1024. 1024 needs 1025 and grows to 10240. 20000 outgrows
// 10240 and grows to 102400. 10240000 needs one more byte than 1024000 times 10 gives, so that
// step passes the x10 limit and becomes 15360000.
TEST(LexerTest, LongLinesGrowTheBuffer) {
  struct Case {
    size_t length;
    size_t bufferSize;
  };
  // 1024 -> x10 while at most 10239999 -> x1.5 beyond; one byte stays for the terminator.
  const Case kCases[] = {{1023, 1024}, {1024, 10240}, {20000, 102400}, {10240000, 15360000}};
  for (const Case& theCase : kCases) {
    const std::string theWord(theCase.length, 'w');
    Lexer theLexer("x\n" + theWord + "\ny");
    EXPECT_EQ(theLexer.bufferSize(), qfCustomStreamLexer::kInitialBufferSize);
    theLexer.nextToken();
    EXPECT_EQ(theLexer.tokenText(), "x");
    theLexer.nextToken();
    EXPECT_EQ(theLexer.tokenText().size(), theCase.length);
    // The word is compared with == rather than EXPECT_EQ so that a failure does not print
    // megabytes.
    EXPECT_TRUE(theLexer.tokenText() == theWord);
    EXPECT_EQ(theLexer.bufferSize(), theCase.bufferSize);
    theLexer.nextToken();
    EXPECT_EQ(theLexer.tokenText(), "y");
  }
}

TEST(LexerTest, QuotedWordOverManyLongLines) {
  std::string theExpected = "\"";
  for (int i = 0; i < 5; ++i)
    theExpected += std::string(900, static_cast<char>('a' + i)) + "\n";
  theExpected += "\"";
  Lexer theLexer("{" + theExpected + "}");
  theLexer.setSingleCharTokens("{}", true);
  EXPECT_EQ(theLexer.nextToken(), '{');
  ASSERT_EQ(theLexer.nextToken(), Lexer::tokenWord);
  EXPECT_EQ(theLexer.tokenText(), theExpected);
  EXPECT_EQ(theLexer.nextToken(), '}');
  EXPECT_EQ(theLexer.nextToken(), Lexer::tokenEndOfFile);
  EXPECT_EQ(theLexer.lineNumber(), 6u);
}

// Without any input nextToken already returns tokenEndOfFile.
TEST(LexerTest, OwnedAndBorrowedInputs) {
  qfCustomStreamLexer theLexer;
  EXPECT_EQ(theLexer.nextToken(), Lexer::tokenEndOfFile); // no input yet

  theLexer.setNamedInput(std::make_unique<std::istringstream>("one\ntwo"), "owned");
  theLexer.nextToken();
  theLexer.nextToken();
  EXPECT_EQ(theLexer.tokenText(), "two");
  EXPECT_EQ(theLexer.lineNumber(), 2u);
  EXPECT_EQ(theLexer.inputName(), "owned");

  // A new input starts over; the owned stream is released.
  std::istringstream theBorrowed("three");
  // The unnamed setInput overload clears the name given earlier, and the line count and current
  // token start over.
  theLexer.setInput(theBorrowed);
  EXPECT_EQ(theLexer.currToken(), Lexer::tokenNone);
  EXPECT_EQ(theLexer.lineNumber(), 0u);
  EXPECT_EQ(theLexer.inputName(), "");
  theLexer.nextToken();
  EXPECT_EQ(theLexer.tokenText(), "three");
  EXPECT_EQ(theLexer.nextToken(), Lexer::tokenEndOfFile);

  // setText replaces the text and restarts, so "a" is gone and the second token of the new text is
  // "c".
  Lexer theText("a");
  theText.nextToken();
  theText.setText("b c");
  theText.nextToken();
  theText.nextToken();
  EXPECT_EQ(theText.tokenText(), "c");
}

// Clearing the flag after the first "/" token makes the remaining "b/c" a single word, since class
// changes apply to the next scan.
TEST(LexerTest, SlashBecomesWordCharacterMidStream) {
  // An object reference reader switches "/" from token to word character between tokens.
  Lexer theLexer("a/b/c");
  theLexer.setSingleCharToken('/', true);
  EXPECT_EQ(theLexer.nextToken(), Lexer::tokenWord);
  EXPECT_EQ(theLexer.nextToken(), '/');
  theLexer.setSingleCharToken('/', false);
  EXPECT_EQ(theLexer.nextToken(), Lexer::tokenWord);
  EXPECT_EQ(theLexer.tokenText(), "b/c");
}

// Arbitrary input with every option on never crashes or loops: every call either returns a
// token or raises one of the three errors, and the end is reached.
TEST(LexerTest, ArbitraryInputEnds) {
  // The alphabet covers every special character the options react to: blanks, both line-end bytes,
  // both quotes, backslash, comment markers and braces.
  const std::string kAlphabet = "ab \t\r\n\"'\\/*#{}0";
  // A fixed seed makes each round reproducible, and the failing text is printed by the assertion
  // below.
  std::mt19937 theRandom(7);
  for (int theRound = 0; theRound < 3000; ++theRound) {
    std::string theText(theRandom() % 40, ' ');
    for (char& c : theText)
      c = kAlphabet[theRandom() % kAlphabet.size()];
    Lexer theLexer(theText);
    theLexer.setSingleCharTokens("{}", true);
    theLexer.setCommentStart('#', true);
    // The modulo values vary the option combinations across rounds: C comments every second round,
    // reported comments every third, stripping every fifth, unescape off every seventh.
    theLexer.setCComments(theRound % 2 == 0);
    theLexer.setReportEol(true);
    theLexer.setReportComments(theRound % 3 == 0);
    theLexer.setStripQuotes(theRound % 5 == 0);
    theLexer.setUnescape(theRound % 7 != 0);
    int i = 0;
    for (; i < 200; ++i) {
      try {
        if (theLexer.nextToken() == Lexer::tokenEndOfFile)
          break;
        (void)theLexer.tokenText();
      } catch (const qfException& e) {
        EXPECT_TRUE(e.errorValue() == 1794 || e.errorValue() == 1795 || e.errorValue() == 1812);
      }
    }
    // A round that takes 200 calls without reaching the end is taken as an endless loop, and the
    // generated text is logged.
    ASSERT_LT(i, 200) << theText;
  }
}

} // namespace
