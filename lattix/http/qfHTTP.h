// qfHTTP: reads and writes HTTP/1.x messages on one connected endpoint.
//
// readMessage parses a request or response line, the header block and the body
// (Content-Length, or chunked), percent-decodes the request path and brings the body into our
// text with the rule of qfTextDecoding (UTF-8 decoded, Latin-1 kept). At log level 6 and 7
// everything read and written is traced, except headers named by a masked word and bodies
// containing one, which are replaced by a notice so that secrets stay out of the log.
//
//   qfHTTP theHTTP(theEndpoint);
//   qfHTTP::Message theRequest;
//   theHTTP.readMessage(theRequest);               // throws qfException
//   theHTTP.writeStatusLine(200, "");
//   theHTTP.writeHeaders(theResponseHeaders);
//   theHTTP.writeBody(theBody.data(), theBody.size());
//   theHTTP.flush();
//
// Ownership: the endpoint is not owned and must outlive every call. One object serves one
// connection and is used by one thread; it is meant to be a base of connection handlers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lattix/core/qfText.h"
#include "lattix/net/qfNetEndpoint.h"
#include "lattix/util/qfTextDecoding.h"

class qfTimer;

class qfHTTP {
public:
  // Bytes of one line (request line, header line, chunk-size line), terminator included.
  static constexpr size_t kDefaultLineLimit = 0x4000;
  // Largest body accepted when the caller passes 0 as the limit (30 MiB).
  static constexpr uint64_t kDefaultContentLimit = 0x1E00000;
  // Read time-out given to the endpoint at construction (milliseconds).
  static constexpr int32_t kDefaultTimeout = 100000;
  // Time within which the whole head of a message (request line and headers, with the
  // empty lines before them) must arrive (milliseconds); each line also has the endpoint's
  // time-out.
  static constexpr int32_t kDefaultHeadTimeout = 100000;
  // Time within which a body must arrive (milliseconds), however slowly its bytes or chunks
  // trickle in; every kBodyBytesPerSecond bytes that did arrive earn one more second, so a
  // large body on a slow but steady link is not cut off. Each wait also has the endpoint's
  // time-out.
  static constexpr int32_t kDefaultBodyTimeout = 100000;
  static constexpr uint32_t kBodyBytesPerSecond = 0x4000;
  // Most distinct header fields one message may carry; more answer 431.
  static constexpr size_t kDefaultHeaderFieldLimit = 100;
  // A body longer than this is handed to a body callback in pieces of at most this size.
  static constexpr uint32_t kStreamPieceSize = 0x500000;
  // Traced bodies are cut here; traces longer than kTraceInlineLimit take two log entries.
  static constexpr size_t kTraceLimit = 10240;
  static constexpr size_t kTraceInlineLimit = 1024;

  // Method codes. Unknown, HEAD, TRACE and CONNECT are refused in a request.
  enum Method : int {
    method_unknown = 0,
    method_options = 2,
    method_get = 3,
    method_head = 4,
    method_post = 5,
    method_put = 6,
    method_delete = 7,
    method_trace = 8,
    method_connect = 9,
    method_response = 10, // the message read was a response
  };

  // Header map: names compared and ordered without regard to ASCII case; written in map order.
  using Headers = std::map<std::string, std::string, qfNoCaseLess>;

  // One message read by readMessage. After a failed read the record is partly filled and
  // must not be used, except that `method` tells whether the first line had been read: it
  // is empty until then.
  struct Message {
    int type = method_unknown; // a Method code
    std::string method;        // first token of the first line, as sent
    uint16_t status = 200;     // the status code of a response
    std::string version;       // "HTTP/1.0" or "HTTP/1.1" as sent (a response: its first token)
    std::string target;        // the request target as sent (nothing decoded)
    std::string path;          // the target up to the first '?', percent-decoded
    std::string query;         // the text after the first '?', as sent
    Headers headers;           // a repeated header keeps its last value
    uint32_t contentLength = 0;
    // The body bytes, always followed by a zero byte; empty when there is no body. For a
    // body streamed to a callback it holds the last piece.
    std::vector<uint8_t> bodyBuffer;
    // Why the body could not be taken as text (qfTextDecoding): malformed UTF-8, a character
    // above U+00FF, an unsupported charset. The body is then left as it was received;
    // whoever takes it must refuse the request rather than act on different data.
    qfTextDecoding::Refusal textRefusal;

    // The zero-terminated body, or null when there is none.
    const char* body() const {
      return bodyBuffer.empty() ? nullptr : reinterpret_cast<const char*>(bodyBuffer.data());
    }
    // The body as text (empty when there is none).
    std::string_view bodyText() const {
      return bodyBuffer.empty() ? std::string_view() : std::string_view(body(), contentLength);
    }
  };

