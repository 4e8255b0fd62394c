// Stream lexers: split a character stream into tokens, line by line.
//
// qfCustomStreamLexer reads from any std::istream; qfStreamLexer reads from a text it owns.
// A token is one of
//   - a word (tokenWord): a run of characters up to white space, a single-character token, a
//     comment start or the line end; text between quote characters belongs to the word, even
//     across line ends (which then become line feeds in the word);
//   - a single-character token: its code is the character's value (0..255);
//   - an end of line (tokenEndOfLine, only with reportEol);
//   - a comment (tokenComment, only with reportComments);
//   - the end of the input (tokenEndOfFile, returned again on every later call).
//
// Typical use (a JSON-like text):
//
//   qfStreamLexer lexer(text);
//   lexer.setUnescape(false);
//   lexer.setSingleCharTokens("{}[]:,", true);
//   for (int t = lexer.nextToken(); t != qfStreamLexer::tokenEndOfFile; t = lexer.nextToken())
//     use(t, lexer.tokenText());
//
// Malformed input raises qfException (see nextToken); the lexer is then positioned after the
// fault, so a caller that catches and continues cannot loop forever.
//
// A lexer is not thread-safe; use one per thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

class qfCustomStreamLexer {
public:
  // Token codes. Codes below 256 are single-character tokens.
  static constexpr int tokenNone = 0;
  static constexpr int tokenEndOfLine = 300;
  static constexpr int tokenEndOfFile = 301;
  static constexpr int tokenComment = 302;
  static constexpr int tokenWord = 303;

  // Character-class flags (combinable).
  static constexpr uint8_t class_whiteSpace = 0x01;
  static constexpr uint8_t class_commentStart = 0x02; // the rest of the line is a comment
  static constexpr uint8_t class_singleChar = 0x04;   // the character is a token of its own

  // The line buffer starts at this size and grows when a line (or a quoted word spanning
  // lines) does not fit.
  static constexpr size_t kInitialBufferSize = 1024;

  // Error texts; f = input name, l = line number, e = quote character, t = token text.
  static constexpr const char kTextUnterminatedComment[] =
      "Error in file \"$f\" line $l. Unterminated comments.";
  static constexpr const char kTextExpected[] =
      "Error in file \"$f\" line $l. Expected \"$e\" got \"$t\" .";
  static constexpr const char kTextIncorrectFormat[] =
      "Error in file \"$f\" line $l. Incorrect format.";

  // Without input; nextToken returns tokenEndOfFile until an input is set.
  qfCustomStreamLexer();
  qfCustomStreamLexer(const qfCustomStreamLexer&) = delete;
  qfCustomStreamLexer& operator=(const qfCustomStreamLexer&) = delete;
  virtual ~qfCustomStreamLexer();

  // Sets the input and starts over (line 0, no token, line end unknown). The lexer owns a
  // stream passed by unique_ptr; a stream passed by reference must outlive the lexer's use of
  // it. The name appears in error messages (empty when not given). Options and the character
  // table are kept.
  void setInput(std::unique_ptr<std::istream> inStream);
  void setInput(std::istream& inStream);
  void setNamedInput(std::unique_ptr<std::istream> inStream, std::string inName);
  void setNamedInput(std::istream& inStream, std::string inName);

  // Reads the next token and returns its code (also kept as currToken).
  // Throws qfException:
  //   1794 (kTextUnterminatedComment) when the input ends inside a "/*" comment (cComments);
  //   1795 (kTextExpected, e = the quote character, t = "<eof>") when the input ends inside
  //        quotes;
  //   1812 (kTextIncorrectFormat) when a word has a backslash at the very end of a line.
  int nextToken();

  // The code of the current token, as last returned by nextToken (tokenNone before the first).
  int currToken() const { return itsToken; }

  // The text of the current token: a word (without its enclosing quotes when stripQuotes is
  // on), the character of a single-character token, the comment text (from its start marker
  // to the end of the comment, line ends as line feeds) or the name of codes 0, 300 and 301.
  // The view stays valid until the next call of nextToken or setInput; for words and
  // single-character tokens it is followed by a NUL byte (written into the line buffer and
  // undone by the next nextToken), so data() may be passed on as a C string.
  std::string_view tokenText();
  // The current token's text copied.
  std::string tokenString() { return std::string(tokenText()); }
  // The leading decimal digits of the token text as a number (0 when none; saturates at the
  // largest value).
  uint64_t tokenInteger();
  // True when the token text is non-empty and consists of decimal digits only.
  bool tokenIsDigits();

  // "<nul>", "<eol>", "<eof>", "<comment>", the character itself for a printable single
  // character, otherwise the code in decimal.
  static std::string tokenName(int inCode);

