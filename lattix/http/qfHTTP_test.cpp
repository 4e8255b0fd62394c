// qfHTTP over a scripted in-memory endpoint (and one loopback TCP connection for the silent
// peer): request and response lines, headers, bodies, limits, tracing, writes and helpers.
#include "lattix/http/qfHTTP.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lattix/core/qfErrors.h"
#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/net/qfTCPEndpoint.h"
#include "tests/support/qfTestEndpoint.h"
#include "tests/support/qfTestLog.h"

namespace {

using qftest::LogCapture;
using qftest::ScriptEndpoint;

// What a failed read threw: its error value and formatted text.
struct Failure {
  // Stays -1 when readMessage did not throw, so a test that expects a refusal with value 0 fails
  // instead of passing on a read that succeeded.
  int32_t value = -1;
  std::string text;
};

// Reads one message from a fresh scripted endpoint and returns what it threw. Only qfException is
// caught: any other exception leaves the test as an error, and a read that succeeds returns the
// default Failure with value -1 and empty text.
Failure readFailure(const std::string& inData, uint64_t inLimit = 0) {
  ScriptEndpoint theEndpoint(inData);
  qfHTTP theHTTP(theEndpoint);
  qfHTTP::Message theMessage;
  try {
    theHTTP.readMessage(theMessage, inLimit);
  } catch (const qfException& e) {
    // what() is the formatted text the refusal tests compare against, such as "Data incorrectly
    // formatted.".
    return {e.errorValue(), e.what()};
  }
  return {};
}

// Any throw from readMessage escapes to gtest and fails the calling test, so this is only for
// input that must be accepted.
qfHTTP::Message readOk(const std::string& inData, uint64_t inLimit = 0) {
  ScriptEndpoint theEndpoint(inData);
  qfHTTP theHTTP(theEndpoint);
  qfHTTP::Message theMessage;
  theHTTP.readMessage(theMessage, inLimit);
  return theMessage;
}

// Each case pins how a request line is split. The method keeps its spelling while its type is
// matched in any case ("get", "Delete"). Only the path is percent-decoded: the query and target
// stay as sent, and everything after the first '?' belongs to the query ("a?b"). An invalid escape
// such as "%zz" stays literal. Leading empty lines, a tab as separator and bare LF line ends are
// all accepted. Two spaces with nothing between them give an empty path and target.
TEST(qfHTTPTest, RequestLines) {
  struct Case {
    const char* input;
    int type;
    const char* method;
    const char* version;
    const char* path;
    const char* query;
    const char* target;
  };
  const Case kCases[] = {
      {"get /x HTTP/1.1\r\n\r\n", qfHTTP::method_get, "get", "HTTP/1.1", "/x", "", "/x"},
      {"GET /a%20b?x=%20 HTTP/1.1\r\n\r\n", qfHTTP::method_get, "GET", "HTTP/1.1", "/a b", "x=%20",
       "/a%20b?x=%20"},
      {"POST /p?a?b http/1.0\r\n\r\n", qfHTTP::method_post, "POST", "http/1.0", "/p", "a?b",
       "/p?a?b"},
      {"\r\n\n\r\nOPTIONS\t* HTTP/1.1\n\n", qfHTTP::method_options, "OPTIONS", "HTTP/1.1", "*", "",
       "*"},
      {"Delete /%2e%2E/x%zz HTTP/1.1\r\n\r\n", qfHTTP::method_delete, "Delete", "HTTP/1.1",
       "/../x%zz", "", "/%2e%2E/x%zz"},
      {"GET /a%2Fb HTTP/1.1\r\n\r\n", qfHTTP::method_get, "GET", "HTTP/1.1", "/a/b", "", "/a%2Fb"},
      {"PUT  HTTP/1.1\r\n\r\n", qfHTTP::method_put, "PUT", "HTTP/1.1", "", "", ""},
  };
  // Every accepted request line without a body must come out with status 200, contentLength 0 and
  // a null body, whatever its method.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    const qfHTTP::Message theMessage = readOk(c.input);
    EXPECT_EQ(c.type, theMessage.type);
    EXPECT_EQ(c.method, theMessage.method);
    EXPECT_EQ(c.version, theMessage.version);
    EXPECT_EQ(c.path, theMessage.path);
    EXPECT_EQ(c.query, theMessage.query);
    EXPECT_EQ(c.target, theMessage.target);
    EXPECT_EQ(200, theMessage.status);
    EXPECT_EQ(0u, theMessage.contentLength);
    EXPECT_EQ(nullptr, theMessage.body());
  }
}

// HEAD, TRACE, CONNECT and PATCH are refused by name, in whatever case they were sent. Status
// lines are refused when their code is not all digits, exceeds 65535, has no reason separator
// ("HTTP/1.1 200") or is preceded by two spaces. A request line whose version is glued to the path
// is also refused.
TEST(qfHTTPTest, RefusedFirstLines) {
  const std::pair<const char*, const char*> kCases[] = {
      {"HEAD / HTTP/1.1\r\n\r\n", "Request <HEAD> not supported."},
      {"trace / HTTP/1.1\r\n\r\n", "Request <trace> not supported."},
      {"CONNECT h:1 HTTP/1.1\r\n\r\n", "Request <CONNECT> not supported."},
      {"PATCH / HTTP/1.1\r\n\r\n", "Request <PATCH> not supported."},
      {"GET /x HTTP/2.0\r\n\r\n", "Version HTTP/2.0 is not supported."},
      {"GET /abcdefgh\r\n\r\n", "Version abcdefgh is not supported."},
      {"GET /x\r\n\r\n", "Data incorrectly formatted."},
      {"GET\r\n\r\n", "Data incorrectly formatted."},
      {"GET /xHTTP/1.1\r\n\r\n", "Data incorrectly formatted."},
      {"HTTP/1.1 200\r\n\r\n", "Data incorrectly formatted."},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "Data incorrectly formatted."},
      {"HTTP/1.1 65536 Big\r\n\r\n", "Data incorrectly formatted."},
      {"HTTP/1.1  200 OK\r\n\r\n", "Data incorrectly formatted."},
  };
  // These refusals carry error value 0 rather than a status-specific value. The StatusForException
  // test shows that value 0 maps to 500.
  for (const auto& [input, text] : kCases) {
    SCOPED_TRACE(input);
    const Failure theFailure = readFailure(input);
    EXPECT_EQ(0, theFailure.value);
    EXPECT_EQ(text, theFailure.text);
  }
}

// A response line puts its version text into both method and version and keeps it lower-case. The
// body stops after exactly Content-Length bytes, so "EXTRA" stays unread. The stored body is
// NUL-terminated just past its last byte.
TEST(qfHTTPTest, ResponsesCarryTheirStatusAndBody) {
  const qfHTTP::Message theMessage =
      readOk("http/1.0 404 Not Found\r\nContent-Length: 3\r\n\r\nabcEXTRA");
  EXPECT_EQ(qfHTTP::method_response, theMessage.type);
  EXPECT_EQ("http/1.0", theMessage.method);
  EXPECT_EQ("http/1.0", theMessage.version);
  EXPECT_EQ(404, theMessage.status);
  EXPECT_EQ("abc", theMessage.bodyText());
  EXPECT_EQ('\0', theMessage.body()[3]);

  // 65535 is the largest status accepted. A space followed by nothing is enough for the reason
  // phrase.
  EXPECT_EQ(65535, readOk("HTTP/1.1 65535 \r\n\r\n").status);
}

