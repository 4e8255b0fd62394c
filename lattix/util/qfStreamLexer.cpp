/*
 * Reads its input one line at a time into a single growable character buffer and splits each line
 * into tokens: words (quotes kept together, backslash escapes undone in place), single-character
 * tokens, line or C-style comments, and end-of-line and end-of-file markers. nextToken drives
 * readLine, readWord and the comment readers. tokenText returns a view into the buffer,
 * NUL-terminating it by saving the character that follows; restoreTerminator puts that character
 * back at the next call. setInput and setNamedInput reset all parse state. qfStreamLexer feeds a
 * string in through a private stream that owns it, and errors are thrown as qfException with the
 * input name, line number and token text.
 */
#include "lattix/util/qfStreamLexer.h"

#include <cstring>
#include <limits>

#include "lattix/core/qfException.h"
#include "lattix/core/qfMessage.h"

namespace {

using Traits = std::char_traits<char>;

// Above this size the line buffer grows by half instead of tenfold.
constexpr size_t kTenfoldLimit = 10239999;

// Throws when multiplying by ten could overflow, even where only half is added. For example, 1000
// grows to 10000, but 10,240,000 is above the limit and grows to 15,360,000.
size_t grownSize(size_t inSize) {
  if (inSize > std::numeric_limits<size_t>::max() / 10)
    throw std::bad_alloc();
  return inSize <= kTenfoldLimit ? inSize * 10 : inSize + inSize / 2;
}

bool isDigit(char inChar) {
  return inChar >= '0' && inChar <= '9';
}

// A stream over a text it owns, read in place.
class TextStream : public std::istream {
public:
  // The base is built without a buffer because itsBuffer is only constructed after it; rdbuf
  // attaches it once it exists.
  explicit TextStream(std::string inText) : std::istream(nullptr), itsBuffer(std::move(inText)) {
    rdbuf(&itsBuffer);
  }

private:
  class Buffer : public std::streambuf {
  public:
    // The get area points into the owned string, which is never changed afterwards, so the
    // pointers stay valid.
    explicit Buffer(std::string inText) : itsText(std::move(inText)) {
      char* theStart = itsText.data();
      setg(theStart, theStart, theStart + itsText.size());
    }

  private:
    std::string itsText;
  };

  Buffer itsBuffer;
};

} // namespace

qfCustomStreamLexer::qfCustomStreamLexer()
    : itsBuffer(std::make_unique_for_overwrite<char[]>(kInitialBufferSize)),
      itsCapacity(kInitialBufferSize) {
  // Only space and tab are made whitespace here; any other class has to be set by the caller.
  itsClasses[static_cast<unsigned char>(' ')] = class_whiteSpace;
  itsClasses[static_cast<unsigned char>('\t')] = class_whiteSpace;
}

qfCustomStreamLexer::~qfCustomStreamLexer() = default;

void qfCustomStreamLexer::setInput(std::unique_ptr<std::istream> inStream) {
  setNamedInput(std::move(inStream), std::string());
}

void qfCustomStreamLexer::setInput(std::istream& inStream) {
  setNamedInput(inStream, std::string());
}

void qfCustomStreamLexer::setNamedInput(std::unique_ptr<std::istream> inStream,
                                        std::string inName) {
  // The raw pointer is taken before the move, because inStream is empty afterwards.
  itsInput = inStream.get();
  itsOwnedInput = std::move(inStream);
  itsInputName = std::move(inName);
  resetState();
}

void qfCustomStreamLexer::setNamedInput(std::istream& inStream, std::string inName) {
  // The stream stays the caller's and has to outlive its use; any stream owned before is released.
  itsOwnedInput.reset();
  itsInput = &inStream;
  itsInputName = std::move(inName);
  resetState();
}

void qfCustomStreamLexer::resetState() {
  itsTerminated = false;
  itsEnd = 0;
  itsPos = 0;
  itsEolPending = false;
  itsToken = tokenNone;
  itsTokenStart = 0;
  itsTokenLength = 0;
  itsCommentText.clear();
  itsLineNumber = 0;
  itsEofReached = false;
  // Clearing the line ending lets the next input settle its own line-ending style.
  itsLineEnd.clear();
}

