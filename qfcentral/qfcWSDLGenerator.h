// Generates, from the command table, the three descriptions the central server hands out:
// the WSDL 1.1 document (GetWSDL), the description document for people (GetWSDLDoc, an XHTML
// page) and the model payload (GetWSDLInstance: the WSDL document as an XML token stream and
// the command list, the form qfWSDL reads).
//
// The schema declares the simple types first, then every structure and object type, then the
// array types, and last the input element X and output element X + "Response" of every
// command, so that a type name always finds its named declaration before any nested element
// of the same name.
#pragma once

#include <set>
#include <string>

#include <pugixml.hpp>

class qfNetWriter;

namespace qfcWSDLGenerator {

// Where SOAP clients send their requests when nobody tells them otherwise; the web service
// replaces it with its own address when it hands the document out.
inline constexpr char kDefaultLocation[] = "http://localhost:8111/soap";
inline constexpr char kServiceName[] = "Central";

// The WSDL document of the commands of the named groups (all commands when the set is
// empty). Throws qfException (qfcErr_unknownNamespace) for a group no command belongs to.
void buildWSDL(pugi::xml_document& outDocument, const std::set<std::string>& inNamespaces,
               const std::string& inLocation = kDefaultLocation);
// The description document of the same commands.
void buildDescription(pugi::xml_document& outDocument, const std::set<std::string>& inNamespaces);
// The model payload of every command.
void writeModel(qfNetWriter& ioWriter);
// The WSDL document as XML text (qfcentral --print-wsdl).
std::string wsdlText();

} // namespace qfcWSDLGenerator