// Spaces and tabs before a value are dropped. A repeated name in another case replaces the value
// but keeps the first spelling of the key ("X-Rep" with "second"). A line without a colon becomes
// a field with an empty value. Only the first colon splits the line, so "12:30" stays whole.
TEST(qfHTTPTest, HeaderLines) {
  const qfHTTP::Message theMessage = readOk("GET / HTTP/1.1\n"
                                            "Host:\t \texample\n"
                                            "X-Rep: first\r\n"
                                            "x-rep: second\r\n"
                                            "NoColon\r\n"
                                            "Empty:\r\n"
                                            "Time: 12:30\r\n"
                                            "\n");
  const qfHTTP::Headers kExpected = {
      {"Host", "example"}, {"X-Rep", "second"}, {"NoColon", ""}, {"Empty", ""}, {"Time", "12:30"},
  };
  EXPECT_EQ(kExpected, theMessage.headers);
  // hasHeaderValue ignores case in both the name and the value. A missing field never matches, not
  // even against an empty value.
  EXPECT_TRUE(qfHTTP::hasHeaderValue(theMessage.headers, "X-REP", "SECOND"));
  EXPECT_FALSE(qfHTTP::hasHeaderValue(theMessage.headers, "X-Rep", "first"));
  EXPECT_FALSE(qfHTTP::hasHeaderValue(theMessage.headers, "Missing", ""));
}

// A leading '+', leading zeros and an empty value are accepted, and an empty value means no body.
// The header name is matched in any case ("Content-length").
TEST(qfHTTPTest, ContentLengthValues) {
  const std::pair<const char*, const char*> kGood[] = {
      {"+5", "hello"}, {"0", ""}, {"", ""}, {"00005", "hello"}};
  for (const auto& [value, body] : kGood) {
    SCOPED_TRACE(value);
    const qfHTTP::Message theMessage =
        readOk(std::string("POST / HTTP/1.1\r\nContent-Length: ") + value + "\r\n\r\nhello");
    EXPECT_EQ(body, theMessage.bodyText());
    EXPECT_EQ(std::string(body).size(), theMessage.contentLength);
  }
  // Trailing junk, a sign without digits, a negative value and values from 4294967296 up are
  // refused as corrupt. They are not reported as too large, so the refusal happens before any
  // limit is checked.
  for (const char* theValue : {"12abc", "-1", "+", " 5x", "4294967296", "99999999999999999999"}) {
    SCOPED_TRACE(theValue);
    const Failure theFailure =
        readFailure(std::string("POST / HTTP/1.1\r\nContent-length: ") + theValue + "\r\n\r\n");
    EXPECT_EQ(0, theFailure.value);
    EXPECT_EQ("Content-Length field is corrupt.", theFailure.text);
  }
}

TEST(qfHTTPTest, ContentLimitRefusesBeforeTheBodyIsRead) {
  // No body bytes follow the headers: reading any of it would fail with 514 instead.
  Failure theFailure = readFailure("POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", 10);
  EXPECT_EQ(0, theFailure.value);
  EXPECT_EQ("Request is too large to accept.", theFailure.text);
  EXPECT_EQ("0123456789",
            readOk("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", 10).bodyText());

  // The default limit applies when the caller passes 0.
  ScriptEndpoint theEndpoint("POST / HTTP/1.1\r\nContent-Length: 31457281\r\n\r\n");
  qfHTTP theHTTP(theEndpoint);
  EXPECT_EQ(qfHTTP::kDefaultContentLimit, theHTTP.defaultContentLimit());
  qfHTTP::Message theMessage;
  // 31457281 exceeds the default limit, and passing no limit (0) makes readMessage use that
  // default.
  EXPECT_THROW(theHTTP.readMessage(theMessage), qfException);
  theHTTP.setDefaultContentLimit(4);
  // Appending to the script feeds a second request to the same endpoint. With the default lowered
  // to 4, its 5-byte body is refused.
  theEndpoint.itsData += "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
  try {
    theHTTP.readMessage(theMessage);
    FAIL() << "a body over the default limit was accepted";
  } catch (const qfException& e) {
    EXPECT_STREQ("Request is too large to accept.", e.what());
  }

  // A body that ends early fails with the endpoint's value.
  theFailure = readFailure("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort");
  EXPECT_EQ(qfErr_connectionClosed, theFailure.value);
}

// Records, at each head, the message and how much of the script the endpoint had given out.
class HeadRecorder : public qfHTTP {
public:
  // Keeps its own reference to the scripted endpoint so the hook can read how far the script has
  // been consumed.
  explicit HeadRecorder(ScriptEndpoint& ioEndpoint) : qfHTTP(ioEndpoint), itsEndpoint(ioEndpoint) {}
  struct Seen {
    std::string path;
    std::string expect;
    size_t consumed = 0; // script bytes read by then, the endpoint's buffer not counted
    // Bytes the endpoint has fetched but the parser has not taken yet. Subtracting them from
    // consumed gives what the parser itself has read.
    size_t buffered = 0;
  };
  std::vector<Seen> itsSeen;

protected:
  // Called once per message after the headers are parsed. It records the state and checks that no
  // body has been stored yet.
  void headRead(Message& ioMessage) override {
    const auto theExpect = ioMessage.headers.find("Expect");
    itsSeen.push_back({ioMessage.path,
                       theExpect == ioMessage.headers.end() ? "" : theExpect->second,
                       itsEndpoint.itsPosition, itsEndpoint.bufferedReadBytes()});
    EXPECT_EQ(nullptr, ioMessage.body());
  }

private:
  ScriptEndpoint& itsEndpoint;
};

TEST(qfHTTPTest, TheHeadHookRunsBeforeAnyOfTheBodyIsRead) {
  const std::string theHead =
      "POST /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  ScriptEndpoint theEndpoint(theHead + "hello");
  // With one byte per read the endpoint never fetches beyond what the parser asks for. Consumed
  // minus buffered must then equal the head's size exactly, which proves the hook ran before any
  // body byte was read.
  theEndpoint.itsChunk = 1; // one byte a read, so the position shows what was read
  HeadRecorder theHTTP(theEndpoint);
  qfHTTP::Message theMessage;
  theHTTP.readMessage(theMessage);
  ASSERT_EQ(1u, theHTTP.itsSeen.size());
  EXPECT_EQ("/a", theHTTP.itsSeen[0].path);
  EXPECT_EQ("100-continue", theHTTP.itsSeen[0].expect);
  EXPECT_EQ(theHead.size(), theHTTP.itsSeen[0].consumed - theHTTP.itsSeen[0].buffered);
  EXPECT_EQ("hello", theMessage.bodyText());

  // A chunked body, and a message without one, pass the hook too; a body over the limit
  // fails before it.
  theEndpoint.itsData +=
      "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"
      "GET /c HTTP/1.1\r\n\r\n"
      "POST /d HTTP/1.1\r\nContent-Length: 11\r\n\r\n";
  // The chunked request /b and the bodiless /c must each reach the hook. The last read fails on
  // its limit of 10, and the final count of three shows /d never reached the hook.
  theHTTP.readMessage(theMessage);
  EXPECT_EQ("hi", theMessage.bodyText());
  theHTTP.readMessage(theMessage);
  EXPECT_THROW(theHTTP.readMessage(theMessage, 10), qfException);
  ASSERT_EQ(3u, theHTTP.itsSeen.size());
  EXPECT_EQ("/b", theHTTP.itsSeen[1].path);
  EXPECT_EQ("/c", theHTTP.itsSeen[2].path);
}

