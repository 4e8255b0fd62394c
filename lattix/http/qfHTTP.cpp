#include "lattix/http/qfHTTP.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "lattix/core/qfErrors.h"
#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfMessage.h"
#include "lattix/core/qfText.h"
#include "lattix/threads/qfTimer.h"
#include "lattix/util/qfOptionList.h"

namespace {

constexpr const char kTextBadFormat[] = "Data incorrectly formatted.";
constexpr const char kTextNotSupported[] = "Request <$r> not supported.";
constexpr const char kTextBadVersion[] = "Version $v is not supported.";
constexpr const char kTextBadContentLength[] = "Content-Length field is corrupt";
constexpr const char kTextTooLarge[] = "Request is too large to accept.";
constexpr const char kTextLineTooLong[] = "Request Entity Too Large";
constexpr const char kTextTooManyFields[] = "Request Header Fields Too Large";
constexpr const char kTextNotLogged[] = "*** CONTENT MIGHT INCLUDE SENSITIVE DATA, NOT LOGGED ***";

// The whole header block is bounded too, so that a peer cannot grow the header map without
// end one acceptable line at a time.
constexpr size_t kHeaderBlockLimit = 0x100000;

// Empty lines tolerated before the first line of a message.
constexpr int kLeadingEmptyLineLimit = 16;

// A body buffer with more capacity than this is given back before the next message is read,
// so that one large body does not pin its memory for the rest of the connection.
constexpr size_t kKeptBodyCapacity = 0x10000;

// Framing faults that would let two readers of the same bytes disagree on where a message
// ends (request smuggling): refused as a bad request, whatever the caller's mapping of
// error value 0 is.
const int32_t kErrBadRequest = static_cast<int32_t>(0x80000000u | 400u);
// Each header field costs a map entry; past the field limit the head is refused as a whole.
const int32_t kErrTooManyFields = static_cast<int32_t>(0x80000000u | 431u);

// The first allocation for a body, and the least it grows by: a body buffer never holds
// much more room than twice the bytes that actually arrived.
constexpr size_t kBodyGrowthStep = 0x10000;

struct MethodEntry {
  int code;
  const char* name;
  bool accepted; // in a request
};

constexpr MethodEntry kMethods[] = {
    {qfHTTP::method_options, "OPTIONS", true}, {qfHTTP::method_get, "GET", true},
    {qfHTTP::method_head, "HEAD", false},      {qfHTTP::method_post, "POST", true},
    {qfHTTP::method_put, "PUT", true},         {qfHTTP::method_delete, "DELETE", true},
    {qfHTTP::method_trace, "TRACE", false},    {qfHTTP::method_connect, "CONNECT", false},
};

struct StatusEntry {
  unsigned code;
  const char* text;
};

constexpr StatusEntry kStatusTexts[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {302, "Found"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {411, "Length Required"},
    {413, "Request Entity Too Large"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {505, "HTTP Version Not Supported"},
};

// Credentials travel in these headers whatever the masked words are.
constexpr const char* kCredentialHeaders[] = {"Authorization", "Proxy-Authorization"};

bool isSeparator(char inChar) {
  return inChar == ' ' || inChar == '\t';
}

// A header name may not hold blanks or control characters: a peer could otherwise pass a
// name that one reader trims and another does not (" Content-Length", "Host\t").
bool isValidFieldName(std::string_view inName) {
  for (const char c : inName) {
    const auto theByte = static_cast<unsigned char>(c);
    if (theByte <= 0x20 || theByte == 0x7F)
      return false;
  }
  return true;
}

// CR and LF inside a status line or header would end it early and let the rest pass as
// headers of the peer's choosing; they are written as blanks.
std::string withoutLineBreaks(std::string_view inText) {
  std::string theText(inText);
  std::replace_if(
      theText.begin(), theText.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return theText;
}

// Restores an endpoint's time-out when a line read ends.
class TimeoutRestorer {
public:
  explicit TimeoutRestorer(qfNetEndpoint& ioEndpoint)
      : itsEndpoint(ioEndpoint), itsTimeout(ioEndpoint.timeout()) {}
  ~TimeoutRestorer() { itsEndpoint.setTimeout(itsTimeout); }
  TimeoutRestorer(const TimeoutRestorer&) = delete;
  TimeoutRestorer& operator=(const TimeoutRestorer&) = delete;
  int32_t timeout() const { return itsTimeout; }

private:
  qfNetEndpoint& itsEndpoint;
  int32_t itsTimeout;
};

} // namespace

qfHTTP::qfHTTP(qfNetEndpoint& ioEndpoint)
    : itsEndpoint(&ioEndpoint), itsLineBuffer(kDefaultLineLimit + 1) {
  itsEndpoint->setTimeout(itsTimeout);
}

qfHTTP::~qfHTTP() = default;

void qfHTTP::setLineLimit(size_t inLineLimit) {
  itsLineBuffer.assign(std::max<size_t>(inLineLimit, 2) + 1, '\0');
}

int64_t qfHTTP::Deadline::left() const {
  const uint64_t theEarned = received / kBodyBytesPerSecond * 1000;
  const int64_t theBudget =
      int64_t{budget} +
      static_cast<int64_t>(std::min<uint64_t>(theEarned, std::numeric_limits<int32_t>::max()));
  return theBudget - int64_t{timer.elapsed()};
}

size_t qfHTTP::readLine(const char* inTooLongText, Deadline* ioDeadline) {
  TimeoutRestorer theRestorer(*itsEndpoint);
  const int32_t theTimeout = theRestorer.timeout();
  const qfTimer theTimer;
  size_t theLength = 0;
  bool theCarriageReturn = false;
  for (;;) {
    // Room for this byte and the terminating zero.
    if (itsLineBuffer.size() - theLength < 2)
      throw qfException(qfErr_noError, inTooLongText);
    // The time-out covers the whole line, and the head deadline the whole message head; only
    // a read that may wait needs what is left.
    if (itsEndpoint->bufferedReadBytes() == 0) {
      int64_t theLeft = std::numeric_limits<int32_t>::max();
      bool theBounded = false;
      if (theTimeout >= 0) {
        theLeft = std::min(theLeft, int64_t{theTimeout} - int64_t{theTimer.elapsed()});
        theBounded = true;
      }
      if (ioDeadline != nullptr && ioDeadline->bounded()) {
        theLeft = std::min(theLeft, ioDeadline->left());
        theBounded = true;
      }
      if (theBounded) {
        if (theLeft < 0)
          throw qfException(qfErr_timeout);
        itsEndpoint->setTimeout(static_cast<int32_t>(theLeft));
      }
    }
    char theChar = 0;
    size_t theCount = 1;
    const uint16_t theResult = itsEndpoint->readSome(&theChar, theCount);
    if (theResult != 0)
      throw qfException(theResult);
    if (theCount == 0)
      continue;
    if (theChar == '\n')
      break;
    // A carriage return only ever ends a line: a bare one is read as a line end by some
    // readers and as data by others.
    if (theCarriageReturn)
      throw qfException(kErrBadRequest, kTextBadFormat);
    if (theChar == '\r') {
      theCarriageReturn = true;
      continue;
    }
    itsLineBuffer[theLength++] = theChar;
  }
  itsLineBuffer[theLength] = '\0';
  return theLength;
}

void qfHTTP::readBodyBytes(void* outBuffer, size_t inCount, Deadline& ioDeadline) {
  TimeoutRestorer theRestorer(*itsEndpoint);
  const int32_t theTimeout = theRestorer.timeout();
  auto* theOut = static_cast<char*>(outBuffer);
  while (inCount > 0) {
    // Each wait has the endpoint's time-out; the body as a whole its deadline.
    if (itsEndpoint->bufferedReadBytes() == 0 && ioDeadline.bounded()) {
      const int64_t theLeft = ioDeadline.left();
      if (theLeft <= 0)
        throw qfException(qfErr_timeout);
      itsEndpoint->setTimeout(theTimeout >= 0 && theTimeout < theLeft
                                  ? theTimeout
                                  : static_cast<int32_t>(std::min<int64_t>(
                                        theLeft, std::numeric_limits<int32_t>::max())));
    }
    size_t theCount = inCount;
    const uint16_t theResult = itsEndpoint->readSome(theOut, theCount);
    if (theResult != 0)
      throw qfException(theResult);
    theOut += theCount;
    inCount -= theCount;
    ioDeadline.received += theCount;
  }
}

void qfHTTP::readBodyInto(Message& ioMessage, size_t inOffset, size_t inCount,
                          Deadline& ioDeadline) {
  std::vector<uint8_t>& theBuffer = ioMessage.bodyBuffer;
  size_t theDone = 0;
  while (theDone < inCount) {
    // Room for what has arrived once more (at least a growth step), never for all that was
    // announced.
    const size_t thePiece =
        std::min(inCount - theDone, std::max(kBodyGrowthStep, inOffset + theDone));
    theBuffer.resize(inOffset + theDone + thePiece + 1);
    readBodyBytes(theBuffer.data() + inOffset + theDone, thePiece, ioDeadline);
    theDone += thePiece;
  }
  if (theBuffer.size() < inOffset + inCount + 1)
    theBuffer.resize(inOffset + inCount + 1);
  theBuffer[inOffset + inCount] = 0;
}

void qfHTTP::readMessage(Message& outMessage, uint64_t inContentLimit,
                         const BodyCallback& inBodyCallback) {
  // A record reused across requests keeps nothing of the previous one (only the body
  // buffer's memory).
  outMessage.type = method_unknown;
  outMessage.status = 200;
  outMessage.method.clear();
  outMessage.version.clear();
  outMessage.target.clear();
  outMessage.path.clear();
  outMessage.query.clear();
  outMessage.headers.clear();
  outMessage.contentLength = 0;
  outMessage.textRefusal = qfTextDecoding::Refusal();
  if (outMessage.bodyBuffer.capacity() > kKeptBodyCapacity)
    std::vector<uint8_t>().swap(outMessage.bodyBuffer);
  else
    outMessage.bodyBuffer.clear();

  // The first line; a few empty lines before it are skipped. The head as a whole must arrive
  // within the head time-out, however slowly its lines trickle in.
  const qfTimer theHeadTimer;
  Deadline theHead{theHeadTimer, itsHeadTimeout};
  size_t theLength = 0;
  for (int theEmpty = 0;; ++theEmpty) {
    if (theEmpty > kLeadingEmptyLineLimit)
      throw qfException(kErrBadRequest, kTextBadFormat);
    theLength = readLine(kTextLineTooLong, &theHead);
    if (theLength != 0)
      break;
  }
  const std::string_view theLine(itsLineBuffer.data(), theLength);

  const size_t theSeparator = theLine.find_first_of(" \t");
  if (theSeparator == std::string_view::npos)
    throw qfException(qfErr_noError, kTextBadFormat);
  outMessage.method = std::string(theLine.substr(0, theSeparator));

  if (qfStartsWithNoCase(outMessage.method, "HTTP/")) {
    outMessage.type = method_response;
    outMessage.version = outMessage.method;
    const std::string_view theRest = theLine.substr(theSeparator + 1);
    const size_t theEnd = theRest.find_first_of(" \t");
    if (theEnd == std::string_view::npos || theEnd == 0 || theEnd > 5)
      throw qfException(qfErr_noError, kTextBadFormat);
    uint32_t theStatus = 0;
    for (const char c : theRest.substr(0, theEnd)) {
      if (c < '0' || c > '9')
        throw qfException(qfErr_noError, kTextBadFormat);
      theStatus = theStatus * 10 + static_cast<uint32_t>(c - '0');
    }
    if (theStatus > 0xFFFF)
      throw qfException(qfErr_noError, kTextBadFormat);
    outMessage.status = static_cast<uint16_t>(theStatus);
  } else {
    const MethodEntry* theEntry = nullptr;
    for (const MethodEntry& entry : kMethods)
      if (qfEqualsNoCase(outMessage.method, entry.name))
        theEntry = &entry;
    if (theEntry == nullptr || !theEntry->accepted)
      throw qfException(qfErr_noError, kTextNotSupported, 'r', outMessage.method);
    outMessage.type = theEntry->code;
    if (theLength < 11)
      throw qfException(qfErr_noError, kTextBadFormat);
    const std::string_view theVersion = theLine.substr(theLength - 8);
    if (!qfEqualsNoCase(theVersion, "HTTP/1.0") && !qfEqualsNoCase(theVersion, "HTTP/1.1"))
      throw qfException(qfErr_noError, kTextBadVersion, 'v', theVersion);
    outMessage.version = std::string(theVersion);
    // The version holds no blank, so the blank before it is at or after the first one.
    const size_t theTargetEnd = theLength - 9;
    if (!isSeparator(theLine[theTargetEnd]))
      throw qfException(qfErr_noError, kTextBadFormat);
    const std::string_view theTarget =
        theLine.substr(theSeparator + 1, theTargetEnd - std::min(theTargetEnd, theSeparator + 1));
    outMessage.target = std::string(theTarget);
    const size_t theQuestion = theTarget.find('?');
    if (theQuestion != std::string_view::npos)
      outMessage.query = std::string(theTarget.substr(theQuestion + 1));
    outMessage.path = percentDecode(theTarget.substr(0, theQuestion));
  }

  qfInfoLog& theLog = qfInfoLog::get();
  theLog.logFormat(6, "<< HTTP Message <%s> - Status <%i> - Version <%s>", outMessage.method,
                   outMessage.status, outMessage.version);
  theLog.logFormat(6, "<< HTTP URI <%s>", outMessage.path);

  // Headers up to the empty line.
  size_t theBlockSize = 0;
  int theTransferEncodings = 0;
  for (;;) {
    theLength = readLine(kTextLineTooLong, &theHead);
    if (theLength == 0)
      break;
    theBlockSize += theLength + 2;
    if (theBlockSize > kHeaderBlockLimit)
      throw qfException(qfErr_noError, kTextLineTooLong);
    const std::string_view theHeader(itsLineBuffer.data(), theLength);
    const size_t theColon = theHeader.find(':');
    std::string theName(theHeader.substr(0, theColon));
    std::string theValue;
    if (theColon != std::string_view::npos) {
      size_t theStart = theColon + 1;
      while (theStart < theLength && isSeparator(theHeader[theStart]))
        ++theStart;
      theValue = std::string(theHeader.substr(theStart));
    }
    if (!theLog.isFiltered(6))
      theLog.logFormat(6, "<< HEADER field(%i) <%s>:<%s>", theLength, theName,
                       isMasked(theName) ? std::string(kTextNotLogged) : theValue);
    // Folded continuation lines start with a blank and are refused here as well.
    if (!isValidFieldName(theName))
      throw qfException(kErrBadRequest, kTextBadFormat);
    if (qfEqualsNoCase(theName, "Transfer-Encoding"))
      ++theTransferEncodings;
    const auto theEarlier = outMessage.headers.find(theName);
    if (theEarlier != outMessage.headers.end() && qfEqualsNoCase(theName, "Content-Length") &&
        theEarlier->second != theValue)
      throw qfException(kErrBadRequest, kTextBadFormat);
    outMessage.headers.insert_or_assign(std::move(theName), std::move(theValue));
    // A repeated field replaces its value and costs nothing more; a new one takes an entry.
    if (outMessage.headers.size() > itsHeaderFieldLimit)
      throw qfException(kErrTooManyFields, kTextTooManyFields);
  }

  // One framing only: a length and a transfer coding together, a repeated coding, or a
  // coding other than chunked could be read differently by a proxy in front of us.
  const bool theChunked = theTransferEncodings > 0;
  if (theChunked && (theTransferEncodings > 1 || outMessage.headers.count("Content-Length") != 0 ||
                     !hasHeaderValue(outMessage.headers, "Transfer-Encoding", "chunked")))
    throw qfException(kErrBadRequest, kTextBadFormat);

  // Content length: decimal digits, an optional leading plus sign, 32 bits.
  uint32_t theContentLength = 0;
  const auto theLengthHeader = outMessage.headers.find("Content-Length");
  if (theLengthHeader != outMessage.headers.end() && !theLengthHeader->second.empty()) {
    std::string_view theDigits = theLengthHeader->second;
    if (theDigits.front() == '+')
      theDigits.remove_prefix(1);
    if (theDigits.empty())
      throw qfException(qfErr_noError, kTextBadContentLength);
    uint64_t theValue = 0;
    for (const char c : theDigits) {
      if (c < '0' || c > '9')
        throw qfException(qfErr_noError, kTextBadContentLength);
      theValue = theValue * 10 + static_cast<uint64_t>(c - '0');
      if (theValue > 0xFFFFFFFFu)
        throw qfException(qfErr_noError, kTextBadContentLength);
    }
    theContentLength = static_cast<uint32_t>(theValue);
  }

  const uint64_t theLimit = inContentLimit != 0 ? inContentLimit : itsDefaultContentLimit;
  if (theContentLength > theLimit)
    throw qfException(qfErr_noError, kTextTooLarge);

  headRead(outMessage);

  const qfTimer theBodyTimer;
  Deadline theBody{theBodyTimer, itsBodyTimeout};
  bool theStreamed = false;
  size_t theLastRead = 0;
  if (theContentLength > 0) {
    if (!inBodyCallback || theContentLength <= kStreamPieceSize) {
      readBodyInto(outMessage, 0, theContentLength, theBody);
      outMessage.contentLength = theContentLength;
      theLastRead = theContentLength;
    } else {
      theStreamed = true;
      uint64_t theDone = 0;
      while (theDone < theContentLength) {
        const uint32_t thePiece =
            static_cast<uint32_t>(std::min<uint64_t>(kStreamPieceSize, theContentLength - theDone));
        readBodyInto(outMessage, 0, thePiece, theBody);
        outMessage.contentLength = thePiece;
        theDone += thePiece;
        theLastRead = thePiece;
        inBodyCallback(outMessage, outMessage.body(), thePiece, theDone);
      }
    }
  } else if (theChunked) {
    readChunkedBody(outMessage, theLimit, theBody);
    theLastRead = outMessage.contentLength;
  }

  theLog.logFormat(6, "<< DATA length: %i, read: %i", outMessage.contentLength, theLastRead);

  // A streamed body went to the callback as sent; decoding only its last piece would leave
  // the body half in one encoding and half in another.
  if (outMessage.contentLength > 0 && !theStreamed) {
    const auto theType = outMessage.headers.find("Content-Type");
    const size_t theDecoded = qfTextDecoding::decodeBody(
        reinterpret_cast<char*>(outMessage.bodyBuffer.data()), outMessage.contentLength,
        theType != outMessage.headers.end() ? std::string_view(theType->second)
                                            : std::string_view(),
        outMessage.textRefusal);
    outMessage.bodyBuffer.resize(theDecoded + 1);
    outMessage.bodyBuffer[theDecoded] = 0;
    outMessage.contentLength = static_cast<uint32_t>(theDecoded);
  }

  traceBody("<<", outMessage.body(), outMessage.contentLength);
}

void qfHTTP::headRead(Message& /*ioMessage*/) {}

void qfHTTP::readChunkedBody(Message& ioMessage, uint64_t inLimit, Deadline& ioDeadline) {
  // The body length must also fit the record's 32-bit length.
  const uint64_t theLimit = std::min<uint64_t>(inLimit, 0xFFFFFFFFu);
  const auto readLineEnd = [this, &ioDeadline] {
    char theEnd[2] = {};
    readBodyBytes(theEnd, 2, ioDeadline);
    if (theEnd[0] != '\r' || theEnd[1] != '\n')
      throw qfException(qfErr_noError, kTextBadFormat);
  };
  uint64_t theTotal = 0;
  for (;;) {
    const size_t theLength = readLine(kTextBadFormat, &ioDeadline);
    if (theLength == 0)
      throw qfException(qfErr_noError, kTextBadFormat);
    uint64_t theSize = 0;
    for (size_t i = 0; i < theLength; ++i) {
      const int theDigit = qfHexValue(itsLineBuffer[i]);
      if (theDigit < 0)
        throw qfException(qfErr_noError, kTextBadFormat);
      // Checked per digit, so the size can never overflow.
      theSize = theSize * 16 + static_cast<uint64_t>(theDigit);
      if (theSize > theLimit - theTotal)
        throw qfException(qfErr_noError, kTextTooLarge);
    }
    if (theSize == 0)
      break;
    readBodyInto(ioMessage, theTotal, theSize, ioDeadline);
    theTotal += theSize;
    readLineEnd();
  }
  readLineEnd(); // the final line end; trailers are not supported
  ioMessage.contentLength = static_cast<uint32_t>(theTotal);
  if (theTotal == 0)
    ioMessage.bodyBuffer.clear();
}

void qfHTTP::write(const void* inData, size_t inLength) {
  const uint16_t theResult = itsEndpoint->write(inData, inLength);
  if (theResult != 0)
    throw qfException(theResult);
}

void qfHTTP::writeStatusLine(uint16_t inStatus, std::string_view inReason) {
  const std::string theReason =
      withoutLineBreaks(inReason.empty() ? statusText(inStatus) : inReason);
  const std::string theCode = std::to_string(inStatus);
  const std::string theLine = "HTTP/1.1 " + theCode + " " + theReason + "\r\n";
  qfInfoLog::get().logFormat(6, ">> %s %s %s", "HTTP/1.1", theCode, theReason);
  write(theLine.data(), theLine.size());
}

void qfHTTP::writeHeaders(const Headers& inHeaders) {
  qfInfoLog& theLog = qfInfoLog::get();
  std::string theBlock;
  for (const auto& [name, value] : inHeaders) {
    const std::string theName = withoutLineBreaks(name);
    const std::string theValue = withoutLineBreaks(value);
    if (!theLog.isFiltered(6))
      theLog.logFormat(6, ">> HEADER field(%i) <%s>:<%s>", theName.size() + theValue.size() + 2,
                       theName, isMasked(theName) ? std::string(kTextNotLogged) : theValue);
    theBlock += theName;
    theBlock += ": ";
    theBlock += theValue;
    theBlock += "\r\n";
  }
  theBlock += "\r\n";
  write(theBlock.data(), theBlock.size());
}

void qfHTTP::writeBody(const void* inData, size_t inLength) {
  traceBody(">>", inData, inLength);
  if (inLength > 0)
    write(inData, inLength);
}

void qfHTTP::flush() {
  const uint16_t theResult = itsEndpoint->flush();
  if (theResult != 0)
    throw qfException(theResult);
}

bool qfHTTP::isMasked(std::string_view inName) const {
  if (itsMaskedWords.count(inName) != 0)
    return true;
  for (const char* theHeader : kCredentialHeaders)
    if (qfEqualsNoCase(inName, theHeader))
      return true;
  return false;
}

bool qfHTTP::containsMaskedWord(const char* inData, size_t inLength) const {
  const std::string_view theData(inData, inLength);
  for (const std::string& theWord : itsMaskedWords)
    if (qfContainsNoCase(theData, theWord))
      return true;
  return false;
}

void qfHTTP::traceBody(const char* inDirection, const void* inData, size_t inLength) const {
  qfInfoLog& theLog = qfInfoLog::get();
  if (theLog.isFiltered(6))
    return;
  if (inData == nullptr || inLength == 0) {
    theLog.logFormat(6, "%s DATA length: 0 <>", inDirection);
    return;
  }
  const size_t theShown = std::min(inLength, kTraceLimit);
  const char* theData = static_cast<const char*>(inData);
  const std::string theText = containsMaskedWord(theData, theShown)
                                  ? std::string(kTextNotLogged)
                                  : std::string(theData, theShown);
  if (theText.size() <= kTraceInlineLimit) {
    theLog.logFormat(6, "%s DATA length: %zu <%s>", inDirection, inLength, theText);
    return;
  }
  theLog.logFormat(6, "%s DATA length: %i ----->>", inDirection, inLength);
  theLog.logText(6, std::string(inDirection) + " <" + theText +
                        (inLength > kTraceLimit ? "...>" : ">"));
}

const char* qfHTTP::statusText(unsigned inStatus) {
  for (const StatusEntry& entry : kStatusTexts)
    if (entry.code == inStatus)
      return entry.text;
  return "";
}

const char* qfHTTP::methodName(int inMethod) {
  for (const MethodEntry& entry : kMethods)
    if (entry.code == inMethod)
      return entry.name;
  return "";
}

bool qfHTTP::hasHeaderValue(const Headers& inHeaders, std::string_view inName,
                            std::string_view inValue) {
  const auto theHeader = inHeaders.find(inName);
  return theHeader != inHeaders.end() && qfEqualsNoCase(theHeader->second, inValue);
}

std::string qfHTTP::percentDecode(std::string_view inText) {
  std::string theResult;
  theResult.reserve(inText.size());
  for (size_t i = 0; i < inText.size(); ++i) {
    if (inText[i] == '%' && i + 2 < inText.size() && qfHexValue(inText[i + 1]) >= 0 &&
        qfHexValue(inText[i + 2]) >= 0) {
      theResult += static_cast<char>(qfHexValue(inText[i + 1]) * 16 + qfHexValue(inText[i + 2]));
      i += 2;
    } else {
      theResult += inText[i];
    }
  }
  return theResult;
}

void qfHTTP::urlEncode(std::string& ioText) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string theResult;
  theResult.reserve(ioText.size());
  for (const char c : ioText) {
    const bool thePlain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (thePlain) {
      theResult += c;
    } else {
      const auto theByte = static_cast<unsigned char>(c);
      theResult += '%';
      theResult += kHex[theByte >> 4];
      theResult += kHex[theByte & 0x0F];
    }
  }
  ioText = std::move(theResult);
}

qfHTTP::Headers qfHTTP::parseQuery(std::string_view inQuery, qfTextDecoding::Refusal* ioRefusal) {
  Headers theResult;
  size_t theStart = 0;
  for (;;) {
    const size_t theEnd = inQuery.find('&', theStart);
    const std::string_view thePart = inQuery.substr(theStart, theEnd - std::min(theEnd, theStart));
    const size_t theEquals = thePart.find('=');
    std::string theName = percentDecode(thePart.substr(0, theEquals));
    std::string theValue = theEquals == std::string_view::npos
                               ? std::string()
                               : percentDecode(thePart.substr(theEquals + 1));
    if (ioRefusal) {
      qfTextDecoding::decodeUrlText(theName, *ioRefusal);
      qfTextDecoding::decodeUrlText(theValue, *ioRefusal);
    }
    if (!theName.empty() || !theValue.empty())
      theResult.insert_or_assign(std::move(theName), std::move(theValue));
    if (theEnd == std::string_view::npos)
      break;
    theStart = theEnd + 1;
  }
  return theResult;
}

qfHTTP::Url qfHTTP::splitUrl(std::string_view inUrl) {
  std::string_view theRest = inUrl;
  if (qfStartsWithNoCase(theRest, "http://"))
    theRest.remove_prefix(7);
  else if (qfStartsWithNoCase(theRest, "https://"))
    theRest.remove_prefix(8);
  Url theUrl;
  const size_t theSlash = theRest.find('/');
  const std::string_view theHostPort = theRest.substr(0, theSlash);
  // The part from the first "/" on, which is the path with its leading "/".
  theUrl.path =
      theSlash == std::string_view::npos ? std::string("/") : std::string(theRest.substr(theSlash));
  const size_t theClose = theHostPort.find(']');
  if (!theHostPort.empty() && theHostPort.front() == '[' && theClose != std::string_view::npos) {
    theUrl.host = std::string(theHostPort.substr(1, theClose - 1));
    const std::string_view theAfter = theHostPort.substr(theClose + 1);
    if (!theAfter.empty() && theAfter.front() == ':')
      theUrl.port = std::string(theAfter.substr(1));
  } else {
    const size_t theColon = theHostPort.find(':');
    theUrl.host = std::string(theHostPort.substr(0, theColon));
    if (theColon != std::string_view::npos)
      theUrl.port = std::string(theHostPort.substr(theColon + 1));
  }
  return theUrl;
}

std::string qfHTTP::base64Encode(const void* inData, size_t inLength) {
  // EVP_EncodeBlock takes an int length: encode in blocks whose size is a multiple of 3.
  constexpr size_t kBlock = 3 * 1024 * 1024;
  const auto* theData = static_cast<const unsigned char*>(inData);
  std::string theText;
  theText.reserve((inLength + 2) / 3 * 4);
  std::string thePiece;
  for (size_t theDone = 0; theDone < inLength; theDone += kBlock) {
    const size_t theCount = std::min(kBlock, inLength - theDone);
    thePiece.resize((theCount + 2) / 3 * 4 + 1);
    const int theWritten = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(thePiece.data()),
                                           theData + theDone, static_cast<int>(theCount));
    theText.append(thePiece.data(), static_cast<size_t>(theWritten));
  }
  return theText;
}

std::string qfHTTP::base64Decode(std::string_view inText) {
  std::string theClean;
  theClean.reserve(inText.size() + 3);
  for (const char c : inText)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
        c == '/')
      theClean += c;
  // A lone sixth bit group holds no whole byte; two or three characters hold one or two.
  size_t thePadding = 0;
  switch (theClean.size() % 4) {
  case 1:
    theClean.pop_back();
    break;
  case 2:
    thePadding = 2;
    break;
  case 3:
    thePadding = 1;
    break;
  default:
    break;
  }
  theClean.append(thePadding, '=');

