// The session manager's WSDL cache and the two description documents (/WSDL, /WSDLDoc).
#include <exception>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/xml/qfXMLUtil.h"
#include "qfws/session/halRequests.h"
#include "qfws/session/xmlSessionManager.h"
#include "qfws/styles/xmlSoap.h"

namespace {

// The selector of the WSDL-instance request that asks for the whole model.
constexpr uint8_t kModelSelector = 1;

constexpr char kHtmlDoctype[] = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" "
                                "\"http://www.w3.org/TR/html4/strict.dtd\">";

const std::string* findArgument(const qfHTTP::Headers& inArguments, const char* inName) {
  const auto theEntry = inArguments.find(inName);
  return theEntry == inArguments.end() ? nullptr : &theEntry->second;
}

// The namespace names of "ns": the value split at commas (empty pieces are left out).
std::set<std::string> namespaces(const qfHTTP::Headers& inArguments) {
  std::set<std::string> theNames;
  if (const std::string* theValue = findArgument(inArguments, "ns")) {
    for (const std::string_view thePiece : qfSplit(*theValue, ','))
      if (!thePiece.empty())
        theNames.emplace(thePiece);
  }
  return theNames;
}

// Where SOAP clients of this gateway send their requests.
std::string serviceAddress(const std::string& inOriginalUrl) {
  if (qfEndsWithNoCase(inOriginalUrl, "/wsdl"))
    return inOriginalUrl.substr(0, inOriginalUrl.size() - 4) + "soap";
  if (qfEndsWithNoCase(inOriginalUrl, "/qfwebext.dll"))
    return inOriginalUrl + "?Soap";
  return inOriginalUrl;
}

void setServiceAddress(pugi::xml_document& ioDocument, const std::string& inAddress) {
  pugi::xml_node theService = ioDocument.child("wsdl:definitions").child("wsdl:service");
  for (pugi::xml_node thePort = theService.child("wsdl:port"); thePort;
       thePort = thePort.next_sibling("wsdl:port")) {
    pugi::xml_node theAddress = thePort.find_child(
        [](pugi::xml_node inNode) { return inNode.type() == pugi::node_element; });
    if (!theAddress)
      continue;
    pugi::xml_attribute theLocation = theAddress.attribute("location");
    if (!theLocation)
      theLocation = theAddress.append_attribute("location");
    theLocation.set_value(inAddress.c_str());
  }
}

// Replaces the document by a SOAP 1.1 envelope holding the fault of inError.
void writeFaultDocument(pugi::xml_document& ioDocument, const qfErrorMessage& inError) {
  pugi::xml_node theBody = xmlSoap::createEnvelope(ioDocument, "soap", false);
  theBody.parent().append_attribute("xmlns:soap") = xmlSoap::kEnvelopeNamespace;
  xmlSoap::writeFault(theBody, "soap", inError);
}

} // namespace

void xmlSessionManager::sendOnce(const std::string& inServer,
                                 const std::shared_ptr<qfNetRequest>& ioRequest,
                                 std::string& outReference) {
  std::unique_ptr<qfNetObjectHandler> theConnection =
      connectAndSend(inServer, itsCentralServerPort, ioRequest, outReference, false);
  if (!theConnection)
    throw qfException(qfErr_protocol, "Unable to connect to the server \"$s\".", 's', inServer);
  theConnection->stop();
}

std::shared_ptr<const qfWSDL> xmlSessionManager::getWSDL(const std::string& inServer) {
  if (std::shared_ptr<const qfWSDL> theCached = cachedWSDL())
    return theCached;
  auto theModel = std::make_shared<qfWSDL>();
  const std::string theServer = inServer.empty() ? itsDefaultServer : inServer;
  try {
    std::string theReference;
    sendOnce(theServer, std::make_shared<halNReqGetWSDLInstance>(theModel, kModelSelector),
             theReference);
    qfLog().logFormat(5,
                      "xmlSessionManager::getWSDL - retrieved a temporary WSDL from server: "
                      "\"%s\" with reference \"%s\"",
                      theServer, theReference);
  } catch (const std::exception& theError) {
    qfLog().logFormat(0, "Error retrieving a temporary WSDL from server: \"%s\": %s", theServer,
                      theError.what());
  }
  return theModel;
}

