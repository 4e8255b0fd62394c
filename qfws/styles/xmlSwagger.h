// xmlSwagger: the Swagger 2.0 description of the gateway's REST API ("/api/swagger.json").
//
// Generated on every request from two sources: the REST route table (restCommands), which
// gives the paths, the methods and the path parameters, and the central server's WSDL model,
// which gives each command's arguments, result and types. The document is built as an element
// tree whose elements carry JSON kind marks (attribute "type": object, array, string, int,
// boolean; array items are named "item") and then written as indented JSON.
//
// Generation reads the shared, immutable route table and model and keeps its working sets
// (pending and written definitions, body exclusions, tags) per call, so any number of threads
// may generate at once.
#pragma once

#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "lattix/http/qfHTTP.h"

class qfWSDL;
class xmlWSDLCache;
struct xmlSessionSettings;

namespace xmlSwagger {

// Where the product's REST documentation and licence terms are published.
inline constexpr const char kDocumentationUrl[] = "https://docs.quillfen.com/zelmora/rest-api/";
inline constexpr const char kLicenceUrl[] = "https://www.quillfen.com/legal/terms/";

// Builds the document for inModel into ioRoot (which becomes the document's top-level object).
// inOriginalUrl is the address the client used for the document ("http://h:8111/api/
// swagger.json"); it gives "host" and "basePath".
void build(const qfWSDL& inModel, std::string_view inOriginalUrl, pugi::xml_node ioRoot);

// The document as indented JSON text for a GET of /api/swagger.json: the model of the central
// server named by the query parameter "server" (the default server when absent or when the
// central server is fixed). When no model can be had or generating fails, outText is the
// error's message text instead and the result is false.
bool document(xmlWSDLCache& ioWSDLCache, const xmlSessionSettings& inSettings,
              std::string_view inOriginalUrl, const qfHTTP::Headers& inArguments,
              std::string& outText);

// The tag text of a top-level collection ("dnsZones" -> "DNS Zones"); empty for a collection
// that names no object type and for the suite.
std::string tagText(std::string_view inCollection);

// "host" and "basePath" of an original URL.
std::string hostOf(std::string_view inOriginalUrl);
std::string basePathOf(std::string_view inOriginalUrl);

} // namespace xmlSwagger
