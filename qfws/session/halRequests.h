// The web gateway's requests to the central server, and the one object the central server
// may send the gateway unasked.
//
// Every request is a qfNetRequest sent with qfNetObjectHandler::performRequest over a
// connection opened by xmlCentralConnector::connectAndSend. A request belongs to the thread
// that created it; the objects a caller passes in to receive the reply (response element,
// output document, WSDL model, header map, content string) must stay alive and untouched until
// performRequest returns.
//
// Two kinds of payload writing occur. halNReqLogin and halNReqMFAUserLookup write their
// payload at every send (writeRequest), because it carries the keep-alive interval and
// receive time-out of the connection they are sent on. All other requests write their payload
// once, in their constructor, so that a resend after reset() sends the same bytes again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <pugixml.hpp>

#include "lattix/core/qfText.h"
#include "lattix/netobjects/qfNetObject.h"
#include "lattix/netobjects/qfNetObjectTypes.h"

class qfWSDL;

// Login: the user's credentials and who the gateway logs in for. The reply carries no payload;
// success or failure is its error value (16394..16397: credentials refused).
class halNReqLogin : public qfNetRequest {
public:
  static constexpr uint16_t halNReqLogin_type = qfNOT_Login;

  halNReqLogin(std::string inLoginName, std::string inPassword, int inClientKind,
               std::string inClientAddress, bool inWindowsAccount);
  ~halNReqLogin() override;

  uint16_t getType() const override { return halNReqLogin_type; }
  const char* getTypeName() const override { return "qfNOT_Login"; }
  const char* getName() const override { return "Login"; }
  // Rewinds the writer and writes the payload for the handler it is being sent on.
  void writeRequest() override;

  const std::string& loginName() const { return itsLoginName; }

private:
  std::string itsLoginName;
  std::string itsPassword;
  int itsClientKind;
  std::string itsClientAddress;
  bool itsWindowsAccount;
};

// Looks up the user an external sign-in provider's callback stands for.
class halNReqMFAUserLookup : public qfNetRequest {
public:
  static constexpr uint16_t halNReqMFAUserLookup_type = qfNOT_MFAUserLookup;
  using Arguments = std::map<std::string, std::string>;

  halNReqMFAUserLookup(std::string inProvider, const Arguments& inArguments, std::string inBody,
                       int inClientKind, std::string inClientAddress);
  ~halNReqMFAUserLookup() override;

  uint16_t getType() const override { return halNReqMFAUserLookup_type; }
  const char* getTypeName() const override { return "qfNOT_MFAUserLookup"; }
  const char* getName() const override { return "MFAUserLookup"; }
  void writeRequest() override;
  // User name and password, then (when bytes remain) the found flag and the redirect. 1027
  // when found is set with an empty user name.
  int32_t readPayload(qfNetReader& ioReader) override;

  bool found() const { return itsFound; }
  std::string userName() const { return itsUserName; }
  std::string password() const { return itsPassword; }
  std::string redirect() const { return itsRedirect; }

  // "key=value&" for every argument in key order.
  static std::string joinArguments(const Arguments& inArguments);

private:
  std::string itsProvider;
  Arguments itsArguments;
  std::string itsBody;
  int itsClientKind;
  std::string itsClientAddress;
  bool itsFound = false;
  std::string itsUserName;
  std::string itsPassword;
  std::string itsRedirect;
};

// One XML command on a logged-in connection. Payload: the token stream of the body element's
// children (normally the one command element), the end token, and the API version. The reply's
// nodes are appended to the response element. A command whose payload would pass the central
// server's content limit (qfNetResponse::kMaxRequestSize) is refused while it is written: the
// constructor throws qfPayloadTooLarge.
class halNReqXMLCommand : public qfNetRequest {
public:
  static constexpr uint16_t halNReqXMLCommand_type = qfNOT_XMLCommand;

  halNReqXMLCommand(pugi::xml_node inBody, pugi::xml_node ioResponse, uint16_t inApiVersion);

  uint16_t getType() const override { return halNReqXMLCommand_type; }
  const char* getTypeName() const override { return "qfNOT_XMLCommand"; }
  const char* getName() const override { return "XMLCommand"; }
  int32_t readPayload(qfNetReader& ioReader) override;

protected:
  // For the WSDL requests, which share the reply reading but write their own payload.
  explicit halNReqXMLCommand(pugi::xml_node ioResponse);

  pugi::xml_node itsResponse;
};

// The same command on a connection that has not logged in.
class halNReqXMLCommandWithoutSession : public halNReqXMLCommand {
public:
  static constexpr uint16_t halNReqXMLCommandWithoutSession_type = qfNOT_XMLCommandWithoutSession;

  using halNReqXMLCommand::halNReqXMLCommand;

  uint16_t getType() const override { return halNReqXMLCommandWithoutSession_type; }
  const char* getTypeName() const override { return "qfNOT_XMLCommandWithoutSession"; }
  const char* getName() const override { return "XMLCommandWithoutSession"; }
  bool needsAuthority() const override { return false; }
};