  // Receives the pieces of a streamed body: (message, piece, piece length, bytes of the body
  // read so far including this piece). The piece lives in the message's bodyBuffer and is
  // overwritten by the next one. An exception thrown here ends readMessage with it.
  using BodyCallback = std::function<void(Message& ioMessage, const char* inPiece,
                                          uint32_t inLength, uint64_t inReadSoFar)>;

  // Sets the endpoint's time-out to kDefaultTimeout.
  explicit qfHTTP(qfNetEndpoint& ioEndpoint);
  qfHTTP(const qfHTTP&) = delete;
  qfHTTP& operator=(const qfHTTP&) = delete;
  virtual ~qfHTTP();

  // Reads one complete message into outMessage (reset first). inContentLimit bounds the body
  // (0: the default content limit), whether sent with Content-Length or chunked; a body over
  // it is refused before any of it is read. The body buffer grows with the bytes that arrive,
  // never ahead of them to a length the peer only announced (Content-Length or a chunk
  // size), so a head that announces much and sends nothing costs little. Without a callback
  // the body is read whole; with
  // one, a body over kStreamPieceSize is delivered in pieces and never decoded. A body that
  // the text rule refuses is not an error here: see Message::textRefusal.
  // Throws qfException: error value 0 with "Data incorrectly formatted.", "Request <$r> not
  // supported.", "Version $v is not supported.", "Content-Length field is corrupt",
  // "Request is too large to accept." or "Request Entity Too Large" (a line over the line
  // limit); "Request Header Fields Too Large" with the error value 0x800001AF (status 431)
  // when the head has more fields than the header field limit; otherwise the endpoint's error
  // value (258 when one line or one wait for body bytes takes longer than the endpoint's
  // time-out, the head longer than the head time-out, or the body longer than the body
  // time-out with its allowance).
  //
  // Framing that two readers could understand differently is refused with "Data incorrectly
  // formatted." and the error value 0x80000190 (status 400 by statusForException): both
  // Content-Length and Transfer-Encoding, a Transfer-Encoding other than a single "chunked",
  // Content-Length values that differ, a header name with blanks or control characters (a
  // folded continuation line included), a carriage return not followed by a line feed, and
  // more than a few empty lines before the first line.
  //
  // A body buffer left large by an earlier message is given back first. Once the head has
  // been read and accepted (its body fits the limit), headRead is called before any of the
  // body is read.
  void readMessage(Message& outMessage, uint64_t inContentLimit = 0,
                   const BodyCallback& inBodyCallback = nullptr);

  // Writes "HTTP/1.1 <code> <reason>" and CR LF; an empty reason is the code's status text.
  void writeStatusLine(uint16_t inStatus, std::string_view inReason);
  // Writes every header as "name: value" CR LF in map order, then an empty line.
  void writeHeaders(const Headers& inHeaders);
  // Writes the body bytes (nothing when the length is 0).
  void writeBody(const void* inData, size_t inLength);
  // Sends what the endpoint buffered.
  void flush();
  // The write operations throw qfException with the endpoint's error value.

  // The reason phrase of a status code, or "" for a code without one.
  static const char* statusText(unsigned inStatus);
  // The name of a method code, or "" for a code without one.
  static const char* methodName(int inMethod);
  // True when the header exists and its value equals inValue without regard to ASCII case.
  static bool hasHeaderValue(const Headers& inHeaders, std::string_view inName,
                             std::string_view inValue);

  // Every "%" followed by two hexadecimal digits becomes that byte; everything else, a plus
  // sign included, is copied unchanged.
  static std::string percentDecode(std::string_view inText);
  // Replaces every byte other than an ASCII letter, digit or one of "-._~" by "%XX".
  static void urlEncode(std::string& ioText);
  // Splits a query at '&' and each part at its first '='; both sides are percent-decoded.
  // Parts with an empty name and value are skipped; a later duplicate name wins. With
  // ioRefusal, both sides are then decoded as URL texts (qfTextDecoding::decodeUrlText) and
  // the first refusal is kept there.
  static Headers parseQuery(std::string_view inQuery, qfTextDecoding::Refusal* ioRefusal = nullptr);

  struct Url {
    std::string host;
    std::string port; // empty when the URL names none
    std::string path; // always begins with "/"
  };
  // Splits "[http[s]://]host[:port][/path]". The scheme is matched without regard to case;
  // a bracketed IPv6 host ("[::1]:8080") loses its brackets.
  static Url splitUrl(std::string_view inUrl);