// "Chunked" in any case selects chunked framing. "GET" after the last chunk stays unread, and the
// body is NUL-terminated like a plain one.
TEST(qfHTTPTest, ChunkedBodies) {
  const std::string kHead = "POST /c HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n";
  qfHTTP::Message theMessage = readOk(kHead + "4\r\nWiki\r\n0\r\n\r\nGET");
  EXPECT_EQ("Wiki", theMessage.bodyText());
  EXPECT_EQ(4u, theMessage.contentLength);
  EXPECT_EQ('\0', theMessage.body()[4]);

  // Chunk data may itself contain CRLF: size "a" covers the 10 bytes " in\r\n\r\nchu". The total
  // of 15 is 5 plus 10.
  theMessage = readOk(kHead + "5\r\npedia\r\na\r\n in\r\n\r\nchu\r\n0\r\n\r\n");
  EXPECT_EQ("pedia in\r\n\r\nchu", theMessage.bodyText());
  EXPECT_EQ(15u, theMessage.contentLength);

  // A chunked body with only the terminating chunk leaves a null body, just as a message without a
  // body does.
  theMessage = readOk(kHead + "0\r\n\r\n");
  EXPECT_EQ(0u, theMessage.contentLength);
  EXPECT_EQ(nullptr, theMessage.body());

  // Chunk extensions, an empty size line, data not followed by CRLF, trailer fields and a non-hex
  // size are all refused. Under limit 8, a single size of 9 fails, and so does 5 followed by 4 (a
  // running total of 9). A size too long for 64 bits is refused as too large rather than wrapping
  // around.
  const std::pair<std::string, const char*> kFailures[] = {
      {"4;name=value\r\nWiki\r\n0\r\n\r\n", "Data incorrectly formatted."},
      {"\r\nWiki\r\n0\r\n\r\n", "Data incorrectly formatted."},
      {"4\r\nWikiXY0\r\n\r\n", "Data incorrectly formatted."},
      {"4\r\nWiki\r\n0\r\nTrailer: x\r\n\r\n", "Data incorrectly formatted."},
      {"g\r\n", "Data incorrectly formatted."},
      // Over the limit of 8, in one chunk, summed over two, and with a size that would
      // overflow 64 bits.
      {"9\r\n", "Request is too large to accept."},
      {"5\r\nabcde\r\n4\r\n", "Request is too large to accept."},
      {"10000000000000000000004\r\n", "Request is too large to accept."},
  };
  for (const auto& [body, text] : kFailures) {
    SCOPED_TRACE(body);
    const Failure theFailure = readFailure(kHead + body, 8);
    EXPECT_EQ(0, theFailure.value);
    EXPECT_EQ(text, theFailure.text);
  }
  // Two chunks totalling exactly 8 fit a limit of 8, so the chunked limit is inclusive like the
  // Content-Length one.
  EXPECT_EQ("abcdefgh", readOk(kHead + "5\r\nabcde\r\n3\r\nfgh\r\n0\r\n\r\n", 8).bodyText());
}

// Each case is framing that two readers could disagree on. These are: Content-Length together with
// Transfer-Encoding, any coding other than a single chunked one, a repeated Transfer-Encoding,
// conflicting lengths, space before the colon, a control character in a name, folded lines, a line
// starting with a tab, and a bare CR inside a line or before the first line. All must throw this
// one value, which maps to 400.
TEST(qfHTTPTest, AmbiguousFramingIsABadRequest) {
  const int32_t kBadRequest = static_cast<int32_t>(0x80000190u);
  const char* const kCases[] = {
      "POST / HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\nok",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\ntransfer-encoding: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 3\r\n\r\nabc",
      "POST / HTTP/1.1\r\nContent-Length : 2\r\n\r\nok",
      "POST / HTTP/1.1\r\nContent\x01Length: 2\r\n\r\nok",
      "POST / HTTP/1.1\r\nX-Folded: a\r\n  continued here\r\n\r\n",
      "POST / HTTP/1.1\r\n\tContent-Length: 2\r\n\r\nok",
      "POST / HTTP/1.1\r\nX-A: 1\rContent-Length: 2\r\n\r\nok",
      "GET /\r HTTP/1.1\r\n\r\n",
      "\r\r\nGET / HTTP/1.1\r\n\r\n",
  };
  for (const char* theInput : kCases) {
    SCOPED_TRACE(theInput);
    const Failure theFailure = readFailure(theInput);
    EXPECT_EQ(kBadRequest, theFailure.value);
    EXPECT_EQ("Data incorrectly formatted.", theFailure.text);
    std::string theText;
    EXPECT_EQ(400,
              qfHTTP::statusForException(qfException(theFailure.value, theFailure.text), theText));
  }
  // Repeating the same length is harmless, and so is a lone chunked coding in any case.
  EXPECT_EQ(
      "ok",
      readOk("POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok").bodyText());
  EXPECT_EQ("ok",
            readOk("POST / HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n2\r\nok\r\n0\r\n\r\n")
                .bodyText());
}

// Sixteen empty lines (eight LF, then eight CRLF) before the request line are still accepted.
TEST(qfHTTPTest, OnlyAFewEmptyLinesMayPrecedeTheFirstLine) {
  EXPECT_EQ(qfHTTP::method_get, readOk(std::string(8, '\n') + "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n" +
                                       "GET / HTTP/1.1\r\n\r\n")
                                    .type);
  // An endless stream of line ends ends in a refusal, not a loop.
  ScriptEndpoint theEndpoint("");
  // Once the empty script runs out, the endpoint keeps supplying '\n' one byte per read. The
  // parser must give up with the same value that the framing test maps to 400.
  theEndpoint.itsFill = '\n';
  theEndpoint.itsChunk = 1;
  qfHTTP theHTTP(theEndpoint);
  qfHTTP::Message theMessage;
  try {
    theHTTP.readMessage(theMessage);
    FAIL() << "empty lines were read without end";
  } catch (const qfException& e) {
    EXPECT_EQ(static_cast<int32_t>(0x80000190u), e.errorValue());
  }
}

// The head is 16 + 200 × 6 + 2 = 1218 bytes at 2 ms per byte, at least about 2.4 s against a 150
// ms head deadline. Each byte still arrives well within the per-read time-out. The 200 identical
// "X" fields count as one name, so the field cap is never reached.
TEST(qfHTTPTest, TheHeadAsAWholeHasADeadline) {
  // Every line arrives well within the line time-out, but the head as a whole does not.
  std::string theHead = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 200; ++i)
    theHead += "X: y\r\n";
  theHead += "\r\n";
  ScriptEndpoint theEndpoint(theHead);
  theEndpoint.itsChunk = 1;
  theEndpoint.itsDelay = std::chrono::milliseconds(2);
  qfHTTP theHTTP(theEndpoint);
  EXPECT_EQ(qfHTTP::kDefaultHeadTimeout, theHTTP.headTimeout());
  theHTTP.setHeadTimeout(150);
  qfHTTP::Message theMessage;
  try {
    theHTTP.readMessage(theMessage);
    FAIL() << "a head of " << theHead.size() << " slow bytes beat a 150 ms deadline";
  } catch (const qfException& e) {
    EXPECT_EQ(qfErr_timeout, e.errorValue());
  }
  // The endpoint's time-out, shortened while the head was read, must be back at the default after
  // the failure.
  EXPECT_EQ(qfHTTP::kDefaultTimeout, theEndpoint.timeout()); // restored

  // Without the deadline the same head is read.
  ScriptEndpoint theSecond(theHead);
  theSecond.itsChunk = 64;
  qfHTTP theUnbounded(theSecond);
  // A head time-out of -1 turns the deadline off. The same head then yields the single "X" field
  // with value "y".
  theUnbounded.setHeadTimeout(-1);
  theUnbounded.readMessage(theMessage);
  EXPECT_EQ("y", theMessage.headers["X"]);
}

