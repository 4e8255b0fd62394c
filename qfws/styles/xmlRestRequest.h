// xmlRestRequest: the REST-specific steps of the gateway's request operation.
//
// A REST request (a path below "/api/" or "/api/v2/") becomes one XML command element for the
// central server: the body (JSON or XML) gives its content, the route table (restCommands)
// gives the command and the arguments taken from the path, and the query parameters add
// arguments of their own. The command's reply becomes a "response" element holding a "result"
// element, written back as JSON or XML in the form the body had.
//
// Everything here works on one request's own documents; the route table and the WSDL model
// are shared read-only.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "lattix/core/qfException.h"
#include "lattix/xml/qfJSON.h"

#include "lattix/http/qfHTTP.h"

class qfWSDL;

namespace xmlRestRequest {

// The element names of the working document: "Envelope" holding the command element.
inline constexpr const char kEnvelope[] = "Envelope";
inline constexpr const char kParams[] = "params";

// Query parameters that never become command arguments (read by the session steps; "pretty"
// selects indented output).
inline constexpr const char* kReservedArguments[] = {"pretty", "server", "loginName", "password",
                                                     "session"};

// The session operations a REST client reaches as "command/<name>", and the one command that
// runs without a session.
inline constexpr const char* kSessionOperations[] = {"login", "logout", "hello", "session"};
inline constexpr const char kPreLoginCommand[] = "web_getPreLoginInfo";

// True when the body, after leading tabs, line feeds, carriage returns and blanks, is empty
// or begins with "{" (REST with JSON); else the body is XML.
bool isJsonBody(std::string_view inBody);

// Builds the working document from the body: "Envelope" with one child, the command element,
// named by the REST path. A JSON body is parsed into the command element (arrays as "item"
// lists, values marked with their JSON kinds): a failure throws qfException 32700 "Parse
// error, incorrect REST data". An XML body's root element becomes the command element: a
// syntax error throws 6000 + the parser's status with its description, a document without a
// root element throws 32700 "Parse error, incorrect REST data. Missing content". Returns the
// command element.
// A JSON body past inLimits' element count throws BodyTooLarge (32700, the parse error with
// the budget named); inLimits may also ask for a skim (qfJSON::Limits::keepDepth).
struct BodyTooLarge : qfException {
  using qfException::qfException;
};
pugi::xml_node buildCommand(std::string_view inBody, bool inJson, const std::string& inRestPath,
                            pugi::xml_document& outDocument, const qfJSON::Limits& inLimits = {});

// When the REST path is "command/" followed by a session operation (ignoring case), that
// operation's name; else empty.
std::string sessionOperation(std::string_view inRestPath);
// True for "command/web_getPreLoginInfo" (ignoring case).
bool isPreLoginPath(std::string_view inRestPath);

// Resolves the method and REST path with the route table, names the command element after
// the command (the central server's spelling from inModel when it knows the name) and adds
// the arguments: the query parameters (without the reserved ones) merged with the arguments
// taken from the path, a query parameter winning over a path argument of the same name
// (ignoring case). Names with ":" address nested elements; an element the command already
// holds (from the body) keeps its value. With inJson a query value holding "{" that parses
// as a JSON object becomes elements. An unknown route throws qf::ws::InvalidCommand "Invalid
// REST command.". Returns the command name.
std::string addArguments(pugi::xml_node ioCommand, int inMethod, std::string_view inRestPath,
                         const qfHTTP::Headers& inQuery, bool inJson, const qfWSDL* inModel);

// The reply: renames the reply body element to "response" and its first child element to
// "result", sets the status (201 for a POST that was not a "command/" request; then 204 with
// empty output when the body or its first child element holds nothing) and writes the output:
// JSON of the body element, or its XML without attributes. Status and output are left alone
// for an error reply written by the shared error path (see writeBody).
void formReply(pugi::xml_node ioBody, int inMethod, std::string_view inRestPath, bool inJson,
               bool inPretty, bool inReplaceControls, uint16_t& ioStatus, std::string& outText);

// Names the body element "response" and writes it as the reply text, without touching the
// status: JSON text of the element ({"result": ...} / {"error": ...}), or XML without
// attributes (<response><result>...</result></response>, <response><error>...</error>
// </response>).
void writeBody(pugi::xml_node inBody, bool inJson, bool inPretty, bool inReplaceControls,
               std::string& outText);

} // namespace xmlRestRequest
