/*
 * Acts as a client of a server over the net object protocol. Each method writes one request's
 * payload and sends it with performRequest. A callback, holding the caller's outputs by reference,
 * fills them from the reply, so no callback may outlive the call that made it. Message objects
 * that the server sends on its own are counted, and the latest text is kept. That state is shared,
 * under a mutex, between the client and each response object its factory creates. The connection
 * is opened in the constructor and stopped in the destructor.
 */
#include "qfcentral/qfcClient.h"

#include <mutex>

#include "lattix/core/qfException.h"
#include "lattix/netobjects/qfNetObjectTypes.h"
#include "lattix/util/qfIPv6.h"
#include "lattix/xml/qfXMLUtil.h"
#include "lattix/xml/qfXMLWriter.h"

namespace {

// A request with a fixed type whose payload is written by its creator and whose reply is
// read by a callback.
class Request : public qfNetRequest {
public:
  using Reader = std::function<void(qfNetReader&)>;
  // Only the name pointer is kept, so inName must outlive the request. Every caller here passes a
  // string literal.
  Request(uint16_t inType, const char* inName, Reader inReader)
      : itsType(inType), itsName(inName), itsReader(std::move(inReader)) {}
  uint16_t getType() const override { return itsType; }
  const char* getTypeName() const override { return itsName; }
  const char* getName() const override { return itsName; }
  // Without a reader the reply payload is not consumed. The result is 0 either way.
  int32_t readPayload(qfNetReader& ioReader) override {
    if (itsReader)
      itsReader(ioReader);
    return 0;
  }

private:
  uint16_t itsType;
  const char* itsName;
  Reader itsReader;
};

// Handles a Message object arriving from the server. No authority is needed to receive one.
class MessageResponse : public qfNetResponse {
public:
  MessageResponse(std::shared_ptr<std::atomic<uint32_t>> ioCount,
                  std::shared_ptr<std::pair<std::mutex, std::string>> ioLast)
      : itsCount(std::move(ioCount)), itsLast(std::move(ioLast)) {}
  uint16_t getType() const override { return ahaNOT_Message; }
  const char* getTypeName() const override { return "ahaNOT_Message"; }
  const char* getName() const override { return "Message"; }
  bool needsAuthority() const override { return false; }
  // The text is stored before the count rises. A reader who sees the new count and then takes the
  // lock finds this message or a later one.
  int32_t readPayload(qfNetReader& ioReader) override {
    const std::string text = ioReader.getConstString();
    {
      std::lock_guard<std::mutex> guard(itsLast->first);
      itsLast->second = text;
    }
    ++*itsCount;
    return 0;
  }

private:
  std::shared_ptr<std::atomic<uint32_t>> itsCount;
  std::shared_ptr<std::pair<std::mutex, std::string>> itsLast;
};

// Writes a node and its whole subtree into the payload as an XML token stream, closed by
// endDocument.
void writeTree(qfNetWriter& ioWriter, pugi::xml_node inNode) {
  qfXMLNetWriter writer(ioWriter);
  qfXMLUtil::writeXMLNode(inNode, writer);
  writer.endDocument();
}

} // namespace

qfcClient::qfcClient(const std::string& inAddress, uint16_t inPort) {
  itsHandler = connectToServer(qfIPv6(inAddress), inPort, inAddress, nullptr, 0, itsInfo, true);
  // The factory captures the shared counter and text by value, so the responses it creates keep
  // them alive even after the client is gone.
  itsHandler->addResponseFactory(ahaNOT_Message, [count = itsMessages, last = itsLastMessage] {
    return std::make_shared<MessageResponse>(count, last);
  });
}

qfcClient::~qfcClient() {
  if (itsHandler)
    itsHandler->stop();
}

std::string qfcClient::lastMessage() const {
  std::lock_guard<std::mutex> guard(itsLastMessage->first);
  return itsLastMessage->second;
}

void qfcClient::login(const std::string& inName, const std::string& inPassword,
                      bool inWindowsAccount, uint32_t inClientKind,
                      const std::string& inClientAddress) {
  // No reader is set, so any reply payload to Login is left unread.
  auto request = std::make_shared<Request>(qfNOT_Login, "Login", nullptr);
  qfNetWriter& writer = request->writer();
  writer.putString(inName);
  writer.putString(inPassword);
  writer.putUInt32(inClientKind);
  // The keep-alive and dead-peer limits sent are the handler's own constants, not values chosen by
  // the caller.
  writer.putUInt32(qfNetObjectHandler::kKeepAliveInterval);
  writer.putUInt32(qfNetObjectHandler::kDeadPeerLimit);
  writer.putBool(inWindowsAccount);
  writer.putString(inClientAddress);
  itsHandler->performRequest(request);
}

