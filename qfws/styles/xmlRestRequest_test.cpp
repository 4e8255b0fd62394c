// The REST steps of the request operation: the request kind, the command element built from
// the body, arguments from the path and the query, and the reply's status and text.
#include "qfws/styles/xmlRestRequest.h"

#include <gtest/gtest.h>

#include <functional>

#include "lattix/core/qfException.h"
#include "lattix/xml/qfWSDL.h"
#include "lattix/xml/qfXMLUtil.h"
#include "qfws/styles/restCommands.h"

namespace {

using qfHeaders = qfHTTP::Headers;

// Short names for the route table's method codes, used by the case tables below.
constexpr int GET = restCommands::method_get;
constexpr int PUT = restCommands::method_put;
constexpr int POST = restCommands::method_post;
constexpr int DEL = restCommands::method_delete;

// Prints through the shared XML printer, so every expectation is written in its form: attributes
// kept, empty elements as "<x />" and no declaration.
std::string xml(pugi::xml_node inNode) {
  std::string text;
  qfXMLUtil::printXML(inNode, text);
  return text;
}

// Returns the error value of the qfException the call throws and, when outText is given, its
// message; 0 means nothing was thrown. Other exception types are not caught here.
int32_t errorOf(const std::function<void()>& inCall, std::string* outText = nullptr) {
  try {
    inCall();
  } catch (const qfException& error) {
    if (outText)
      *outText = error.errorMessage().getText();
    return error.errorMessage().errorValue();
  }
  return 0;
}

// Only tab, line feed, carriage return and blank are skipped, so a form feed or vertical tab
// before "{" makes the body XML. Only "{" marks JSON, so "[1]" is XML, while an empty or all-blank
// body counts as JSON.
TEST(xmlRestRequestTest, RequestKindFromTheBody) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},      {" \t\r\n", true}, {"{}", true},   {"\n  {\"a\":1}", true},
      {"<x/>", false}, {" <x/>", false},  {"[1]", false}, {"\f{}", false},
      {"\v{}", false}, {"x", false},
  };
  for (const auto& [body, json] : cases)
    EXPECT_EQ(xmlRestRequest::isJsonBody(body), json) << body;
}

// Whatever the body says, the command element is named by the REST path passed in, "dnsZones" in
// every case.
TEST(xmlRestRequestTest, CommandElementFromTheBody) {
  struct Case {
    const char* body;
    bool json;
    const char* want;
  };
  // An empty or blank JSON body gives an empty command element. An XML root keeps its attributes
  // and children but takes the path's name, and the XML declaration does not reach the working
  // document.
  const Case cases[] = {
      {"", true, "<Envelope><dnsZones /></Envelope>"},
      {"  ", true, "<Envelope><dnsZones /></Envelope>"},
      {R"({"dnsZone": {"name": "a.", "dynamic": true}, "n": [1, 2]})", true,
       R"(<Envelope><dnsZones type="object"><dnsZone type="object"><name type="string">a.</name>)"
       R"(<dynamic type="boolean">true</dynamic></dnsZone><n type="array"><item type="int">1)"
       R"(</item><item type="int">2</item></n></dnsZones></Envelope>)"},
      // The root element of an XML body is the command element, whatever its name.
      {"<?xml version=\"1.0\"?><AddDNSZone a=\"1\"><dnsZone><name>b.</name></dnsZone>"
       "</AddDNSZone>",
       false,
       "<Envelope><dnsZones a=\"1\"><dnsZone><name>b.</name></dnsZone></dnsZones></Envelope>"},
  };
  for (const Case& c : cases) {
    pugi::xml_document document;
    pugi::xml_node command = xmlRestRequest::buildCommand(c.body, c.json, "dnsZones", document);
    EXPECT_STREQ(command.name(), "dnsZones");
    EXPECT_EQ(xml(document), c.want) << c.body;
  }
}

// JSON failures are checked by their fixed message; XML syntax errors pass nullptr because their
// text is the parser's description, so only the number is compared.
TEST(xmlRestRequestTest, BodiesThatCannotBeRead) {
  struct Case {
    const char* body;
    bool json;
    int32_t error;
    const char* text;
  };
  // Trailing text after a complete JSON value ("{} x") and a trailing comma both fail as parse
  // errors. An XML document holding only a comment or a declaration has no root element, so it
  // gets the "Missing content" text rather than a parser status.
  const Case cases[] = {
      {"   {", true, 32700, "Parse error, incorrect REST data."},
      {"{\"a\":1,}", true, 32700, "Parse error, incorrect REST data."},
      {"{} x", true, 32700, "Parse error, incorrect REST data."},
      // pugixml's status numbers: 12 is an unclosed start tag, 14 a mismatched end tag.
      {"<x/", false, 6000 + pugi::status_bad_start_element, nullptr},
      {"<a></b>", false, 6000 + pugi::status_end_element_mismatch, nullptr},
      {"<!-- nothing -->", false, 32700, "Parse error, incorrect REST data. Missing content."},
      {"<?xml version=\"1.0\"?>", false, 32700,
       "Parse error, incorrect REST data. Missing content."},
  };
  for (const Case& c : cases) {
    pugi::xml_document document;
    std::string text;
    EXPECT_EQ(errorOf([&] { xmlRestRequest::buildCommand(c.body, c.json, "x", document); }, &text),
              c.error)
        << c.body;
    if (c.text) {
      EXPECT_EQ(text, c.text) << c.body;
    }
  }
}