// After a 1 MiB body, reading the next message must not keep that buffer. Its capacity has to drop
// to 64 KiB or less.
TEST(qfHTTPTest, ALargeBodyDoesNotPinItsBufferForTheNextMessage) {
  const std::string kBody(1 << 20, 'b');
  ScriptEndpoint theEndpoint("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kBody.size()) +
                             "\r\n\r\n" + kBody + "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
  qfHTTP theHTTP(theEndpoint);
  qfHTTP::Message theMessage;
  theHTTP.readMessage(theMessage);
  ASSERT_EQ(kBody.size(), theMessage.contentLength);
  theHTTP.readMessage(theMessage);
  EXPECT_EQ("ok", theMessage.bodyText());
  EXPECT_LE(theMessage.bodyBuffer.capacity(), size_t{0x10000});
}

// A declared UTF-8 charset (the parameter name in any case) makes the body converted text.
// contentLength counts the converted bytes, and the NUL lands just past them.
TEST(qfHTTPTest, BodiesBecomeOurTextOrAreRefusedWhole) {
  const auto request = [&](const std::string& inType, const std::string& inBody) {
    return "POST / HTTP/1.1\r\nContent-Type: " + inType +
           "\r\nContent-Length: " + std::to_string(inBody.size()) + "\r\n\r\n" + inBody;
  };
  const std::string kLatin = "{\"a\":\"caf\xC3\xA9 \xC2\xA0!\"}";
  qfHTTP::Message theMessage = readOk(request("application/json; Charset=UTF-8", kLatin));
  EXPECT_EQ("{\"a\":\"caf\xE9 \xA0!\"}", theMessage.bodyText());
  EXPECT_EQ(theMessage.bodyText().size(), theMessage.contentLength);
  EXPECT_EQ('\0', theMessage.body()[theMessage.contentLength]);
  EXPECT_FALSE(theMessage.textRefusal);

  // Without a charset a JSON body is taken by content: UTF-8 decoded, Latin-1 kept.
  theMessage = readOk(request("application/json", kLatin));
  EXPECT_EQ("{\"a\":\"caf\xE9 \xA0!\"}", theMessage.bodyText());
  theMessage = readOk(request("application/json", "{\"a\":\"caf\xE9\"}"));
  EXPECT_EQ("{\"a\":\"caf\xE9\"}", theMessage.bodyText());
  EXPECT_FALSE(theMessage.textRefusal);

  // What cannot be taken is refused, and the body stays as it came.
  const std::string kAbove = "{\"a\":\"\xE2\x82\xAC\"}";
  // When a character cannot be carried, the body is left exactly as received. The refusal records
  // the reason and the character it stopped at.
  theMessage = readOk(request("application/json; charset=utf-8", kAbove));
  EXPECT_EQ(kAbove, theMessage.bodyText());
  EXPECT_EQ(qfTextDecoding::Refusal::uncarried, theMessage.textRefusal.reason);
  EXPECT_EQ(0x20ACu, theMessage.textRefusal.character);
  // The first bad byte follows 'a', so the malformed refusal reports offset 1. An unsupported
  // charset produces a refusal whose status is 415.
  theMessage = readOk("POST / HTTP/1.1\r\nContent-Type: text/plain;charset=utf-8\r\n"
                      "Content-Length: 7\r\n\r\na\xC0\xAF\x80\xC2\xA0z");
  EXPECT_EQ("a\xC0\xAF\x80\xC2\xA0z", theMessage.bodyText());
  EXPECT_EQ(qfTextDecoding::Refusal::malformed, theMessage.textRefusal.reason);
  EXPECT_EQ(1u, theMessage.textRefusal.offset);
  theMessage = readOk(request("text/xml; charset=koi8-r", "<a/>"));
  EXPECT_EQ(415, theMessage.textRefusal.status());

  // A refusal does not outlive its message.
  theMessage = readOk(request("text/xml", "<a/>"));
  EXPECT_FALSE(theMessage.textRefusal);
}

TEST(qfHTTPTest, QueriesCanBeDecodedAsText) {
  // Without a refusal pointer, parseQuery only percent-decodes and keeps the bytes. With one,
  // names and values are converted the way bodies are, and a value already in single bytes
  // ("Zo%EB") is kept.
  EXPECT_EQ("Zo\xC3\xAB", qfHTTP::parseQuery("filter=Zo%C3%AB")["filter"]) << "bytes by default";
  qfTextDecoding::Refusal theRefusal;
  qfHTTP::Headers theQuery = qfHTTP::parseQuery("f%C3%AE=Zo%C3%AB&g=Zo%EB", &theRefusal);
  EXPECT_EQ("Zo\xEB", theQuery["f\xEE"]);
  EXPECT_EQ("Zo\xEB", theQuery["g"]);
  EXPECT_FALSE(theRefusal);
  theQuery = qfHTTP::parseQuery("a=%E4%B8%AD", &theRefusal);
  // A character that cannot be converted is reported through the refusal rather than thrown.
  EXPECT_EQ(0x4E2Du, theRefusal.character);
}

// "X: " plus 16380 bytes is a 16383-byte line and fits. One byte more is refused, both in a header
// line and in the request line, with value 0 and the text "Request Entity Too Large.".
TEST(qfHTTPTest, LineLimit) {
  const std::string kLong(16383, 'v');
  // A line of 16383 bytes fits; 16384 does not, in a header or the request line.
  EXPECT_EQ(kLong.substr(3),
            readOk("GET / HTTP/1.1\r\nX: " + kLong.substr(3) + "\r\n\r\n").headers.at("X"));
  const std::string kTooLong[] = {
      "GET / HTTP/1.1\r\nX: " + kLong.substr(2) + "\r\n\r\n",
      "GET /" + kLong + " HTTP/1.1\r\n\r\n",
  };
  for (const std::string& theInput : kTooLong) {
    const Failure theFailure = readFailure(theInput);
    EXPECT_EQ(0, theFailure.value);
    EXPECT_EQ("Request Entity Too Large.", theFailure.text);
  }

  // The carriage return of the line end does not count.
  EXPECT_EQ(kLong.substr(3),
            readOk("GET / HTTP/1.1\r\nX: " + kLong.substr(3) + "\r\n\r\n").headers.at("X"));

  // A smaller limit: 19 bytes fit, 20 do not.
  ScriptEndpoint theEndpoint("GET /12345 HTTP/1.1\r\n\r\nGET /123456 HTTP/1.1\r\n\r\n");
  qfHTTP theHTTP(theEndpoint);
  // With limit 20, "GET /12345 HTTP/1.1" (19 bytes) is read and "GET /123456 HTTP/1.1" (20 bytes)
  // is refused. A line must therefore be shorter than the limit.
  theHTTP.setLineLimit(20);
  EXPECT_EQ(20u, theHTTP.lineLimit());
  qfHTTP::Message theMessage;
  theHTTP.readMessage(theMessage);
  EXPECT_EQ("/12345", theMessage.path);
  try {
    theHTTP.readMessage(theMessage);
    FAIL() << "a line over the limit was accepted";
  } catch (const qfException& e) {
    EXPECT_STREQ("Request Entity Too Large.", e.what());
  }

  // The header block as a whole is bounded as well.
  std::string theInput = "GET / HTTP/1.1\r\n";
  // Seventy lines of about 16 KB each all stay under the line limit. Together, over 1 MB, they
  // must still be refused by the bound on the whole header block.
  for (int i = 0; i < 70; ++i)
    theInput += "X" + std::to_string(i) + ": " + std::string(16000, 'h') + "\r\n";
  EXPECT_EQ("Request Entity Too Large.", readFailure(theInput + "\r\n").text);
}

// The same Message record is reused. The second read must clear the query, headers, body and
// length left by the first.
TEST(qfHTTPTest, ReusedRecordKeepsNothingOfThePreviousMessage) {
  ScriptEndpoint theEndpoint("POST /one?q HTTP/1.1\r\nX-Old: 1\r\nContent-Length: 3\r\n\r\nabc"
                             "GET /two HTTP/1.1\r\n\r\n");
  qfHTTP theHTTP(theEndpoint);
  qfHTTP::Message theMessage;
  theHTTP.readMessage(theMessage);
  EXPECT_EQ("abc", theMessage.bodyText());
  theHTTP.readMessage(theMessage);
  EXPECT_EQ("/two", theMessage.path);
  EXPECT_EQ("", theMessage.query);
  EXPECT_TRUE(theMessage.headers.empty());
  EXPECT_EQ(nullptr, theMessage.body());
  EXPECT_EQ(0u, theMessage.contentLength);

  // The end of the connection before a first line leaves the method empty.
  try {
    // With the script exhausted, the read throws connectionClosed and leaves method empty.
    // handleOne relies on an empty method to tell an idle close from a request cut off midway.
    theHTTP.readMessage(theMessage);
    FAIL() << "read past the end";
  } catch (const qfException& e) {
    EXPECT_EQ(qfErr_connectionClosed, e.errorValue());
  }
  EXPECT_TRUE(theMessage.method.empty());
}

// The body is 10 bytes longer than one stream piece. The callback gets a full piece, then the last
// 10 bytes. inReadSoFar is the running total, each piece is NUL-terminated, and contentLength
// equals the piece's length during the call.
TEST(qfHTTPTest, LargeBodiesStreamToTheCallbackInPieces) {
  const size_t kLength = qfHTTP::kStreamPieceSize + 10;
  std::string theBody(kLength, 'b');
  theBody.back() = 'z';
  ScriptEndpoint theEndpoint("POST / HTTP/1.1\r\nContent-Type: text/plain; charset=utf-8\r\n"
                             "Content-Length: " +
                             std::to_string(kLength) + "\r\n\r\n" + theBody +
                             "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nsmal");
  qfHTTP theHTTP(theEndpoint);
  qfHTTP::Message theMessage;
  std::vector<std::pair<uint32_t, uint64_t>> thePieces;
  std::string theReceived;
  const qfHTTP::BodyCallback theCallback = [&](qfHTTP::Message& ioMessage, const char* inPiece,
                                               uint32_t inLength, uint64_t inReadSoFar) {
    EXPECT_EQ(&theMessage, &ioMessage);
    EXPECT_EQ(inLength, ioMessage.contentLength);
    EXPECT_EQ('\0', inPiece[inLength]);
    thePieces.emplace_back(inLength, inReadSoFar);
    theReceived.append(inPiece, inLength);
  };
  theHTTP.readMessage(theMessage, 0, theCallback);
  const std::vector<std::pair<uint32_t, uint64_t>> kExpected = {
      {qfHTTP::kStreamPieceSize, qfHTTP::kStreamPieceSize}, {10u, kLength}};
  EXPECT_EQ(kExpected, thePieces);
  EXPECT_TRUE(theReceived == theBody);
  // Afterwards the message holds only the last piece, so bodyText is the final 10 bytes ending in
  // 'z'.
  EXPECT_EQ(10u, theMessage.contentLength);
  EXPECT_EQ("bbbbbbbbbz", theMessage.bodyText());

  // A body that fits one piece is read whole, without the callback.
  thePieces.clear();
  theHTTP.readMessage(theMessage, 0, theCallback);
  EXPECT_TRUE(thePieces.empty());
  EXPECT_EQ("smal", theMessage.bodyText());
}

TEST(qfHTTPTest, TracesHideSensitiveContent) {
  LogCapture theLog;
  ScriptEndpoint theEndpoint("POST /login HTTP/1.1\r\nPASSWORD: hunter2\r\n"
                             "Authorization: Basic dXNlcjpzZWNyZXQ=\r\nContent-Length: 25\r\n\r\n"
                             "{\"user\":\"u\",\"PassWord\":1}"
                             "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nplain");
  qfHTTP theHTTP(theEndpoint);
  qfHTTP::Message theMessage;
  theHTTP.readMessage(theMessage);
  // Lookup with another spelling finds "PASSWORD", so Headers compares names without regard to
  // case.
  EXPECT_EQ("hunter2", theMessage.headers.at("Password"));
  theHTTP.readMessage(theMessage);

  const std::string kNotice = "*** CONTENT MIGHT INCLUDE SENSITIVE DATA, NOT LOGGED ***";
  EXPECT_TRUE(theLog.contains("<< HTTP Message <POST> - Status <200> - Version <HTTP/1.1>"));
  EXPECT_TRUE(theLog.contains("<< HTTP URI </login>"));
  // The number is the length of "name: value". For example, "PASSWORD: hunter2" is 8 + 2 + 7 = 17,
  // and the Authorization line is 13 + 2 + 22 = 37. The masked value is replaced by the notice,
  // but its true length is still reported.
  EXPECT_TRUE(theLog.contains("<< HEADER field(17) <PASSWORD>:<" + kNotice + ">"));
  EXPECT_TRUE(theLog.contains("<< HEADER field(37) <Authorization>:<" + kNotice + ">"));
  EXPECT_TRUE(theLog.contains("<< HEADER field(18) <Content-Length>:<25>"));
  EXPECT_TRUE(theLog.contains("<< DATA length: 25, read: 25"));
  EXPECT_TRUE(theLog.contains("<< DATA length: 25 <" + kNotice + ">"));
  EXPECT_TRUE(theLog.contains("<< DATA length: 5 <plain>"));
  // No trace line may contain a secret value or any part of the body that mentions a masked word.
  for (const std::string& theLine : theLog.texts()) {
    EXPECT_EQ(std::string::npos, theLine.find("hunter2"));
    EXPECT_EQ(std::string::npos, theLine.find("dXNlcjpzZWNyZXQ="));
    EXPECT_EQ(std::string::npos, theLine.find("\"user\""));
  }
}

// A 2000-byte body is traced as a length line plus a content line. A 20000-byte body is cut to
// kTraceLimit bytes with "..." appended. An empty body gives a single line with "<>".
TEST(qfHTTPTest, LongBodyTracesAreSplitAndCut) {
  ScriptEndpoint theEndpoint("");
  qfHTTP theHTTP(theEndpoint);
  const std::string kMedium(2000, 'm');
  const std::string kLarge(20000, 'l');
  {
    LogCapture theLog;
    theHTTP.traceBody(">>", kMedium.data(), kMedium.size());
    theHTTP.traceBody(">>", kLarge.data(), kLarge.size());
    theHTTP.traceBody("<<", nullptr, 0);
    const std::vector<std::string> kExpected = {
        ">> DATA length: 2000 ----->>",  ">> <" + kMedium + ">",
        ">> DATA length: 20000 ----->>", ">> <" + std::string(qfHTTP::kTraceLimit, 'l') + "...>",
        "<< DATA length: 0 <>",
    };
    EXPECT_EQ(kExpected, theLog.texts());
  }
  {
    // A masked word beyond the traced part does not hide it.
    LogCapture theLog;
    // Only the traced part is searched, so "password" after kTraceLimit bytes does not cause
    // masking. A word added with addMaskedWord matches in any case ("SECRET").
    const std::string theBody = std::string(qfHTTP::kTraceLimit, 'x') + "password";
    theHTTP.traceBody(">>", theBody.data(), theBody.size());
    EXPECT_TRUE(theLog.contains(std::string(qfHTTP::kTraceLimit, 'x') + "...>"));
    theHTTP.addMaskedWord("Secret");
    theHTTP.traceBody(">>", "my SECRET", 9);
    EXPECT_TRUE(
        theLog.contains(">> DATA length: 9 <*** CONTENT MIGHT INCLUDE SENSITIVE DATA, NOT LOGGED"));
  }
}

TEST(qfHTTPTest, WritesExactBytes) {
  ScriptEndpoint theEndpoint("");
  qfHTTP theHTTP(theEndpoint);
  LogCapture theLog;
  // An empty reason is replaced by the status text. 599 has none, so its line ends in "599 ". The
  // CRLF inside a reason becomes two spaces, keeping the response on one line.
  theHTTP.writeStatusLine(200, "");
  theHTTP.writeStatusLine(599, "");
  theHTTP.writeStatusLine(500, "Data incorrectly formatted.");
  theHTTP.writeStatusLine(400, "bad\r\nSet-Cookie: x");
  // Headers are written in name order ignoring case, and a CRLF in a value becomes two spaces.
  // Nothing reaches the endpoint until flush.
  theHTTP.writeHeaders({{"Server", "qfHTTPServer/1.1"},
                        {"content-length", "5"},
                        {"Date", "Dec 5, 2026 14:05:09"},
                        {"Location", "/a\r\nX-Injected: 1"},
                        {"Password", "pw"}});
  theHTTP.writeBody("", 0);
  theHTTP.writeBody("hello", 5);
  EXPECT_EQ("", theEndpoint.itsWritten); // buffered until flushed
  theHTTP.flush();
  EXPECT_EQ("HTTP/1.1 200 OK\r\n"
            "HTTP/1.1 599 \r\n"
            "HTTP/1.1 500 Data incorrectly formatted.\r\n"
            "HTTP/1.1 400 bad  Set-Cookie: x\r\n"
            "content-length: 5\r\n"
            "Date: Dec 5, 2026 14:05:09\r\n"
            "Location: /a  X-Injected: 1\r\n"
            "Password: pw\r\n"
            "Server: qfHTTPServer/1.1\r\n"
            "\r\n"
            "hello",
            theEndpoint.itsWritten);
  EXPECT_TRUE(theLog.contains(">> HTTP/1.1 200 OK"));
  // "Server: qfHTTPServer/1.1" is 6 + 2 + 16 = 24, and "Password: pw" is 8 + 2 + 2 = 12. Outgoing
  // Password values are masked too.
  EXPECT_TRUE(theLog.contains(">> HEADER field(24) <Server>:<qfHTTPServer/1.1>"));
  EXPECT_TRUE(theLog.contains(
      ">> HEADER field(12) <Password>:<*** CONTENT MIGHT INCLUDE SENSITIVE DATA, NOT LOGGED ***>"));
  EXPECT_TRUE(theLog.contains(">> DATA length: 5 <hello>"));
  EXPECT_TRUE(theLog.contains(">> DATA length: 0 <>"));

  // A failing endpoint write shows up at flush as a qfException carrying the endpoint's value.
  // Once writes are failing, a body the size of the default buffer also throws.
  theEndpoint.itsWriteResult = qfErr_connectionClosed;
  theHTTP.writeStatusLine(200, "");
  try {
    theHTTP.flush();
    FAIL() << "a failed write was not reported";
  } catch (const qfException& e) {
    EXPECT_EQ(qfErr_connectionClosed, e.errorValue());
  }
  const std::string theLarge(qfNetEndpoint::kDefaultBufferSize, 'x');
  EXPECT_THROW(theHTTP.writeBody(theLarge.data(), theLarge.size()), qfException);
}

TEST(qfHTTPTest, Tables) {
  // An unknown status gives empty text. methodName accepts raw numbers and returns empty text for
  // response and 0.
  EXPECT_STREQ("OK", qfHTTP::statusText(200));
  EXPECT_STREQ("Request Timeout", qfHTTP::statusText(408));
  EXPECT_STREQ("HTTP Version Not Supported", qfHTTP::statusText(505));
  EXPECT_STREQ("", qfHTTP::statusText(418));
  EXPECT_STREQ("OPTIONS", qfHTTP::methodName(qfHTTP::method_options));
  EXPECT_STREQ("CONNECT", qfHTTP::methodName(9));
  EXPECT_STREQ("", qfHTTP::methodName(qfHTTP::method_response));
  EXPECT_STREQ("", qfHTTP::methodName(0));
}

TEST(qfHTTPTest, PercentDecodingAndUrlEncoding) {
  // Hex digits are accepted in either case. '+' stays '+', and incomplete or invalid escapes stay
  // literal. In "%%41" the first '%' is kept and "%41" is decoded. "%00" yields a NUL byte.
  const std::pair<std::string, std::string> kDecode[] = {
      {"%41%4a%4A", "AJJ"},
      {"a+b", "a+b"},
      {"%", "%"},
      {"%4", "%4"},
      {"x%zz%4", "x%zz%4"},
      {"%%41", "%A"},
      {"%00", std::string(1, '\0')},
      {"%C3%A9", "\xC3\xA9"},
      {"", ""},
  };
  for (const auto& [input, output] : kDecode)
    EXPECT_EQ(output, qfHTTP::percentDecode(input)) << input;

  // Letters, digits and "-._~" pass unchanged. Every other byte becomes '%' plus two upper-case
  // hex digits, and decoding the encoding of all 256 byte values gives them back exactly.
  std::string theText = "AZaz09-._~ &/+%\xC3\xA9\x7F";
  qfHTTP::urlEncode(theText);
  EXPECT_EQ("AZaz09-._~%20%26%2F%2B%25%C3%A9%7F", theText);
  std::string theBytes;
  for (int i = 0; i < 256; ++i)
    theBytes += static_cast<char>(i);
  theText = theBytes;
  qfHTTP::urlEncode(theText);
  EXPECT_TRUE(qfHTTP::percentDecode(theText) == theBytes);
}

TEST(qfHTTPTest, ParseQuery) {
  const qfHTTP::Headers kExpected = {
      {"a", "2"}, {"b c", " =x"}, {"flag", ""}, {"", "v"}, {"e", "1+1"}};
  // Names are matched without case, so "A=2" replaces "a=1" under the key "a". Empty pairs and a
  // trailing '&' are skipped, and a name without '=' gets an empty value. For "=" and "=v" the
  // later empty-named value wins. Only the first '=' splits a pair, and '+' is kept.
  EXPECT_EQ(kExpected, qfHTTP::parseQuery("a=1&b%20c=%20=x&&flag&=&=v&A=2&e=1+1&"));
  EXPECT_TRUE(qfHTTP::parseQuery("").empty());
}

TEST(qfHTTPTest, SplitUrl) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* path;
  };
  // The scheme is dropped in any case and may be missing. Brackets are removed from an IPv6 host.
  // An absent port is empty, a missing path becomes "/", and the query stays in the path.
  const Case kCases[] = {
      {"HTTP://central.example:1231/api/v2?x=1", "central.example", "1231", "/api/v2?x=1"},
      {"https://host", "host", "", "/"},
      {"host:8111/", "host", "8111", "/"},
      {"http://[::1]:8111/a", "::1", "8111", "/a"},
      {"hTtPs://10.0.0.1/b/c", "10.0.0.1", "", "/b/c"},
      {"", "", "", "/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    const qfHTTP::Url theUrl = qfHTTP::splitUrl(c.url);
    EXPECT_EQ(c.host, theUrl.host);
    EXPECT_EQ(c.port, theUrl.port);
    EXPECT_EQ(c.path, theUrl.path);
  }
}