// The WSDL document for a set of namespace names; the reply's nodes go into the document.
class halNReqGetWSDL : public halNReqXMLCommand {
public:
  static constexpr uint16_t halNReqGetWSDL_type = qfNOT_GetWSDL;

  halNReqGetWSDL(const std::set<std::string>& inNamespaces, pugi::xml_document& ioDocument);

  uint16_t getType() const override { return halNReqGetWSDL_type; }
  const char* getTypeName() const override { return "qfNOT_GetWSDL"; }
  const char* getName() const override { return "GetWSDL"; }
};

// The WSDL description document, same payload and reply as halNReqGetWSDL.
class halNReqGetWSDLDoc : public halNReqXMLCommand {
public:
  static constexpr uint16_t halNReqGetWSDLDoc_type = qfNOT_GetWSDLDoc;

  halNReqGetWSDLDoc(const std::set<std::string>& inNamespaces, pugi::xml_document& ioDocument);

  uint16_t getType() const override { return halNReqGetWSDLDoc_type; }
  const char* getTypeName() const override { return "qfNOT_GetWSDLDoc"; }
  const char* getName() const override { return "GetWSDLDoc"; }
};

// The WSDL model in its payload form, read into a model the request holds a share of.
class halNReqGetWSDLInstance : public qfNetRequest {
public:
  static constexpr uint16_t halNReqGetWSDLInstance_type = qfNOT_GetWSDLInstance;

  halNReqGetWSDLInstance(std::shared_ptr<qfWSDL> inModel, uint8_t inSelector);
  ~halNReqGetWSDLInstance() override;

  uint16_t getType() const override { return halNReqGetWSDLInstance_type; }
  const char* getTypeName() const override { return "qfNOT_GetWSDLInstance"; }
  const char* getName() const override { return "GetWSDLInstance"; }
  int32_t readPayload(qfNetReader& ioReader) override;

private:
  std::shared_ptr<qfWSDL> itsModel;
};

// A file with headers: the command element's token stream goes out (no API version); the
// reply is a header list and the content. Only used through its two subclasses.
class halNReqXMLGetContent : public qfNetRequest {
public:
  using HeaderMap = std::map<std::string, std::string, qfNoCaseLess>;
  // The largest reply taken when the caller names no limit.
  static constexpr uint64_t kDefaultMaxContent = 30720u * 1024;

  halNReqXMLGetContent(pugi::xml_node inBody, HeaderMap& ioHeaders, std::string& outContent);

  // A reply larger than this many bytes (headers and content) is refused while it arrives,
  // with qf::ws::DownloadFailed; the central server is told to stop sending.
  void setMaxContent(uint64_t inBytes) { itsMaxContent = inBytes; }
  uint64_t maxContent() const { return itsMaxContent; }
  int32_t receiveData(const uint8_t* inData, uint32_t inLength, bool inIsLast) override;

  uint16_t getType() const override { return qfNOT_XMLCommand; }
  const char* getTypeName() const override { return "qfNOT_XMLCommand"; }
  const char* getName() const override { return "XMLCommand"; }
  // Reads headers and content, checks "Content-Length" (a shorter content fails with
  // qf::ws::DownloadFailed "Download failed: invalid content."), adds it when absent, and
  // moves every header the caller's map lacks into it.
  int32_t readPayload(qfNetReader& ioReader) override;

private:
  HeaderMap& itsHeaders;
  std::string& itsContent;
  uint64_t itsMaxContent = kDefaultMaxContent;
};

class halNReqGetReportFile : public halNReqXMLGetContent {
public:
  static constexpr uint16_t halNReqGetReportFile_type = halNOT_GetReportFile;

  using halNReqXMLGetContent::halNReqXMLGetContent;

  uint16_t getType() const override { return halNReqGetReportFile_type; }
  const char* getTypeName() const override { return "halNOT_GetReportFile"; }
  const char* getName() const override { return "GetReportFile"; }
};

class halNReqGetLogFile : public halNReqXMLGetContent {
public:
  static constexpr uint16_t halNReqGetLogFile_type = halNOT_GetLogFile;

  using halNReqXMLGetContent::halNReqXMLGetContent;

  uint16_t getType() const override { return halNReqGetLogFile_type; }
  const char* getTypeName() const override { return "halNOT_GetLogFile"; }
  const char* getName() const override { return "GetLogFile"; }
};

// A message the central server may send on a gateway connection: one string, read and
// discarded; the answer carries no payload.
class auNResMessage : public qfNetResponse {
public:
  static constexpr uint16_t auNResMessage_type = ahaNOT_Message;

  uint16_t getType() const override { return auNResMessage_type; }
  const char* getTypeName() const override { return "ahaNOT_Message"; }
  const char* getName() const override { return "Message"; }
  bool needsAuthority() const override { return false; }
  int32_t readPayload(qfNetReader& ioReader) override;
};

// The texts of a failed download.
inline constexpr const char kTextDownloadInvalidContent[] = "Download failed: invalid content.";
inline constexpr const char kTextDownloadTooLarge[] =
    "Download failed: the file is larger than {} KiB.";