// If the call returns, no exception came and ADD_FAILURE fails the test. The message names the
// budget that was passed, 3.
TEST(xmlRestRequestTest, BodiesPastTheElementBudgetAndSkims) {
  qfJSON::Limits three;
  three.maxElements = 3;
  pugi::xml_document document;
  try {
    xmlRestRequest::buildCommand(R"({"a": [1, 2, 3]})", true, "x", document, three);
    ADD_FAILURE() << "four elements within a budget of three";
  } catch (const xmlRestRequest::BodyTooLarge& error) {
    EXPECT_EQ(error.errorValue(), 32700);
    EXPECT_EQ(error.errorMessage().getText(),
              "Parse error, incorrect REST data: the text holds more than 3 values.");
  }
  // With keepDepth 1 the first level's scalar values keep their text, while arrays and objects
  // become empty elements that still carry their type attribute. This is the skim xmlRestStyle
  // reads the session from before converting a large body.
  qfJSON::Limits skim;
  skim.keepDepth = 1;
  const pugi::xml_node command = xmlRestRequest::buildCommand(
      R"({"session": "S", "items": [1, 2], "inner": {"deep": 1}})", true, "x", document, skim);
  std::string text;
  qfXMLUtil::printXML(command, text);
  EXPECT_EQ(text, R"(<x type="object"><session type="string">S</session>)"
                  R"(<items type="array" /><inner type="object" /></x>)");
}

// The operation comes back lower-case whatever the path's case, and the "command/" prefix also
// matches ignoring case. A further segment after the name, or a missing prefix, gives an empty
// result.
TEST(xmlRestRequestTest, SessionPaths) {
  EXPECT_EQ(xmlRestRequest::sessionOperation("command/LOGIN"), "login");
  EXPECT_EQ(xmlRestRequest::sessionOperation("Command/logout"), "logout");
  EXPECT_EQ(xmlRestRequest::sessionOperation("command/hello"), "hello");
  EXPECT_EQ(xmlRestRequest::sessionOperation("command/session"), "session");
  EXPECT_EQ(xmlRestRequest::sessionOperation("login"), "");
  EXPECT_EQ(xmlRestRequest::sessionOperation("command/login/x"), "");
  EXPECT_TRUE(xmlRestRequest::isPreLoginPath("COMMAND/web_getprelogininfo"));
  EXPECT_FALSE(xmlRestRequest::isPreLoginPath("web_getPreLoginInfo"));
}

// Runs the argument step for a request and gives the command element as XML.
std::string commandFor(int inMethod, const std::string& inPath, const qfHeaders& inQuery,
                       const char* inBody = "", const qfWSDL* inModel = nullptr) {
  // The request kind is judged from the body, as in the request operation, so an XML body also
  // turns off JSON query values in addArguments.
  const bool json = xmlRestRequest::isJsonBody(inBody);
  pugi::xml_document document;
  pugi::xml_node command = xmlRestRequest::buildCommand(inBody, json, inPath, document);
  const std::string name =
      xmlRestRequest::addArguments(command, inMethod, inPath, inQuery, json, inModel);
  // The returned command name must be the name the command element now carries.
  EXPECT_EQ(name, command.name());
  return xml(command);
}