TEST(qfHTTPTest, Base64) {
  // Standard alphabet with '=' padding, checked both ways, including bytes that encode to '/' and
  // '+'.
  const std::pair<std::string, std::string> kKnown[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"user:pa:ss", "dXNlcjpwYTpzcw=="},
      {std::string("\0\xFF\xFE", 3), "AP/+"},
  };
  for (const auto& [bytes, text] : kKnown) {
    EXPECT_EQ(text, qfHTTP::base64Encode(bytes));
    EXPECT_TRUE(qfHTTP::base64Decode(text) == bytes) << text;
  }
  // Characters outside the alphabet are skipped, padding is optional.
  const std::pair<std::string, std::string> kLoose[] = {
      {"Zm8", "fo"},          {"Zg", "f"}, {"Z", ""}, {"Zm9v\r\nYg", "foob"}, {" Z g = = ", "f"},
      {"Zg==Zg==", "f\x06`"}, {"***", ""},
  };
  for (const auto& [text, bytes] : kLoose)
    EXPECT_TRUE(qfHTTP::base64Decode(text) == bytes) << text;

  std::string theBytes;
  for (int i = 0; i < 1000; ++i) {
    theBytes += static_cast<char>(i * 7);
    const std::string theText = qfHTTP::base64Encode(theBytes.data(), theBytes.size());
    // The encoded length is the byte count rounded up to whole groups of three, times 4. For
    // example, 4 bytes give 8 characters.
    ASSERT_EQ((theBytes.size() + 2) / 3 * 4, theText.size());
    ASSERT_TRUE(qfHTTP::base64Decode(theText) == theBytes) << theBytes.size();
  }
}

