/*
 * Tests for the session layer's central-server requests: the byte-exact payloads they write, how
 * they decode replies, and how they behave when sent again. Login and MFA lookup write their
 * payload only at send time, so those tests attach a handler connected to an in-process central
 * server. The XML command, WSDL and content requests write their payload in their constructor and
 * are checked with no connection. Reply decoding is driven by feeding hand-built byte buffers to
 * readPayload through a qfNetReader.
 */
#include "qfws/session/halRequests.h"

#include <gtest/gtest.h>

#include "lattix/core/qfException.h"
#include "lattix/netobjects/qfNetConnect.h"
#include "lattix/xml/qfXMLUtil.h"
#include "lattix/xml/qfXMLWriter.h"
#include "tests/support/xmlTestCentral.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Only the bytes the object's writer holds so far, from data() up to count(); capacity beyond that
// is not included.
Bytes payloadOf(qfNetObject& inObject) {
  return Bytes(inObject.writer().data(), inObject.writer().data() + inObject.writer().count());
}

// Builds a string field as the payload writes it, with a trailing NUL unless inNul is false; for
// example text("ab") gives {'a', 'b', 0}.
Bytes text(std::string_view inText, bool inNul = true) {
  Bytes bytes(inText.begin(), inText.end());
  if (inNul)
    bytes.push_back(0);
  return bytes;
}