  // Standard Base64 alphabet, padded, no line breaks.
  static std::string base64Encode(const void* inData, size_t inLength);
  static std::string base64Encode(std::string_view inData) {
    return base64Encode(inData.data(), inData.size());
  }
  // Characters outside the alphabet (padding included) are skipped; a final group of two or
  // three characters gives one or two bytes.
  static std::string base64Decode(std::string_view inText);

  // The HTTP status for a caught exception, its error text (fromException) in outText: a
  // negative error value carries the status in its low 15 bits, 258 (time-out) is 408,
  // anything else 500.
  static uint16_t statusForException(const std::exception& inException, std::string& outText);

  // Settings. The line limit bounds every single line; the default content limit applies
  // when readMessage is given 0.
  size_t lineLimit() const { return itsLineBuffer.size() - 1; }
  void setLineLimit(size_t inLineLimit);
  uint64_t defaultContentLimit() const { return itsDefaultContentLimit; }
  void setDefaultContentLimit(uint64_t inLimit) { itsDefaultContentLimit = inLimit; }
  int32_t timeout() const { return itsTimeout; }
  // The head time-out; negative: none.
  int32_t headTimeout() const { return itsHeadTimeout; }
  void setHeadTimeout(int32_t inTimeout) { itsHeadTimeout = inTimeout; }
  // The body time-out (see kDefaultBodyTimeout); negative: none.
  int32_t bodyTimeout() const { return itsBodyTimeout; }
  void setBodyTimeout(int32_t inTimeout) { itsBodyTimeout = inTimeout; }
  // The most distinct header fields one message may carry (at least 1).
  size_t headerFieldLimit() const { return itsHeaderFieldLimit; }
  void setHeaderFieldLimit(size_t inLimit) { itsHeaderFieldLimit = std::max<size_t>(inLimit, 1); }
  // Headers with these names, and traced bodies containing one of them, are not logged.
  const std::set<std::string, qfNoCaseLess>& maskedWords() const { return itsMaskedWords; }
  void addMaskedWord(const std::string& inWord) { itsMaskedWords.insert(inWord); }

  qfNetEndpoint& endpoint() const { return *itsEndpoint; }

  // Traces a body at levels 6 and 7 with the direction ("<<" read, ">>" written), masked
  // when it contains a masked word.
  void traceBody(const char* inDirection, const void* inData, size_t inLength) const;

protected:
  // Called by readMessage for every message once its head has been read and accepted, before
  // any of its body is read. Default: nothing. An exception thrown here ends readMessage
  // with it.
  virtual void headRead(Message& ioMessage);

private:
  // A time budget that began with its timer (head or body): what is left of it, in
  // milliseconds. A negative budget is none. A body's budget grows with the bytes received.
  struct Deadline {
    const qfTimer& timer;
    int32_t budget;
    uint64_t received = 0;
    bool bounded() const { return budget >= 0; }
    int64_t left() const;
  };

  // Reads one line into itsLineBuffer (a CR LF or a lone LF ends it) and returns its length.
  // Throws the endpoint's error value, 258 when the line takes longer than the time-out or,
  // with ioDeadline, passes that deadline, inTooLongText (error value 0) when the line does
  // not fit the line limit, and a bad request for a CR not followed by LF.
  size_t readLine(const char* inTooLongText, Deadline* ioDeadline = nullptr);
  // Reads exactly inCount body bytes, each wait bounded by the endpoint's time-out and by
  // what is left of ioDeadline (258 when either passes); counts them in ioDeadline.
  void readBodyBytes(void* outBuffer, size_t inCount, Deadline& ioDeadline);
  // Appends inCount body bytes to ioMessage.bodyBuffer from inOffset on (the buffer keeps a
  // terminating zero), growing it only as the bytes arrive.
  void readBodyInto(Message& ioMessage, size_t inOffset, size_t inCount, Deadline& ioDeadline);
  void readChunkedBody(Message& ioMessage, uint64_t inLimit, Deadline& ioDeadline);
  void write(const void* inData, size_t inLength);
  bool isMasked(std::string_view inName) const;
  bool containsMaskedWord(const char* inData, size_t inLength) const;

  qfNetEndpoint* itsEndpoint;
  std::vector<char> itsLineBuffer;
  int32_t itsTimeout = kDefaultTimeout;
  int32_t itsHeadTimeout = kDefaultHeadTimeout;
  int32_t itsBodyTimeout = kDefaultBodyTimeout;
  size_t itsHeaderFieldLimit = kDefaultHeaderFieldLimit;
  uint64_t itsDefaultContentLimit = kDefaultContentLimit;
  std::set<std::string, qfNoCaseLess> itsMaskedWords{"password"};
};