TEST(qfHTTPTest, StatusForException) {
  std::string theText;
  // The text gets a trailing period added. A timeout gives 408, a parser value 0 or an unmapped
  // library error gives 500, and a standard exception's what() is quoted inside the text.
  EXPECT_EQ(404, qfHTTP::statusForException(
                     qfException(static_cast<int32_t>(0x80000194), "No such thing"), theText));
  EXPECT_EQ("No such thing.", theText);
  EXPECT_EQ(408, qfHTTP::statusForException(qfException(qfErr_timeout), theText));
  EXPECT_NE(std::string::npos, theText.find("\"258\""));
  EXPECT_EQ(500,
            qfHTTP::statusForException(qfException(0, "Data incorrectly formatted."), theText));
  EXPECT_EQ("Data incorrectly formatted.", theText);
  EXPECT_EQ(500, qfHTTP::statusForException(qfException(qfErr_wsInvalidSession), theText));
  EXPECT_EQ(500, qfHTTP::statusForException(std::runtime_error("boom"), theText));
  EXPECT_NE(std::string::npos, theText.find("\"boom\""));
  // Running out of memory gives 500 with the fixed no-memory text.
  EXPECT_EQ(500, qfHTTP::statusForException(std::bad_alloc(), theText));
  EXPECT_EQ(kTextNoMemory, theText);
}

