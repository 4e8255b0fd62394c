#include "qfws/session/halRequests.h"

#include <charconv>

#include <fmt/format.h>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/netobjects/qfNetObjectHandler.h"
#include "lattix/xml/qfWSDL.h"
#include "lattix/xml/qfXMLUtil.h"
#include "lattix/xml/qfXMLWriter.h"

namespace {

constexpr int32_t kErrFoundWithoutUser = 1027;

// Wipes a secret before its memory is released.
void wipe(std::string& ioText) {
  volatile char* chars = ioText.data();
  for (size_t i = 0; i < ioText.size(); ++i)
    chars[i] = 0;
  ioText.clear();
}

// The keep-alive interval and receive time-out the sending handler uses.
void putHandlerTimes(qfNetObject& ioObject) {
  (void)ioObject.getNetObjectHandler();
  ioObject.writer().putUInt32(qfNetObjectHandler::kKeepAliveInterval);
  ioObject.writer().putUInt32(qfNetObjectHandler::kDeadPeerLimit);
}

// The token stream of the body element's children, closed by the end token.
void putBodyChildren(qfNetWriter& ioWriter, pugi::xml_node inBody) {
  qfXMLNetWriter stream(ioWriter);
  qfXMLUtil::writeXMLChildren(inBody, stream);
  stream.endDocument();
}

} // namespace

// ---- halNReqLogin ----

halNReqLogin::halNReqLogin(std::string inLoginName, std::string inPassword, int inClientKind,
                           std::string inClientAddress, bool inWindowsAccount)
    : itsLoginName(std::move(inLoginName)), itsPassword(std::move(inPassword)),
      itsClientKind(inClientKind), itsClientAddress(std::move(inClientAddress)),
      itsWindowsAccount(inWindowsAccount) {}

halNReqLogin::~halNReqLogin() {
  wipe(itsPassword);
}

void halNReqLogin::writeRequest() {
  writer().rewind();
  writer().putString(itsLoginName);
  writer().putString(itsPassword);
  writer().putUInt32(static_cast<uint32_t>(itsClientKind));
  putHandlerTimes(*this);
  writer().putBool(itsWindowsAccount);
  writer().putString(itsClientAddress);
}

// ---- halNReqMFAUserLookup ----

halNReqMFAUserLookup::halNReqMFAUserLookup(std::string inProvider, const Arguments& inArguments,
                                           std::string inBody, int inClientKind,
                                           std::string inClientAddress)
    : itsProvider(std::move(inProvider)), itsArguments(inArguments), itsBody(std::move(inBody)),
      itsClientKind(inClientKind), itsClientAddress(std::move(inClientAddress)) {}

halNReqMFAUserLookup::~halNReqMFAUserLookup() {
  wipe(itsPassword);
}

std::string halNReqMFAUserLookup::joinArguments(const Arguments& inArguments) {
  std::string text;
  for (const auto& [key, value] : inArguments)
    text += fmt::format("{}={}&", key, value);
  return text;
}

void halNReqMFAUserLookup::writeRequest() {
  writer().rewind();
  writer().putString(itsProvider);
  writer().putString(joinArguments(itsArguments));
  writer().putString(itsBody);
  putHandlerTimes(*this);
  writer().putUInt32(static_cast<uint32_t>(itsClientKind));
  writer().putString(itsClientAddress);
}

int32_t halNReqMFAUserLookup::readPayload(qfNetReader& ioReader) {
  itsUserName = ioReader.getConstString();
  itsPassword = ioReader.getConstString();
  if (ioReader.remaining() > 0) {
    itsFound = ioReader.getBool();
    itsRedirect = ioReader.getConstString();
  } else {
    itsFound = !itsUserName.empty();
    itsRedirect.clear();
  }
  return itsFound && itsUserName.empty() ? kErrFoundWithoutUser : 0;
}

// ---- halNReqXMLCommand and the WSDL document requests ----

halNReqXMLCommand::halNReqXMLCommand(pugi::xml_node inBody, pugi::xml_node ioResponse,
                                     uint16_t inApiVersion)
    : itsResponse(ioResponse) {
  // The central server refuses a request past its content limit: one that would pass it is
  // refused here while it is written, not after it was built whole and sent.
  writer().setLimit(qfNetResponse::kMaxRequestSize);
  putBodyChildren(writer(), inBody);
  writer().putUInt16(inApiVersion);
}

