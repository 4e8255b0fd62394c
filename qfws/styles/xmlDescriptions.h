// xmlDescriptions: the documents that describe the gateway's commands: the WSDL (/WSDL), its
// HTML page (/WSDLDoc), both fetched from the central server, and the swagger document built
// from the cached model (xmlSwagger).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <pugixml.hpp>

#include "lattix/http/qfHTTP.h"
#include "lattix/netobjects/qfNetObject.h"
#include "qfws/styles/xmlStyleRequest.h"

class xmlDescriptions {
public:
  // Which description a GET asked for.
  enum Description : int32_t {
    describe_wsdl = 0,
    describe_wsdl_doc = 1,
    describe_swagger = 2,
  };

  // The parts of inContext outlive the descriptions.
  explicit xmlDescriptions(const xmlStyleContext& inContext) : itsContext(inContext) {}

  // The WSDL, the WSDL page and the swagger document, for a GET. A WSDL or page that could not
  // be fetched is answered with its SOAP fault document and status 500.
  void describe(Description inWhich, const std::string& inOriginalUrl,
                const qfHTTP::Headers& inArguments, std::string& outText, uint16_t& ioStatus);

  // The WSDL of the server named by the query parameter "server" (the default server when
  // absent or when the central server is fixed), restricted to the namespaces listed in "ns"
  // (comma-separated; all when absent), with every port's address set to where clients reach
  // this gateway: inOriginalUrl with a final "/WSDL" replaced by "/soap", "?Soap" appended to
  // one ending in "/qfwebext.dll", else inOriginalUrl itself. On failure the text is a SOAP
  // 1.1 fault document and outFailed (when given) is set. Used by /WSDL and wsdlRequest.
  std::string wsdlText(const std::string& inOriginalUrl, const qfHTTP::Headers& inArguments,
                       bool* outFailed = nullptr);
  // The HTML description page of the same commands: the HTML 4.01 Strict document type
  // followed by the central server's page, or by the fault document. Used by /WSDLDoc and
  // wsdlDocRequest.
  std::string wsdlDocText(const std::string& inOriginalUrl, const qfHTTP::Headers& inArguments,
                          bool* outFailed = nullptr);

private:
  // Sends ioRequest, which fills ioDocument, to the server the arguments name (the default
  // one when they name none or the server is fixed), then runs inAfter. When either fails,
  // ioDocument becomes the fault document instead. Returns whether it failed.
  bool fetchDocument(const qfHTTP::Headers& inArguments,
                     const std::shared_ptr<qfNetRequest>& ioRequest, pugi::xml_document& ioDocument,
                     const std::function<void()>& inAfter = {});

  const xmlStyleContext& itsContext;
};
