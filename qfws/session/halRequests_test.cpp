#include "qfws/session/halRequests.h"

#include <gtest/gtest.h>

#include "lattix/core/qfException.h"
#include "lattix/netobjects/qfNetConnect.h"
#include "lattix/xml/qfXMLUtil.h"
#include "lattix/xml/qfXMLWriter.h"
#include "tests/support/xmlTestCentral.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes payloadOf(qfNetObject& inObject) {
  return Bytes(inObject.writer().data(), inObject.writer().data() + inObject.writer().count());
}

Bytes text(std::string_view inText, bool inNul = true) {
  Bytes theBytes(inText.begin(), inText.end());
  if (inNul)
    theBytes.push_back(0);
  return theBytes;
}

Bytes concat(std::initializer_list<Bytes> inParts) {
  Bytes theAll;
  for (const Bytes& thePart : inParts)
    theAll.insert(theAll.end(), thePart.begin(), thePart.end());
  return theAll;
}

// A connection to the in-process central server, for requests that write their payload at
// send time.
struct Connected {
  xmlTestCentral peer;
  ConnectInfo info;
  std::unique_ptr<qfNetObjectHandler> handler =
      connectToServer(qfIPv6(127, 0, 0, 1), peer.port(), "127.0.0.1", nullptr, 0, info, true);
};

TEST(halRequestsTest, LoginPayloadIsByteExactAndRewrittenAtEverySend) {
  Connected theConnection;
  auto theLogin = std::make_shared<halNReqLogin>("alice", "pw", 6, "10.0.0.5", false);
  theLogin->setNetObjectHandler(theConnection.handler.get());
  theLogin->writeRequest();
  const Bytes theExpected = concat({text("alice"),
                                    text("pw"),
                                    {0, 0, 0, 6},
                                    {0, 0, 0x75, 0x30},
                                    {0, 0x03, 0xA9, 0x80},
                                    {0},
                                    text("10.0.0.5")});
  EXPECT_EQ(payloadOf(*theLogin), theExpected);
  theLogin->writeRequest();
  EXPECT_EQ(payloadOf(*theLogin), theExpected) << "a resend must not append a second payload";

  // Sent for real: the server reads the same fields; a resend after reset logs in again.
  theConnection.peer.addUser("alice", "pw");
  theConnection.handler->performRequest(theLogin);
  theLogin->reset();
  theConnection.handler->performRequest(theLogin);
  const auto theLogins = theConnection.peer.logins();
  ASSERT_EQ(theLogins.size(), 2u);
  for (const auto& theRecord : theLogins) {
    EXPECT_EQ(theRecord.loginName, "alice");
    EXPECT_EQ(theRecord.clientKind, 6u);
    EXPECT_EQ(theRecord.keepAlive, 30000u);
    EXPECT_EQ(theRecord.receiveTimeout, 240000u);
    EXPECT_EQ(theRecord.clientAddress, "10.0.0.5");
  }

  auto theRefused = std::make_shared<halNReqLogin>("alice", "wrong", 6, "", false);
  try {
    theConnection.handler->performRequest(theRefused);
    FAIL() << "a refused login must throw";
  } catch (const qfException& theError) {
    EXPECT_EQ(theError.errorValue(), 16394);
  }
}