halNReqXMLCommand::halNReqXMLCommand(pugi::xml_node ioResponse) : itsResponse(ioResponse) {}

int32_t halNReqXMLCommand::readPayload(qfNetReader& ioReader) {
  qfXMLUtil::readXMLTokenStream(ioReader, itsResponse);
  return 0;
}

namespace {

void putNamespaces(qfNetWriter& ioWriter, const std::set<std::string>& inNamespaces) {
  ioWriter.putUInt32(static_cast<uint32_t>(inNamespaces.size()));
  for (const std::string& name : inNamespaces)
    ioWriter.putString(name);
}

} // namespace

halNReqGetWSDL::halNReqGetWSDL(const std::set<std::string>& inNamespaces,
                               pugi::xml_document& ioDocument)
    : halNReqXMLCommand(ioDocument) {
  putNamespaces(writer(), inNamespaces);
}

halNReqGetWSDLDoc::halNReqGetWSDLDoc(const std::set<std::string>& inNamespaces,
                                     pugi::xml_document& ioDocument)
    : halNReqXMLCommand(ioDocument) {
  putNamespaces(writer(), inNamespaces);
}

// ---- halNReqGetWSDLInstance ----

halNReqGetWSDLInstance::halNReqGetWSDLInstance(std::shared_ptr<qfWSDL> inModel, uint8_t inSelector)
    : itsModel(std::move(inModel)) {
  writer().putUInt8(inSelector);
}

halNReqGetWSDLInstance::~halNReqGetWSDLInstance() = default;

int32_t halNReqGetWSDLInstance::readPayload(qfNetReader& ioReader) {
  qfAssert(itsModel);
  if (!itsModel)
    return qfErr_internal;
  itsModel->readFrom(ioReader);
  return 0;
}

// ---- halNReqXMLGetContent ----

halNReqXMLGetContent::halNReqXMLGetContent(pugi::xml_node inBody, HeaderMap& ioHeaders,
                                           std::string& outContent)
    : itsHeaders(ioHeaders), itsContent(outContent) {
  putBodyChildren(writer(), inBody);
}

int32_t halNReqXMLGetContent::receiveData(const uint8_t* inData, uint32_t inLength, bool inIsLast) {
  // bytesReceived already counts this packet: refuse before it is kept.
  if (bytesReceived() > itsMaxContent)
    throw qf::ws::DownloadFailed(fmt::format(kTextDownloadTooLarge, itsMaxContent / 1024));
  return qfNetRequest::receiveData(inData, inLength, inIsLast);
}

int32_t halNReqXMLGetContent::readPayload(qfNetReader& ioReader) {
  // The reply's own keys are compared exactly, as they arrive.
  std::map<std::string, std::string> headers;
  const uint32_t count = ioReader.getUInt32();
  for (uint32_t i = 0; i < count; ++i) {
    std::string key = ioReader.getConstString();
    std::string value = ioReader.getConstString();
    headers[std::move(key)] = std::move(value);
  }
  itsContent = ioReader.getConstString();

  auto length = headers.find("Content-Length");
  if (length != headers.end()) {
    const std::string& text = length->second;
    uint64_t announced = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), announced);
    // A value that is no number announces nothing the content could fall short of.
    if (error == std::errc() && end != text.data() && announced > itsContent.size())
      throw qf::ws::DownloadFailed(kTextDownloadInvalidContent);
  } else {
    headers["Content-Length"] = std::to_string(itsContent.size());
  }
  // The reply is the file itself: it is labelled as the central server labels the file, never
  // with the type the request's style would have given a reply of its own.
  std::string type = "application/octet-stream";
  for (auto entry = headers.begin(); entry != headers.end();) {
    if (qfEqualsNoCase(entry->first, "Content-Type")) {
      if (!entry->second.empty())
        type = std::move(entry->second);
      entry = headers.erase(entry);
    } else {
      ++entry;
    }
  }
  itsHeaders["Content-Type"] = std::move(type);
  for (auto& [key, value] : headers)
    itsHeaders.try_emplace(key, std::move(value));
  return 0;
}

// ---- auNResMessage ----

int32_t auNResMessage::readPayload(qfNetReader& ioReader) {
  (void)ioReader.getConstString();
  qfAssert(ioReader.good() && (ioReader.count() == ioReader.size()));
  return 0;
}
