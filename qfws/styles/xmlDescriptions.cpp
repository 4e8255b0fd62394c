#include "qfws/styles/xmlDescriptions.h"

#include <exception>
#include <set>

#include "lattix/core/qfException.h"
#include "lattix/core/qfText.h"
#include "lattix/xml/qfXMLUtil.h"
#include "qfws/session/halRequests.h"
#include "qfws/styles/xmlSoap.h"
#include "qfws/styles/xmlSwagger.h"

namespace {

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

void xmlDescriptions::describe(Description inWhich, const std::string& inOriginalUrl,
                               const qfHTTP::Headers& inArguments, std::string& outText,
                               uint16_t& ioStatus) {
  bool theFailed = false;
  if (inWhich == describe_wsdl) {
    outText = wsdlText(inOriginalUrl, inArguments, &theFailed);
  } else if (inWhich == describe_wsdl_doc) {
    outText = wsdlDocText(inOriginalUrl, inArguments, &theFailed);
  } else {
    theFailed = !xmlSwagger::document(itsContext.wsdl, itsContext.settings, inOriginalUrl,
                                      inArguments, outText);
  }
  // A fault document is a failure, whatever it looks like.
  ioStatus = theFailed ? 500 : 200;
}

bool xmlDescriptions::fetchDocument(const qfHTTP::Headers& inArguments,
                                    const std::shared_ptr<qfNetRequest>& ioRequest,
                                    pugi::xml_document& ioDocument,
                                    const std::function<void()>& inAfter) {
  const std::string* theNamed = findArgument(inArguments, "server");
  const std::string theServer =
      theNamed && !theNamed->empty() && !itsContext.settings.fixedCentralServer
          ? *theNamed
          : itsContext.settings.defaultServer;
  try {
    std::string theReference;
    itsContext.central.sendOnce(theServer, ioRequest, theReference);
    if (inAfter)
      inAfter();
    return false;
  } catch (const std::exception& theError) {
    writeFaultDocument(ioDocument, fromException(theError));
    return true;
  }
}

std::string xmlDescriptions::wsdlText(const std::string& inOriginalUrl,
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

std::string xmlDescriptions::wsdlDocText(const std::string& /*inOriginalUrl*/,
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