void qfCustomStreamLexer::setSingleCharTokens(std::string_view inChars, bool inOn) {
  for (char theChar : inChars)
    setSingleCharToken(theChar, inOn);
}

void qfCustomStreamLexer::restoreTerminator() {
  if (itsTerminated) {
    itsBuffer[itsTokenStart + itsTokenLength] = itsSavedChar;
    itsTerminated = false;
  }
}

// Keeps one slot free after inIndex for tokenText's terminator. With a capacity of 100, an inIndex
// of 99 grows the buffer to 1000.
void qfCustomStreamLexer::reserve(size_t inIndex) {
  if (inIndex + 1 < itsCapacity)
    return;
  size_t theSize = itsCapacity;
  while (inIndex + 1 >= theSize)
    theSize = grownSize(theSize);
  auto theBuffer = std::make_unique_for_overwrite<char[]>(theSize);
  std::memcpy(theBuffer.get(), itsBuffer.get(), itsCapacity);
  itsBuffer = std::move(theBuffer);
  itsCapacity = theSize;
}

// The first line ending seen fixes the style: "\r\n" or "\n\r" when its partner follows at once,
// otherwise a single character. Later, a partner is swallowed only under that two-character style
// with the same first character, so under "\n" the pair "\r\n" ends two lines. A final line with
// no ending still counts, and false means nothing was read.
bool qfCustomStreamLexer::readLine(size_t inAt) {
  itsEolPending = false;
  itsPos = inAt;
  itsEnd = inAt;
  std::streambuf* theInput = itsInput ? itsInput->rdbuf() : nullptr;
  if (theInput == nullptr)
    return false;

  size_t theAt = inAt;
  bool theAnything = false;
  for (;;) {
    const Traits::int_type theValue = theInput->sbumpc();
    if (Traits::eq_int_type(theValue, Traits::eof()))
      break;
    theAnything = true;
    const char theChar = Traits::to_char_type(theValue);
    if (theChar == '\r' || theChar == '\n') {
      const char thePartner = theChar == '\r' ? '\n' : '\r';
      const bool thePartnerNext =
          Traits::eq_int_type(theInput->sgetc(), Traits::to_int_type(thePartner));
      if (itsLineEnd.empty()) {
        itsLineEnd.assign(1, theChar);
        if (thePartnerNext) {
          theInput->sbumpc();
          itsLineEnd.push_back(thePartner);
        }
      } else if (thePartnerNext && itsLineEnd.size() == 2 && itsLineEnd[0] == theChar) {
        theInput->sbumpc();
      }
      itsEolPending = true;
      break;
    }
    // Reserving before each write keeps itsEnd below capacity, so tokenText always has room for
    // its NUL.
    reserve(theAt);
    itsBuffer[theAt++] = theChar;
  }
  itsEnd = theAt;
  if (!theAnything)
    return false;
  ++itsLineNumber;
  return true;
}

// Both characters must lie in the current line, so a "/" at the end of a line is a word character.
bool qfCustomStreamLexer::isCStart(size_t inAt) const {
  return itsBuffer[inAt] == '/' && inAt + 1 < itsEnd &&
         (itsBuffer[inAt + 1] == '*' || itsBuffer[inAt + 1] == '/');
}

// After end of file every call returns tokenEndOfFile again. An end-of-line token is given only
// when reporting is on and the line really ended in a line break, so a last line without one
// yields none.
int qfCustomStreamLexer::nextToken() {
  restoreTerminator();
  itsCommentText.clear();
  if (itsEofReached)
    return itsToken = tokenEndOfFile;

  for (;;) {
    while (itsPos < itsEnd && (charClass(itsBuffer[itsPos]) & class_whiteSpace))
      ++itsPos;
    if (itsPos >= itsEnd) {
      if (itsReportEol && itsEolPending) {
        itsEolPending = false;
        return itsToken = tokenEndOfLine;
      }
      if (!readLine(0)) {
        itsEofReached = true;
        return itsToken = tokenEndOfFile;
      }
      continue;
    }

    const char theChar = itsBuffer[itsPos];
    const uint8_t theClass = charClass(theChar);
    const bool theLineComment = (theClass & class_commentStart) != 0;
    if (theLineComment || (itsCComments && isCStart(itsPos))) {
      // Reading itsPos + 1 is valid here: if the character is not a comment-start class, isCStart
      // has already checked that the next character exists.
      if (theLineComment || itsBuffer[itsPos + 1] == '/') {
        readLineComment();
      } else {
        readCComment();
      }
      if (itsReportComments)
        return itsToken = tokenComment;
      itsCommentText.clear();
      continue;
    }
    if (theClass & class_singleChar) {
      itsTokenStart = itsPos++;
      itsTokenLength = 1;
      // The token code of a single character is its unsigned byte value.
      return itsToken = static_cast<unsigned char>(theChar);
    }
    readWord();
    return itsToken = tokenWord;
  }
}

