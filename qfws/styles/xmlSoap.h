// Pieces of the SOAP request form that the request operation uses: the envelope of a reply,
// the fault, multi-references, namespace prefixes and the query-suffix cut. Each works on one
// request's own documents.
#pragma once

#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "lattix/core/qfException.h"
#include "lattix/core/qfMessage.h"

namespace xmlSoap {

inline constexpr const char kEnvelopeNamespace[] = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char kSchemaInstanceNamespace[] =
    "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr const char kSchemaNamespace[] = "http://www.w3.org/2001/XMLSchema";
// Request documents nested deeper than this are refused.
inline constexpr int kMaxDepth = 512;
// Resolving references may add at most this many nodes to a request.
inline constexpr size_t kMaxReferenceNodes = 100000;
// ... and copy at most this many bytes of names, values and attributes, or four times the
// body's length when that is more (referenceByteBudget): a few references to one large text
// would otherwise multiply the body many times over while staying under the node count.
inline constexpr size_t kMinReferenceBytes = 1024 * 1024;
inline constexpr size_t kMaxReferenceBytes = 64 * 1024 * 1024;
size_t referenceByteBudget(size_t inBodyLength);

// An expansion of references past its budget: qfException 2049, "Invalid XML in element <$x>"
// with the referring element.
struct ReferencesTooLarge : qfException {
  using qfException::qfException;
};

// When the body ends with "?" followed only by digits, tabs and blanks, cuts it before the
// question mark.
void cutQuerySuffix(std::string& ioBody);

// Parses a request body. A syntax error throws qfException 6000 + the parser's status with the
// parser's description; a document nested deeper than kMaxDepth throws 2049.
void parseRequest(const std::string& inBody, pugi::xml_document& outDocument);

// Replaces every element with href="#id" by one holding copies of the children of the element
// with that id, then removes the elements with ids. A reference to the referring element itself
// or to one of its ancestors throws qfException 2049; an expansion beyond kMaxReferenceNodes
// nodes or inByteBudget bytes throws ReferencesTooLarge before it copies past the budget.
void resolveMultiReferences(pugi::xml_document& ioDocument,
                            size_t inByteBudget = kMinReferenceBytes);

// The envelope prefix of a request: the root element's name without ":Envelope" when it ends
// so (ignoring ASCII case), else "soap".
std::string envelopePrefix(const pugi::xml_document& inRequest);

// Builds the reply's declaration, P:Envelope (with the three namespace declarations when
// inSoap) and P:Body; returns the body.
pugi::xml_node createEnvelope(pugi::xml_document& ioReply, const std::string& inPrefix,
                              bool inSoap);
// The reply body, or null.
pugi::xml_node replyBody(const pugi::xml_document& inReply, const std::string& inPrefix);

// The first child element of P:Body inside P:Envelope (names matched exactly), or null.
pugi::xml_node commandElement(const pugi::xml_document& inRequest, const std::string& inPrefix);

// Removes namespace prefixes (up to and including the last colon) from the element's name and
// the names of all elements below it.
void stripPrefixes(pugi::xml_node ioElement);

// Writes the fault of an error into the reply body.
void writeFault(pugi::xml_node ioBody, const std::string& inPrefix, const qfErrorMessage& inError);
// Writes the "error" element of the other request styles.
void writeErrorElement(pugi::xml_node ioBody, const qfErrorMessage& inError);

} // namespace xmlSoap