// Constructing qfHTTP sets the endpoint's time-out to kDefaultTimeout, and the test pins that
// value at 100000.
TEST(qfHTTPTest, ConstructionSetsTheEndpointTimeout) {
  ScriptEndpoint theEndpoint("");
  qfHTTP theHTTP(theEndpoint);
  EXPECT_EQ(qfHTTP::kDefaultTimeout, theEndpoint.timeout());
  EXPECT_EQ(100000, theHTTP.timeout());
  EXPECT_EQ(qfHTTP::kDefaultLineLimit, theHTTP.lineLimit());
}

TEST(qfHTTPTest, ALineThatTakesTooLongTimesOut) {
  // Every byte arrives within the time-out, but the line as a whole does not.
  ScriptEndpoint theEndpoint("GET /");
  theEndpoint.itsChunk = 1;
  theEndpoint.itsFill = 'a';
  theEndpoint.itsDelay = std::chrono::milliseconds(10);
  qfHTTP theHTTP(theEndpoint);
  theEndpoint.setTimeout(100);
  qfHTTP::Message theMessage;
  try {
    theHTTP.readMessage(theMessage);
    FAIL() << "the line never ended";
  } catch (const qfException& e) {
    EXPECT_EQ(qfErr_timeout, e.errorValue());
  }
  EXPECT_EQ(100, theEndpoint.timeout()); // restored
  // Each read is given only what is left of the line's time, so the last wait recorded is shorter
  // than the first.
  ASSERT_GE(theEndpoint.itsReadTimeouts.size(), 3u);
  // Later reads get what is left of the line's time.
  EXPECT_LE(theEndpoint.itsReadTimeouts.front(), 100);
  EXPECT_LT(theEndpoint.itsReadTimeouts.back(), theEndpoint.itsReadTimeouts.front());
}

// A real loopback TCP connection; listening on port 0 lets the system pick a free port.
TEST(qfHTTPTest, SilentPeerTimesOut) {
  const qfIPv6 kLoopback(127, 0, 0, 1);
  qfTCPEndpoint theListener(nullptr, 5000);
  ASSERT_EQ(0, theListener.startListen(0, kLoopback));
  qfTCPEndpoint theClient(nullptr, 5000);
  ASSERT_EQ(0, theClient.connect(kLoopback, theListener.localPort()));
  std::unique_ptr<qfNetEndpoint> theServer = theListener.accept();
  ASSERT_NE(nullptr, theServer);

  // The request line is complete but the header line is not, and then the client sends nothing
  // more.
  const std::string kStart = "GET / HTTP/1.1\r\nHost: h";
  ASSERT_EQ(0, theClient.write(kStart.data(), kStart.size()));
  ASSERT_EQ(0, theClient.flush());
  qfHTTP theHTTP(*theServer);
  theServer->setTimeout(150);
  qfHTTP::Message theMessage;
  try {
    theHTTP.readMessage(theMessage);
    FAIL() << "a silent peer did not time out";
  } catch (const qfException& e) {
    EXPECT_EQ(qfErr_timeout, e.errorValue());
    std::string theText;
    EXPECT_EQ(408, qfHTTP::statusForException(e, theText));
  }
  // Because the request line was read, method is set. handleOne therefore answers the timeout with
  // 408 instead of closing silently as it does for an idle connection.
  EXPECT_EQ("GET", theMessage.method); // the request line had been read
}