// Each case builds a fresh document, so cases never see each other's elements.
TEST(xmlRestRequestTest, ArgumentsFromPathQueryAndBody) {
  struct Case {
    int method;
    const char* path;
    qfHeaders query;
    const char* body;
    const char* want;
  };
  // Reserved names are dropped ignoring case ("SESSION"). A query argument that wins over a path
  // argument keeps its own spelling ("DNSZONEREF"). The path's id 12 becomes the reference text
  // {#4-#12} and replaces a body's ref even when that ref is an object. Route defaults (enabled 1,
  // an empty ttl) are added only where the body lacks them. Element paths with an empty segment
  // (":x", "y:") are dropped. "{not json" stays text, and a "~" path value is never parsed as
  // JSON.
  const Case cases[] = {
      // The reserved names never become arguments; the others are added in name order.
      {GET,
       "dnsZones",
       {{"limit", "10"},
        {"offset", "20"},
        {"pretty", "1"},
        {"SESSION", "s"},
        {"server", "x"},
        {"loginName", "a"},
        {"password", "p"}},
       "",
       "<GetDNSZones><limit>10</limit><offset>20</offset></GetDNSZones>"},
      {GET, "dnsZones/12", {}, "", "<GetDNSZone><dnsZoneRef>{#4-#12}</dnsZoneRef></GetDNSZone>"},
      // The query wins over the path, ignoring case.
      {GET,
       "dnsZones/12",
       {{"dnsZoneRef", "abc"}},
       "",
       "<GetDNSZone><dnsZoneRef>abc</dnsZoneRef></GetDNSZone>"},
      {GET,
       "dnsZones/12",
       {{"DNSZONEREF", "abc"}},
       "",
       "<GetDNSZone><DNSZONEREF>abc</DNSZONEREF></GetDNSZone>"},
      // The path names the object: its value replaces a body's value for the same argument,
      // in JSON and XML bodies; a command's defaults give way to the body.
      {PUT,
       "dnsZones/12",
       {},
       R"({"ref": "{#4-#99}", "properties": {"a": "1"}})",
       R"(<SetProperties type="object"><ref>{#4-#12}</ref><properties type="object">)"
       R"(<a type="string">1</a></properties></SetProperties>)"},
      {PUT,
       "dnsZones/12",
       {},
       R"({"ref": {"x": "dnsZones/99"}})",
       R"(<SetProperties type="object"><ref>{#4-#12}</ref></SetProperties>)"},
      {PUT,
       "dnsZones/12",
       {},
       "<x><ref>{#4-#99}</ref></x>",
       "<SetProperties><ref>{#4-#12}</ref></SetProperties>"},
      {POST,
       "dnsZones/5/dnsRecords",
       {},
       R"({"dnsRecord": {"name": "www", "dnsZoneRef": "dnsZones/6", "enabled": "0",)"
       R"( "ttl": "60"}})",
       R"(<AddDNSRecord type="object"><dnsRecord type="object"><name type="string">www</name>)"
       R"(<dnsZoneRef>{#4-#5}</dnsZoneRef><enabled type="string">0</enabled>)"
       R"(<ttl type="string">60</ttl></dnsRecord></AddDNSRecord>)"},
      {POST,
       "dnsZones/5/dnsRecords",
       {},
       R"({"dnsRecord": {"name": "www"}})",
       R"(<AddDNSRecord type="object"><dnsRecord type="object"><name type="string">www</name>)"
       "<dnsZoneRef>{#4-#5}</dnsZoneRef><enabled>1</enabled><ttl></ttl></dnsRecord>"
       "</AddDNSRecord>"},
      // Element paths create what is missing.
      {PUT,
       "dnsZones/4/folders/9",
       {},
       "",
       "<PlaceInFolder><folderRef>{#22-#9}</folderRef><objRefs><ref>{#4-#4}</ref></objRefs>"
       "</PlaceInFolder>"},
      {GET,
       "dnsZones",
       {{"a:b:c", "1"}, {"a:d", "2"}, {":x", "3"}, {"y:", "4"}},
       "",
       "<GetDNSZones><a><b><c>1</c></b><d>2</d></a></GetDNSZones>"},
      // A JSON value in the query of a JSON request becomes elements, not in an XML one and
      // never for an argument taken from the path.
      {GET,
       "dnsZones",
       {{"filter", R"({"a":1,"b":[2]})"}},
       "",
       "<GetDNSZones><filter><a>1</a><b><item>2</item></b></filter></GetDNSZones>"},
      {GET,
       "dnsZones",
       {{"filter", R"({"a":1})"}},
       "<x/>",
       "<GetDNSZones><filter>{&quot;a&quot;:1}</filter></GetDNSZones>"},
      {GET,
       "dnsZones",
       {{"filter", "{not json"}},
       "",
       "<GetDNSZones><filter>{not json</filter></GetDNSZones>"},
      {GET,
       "dnsZones/~{\"a\":1}",
       {},
       "",
       "<GetDNSZone><dnsZoneRef>{#4-{&quot;a&quot;:1}}</dnsZoneRef></GetDNSZone>"},
      {GET,
       "dnsZones/x/propertyDefinitions/Owner",
       {},
       "",
       "<GetPropertyDefinition><objType>DNSZone</objType><property>Owner</property>"
       "</GetPropertyDefinition>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(commandFor(c.method, c.path, c.query, c.body), c.want) << c.path;
}

// 5001 is the invalid-command error value. DELETE on a "command/" path and GET on "dnsRecords"
// with no zone are not routes.
TEST(xmlRestRequestTest, UnknownRoutesAndTheCentralServersSpelling) {
  std::string text;
  EXPECT_EQ(errorOf([] { commandFor(GET, "nothing", {}); }, &text), 5001);
  EXPECT_EQ(text, "Invalid REST command.");
  EXPECT_EQ(errorOf([] { commandFor(DEL, "command/GetDNSZones", {}); }), 5001);
  EXPECT_EQ(errorOf([] { commandFor(GET, "dnsRecords", {}); }), 5001);

  // A model that knows "getDnsZones" gives that spelling both to the routed GET and to
  // "command/GETDNSZONES". A name the model lacks keeps the path's spelling ("Other").
  qfWSDL model;
  model.addCommand("getDnsZones", "");
  EXPECT_EQ(commandFor(GET, "dnsZones", {}, "", &model), "<getDnsZones />");
  EXPECT_EQ(commandFor(GET, "command/GETDNSZONES", {}, "", &model), "<getDnsZones />");
  EXPECT_EQ(commandFor(GET, "command/Other", {}, "", &model), "<Other />");
}

// The body is a "soap" Envelope/Body with the case's reply copied in. Status starts at 200 and
// text at "stale", so each case shows what formReply sets or replaces.
TEST(xmlRestRequestTest, ReplyStatusAndText) {
  struct Case {
    int method;
    const char* path;
    const char* reply; // children of the reply body
    bool json;
    bool pretty;
    uint16_t wantStatus;
    const char* wantText;
  };
  // A POST to a route gives 201 even with an empty reply, in which case the text is empty. A
  // "command/" POST stays 200. A DELETE with an empty or missing reply element gives 204 and no
  // text. Pretty output indents by two spaces.
  const Case cases[] = {
      {POST, "dnsZones", "<AddDNSZoneResponse><ref>{#4-#7}</ref></AddDNSZoneResponse>", true, false,
       201, R"({"result":{"ref":"{#4-#7}"}})"},
      {POST, "dnsZones", "<AddDNSZoneResponse/>", true, false, 201, ""},
      {POST, "command/AddDNSZone", "<AddDNSZoneResponse><ref>x</ref></AddDNSZoneResponse>", true,
       false, 200, R"({"result":{"ref":"x"}})"},
      {DEL, "dnsZones/12", "<RemoveObjectResponse/>", true, false, 204, ""},
      {DEL, "dnsZones/12", "", true, false, 204, ""},
      {GET, "dnsZones/12",
       "<GetDNSZoneResponse><dnsZone><name>a.</name></dnsZone>"
       "</GetDNSZoneResponse>",
       true, true, 200,
       "{\n  \"result\": {\n    \"dnsZone\": {\n      \"name\": \"a.\"\n    }\n  }\n}"},
      // XML replies drop attributes.
      {GET, "dnsZones/12",
       "<GetDNSZoneResponse xmlns=\"u\"><n type=\"int\">1</n>"
       "</GetDNSZoneResponse>",
       false, false, 200, "<response><result><n>1</n></result></response>"},
  };
  for (const Case& c : cases) {
    pugi::xml_document reply;
    pugi::xml_node body = reply.append_child("soap:Envelope").append_child("soap:Body");
    pugi::xml_document children;
    // An empty reply string loads no children, which gives the case of a body with nothing in it.
    children.load_string(c.reply);
    for (pugi::xml_node child : children.children())
      body.append_copy(child);
    uint16_t status = 200;
    std::string text = "stale";
    xmlRestRequest::formReply(body, c.method, c.path, c.json, c.pretty, false, status, text);
    EXPECT_EQ(status, c.wantStatus) << c.path << " " << c.reply;
    EXPECT_EQ(text, c.wantText) << c.path << " " << c.reply;
  }
}

} // namespace

namespace {

// The error element has the shape writeErrorElement builds. The code's type="int" attribute makes
// it a JSON number, while XML output drops the attribute.
TEST(xmlRestRequestTest, ErrorRepliesAreWellFormed) {
  pugi::xml_document reply;
  pugi::xml_node body = reply.append_child("soap:Envelope").append_child("soap:Body");
  pugi::xml_node error = body.append_child("error");
  qfXMLUtil::addTextChild(error, "code", "5001").append_attribute("type") = "int";
  qfXMLUtil::addTextChild(error, "message", "Invalid REST command.");
  std::string text;
  xmlRestRequest::writeBody(body, false, false, false, text);
  EXPECT_EQ(text, "<response><error><code>5001</code><message>Invalid REST command.</message>"
                  "</error></response>");
  // The same body is written again: the text is replaced, not appended to.
  xmlRestRequest::writeBody(body, true, false, false, text);
  EXPECT_EQ(text, R"({"error":{"code":5001,"message":"Invalid REST command."}})");
}

} // namespace
