/*
 * Produces the three description documents a GET can ask for: the WSDL and its HTML page, both
 * fetched from the central server, and the swagger text built by xmlSwagger from the cached model.
 * wsdlText and wsdlDocText each build a request object that fills a local pugi document and pass
 * it to fetchDocument. fetchDocument picks the server, sends once, runs an optional follow-up
 * step, and on any std::exception overwrites the document with a SOAP 1.1 fault. For the WSDL,
 * that follow-up step rewrites every port address to point at this gateway. describe picks the
 * kind and turns the failure flag into status 500 or 200.
 */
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

// wsdlDocText puts this in front of whatever it prints, a fault document included, so the page
// text always starts with this doctype.
constexpr char kHtmlDoctype[] = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" "
                                "\"http://www.w3.org/TR/html4/strict.dtd\">";

// Uses the map's own find, so key matching follows qfHTTP::Headers' ordering (the tests find "NS"
// under "ns"). Returns a pointer into inArguments, or null when the key is absent.
const std::string* findArgument(const qfHTTP::Headers& inArguments, const char* inName) {
  const auto entry = inArguments.find(inName);
  return entry == inArguments.end() ? nullptr : &entry->second;
}

// The namespace names of "ns": the value split at commas (empty pieces are left out).
std::set<std::string> namespaces(const qfHTTP::Headers& inArguments) {
  // The std::set sorts and drops duplicates, so "b,a,,b" gives {"a", "b"}. An absent "ns" gives
  // the empty set.
  std::set<std::string> names;
  if (const std::string* value = findArgument(inArguments, "ns")) {
    for (const std::string_view piece : qfSplit(*value, ','))
      if (!piece.empty())
        names.emplace(piece);
  }
  return names;
}

// Where SOAP clients of this gateway send their requests.
std::string serviceAddress(const std::string& inOriginalUrl) {
  if (qfEndsWithNoCase(inOriginalUrl, "/wsdl"))
    return inOriginalUrl.substr(0, inOriginalUrl.size() - 4) + "soap";
  // A URL that already ends in "?Soap" fails both tests and is returned unchanged.
  if (qfEndsWithNoCase(inOriginalUrl, "/qfwebext.dll"))
    return inOriginalUrl + "?Soap";
  return inOriginalUrl;
}

// For each wsdl:port under wsdl:definitions/wsdl:service, sets the location attribute of the
// port's first element child, adding the attribute when it is missing. Ports without an element
// child are skipped. A document without these nodes is left alone, because pugi returns empty
// nodes that end the loop at once.
void setServiceAddress(pugi::xml_document& ioDocument, const std::string& inAddress) {
  pugi::xml_node service = ioDocument.child("wsdl:definitions").child("wsdl:service");
  for (pugi::xml_node port = service.child("wsdl:port"); port;
       port = port.next_sibling("wsdl:port")) {
    // The element-type predicate skips text and comment nodes, so whitespace before the address
    // element does not hide it.
    pugi::xml_node address =
        port.find_child([](pugi::xml_node inNode) { return inNode.type() == pugi::node_element; });
    if (!address)
      continue;
    pugi::xml_attribute location = address.attribute("location");
    if (!location)
      location = address.append_attribute("location");
    location.set_value(inAddress.c_str());
  }
}

// Replaces the document by a SOAP 1.1 envelope holding the fault of inError.
void writeFaultDocument(pugi::xml_document& ioDocument, const qfErrorMessage& inError) {
  pugi::xml_node body = xmlSoap::createEnvelope(ioDocument, "soap", false);
  // The envelope is the body's parent; declaring the soap prefix there gives the exact start the
  // tests check for.
  body.parent().append_attribute("xmlns:soap") = xmlSoap::kEnvelopeNamespace;
  xmlSoap::writeFault(body, "soap", inError);
}

} // namespace

void xmlDescriptions::describe(Description inWhich, const std::string& inOriginalUrl,
                               const qfHTTP::Headers& inArguments, std::string& outText,
                               uint16_t& ioStatus) {
  // The WSDL branches set this through the pointer; the swagger branch sets it from
  // xmlSwagger::document's result.
  bool failed = false;
  if (inWhich == describe_wsdl) {
    outText = wsdlText(inOriginalUrl, inArguments, &failed);
  } else if (inWhich == describe_wsdl_doc) {
    outText = wsdlDocText(inOriginalUrl, inArguments, &failed);
  } else {
    failed = !xmlSwagger::document(itsContext.wsdl, itsContext.settings, inOriginalUrl, inArguments,
                                   outText);
  }
  // A fault document is a failure, whatever it looks like.
  ioStatus = failed ? 500 : 200;
}

bool xmlDescriptions::fetchDocument(const qfHTTP::Headers& inArguments,
                                    const std::shared_ptr<qfNetRequest>& ioRequest,
                                    pugi::xml_document& ioDocument,
                                    const std::function<void()>& inAfter) {
  const std::string* named = findArgument(inArguments, "server");
  const std::string server = named && !named->empty() && !itsContext.settings.fixedCentralServer
                                 ? *named
                                 : itsContext.settings.defaultServer;
  try {
    std::string reference;
    // Any std::exception from the send, or from inAfter below, lands in the catch. A failed
    // address rewrite therefore also yields a fault document.
    itsContext.central.sendOnce(server, ioRequest, reference);
    if (inAfter)
      inAfter();
    // false means success; callers store the result as their "failed" flag.
    return false;
  } catch (const std::exception& error) {
    // Whatever the request had written into ioDocument is replaced by the fault envelope built
    // from the exception.
    writeFaultDocument(ioDocument, fromException(error));
    return true;
  }
}

std::string xmlDescriptions::wsdlText(const std::string& inOriginalUrl,
                                      const qfHTTP::Headers& inArguments, bool* outFailed) {
  pugi::xml_document document;
  // The lambda captures document and inOriginalUrl by reference. It runs inside fetchDocument only
  // after a successful send, so a fault document never gets port addresses.
  const bool failed = fetchDocument(
      inArguments, std::make_shared<halNReqGetWSDL>(namespaces(inArguments), document), document,
      [&] { setServiceAddress(document, serviceAddress(inOriginalUrl)); });
  if (outFailed)
    *outFailed = failed;
  std::string text;
  // A fault prints just like a WSDL, so the text alone does not show failure; only outFailed does.
  qfXMLUtil::printXML(document, text);
  return text;
}

std::string xmlDescriptions::wsdlDocText(const std::string& /*inOriginalUrl*/,
                                         const qfHTTP::Headers& inArguments, bool* outFailed) {
  pugi::xml_document document;
  const bool failed = fetchDocument(
      inArguments, std::make_shared<halNReqGetWSDLDoc>(namespaces(inArguments), document),
      document);
  if (outFailed)
    *outFailed = failed;
  // printXML appends after the doctype, so on failure the doctype is followed directly by the
  // fault's XML declaration.
  std::string text = kHtmlDoctype;
  qfXMLUtil::printXML(document, text);
  return text;
}