Bytes concat(std::initializer_list<Bytes> inParts) {
  Bytes all;
  for (const Bytes& part : inParts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A connection to the in-process central server, for requests that write their payload at
// send time.
struct Connected {
  xmlTestCentral peer;
  ConnectInfo info;
  // Connects over loopback to the peer's port; the handler is declared last so it is built after
  // peer, whose port it needs, and destroyed before it.
  std::unique_ptr<qfNetObjectHandler> handler =
      connectToServer(qfIPv6(127, 0, 0, 1), peer.port(), "127.0.0.1", nullptr, 0, info, true);
};

TEST(halRequestsTest, LoginPayloadIsByteExactAndRewrittenAtEverySend) {
  Connected connection;
  auto login = std::make_shared<halNReqLogin>("alice", "pw", 6, "10.0.0.5", false);
  login->setNetObjectHandler(connection.handler.get());
  // Writing needs the handler attached first, which is why the payload check comes after
  // setNetObjectHandler.
  login->writeRequest();
  // Field order: name, password, client kind as a big-endian 32-bit word, two fixed 32-bit words,
  // a one-byte flag, then the client address.
  const Bytes expected = concat({text("alice"),
                                 text("pw"),
                                 {0, 0, 0, 6},
                                 {0, 0, 0x75, 0x30},
                                 {0, 0x03, 0xA9, 0x80},
                                 {0},
                                 text("10.0.0.5")});
  EXPECT_EQ(payloadOf(*login), expected);
  // Writing twice must replace the first payload; an appended copy would double the bytes and fail
  // this comparison.
  login->writeRequest();
  EXPECT_EQ(payloadOf(*login), expected) << "a resend must not append a second payload";

  // Sent for real: the server reads the same fields; a resend after reset logs in again.
  connection.peer.addUser("alice", "pw");
  connection.handler->performRequest(login);
  // reset() makes the same request object sendable a second time; the peer then records two
  // separate logins.
  login->reset();
  connection.handler->performRequest(login);
  const auto logins = connection.peer.logins();
  ASSERT_EQ(logins.size(), 2u);
  for (const auto& record : logins) {
    EXPECT_EQ(record.loginName, "alice");
    EXPECT_EQ(record.clientKind, 6u);
    EXPECT_EQ(record.keepAlive, 30000u);
    EXPECT_EQ(record.receiveTimeout, 240000u);
    EXPECT_EQ(record.clientAddress, "10.0.0.5");
  }

  // An empty client address is allowed here; only the wrong password should make the peer refuse
  // the login.
  auto refused = std::make_shared<halNReqLogin>("alice", "wrong", 6, "", false);
  try {
    connection.handler->performRequest(refused);
    FAIL() << "a refused login must throw";
  } catch (const qfException& error) {
    EXPECT_EQ(error.errorValue(), 16394);
  }
}

TEST(halRequestsTest, MFALookupPayloadAndReplies) {
  Connected connection;
  const halNReqMFAUserLookup::Arguments arguments = {{"state", "y"}, {"code", "x"}};
  // The output shows arguments sorted by key, each as key=value followed by '&': {state=y, code=x}
  // becomes "code=x&state=y&". With no arguments there is no separator at all.
  EXPECT_EQ(halNReqMFAUserLookup::joinArguments(arguments), "code=x&state=y&");
  EXPECT_EQ(halNReqMFAUserLookup::joinArguments({}), "");

  halNReqMFAUserLookup lookup("azure", arguments, "body", 3, "::1");
  lookup.setNetObjectHandler(connection.handler.get());
  lookup.writeRequest();
  EXPECT_EQ(payloadOf(lookup), concat({text("azure"),
                                       text("code=x&state=y&"),
                                       text("body"),
                                       {0, 0, 0x75, 0x30},
                                       {0, 0x03, 0xA9, 0x80},
                                       {0, 0, 0, 3},
                                       text("::1")}));

  struct Case {
    Bytes reply;
    int32_t result;
    bool found;
    std::string user;
    std::string redirect;
  };
  // Each reply holds user and secret strings and, in the last two cases, a flag byte and a
  // redirect string. A non-empty user alone counts as found; flag 1 gives result 1027 with found
  // set; a redirect with flag 0 leaves found false but keeps the user name.
  const Case cases[] = {
      {concat({text(""), text("")}), 0, false, "", ""},
      {concat({text("bob"), text("secret")}), 0, true, "bob", ""},
      {concat({text(""), text(""), {1}, text("")}), 1027, true, "", ""},
      {concat({text("bob"), text("s"), {0}, text("https://x/")}), 0, false, "bob", "https://x/"},
  };
  for (const Case& testCase : cases) {
    halNReqMFAUserLookup reply("p", {}, "", 3, "");
    qfNetReader reader(testCase.reply.data(), static_cast<uint32_t>(testCase.reply.size()));
    EXPECT_EQ(reply.readPayload(reader), testCase.result);
    EXPECT_EQ(reply.found(), testCase.found);
    EXPECT_EQ(reply.userName(), testCase.user);
    EXPECT_EQ(reply.redirect(), testCase.redirect);
  }
}

TEST(halRequestsTest, XMLCommandPayloadIsWrittenOnceAndRepliesAppend) {
  pugi::xml_document request;
  ASSERT_TRUE(request.load_string("<Body><GetDNSZones><filter>a</filter></GetDNSZones></Body>"));
  pugi::xml_document reply;
  pugi::xml_node response = reply.append_child("Body");
  // The payload is written here in the constructor, so payloadOf can read it without a handler or
  // a writeRequest call.
  halNReqXMLCommand command(request.child("Body"), response, 2);

  // Builds the expected bytes independently: the children of Body are streamed, but not Body
  // itself, and then the API version follows.
  Bytes expected;
  {
    qfDynamicNetWriter writer;
    qfXMLNetWriter stream(writer);
    stream.startElement("GetDNSZones");
    stream.startElement("filter");
    stream.text("a", false);
    stream.endElement();
    stream.endElement();
    stream.endDocument();
    // The version is big-endian, so 2 is written as {0, 2}; the check on the variant below depends
    // on this byte order.
    writer.putUInt16(2);
    expected.assign(writer.data(), writer.data() + writer.count());
  }
  EXPECT_EQ(payloadOf(command), expected);
  command.reset();
  EXPECT_EQ(payloadOf(command), expected) << "a resend carries the same bytes";

  halNReqXMLCommandWithoutSession without(request.child("Body"), response, 0);
  EXPECT_EQ(without.getType(), 9);
  // The variant is built with version 0, so only the last byte of {0, 2} changes, to {0, 0}; every
  // XML byte before it must match.
  expected.back() = 0;
  EXPECT_EQ(payloadOf(without), expected);

  qfDynamicNetWriter writer;
  {
    qfXMLNetWriter stream(writer);
    stream.startElement("GetDNSZonesResponse");
    stream.endElement();
  }
  // The reply is parsed into the response node passed to the constructor, and it must consume the
  // whole buffer.
  qfNetReader reader(writer.data(), writer.count());
  EXPECT_EQ(command.readPayload(reader), 0);
  EXPECT_TRUE(reader.isFullyConsumed());
  EXPECT_TRUE(response.child("GetDNSZonesResponse"));
}

TEST(halRequestsTest, ACommandPastTheCentralServersContentLimitIsRefusedWhileItIsWritten) {
  // The payload is the text and a few bytes of tokens around it (element, text, end, API
  // version): 64 bytes to spare fit, the limit itself does not.
  const struct {
    uint32_t textLength;
    bool refused;
  } kCases[] = {
      {qfNetResponse::kMaxRequestSize - 64, false},
      {qfNetResponse::kMaxRequestSize, true},
  };
  // The text is the only large part of the payload, so its length alone decides whether the
  // request fits under kMaxRequestSize.
  for (const auto& testCase : kCases) {
    pugi::xml_document request;
    pugi::xml_node body = request.append_child("Body");
    body.append_child("c")
        .append_child(pugi::node_pcdata)
        .set_value(std::string(testCase.textLength, 'x').c_str());
    pugi::xml_document reply;
    if (!testCase.refused) {
      halNReqXMLCommand command(body, reply.append_child("Body"), 1);
      EXPECT_LE(command.writer().count(), qfNetResponse::kMaxRequestSize);
      // Checks capacity as well as count: building the payload must not allocate past the limit,
      // even when the data itself fits.
      EXPECT_LE(command.writer().capacity(), qfNetResponse::kMaxRequestSize);
      continue;
    }
    try {
      halNReqXMLCommand command(body, reply.append_child("Body"), 1);
      ADD_FAILURE() << "a payload past the limit was built";
    } catch (const qfPayloadTooLarge& error) {
      EXPECT_EQ(error.errorValue(), 772);
      EXPECT_EQ(error.errorMessage().getText(),
                "The request is larger than the 79691776 bytes the peer accepts.");
    }
  }
}

TEST(halRequestsTest, WSDLRequestsWriteTheirNamespaceSet) {
  pugi::xml_document document;
  halNReqGetWSDL wsdl({"b", "a"}, document);
  // The namespaces are written sorted after a 32-bit count, so {"b", "a"} becomes 2, "a", "b"; an
  // empty set writes only a zero count.
  EXPECT_EQ(payloadOf(wsdl), concat({{0, 0, 0, 2}, text("a"), text("b")}));
  halNReqGetWSDLDoc doc({}, document);
  EXPECT_EQ(payloadOf(doc), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(doc.getType(), 12);
  halNReqGetWSDLInstance instance(nullptr, 1);
  EXPECT_EQ(payloadOf(instance), (Bytes{1}));
}

// Builds a content reply as the server sends it: a 32-bit header count, a key string and a value
// string for each header, then the content string.
Bytes contentReply(const std::vector<std::pair<std::string, std::string>>& inHeaders,
                   std::string_view inContent) {
  qfDynamicNetWriter writer;
  writer.putUInt32(static_cast<uint32_t>(inHeaders.size()));
  for (const auto& [key, value] : inHeaders) {
    writer.putString(key);
    writer.putString(value);
  }
  writer.putString(inContent);
  return Bytes(writer.data(), writer.data() + writer.count());
}

TEST(halRequestsTest, ContentRepliesCheckAndMergeHeaders) {
  pugi::xml_document request;
  ASSERT_TRUE(request.load_string("<Body><GetReportFile><id>7</id></GetReportFile></Body>"));

  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content;
    bool fails;
    std::string length;
    std::string type; // the file's type replaces the caller's
  };
  // Content-Type from the reply replaces the caller's value, whatever the case of its key. When
  // the reply gives no type, or an empty one, the result is application/octet-stream. Only the
  // exact key Content-Length is checked against the content: 10 for "abcd" fails, while 2 passes
  // and is kept.
  const Case cases[] = {
      {{{"Content-Type", "text/csv"}}, "abcd", false, "4", "text/csv"},
      {{{"content-type", "text/plain"}}, "abcd", false, "4", "text/plain"},
      {{{"Content-Length", "10"}}, "abcd", true, "", ""},
      {{{"Content-Length", "4"}}, "abcd", false, "4", "application/octet-stream"},
      {{{"Content-Length", "2"}, {"Content-Type", ""}},
       "abcd",
       false,
       "2",
       "application/octet-stream"},
      // Not the exact key: no check, and the added exact key is merged first.
      {{{"content-length", "99"}}, "abcd", false, "4", "application/octet-stream"},
  };
  for (const Case& testCase : cases) {
    // The caller's map starts with its own Content-Type, so each case also shows whether that
    // value is replaced; the map always ends with exactly two entries.
    halNReqXMLGetContent::HeaderMap headers = {{"Content-Type", "text/xml; charset=utf-8"}};
    std::string content;
    halNReqGetReportFile report(request.child("Body"), headers, content);
    const Bytes reply = contentReply(testCase.headers, testCase.content);
    qfNetReader reader(reply.data(), static_cast<uint32_t>(reply.size()));
    if (testCase.fails) {
      try {
        report.readPayload(reader);
        FAIL() << "short content must fail";
      } catch (const qfException& error) {
        EXPECT_STREQ(error.what(), "Download failed: invalid content.");
      }
      continue;
    }
    EXPECT_EQ(report.readPayload(reader), 0);
    EXPECT_EQ(content, testCase.content);
    EXPECT_EQ(headers["Content-Length"], testCase.length);
    EXPECT_EQ(headers["Content-Type"], testCase.type);
    EXPECT_EQ(headers.size(), 2u);
  }

  halNReqXMLGetContent::HeaderMap headers;
  std::string content;
  halNReqGetLogFile log(request.child("Body"), headers, content);
  EXPECT_EQ(log.getType(), 8436);
  EXPECT_EQ(log.getTypeName(), std::string("halNOT_GetLogFile"));
  // The content ends at its first NUL; the length added refers to the bytes before it.
  Bytes reply = contentReply({}, "ab");
  reply.insert(reply.end(), {'c', 0});
  // The reader stops short of the two bytes appended after the reply, so 'c' and its NUL are never
  // read; the length added is that of "ab".
  qfNetReader reader(reply.data(), static_cast<uint32_t>(reply.size()) - 2);
  EXPECT_EQ(log.readPayload(reader), 0);
  EXPECT_EQ(headers["Content-Length"], "2");
}

TEST(halRequestsTest, MessageObjectIsReadAndDiscarded) {
  auNResMessage message;
  EXPECT_EQ(message.getType(), 8372);
  EXPECT_FALSE(message.needsAuthority());
  const Bytes payload = text("the server says hello");
  qfNetReader reader(payload.data(), static_cast<uint32_t>(payload.size()));
  EXPECT_EQ(message.readPayload(reader), 0);
  EXPECT_TRUE(reader.isFullyConsumed());
  const Bytes empty;
  qfNetReader shortReader(empty.data(), 0);
  // With nothing to read, decoding the message string runs past the reader's end and throws
  // std::out_of_range.
  EXPECT_THROW(message.readPayload(shortReader), std::out_of_range);
}

} // namespace