  // EVP_DecodeBlock takes an int length and counts padding as zero bytes of output.
  constexpr size_t kBlock = 4 * 1024 * 1024;
  std::string theBytes;
  theBytes.reserve(theClean.size() / 4 * 3);
  std::string thePiece;
  for (size_t theDone = 0; theDone < theClean.size(); theDone += kBlock) {
    const size_t theCount = std::min(kBlock, theClean.size() - theDone);
    thePiece.resize(theCount / 4 * 3 + 1);
    const int theWritten =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(thePiece.data()),
                        reinterpret_cast<const unsigned char*>(theClean.data()) + theDone,
                        static_cast<int>(theCount));
    if (theWritten < 0)
      return std::string(); // cannot happen: only alphabet characters and padding remain
    theBytes.append(thePiece.data(), static_cast<size_t>(theWritten));
  }
  theBytes.resize(theBytes.size() - std::min(thePadding, theBytes.size()));
  return theBytes;
}

uint16_t qfHTTP::statusForException(const std::exception& inException, std::string& outText) {
  const qfErrorMessage theMessage = fromException(inException);
  outText = theMessage.getText();
  const int32_t theValue = theMessage.errorValue();
  if (theValue < 0)
    return static_cast<uint16_t>(theValue & 0x7FFF);
  if (theValue == qfErr_timeout)
    return 408;
  return 500;
}