  // Options (see the defaults). Changing them between tokens affects the following tokens.
  void setReportEol(bool inOn) { itsReportEol = inOn; } // default off
  bool reportEol() const { return itsReportEol; }
  void setReportComments(bool inOn) { itsReportComments = inOn; } // default off
  bool reportComments() const { return itsReportComments; }
  // "/*" ... "*/" (may span lines) and "//" to the end of the line are comments.
  void setCComments(bool inOn) { itsCComments = inOn; } // default off
  bool cComments() const { return itsCComments; }
  // Backslash escapes in words: a backslash and three decimal digits (at most 255) become that
  // byte, a backslash and any other character become that character. Off: both are kept.
  // Either way an escaped character never ends a word nor opens or closes quotes.
  void setUnescape(bool inOn) { itsUnescape = inOn; } // default on
  bool unescape() const { return itsUnescape; }
  // A word that starts with an opening quote and ends with the quote that closes it is
  // delivered without those two quotes.
  void setStripQuotes(bool inOn) { itsStripQuotes = inOn; } // default off
  bool stripQuotes() const { return itsStripQuotes; }
  void setQuoteChar(char inQuote) { itsQuote = inQuote; } // default the double quote
  char quoteChar() const { return itsQuote; }

  // The character-class table (256 entries). Defaults: blank and tab are white space; no
  // comment starts and no single-character tokens.
  uint8_t charClass(char inChar) const { return itsClasses[static_cast<unsigned char>(inChar)]; }
  void setCharClass(char inChar, uint8_t inFlags) {
    itsClasses[static_cast<unsigned char>(inChar)] = inFlags;
  }
  void setWhiteSpace(char inChar, bool inOn) { setFlag(inChar, class_whiteSpace, inOn); }
  void setCommentStart(char inChar, bool inOn) { setFlag(inChar, class_commentStart, inOn); }
  void setSingleCharToken(char inChar, bool inOn) { setFlag(inChar, class_singleChar, inOn); }
  // Sets or clears the single-character flag for every character of inChars.
  void setSingleCharTokens(std::string_view inChars, bool inOn);

  // Lines read so far (the line of the current token, unless it spanned lines).
  uint32_t lineNumber() const { return itsLineNumber; }
  bool eofReached() const { return itsEofReached; }
  const std::string& inputName() const { return itsInputName; }
  // The first line-end sequence seen ("\r", "\n", "\r\n" or "\n\r"; empty before one was
  // seen). Once known, a two-character sequence is taken as one line end only in that order.
  std::string_view lineEnd() const { return itsLineEnd; }
  // The line buffer's current size in bytes.
  size_t bufferSize() const { return itsCapacity; }

protected:
  // Throws qfException inValue with the template and f, l, e, t filled in.
  [[noreturn]] void raise(int32_t inValue, const char* inTemplate);

private:
  void setFlag(char inChar, uint8_t inFlag, bool inOn) {
    auto& theClass = itsClasses[static_cast<unsigned char>(inChar)];
    theClass = inOn ? (theClass | inFlag) : (theClass & ~inFlag);
  }
  void resetState();
  void restoreTerminator();
  // Makes room for index inIndex plus a terminator.
  void reserve(size_t inIndex);
  // Reads the next line into the buffer from inAt on (line end removed), sets itsEnd and
  // itsEolPending. False at the end of the input (nothing read).
  bool readLine(size_t inAt);
  bool isCStart(size_t inAt) const;
  void readCComment();
  void readLineComment();
  void readWord();

  std::unique_ptr<std::istream> itsOwnedInput;
  std::istream* itsInput = nullptr;
  std::string itsInputName;

  std::unique_ptr<char[]> itsBuffer;
  size_t itsCapacity = 0;
  size_t itsEnd = 0; // bytes of the current line in the buffer
  size_t itsPos = 0; // scan position
  bool itsEolPending = false;

  int itsToken = tokenNone;
  size_t itsTokenStart = 0;
  size_t itsTokenLength = 0;
  std::string itsCommentText;
  bool itsTerminated = false;
  char itsSavedChar = 0;

  uint32_t itsLineNumber = 0;
  bool itsEofReached = false;
  std::string itsLineEnd;

  bool itsReportEol = false;
  bool itsReportComments = false;
  bool itsCComments = false;
  bool itsUnescape = true;
  bool itsStripQuotes = false;
  char itsQuote = '"';
  std::array<uint8_t, 256> itsClasses{};
};

// A lexer over a text it owns. The input name is empty.
class qfStreamLexer : public qfCustomStreamLexer {
public:
  qfStreamLexer();
  explicit qfStreamLexer(std::string inText);
  // Replaces the text and starts over.
  void setText(std::string inText);
};