void qfCustomStreamLexer::readLineComment() {
  // The comment is the rest of the line, without its line ending.
  itsCommentText.assign(itsBuffer.get() + itsPos, itsEnd - itsPos);
  itsPos = itsEnd;
}

void qfCustomStreamLexer::readCComment() {
  // Starts at "/*"; the search for "*/" begins after it, so "/*/" does not end itself.
  size_t theFrom = itsPos + 2;
  for (;;) {
    for (size_t i = theFrom; i + 1 < itsEnd; ++i) {
      if (itsBuffer[i] == '*' && itsBuffer[i + 1] == '/') {
        itsCommentText.append(itsBuffer.get() + itsPos, i + 2 - itsPos);
        itsPos = i + 2;
        return;
      }
    }
    itsCommentText.append(itsBuffer.get() + itsPos, itsEnd - itsPos);
    itsCommentText.push_back('\n');
    if (!readLine(0)) {
      itsEofReached = true;
      itsToken = tokenEndOfFile;
      raise(qfErr_lexUnterminatedComment, kTextUnterminatedComment);
    }
    theFrom = 0;
  }
}

void qfCustomStreamLexer::readWord() {
  // Unescaping shrinks the word, so it is written back in place at theWrite <= theRead.
  size_t theStart = itsPos;
  size_t theWrite = itsPos;
  size_t theRead = itsPos;
  const char theQuote = itsQuote;
  // Quotes are stripped only when the word both starts with a quote and ends on the closing one:
  // "a b" gives a b, but "a"b keeps its quotes.
  const bool theOpenedAtStart = itsBuffer[itsPos] == theQuote;
  bool theInQuotes = false;
  bool theClosedAtEnd = false;

  for (;;) {
    if (theRead >= itsEnd) {
      if (!theInQuotes)
        break;
      // Quotes are open: the word goes on in the next line, joined by a line feed. The word
      // moves to the start of the buffer and the next line is read behind it.
      const size_t theLength = theWrite - theStart;
      // readLine writes from the given index, so only the word moves to the front; the text before
      // it on the line is dropped.
      std::memmove(itsBuffer.get(), itsBuffer.get() + theStart, theLength);
      theStart = 0;
      theWrite = theLength;
      reserve(theWrite);
      itsBuffer[theWrite++] = '\n';
      theClosedAtEnd = false;
      if (!readLine(theWrite)) {
        itsEofReached = true;
        itsToken = tokenEndOfFile;
        raise(qfErr_lexExpected, kTextExpected);
      }
      theRead = theWrite;
      continue;
    }

    const char theChar = itsBuffer[theRead];
    if (!theInQuotes) {
      if (charClass(theChar) & (class_whiteSpace | class_commentStart | class_singleChar))
        break;
      if (itsCComments && isCStart(theRead))
        break;
    }
    if (theChar == '\\') {
      // A backslash at the end of a line does not continue the word. The error reports the word
      // collected so far.
      if (theRead + 1 >= itsEnd) {
        itsToken = tokenWord;
        itsTokenStart = theStart;
        itsTokenLength = theWrite - theStart;
        itsPos = itsEnd;
        raise(qfErr_lexFormat, kTextIncorrectFormat);
      }
      if (itsUnescape) {
        int theByte = -1;
        // Three digits up to 255 give one byte. "\256" is over 255, so it becomes '2' and "56" is
        // then copied as plain characters.
        if (theRead + 3 < itsEnd && isDigit(itsBuffer[theRead + 1]) &&
            isDigit(itsBuffer[theRead + 2]) && isDigit(itsBuffer[theRead + 3])) {
          const int theValue = (itsBuffer[theRead + 1] - '0') * 100 +
                               (itsBuffer[theRead + 2] - '0') * 10 + (itsBuffer[theRead + 3] - '0');
          if (theValue <= 255)
            theByte = theValue;
        }
        if (theByte >= 0) {
          itsBuffer[theWrite++] = static_cast<char>(theByte);
          theRead += 4;
        } else {
          itsBuffer[theWrite++] = itsBuffer[theRead + 1];
          theRead += 2;
        }
      } else {
        // Without unescaping both characters are kept, but the escaped one still neither ends the
        // word nor toggles the quotes.
        itsBuffer[theWrite++] = theChar;
        itsBuffer[theWrite++] = itsBuffer[theRead + 1];
        theRead += 2;
      }
      theClosedAtEnd = false;
      continue;
    }
    if (theChar == theQuote) {
      theInQuotes = !theInQuotes;
      theClosedAtEnd = !theInQuotes;
    } else {
      theClosedAtEnd = false;
    }
    itsBuffer[theWrite++] = theChar;
    ++theRead;
  }

  itsPos = theRead;
  size_t theLength = theWrite - theStart;
  if (itsStripQuotes && theOpenedAtStart && theClosedAtEnd && theLength >= 2) {
    ++theStart;
    theLength -= 2;
  }
  itsTokenStart = theStart;
  itsTokenLength = theLength;
}