std::shared_ptr<const qfWSDL> xmlSessionManager::cachedWSDL() const {
  std::shared_lock<std::shared_mutex> theGuard(itsWSDLLock);
  return itsWSDL;
}

std::string xmlSessionManager::lastWSDLReference() const {
  std::shared_lock<std::shared_mutex> theGuard(itsWSDLLock);
  return itsWSDLReference;
}

void xmlSessionManager::loadWSDLIfNeeded(const std::shared_ptr<xmlSession>& inSession,
                                         const std::string& inReference) {
  {
    std::shared_lock<std::shared_mutex> theGuard(itsWSDLLock);
    if (itsWSDL && !itsWSDLReference.empty() && qfEqualsNoCase(itsWSDLReference, inReference))
      return;
  }
  if (!inSession)
    return;
  std::shared_ptr<qfNetObjectHandler> theConnection = inSession->connection();
  if (!theConnection || !theConnection->isConnected() ||
      inSession->idleSeconds() > static_cast<uint32_t>(std::max(itsSessionTimeout.load(), 1)))
    return;
  inSession->touch();
  qfLog().logFormat(5,
                    "xmlSessionManager::loadWSDLIfNeeded - retrieving a new WSDL from server: "
                    "\"%s\" with reference \"%s\"",
                    inSession->server(), inReference);
  auto theModel = std::make_shared<qfWSDL>();
  try {
    theConnection->performRequest(
        std::make_shared<halNReqGetWSDLInstance>(theModel, kModelSelector));
  } catch (const std::exception& theError) {
    qfLog().logFormat(0, "Error retrieving a new WSDL from server: \"%s\": %s", inSession->server(),
                      theError.what());
    return;
  }
  std::unique_lock<std::shared_mutex> theGuard(itsWSDLLock);
  itsWSDL = std::move(theModel);
  itsWSDLReference = inReference;
}

bool xmlSessionManager::fetchDocument(const qfHTTP::Headers& inArguments,
                                      const std::shared_ptr<qfNetRequest>& ioRequest,
                                      pugi::xml_document& ioDocument,
                                      const std::function<void()>& inAfter) {
  const std::string* theNamed = findArgument(inArguments, "server");
  const std::string theServer =
      theNamed && !theNamed->empty() && !itsFixedCentralServer ? *theNamed : itsDefaultServer;
  try {
    std::string theReference;
    sendOnce(theServer, ioRequest, theReference);
    if (inAfter)
      inAfter();
    return false;
  } catch (const std::exception& theError) {
    writeFaultDocument(ioDocument, fromException(theError));
    return true;
  }
}

std::string xmlSessionManager::wsdlText(const std::string& inOriginalUrl,
                                        const qfHTTP::Headers& inArguments, bool* outFailed) {
  pugi::xml_document theDocument;
  const bool theFailed = fetchDocument(
      inArguments, std::make_shared<halNReqGetWSDL>(namespaces(inArguments), theDocument),
      theDocument, [&] { setServiceAddress(theDocument, serviceAddress(inOriginalUrl)); });
  if (outFailed)
    *outFailed = theFailed;
  std::string theText;
  qfXMLUtil::printXML(theDocument, theText);
  return theText;
}

std::string xmlSessionManager::wsdlDocText(const std::string& /*inOriginalUrl*/,
                                           const qfHTTP::Headers& inArguments, bool* outFailed) {
  pugi::xml_document theDocument;
  const bool theFailed = fetchDocument(
      inArguments, std::make_shared<halNReqGetWSDLDoc>(namespaces(inArguments), theDocument),
      theDocument);
  if (outFailed)
    *outFailed = theFailed;
  std::string theText = kHtmlDoctype;
  qfXMLUtil::printXML(theDocument, theText);
  return theText;
}