void qfcClient::command(pugi::xml_node inCommand, pugi::xml_document& outReply,
                        bool inWithoutSession, uint16_t inApiVersion) {
  auto request = std::make_shared<Request>(
      inWithoutSession ? qfNOT_XMLCommandWithoutSession : qfNOT_XMLCommand,
      inWithoutSession ? "XMLCommandWithoutSession" : "XMLCommand",
      [&outReply](qfNetReader& ioReader) { qfXMLUtil::readXMLTokenStream(ioReader, outReply); });
  writeTree(request->writer(), inCommand);
  // The API version follows the XML tree in the payload.
  request->writer().putUInt16(inApiVersion);
  itsHandler->performRequest(request);
}

void qfcClient::command(const std::string& inXml, pugi::xml_document& outReply,
                        bool inWithoutSession, uint16_t inApiVersion) {
  pugi::xml_document document;
  // Text that fails to parse throws before any request is built.
  if (!document.load_string(inXml.c_str()))
    throw qfException(293, "test command is not XML");
  command(document.document_element(), outReply, inWithoutSession, inApiVersion);
}

void qfcClient::wsdl(const std::set<std::string>& inNamespaces, pugi::xml_document& outDocument,
                     bool inDescription) {
  auto request = std::make_shared<Request>(inDescription ? qfNOT_GetWSDLDoc : qfNOT_GetWSDL,
                                           inDescription ? "GetWSDLDoc" : "GetWSDL",
                                           [&outDocument](qfNetReader& ioReader) {
                                             qfXMLUtil::readXMLTokenStream(ioReader, outDocument);
                                           });
  // The namespaces are sent as a count followed by the names, in the set's sorted order.
  request->writer().putUInt32(static_cast<uint32_t>(inNamespaces.size()));
  for (const std::string& name : inNamespaces)
    request->writer().putString(name);
  itsHandler->performRequest(request);
}

void qfcClient::wsdlInstance(qfWSDL& outModel, uint8_t inSelector) {
  auto request = std::make_shared<Request>(
      qfNOT_GetWSDLInstance, "GetWSDLInstance",
      [&outModel](qfNetReader& ioReader) { outModel.readFrom(ioReader); });
  request->writer().putUInt8(inSelector);
  itsHandler->performRequest(request);
}

qfcClient::Lookup qfcClient::mfaLookup(const std::string& inProvider,
                                       const std::map<std::string, std::string>& inArgs) {
  Lookup lookup;
  auto request =
      std::make_shared<Request>(qfNOT_MFAUserLookup, "MFAUserLookup", [&](qfNetReader& ioReader) {
        lookup.userName = ioReader.getConstString();
        lookup.password = ioReader.getConstString();
        if (ioReader.remaining() > 0) {
          lookup.found = ioReader.getBool();
          lookup.redirect = ioReader.getConstString();
        } else {
          lookup.found = !lookup.userName.empty();
        }
      });
  std::string joined;
  for (const auto& [key, value] : inArgs)
    joined += key + "=" + value + "&";
  qfNetWriter& writer = request->writer();
  writer.putString(inProvider);
  writer.putString(joined);
  writer.putString("");
  writer.putUInt32(qfNetObjectHandler::kKeepAliveInterval);
  writer.putUInt32(qfNetObjectHandler::kDeadPeerLimit);
  writer.putUInt32(3);
  writer.putString("127.0.0.1");
  itsHandler->performRequest(request);
  return lookup;
}

void qfcClient::content(const std::string& inXml, bool inLogFile,
                        std::map<std::string, std::string>& outHeaders, std::string& outContent) {
  auto request = std::make_shared<Request>(inLogFile ? halNOT_GetLogFile : halNOT_GetReportFile,
                                           inLogFile ? "GetLogFile" : "GetReportFile",
                                           [&](qfNetReader& ioReader) {
                                             // The reply holds a count of header pairs, then the
                                             // pairs, then the content. A repeated key keeps its
                                             // last value.
                                             const uint32_t count = ioReader.getUInt32();
                                             for (uint32_t i = 0; i < count; ++i) {
                                               const std::string key = ioReader.getConstString();
                                               outHeaders[key] = ioReader.getConstString();
                                             }
                                             outContent = ioReader.getConstString();
                                           });
  pugi::xml_document document;
  // The XML is parsed before anything is written to the payload, so bad XML fails without sending
  // a request.
  if (!document.load_string(inXml.c_str()))
    throw qfException(293, "test command is not XML");
  writeTree(request->writer(), document.document_element());
  itsHandler->performRequest(request);
}