// Upper-case hex without leading zeros, used to write the chunk-size lines below.
std::string hexText(size_t inValue) {
  char theText[32];
  std::snprintf(theText, sizeof(theText), "%zX", inValue);
  return theText;
}

// Each case announces 30 MiB by length or by chunk size (2 plus 1DFFFF0 also totals 1E00000) and
// then sends 5 bytes. After the connectionClosed failure the buffer must stay at 128 KiB or less.
TEST(qfHTTPTest, BodyBuffersGrowWithTheBytesThatArriveNotWithTheAnnouncement) {
  // 30 MiB announced, a few bytes sent, then the peer goes: the buffer never took the
  // announced size, by length or by chunk size.
  struct Case {
    const char* name;
    std::string head;
  };
  const Case cases[] = {
      {"length", "POST / HTTP/1.1\r\nContent-Length: 31457280\r\n\r\nhello"},
      {"chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1E00000\r\nhello"},
      {"second chunk",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n1DFFFF0\r\nhello"},
  };
  for (const Case& c : cases) {
    ScriptEndpoint theEndpoint(c.head);
    qfHTTP theHTTP(theEndpoint);
    qfHTTP::Message theMessage;
    try {
      theHTTP.readMessage(theMessage);
      ADD_FAILURE() << c.name << ": a body that ended early was accepted";
    } catch (const qfException& e) {
      EXPECT_EQ(qfErr_connectionClosed, e.errorValue()) << c.name;
    }
    EXPECT_LE(theMessage.bodyBuffer.capacity(), size_t{0x20000}) << c.name;
  }

  // Bodies that do arrive, in small reads, come out whole whatever their length.
  for (const size_t theLength : {size_t{1}, size_t{0x10000}, size_t{0x10001}, size_t{0x54321}}) {
    std::string theBody(theLength, 'a');
    // Every 997th byte is changed, so a piece copied to the wrong place would make the comparison
    // fail.
    for (size_t i = 0; i < theLength; i += 997)
      theBody[i] = static_cast<char>('b' + i % 20);
    ScriptEndpoint theEndpoint("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(theLength) +
                               "\r\n\r\n" + theBody + "POST / HTTP/1.1\r\n" +
                               "Transfer-Encoding: chunked\r\n\r\n" + hexText(theLength) + "\r\n" +
                               theBody + "\r\n3\r\nend\r\n0\r\n\r\n");
    theEndpoint.itsChunk = 4096;
    qfHTTP theHTTP(theEndpoint);
    qfHTTP::Message theMessage;
    theHTTP.readMessage(theMessage);
    EXPECT_TRUE(theMessage.bodyText() == theBody) << theLength;
    EXPECT_EQ('\0', theMessage.body()[theMessage.contentLength]);
    theHTTP.readMessage(theMessage);
    EXPECT_TRUE(theMessage.bodyText() == theBody + "end") << theLength;
    EXPECT_EQ('\0', theMessage.body()[theMessage.contentLength]);
  }
}

TEST(qfHTTPTest, TheNumberOfDistinctHeaderFieldsIsCapped) {
  const auto headWith = [](size_t inFields, const char* inName) {
    std::string theHead = "GET / HTTP/1.1\r\n";
    for (size_t i = 0; i < inFields; ++i)
      theHead += std::string(inName) + (*inName == 'X' ? std::to_string(i) : "") + ": v\r\n";
    return theHead + "\r\n";
  };
  // Exactly the limit of distinct names is accepted. One name repeated five times the limit counts
  // once.
  EXPECT_EQ(qfHTTP::kDefaultHeaderFieldLimit,
            readOk(headWith(qfHTTP::kDefaultHeaderFieldLimit, "X")).headers.size());
  // A repeated field only replaces its value.
  EXPECT_EQ(1u, readOk(headWith(5 * qfHTTP::kDefaultHeaderFieldLimit, "Same")).headers.size());

  // One name over the limit throws this value, which maps to 431.
  const Failure theFailure = readFailure(headWith(qfHTTP::kDefaultHeaderFieldLimit + 1, "X"));
  EXPECT_EQ(static_cast<int32_t>(0x800001AFu), theFailure.value);
  EXPECT_EQ("Request Header Fields Too Large.", theFailure.text);
  std::string theText;
  EXPECT_EQ(431, qfHTTP::statusForException(qfException(theFailure.value, theFailure.text.c_str()),
                                            theText));
  EXPECT_STREQ("Request Header Fields Too Large", qfHTTP::statusText(431));

  ScriptEndpoint theEndpoint(headWith(3, "X") + headWith(4, "X"));
  qfHTTP theHTTP(theEndpoint);
  // With the cap lowered to 3, the three-field head is read and the four-field one on the same
  // connection is refused.
  theHTTP.setHeaderFieldLimit(3);
  qfHTTP::Message theMessage;
  theHTTP.readMessage(theMessage);
  EXPECT_THROW(theHTTP.readMessage(theMessage), qfException);
}

TEST(qfHTTPTest, TheBodyAsAWholeHasADeadline) {
  // Every byte comes well within the endpoint's time-out, the body as a whole does not:
  // one byte a millisecond at the best. The head has its own deadline, so only the body's
  // time counts.
  const std::string kHead = "POST / HTTP/1.1\r\n";
  std::string theChunks;
  for (int i = 0; i < 60; ++i)
    theChunks += "1\r\nx\r\n";
  const std::string kRequests[] = {
      kHead + "Content-Length: 300\r\n\r\n" + std::string(300, 'x'),
      kHead + "Transfer-Encoding: chunked\r\n\r\n" + theChunks + "0\r\n\r\n",
  };
  for (const std::string& theRequest : kRequests) {
    for (const int32_t theBudget : {60, -1}) {
      ScriptEndpoint theEndpoint(theRequest);
      qfHTTP theHTTP(theEndpoint);
      EXPECT_EQ(qfHTTP::kDefaultBodyTimeout, theHTTP.bodyTimeout());
      theHTTP.setBodyTimeout(theBudget);
      theEndpoint.itsChunk = 1;
      theEndpoint.itsDelay = std::chrono::milliseconds(1);
      qfHTTP::Message theMessage;
      try {
        theHTTP.readMessage(theMessage);
        EXPECT_LT(theBudget, 0) << "a slow body beat its deadline";
      } catch (const qfException& e) {
        EXPECT_GE(theBudget, 0) << e.what();
        EXPECT_EQ(qfErr_timeout, e.errorValue());
        // No wait was given more than the body's budget.
        for (const int32_t theTimeout : theEndpoint.itsReadTimeouts)
          EXPECT_LE(theTimeout, qfHTTP::kDefaultTimeout);
        EXPECT_LE(theEndpoint.itsReadTimeouts.back(), theBudget);
      }
      EXPECT_EQ(qfHTTP::kDefaultTimeout, theEndpoint.timeout()); // restored
    }
  }
}

} // namespace