// The view stays valid until the next nextToken. The NUL written after a word lets its data be
// used as a C string.
std::string_view qfCustomStreamLexer::tokenText() {
  switch (itsToken) {
  case tokenNone:
    return "<nul>";
  case tokenEndOfLine:
    return "<eol>";
  case tokenEndOfFile:
    return "<eof>";
  case tokenComment:
    return itsCommentText;
  default:
    if (!itsTerminated) {
      char& theEnd = itsBuffer[itsTokenStart + itsTokenLength];
      itsSavedChar = theEnd;
      theEnd = '\0';
      itsTerminated = true;
    }
    return std::string_view(itsBuffer.get() + itsTokenStart, itsTokenLength);
  }
}

// Reads only the leading digits and saturates on overflow: "12ab" gives 12, an empty or non-digit
// token gives 0, and a value past the uint64_t range gives its maximum.
uint64_t qfCustomStreamLexer::tokenInteger() {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t theValue = 0;
  for (char theChar : tokenText()) {
    if (!isDigit(theChar))
      break;
    const uint64_t theDigit = static_cast<uint64_t>(theChar - '0');
    if (theValue > (kMax - theDigit) / 10)
      return kMax;
    theValue = theValue * 10 + theDigit;
  }
  return theValue;
}

bool qfCustomStreamLexer::tokenIsDigits() {
  const std::string_view theText = tokenText();
  if (theText.empty())
    return false;
  for (char theChar : theText) {
    if (!isDigit(theChar))
      return false;
  }
  return true;
}

std::string qfCustomStreamLexer::tokenName(int inCode) {
  switch (inCode) {
  case tokenNone:
    return "<nul>";
  case tokenEndOfLine:
    return "<eol>";
  case tokenEndOfFile:
    return "<eof>";
  case tokenComment:
    return "<comment>";
  default:
    // Printable ASCII codes are shown as the character itself, any other code in decimal.
    if (inCode >= 0x20 && inCode < 0x7F)
      return std::string(1, static_cast<char>(inCode));
    return std::to_string(inCode);
  }
}

void qfCustomStreamLexer::raise(int32_t inValue, const char* inTemplate) {
  // The message gets the input name as 'f', the line number as 'l', the current token text as 't'
  // and the quote character as 'e'.
  qfErrorMessage theMessage(inValue, inTemplate, 'f', itsInputName, 'l', itsLineNumber, 't',
                            std::string(tokenText()));
  theMessage.addArgument('e', std::string(1, itsQuote));
  throw qfException(std::move(theMessage));
}

// With empty text, the first nextToken returns end of file.
qfStreamLexer::qfStreamLexer() : qfStreamLexer(std::string()) {}

qfStreamLexer::qfStreamLexer(std::string inText) {
  setText(std::move(inText));
}

void qfStreamLexer::setText(std::string inText) {
  setInput(std::make_unique<TextStream>(std::move(inText)));
}