TEST(halRequestsTest, MFALookupPayloadAndReplies) {
  Connected theConnection;
  const halNReqMFAUserLookup::Arguments theArguments = {{"state", "y"}, {"code", "x"}};
  EXPECT_EQ(halNReqMFAUserLookup::joinArguments(theArguments), "code=x&state=y&");
  EXPECT_EQ(halNReqMFAUserLookup::joinArguments({}), "");

  halNReqMFAUserLookup theLookup("azure", theArguments, "body", 3, "::1");
  theLookup.setNetObjectHandler(theConnection.handler.get());
  theLookup.writeRequest();
  EXPECT_EQ(payloadOf(theLookup), concat({text("azure"),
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
  const Case theCases[] = {
      {concat({text(""), text("")}), 0, false, "", ""},
      {concat({text("bob"), text("secret")}), 0, true, "bob", ""},
      {concat({text(""), text(""), {1}, text("")}), 1027, true, "", ""},
      {concat({text("bob"), text("s"), {0}, text("https://x/")}), 0, false, "bob", "https://x/"},
  };
  for (const Case& theCase : theCases) {
    halNReqMFAUserLookup theReply("p", {}, "", 3, "");
    qfNetReader theReader(theCase.reply.data(), static_cast<uint32_t>(theCase.reply.size()));
    EXPECT_EQ(theReply.readPayload(theReader), theCase.result);
    EXPECT_EQ(theReply.found(), theCase.found);
    EXPECT_EQ(theReply.userName(), theCase.user);
    EXPECT_EQ(theReply.redirect(), theCase.redirect);
  }
}

TEST(halRequestsTest, XMLCommandPayloadIsWrittenOnceAndRepliesAppend) {
  pugi::xml_document theRequest;
  ASSERT_TRUE(theRequest.load_string("<Body><GetDNSZones><filter>a</filter></GetDNSZones></Body>"));
  pugi::xml_document theReply;
  pugi::xml_node theResponse = theReply.append_child("Body");
  halNReqXMLCommand theCommand(theRequest.child("Body"), theResponse, 2);

  Bytes theExpected;
  {
    qfDynamicNetWriter theWriter;
    qfXMLNetWriter theStream(theWriter);
    theStream.startElement("GetDNSZones");
    theStream.startElement("filter");
    theStream.text("a", false);
    theStream.endElement();
    theStream.endElement();
    theStream.endDocument();
    theWriter.putUInt16(2);
    theExpected.assign(theWriter.data(), theWriter.data() + theWriter.count());
  }
  EXPECT_EQ(payloadOf(theCommand), theExpected);
  theCommand.reset();
  EXPECT_EQ(payloadOf(theCommand), theExpected) << "a resend carries the same bytes";

  halNReqXMLCommandWithoutSession theWithout(theRequest.child("Body"), theResponse, 0);
  EXPECT_EQ(theWithout.getType(), 9);
  theExpected.back() = 0;
  EXPECT_EQ(payloadOf(theWithout), theExpected);

  qfDynamicNetWriter theWriter;
  {
    qfXMLNetWriter theStream(theWriter);
    theStream.startElement("GetDNSZonesResponse");
    theStream.endElement();
  }
  qfNetReader theReader(theWriter.data(), theWriter.count());
  EXPECT_EQ(theCommand.readPayload(theReader), 0);
  EXPECT_TRUE(theReader.isFullyConsumed());
  EXPECT_TRUE(theResponse.child("GetDNSZonesResponse"));
}

TEST(halRequestsTest, WSDLRequestsWriteTheirNamespaceSet) {
  pugi::xml_document theDocument;
  halNReqGetWSDL theWSDL({"b", "a"}, theDocument);
  EXPECT_EQ(payloadOf(theWSDL), concat({{0, 0, 0, 2}, text("a"), text("b")}));
  halNReqGetWSDLDoc theDoc({}, theDocument);
  EXPECT_EQ(payloadOf(theDoc), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(theDoc.getType(), 12);
  halNReqGetWSDLInstance theInstance(nullptr, 1);
  EXPECT_EQ(payloadOf(theInstance), (Bytes{1}));
}

Bytes contentReply(const std::vector<std::pair<std::string, std::string>>& inHeaders,
                   std::string_view inContent) {
  qfDynamicNetWriter theWriter;
  theWriter.putUInt32(static_cast<uint32_t>(inHeaders.size()));
  for (const auto& [theKey, theValue] : inHeaders) {
    theWriter.putString(theKey);
    theWriter.putString(theValue);
  }
  theWriter.putString(inContent);
  return Bytes(theWriter.data(), theWriter.data() + theWriter.count());
}

TEST(halRequestsTest, ContentRepliesCheckAndMergeHeaders) {
  pugi::xml_document theRequest;
  ASSERT_TRUE(theRequest.load_string("<Body><GetReportFile><id>7</id></GetReportFile></Body>"));

  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content;
    bool fails;
    std::string length;
  };
  const Case theCases[] = {
      {{{"Content-Type", "text/csv"}}, "abcd", false, "4"},
      {{{"Content-Length", "10"}}, "abcd", true, ""},
      {{{"Content-Length", "4"}}, "abcd", false, "4"},
      {{{"Content-Length", "2"}}, "abcd", false, "2"},
      // Not the exact key: no check, and the added exact key is merged first.
      {{{"content-length", "99"}}, "abcd", false, "4"},
  };
  for (const Case& theCase : theCases) {
    halNReqXMLGetContent::HeaderMap theHeaders = {{"Content-Type", "application/octet-stream"}};
    std::string theContent;
    halNReqGetReportFile theReport(theRequest.child("Body"), theHeaders, theContent);
    const Bytes theReply = contentReply(theCase.headers, theCase.content);
    qfNetReader theReader(theReply.data(), static_cast<uint32_t>(theReply.size()));
    if (theCase.fails) {
      try {
        theReport.readPayload(theReader);
        FAIL() << "short content must fail";
      } catch (const qfException& theError) {
        EXPECT_STREQ(theError.what(), "Download failed: invalid content.");
      }
      continue;
    }
    EXPECT_EQ(theReport.readPayload(theReader), 0);
    EXPECT_EQ(theContent, theCase.content);
    EXPECT_EQ(theHeaders["Content-Length"], theCase.length);
    EXPECT_EQ(theHeaders["Content-Type"], "application/octet-stream") << "the caller's value stays";
  }

  halNReqXMLGetContent::HeaderMap theHeaders;
  std::string theContent;
  halNReqGetLogFile theLog(theRequest.child("Body"), theHeaders, theContent);
  EXPECT_EQ(theLog.getType(), 8436);
  EXPECT_EQ(theLog.getTypeName(), std::string("halNOT_GetLogFile"));
  // The content ends at its first NUL; the length added refers to the bytes before it.
  Bytes theReply = contentReply({}, "ab");
  theReply.insert(theReply.end(), {'c', 0});
  qfNetReader theReader(theReply.data(), static_cast<uint32_t>(theReply.size()) - 2);
  EXPECT_EQ(theLog.readPayload(theReader), 0);
  EXPECT_EQ(theHeaders["Content-Length"], "2");
}

TEST(halRequestsTest, MessageObjectIsReadAndDiscarded) {
  auNResMessage theMessage;
  EXPECT_EQ(theMessage.getType(), 8372);
  EXPECT_FALSE(theMessage.needsAuthority());
  const Bytes thePayload = text("the server says hello");
  qfNetReader theReader(thePayload.data(), static_cast<uint32_t>(thePayload.size()));
  EXPECT_EQ(theMessage.readPayload(theReader), 0);
  EXPECT_TRUE(theReader.isFullyConsumed());
  const Bytes theEmpty;
  qfNetReader theShort(theEmpty.data(), 0);
  EXPECT_THROW(theMessage.readPayload(theShort), std::out_of_range);
}

} // namespace
