// Routing decisions that depend only on the request: normalised paths, kinds, content
// negotiation, original URLs, client addresses, ETags and trusted forwarders.
#include "qfws/front/xmlRouting.h"

#include <gtest/gtest.h>

namespace {

using Request = xmlRoutedRequest;

// Each row runs normalisePath and checks all four fields, labelled by the input path. In the first
// row, the query "/api/Users?limit=5?offset=10" splits at its first '?' into path "/api/Users" and
// query "limit=5&offset=10", its second '?' becoming '&'. The second row matches the extension
// path without regard to case, and its base path "/zelmora" is not applied.
TEST(xmlRoutingTest, NormalisePath) {
  struct Case {
    const char* path;
    const char* query;
    const char* basePath;
    const char* wantPath;
    const char* wantQuery;
    uint16_t wantVersion;
    bool wantExtension;
  };
  // The rows "/ZELMORA/api/V2/Users" and "/api/v2/Users" under base "/zelmora" show that the base
  // path and "v2" match without regard to case, that an absent base path is simply not removed,
  // and that the version is still taken. "/api/v2" without its trailing '/' stays version 1.
  const Case cases[] = {
      {"/_qfwebext/qfwebext.dll", "/api/Users?limit=5?offset=10", "", "/api/Users",
       "limit=5&offset=10", 1, true},
      {"/_QFWEBEXT/QFWEBEXT.DLL", "Soap", "/zelmora", "/Soap", "", 1, true},
      // The extension's path skips base path and version handling.
      {"/_qfwebext/qfwebext.dll", "/api/v2/Users", "", "/api/v2/Users", "", 1, true},
      {"/zelmora/api/v2/Users", "x=1", "/zelmora", "/api/Users", "x=1", 2, false},
      {"/ZELMORA/api/V2/Users", "", "/zelmora", "/api/Users", "", 2, false},
      {"/api/v2/Users", "", "/zelmora", "/api/Users", "", 2, false},
      {"/api/v2", "", "", "/api/v2", "", 1, false},
      {"/Soap", "", "", "/Soap", "", 1, false},
  };
  for (const Case& c : cases) {
    const xmlRouting::NormalisedPath got = xmlRouting::normalisePath(c.path, c.query, c.basePath);
    EXPECT_EQ(got.path, c.wantPath) << c.path;
    EXPECT_EQ(got.query, c.wantQuery) << c.path;
    EXPECT_EQ(got.apiVersion, c.wantVersion) << c.path;
    EXPECT_EQ(got.webExtension, c.wantExtension) << c.path;
  }
}

// The rows pin the edges of each name: "/WSDLx" is other while "/WSDLDoc" is a description,
// "/api/docs" is REST while "/api/doc" is a description, "/Soapy" is SOAP, and "/api" alone is
// other.
TEST(xmlRoutingTest, Classify) {
  struct Case {
    const char* path;
    Request::Kind kind;
  };
  const Case cases[] = {
      {"/WSDL", Request::kind_description},
      {"/wsdl", Request::kind_description},
      {"/WSDLx", Request::kind_other},
      {"/WSDLDoc", Request::kind_description},
      {"/api/swagger.json", Request::kind_description},
      {"/api/doc", Request::kind_description},
      {"/api/doc/index.html", Request::kind_description},
      {"/api/docs", Request::kind_rest},
      {"/SOAP/anything", Request::kind_soap},
      {"/Soapy", Request::kind_soap},
      {"/json", Request::kind_jsonrpc},
      {"/api/json/x", Request::kind_jsonrpc},
      {"/api/Users", Request::kind_rest},
      {"/api", Request::kind_other},
      {"/auth_cb/provider", Request::kind_signin},
      {"/index.html", Request::kind_other},
      {"/", Request::kind_other},
  };
  for (const Case& c : cases)
    EXPECT_EQ(xmlRouting::classify(c.path), c.kind) << c.path;
  // Only one JSON kind and one XML kind are checked for the default type.
  EXPECT_STREQ(xmlRouting::defaultContentType(Request::kind_rest),
               "application/json; charset=utf-8");
  EXPECT_STREQ(xmlRouting::defaultContentType(Request::kind_soap), "text/xml; charset=utf-8");
}

// The header names "content-type" and "ACCEPT" are written in odd case, so these rows pass only if
// negotiate finds headers without regard to case. The SOAP row also shows the Content-Type it sets
// written in lower case.
TEST(xmlRoutingTest, Negotiate) {
  struct Case {
    const char* contentType; // null: absent
    const char* accept;      // null: absent
    Request::Kind kind;
    int method;
    Request::Format format;
    const char* responseType; // null: unchanged
  };
  const Case cases[] = {
      {"application/json", nullptr, Request::kind_jsonrpc, qfHTTP::method_post,
       Request::format_json, "application/json; charset=utf-8"},
      {nullptr, "application/xml", Request::kind_jsonrpc, qfHTTP::method_post, Request::format_xml,
       "application/xml; charset=utf-8"},
      {"APPLICATION/SOAP+XML; charset=utf-8", nullptr, Request::kind_soap, qfHTTP::method_post,
       Request::format_xml, "application/soap+xml; charset=utf-8"},
      // Content-Type wins over Accept.
      {"text/plain", "application/json", Request::kind_rest, qfHTTP::method_get,
       Request::format_none, nullptr},
      // A browser's REST GET keeps the defaults.
      {nullptr, "text/html,application/xhtml+xml,application/xml;q=0.9", Request::kind_rest,
       qfHTTP::method_get, Request::format_none, nullptr},
      {nullptr, "text/html,application/xml", Request::kind_rest, qfHTTP::method_post,
       Request::format_xml, "application/xml; charset=utf-8"},
      {nullptr, nullptr, Request::kind_rest, qfHTTP::method_get, Request::format_none, nullptr},
  };
  for (const Case& c : cases) {
    qfHTTP::Headers request;
    if (c.contentType)
      request["content-type"] = c.contentType;
    if (c.accept)
      request["ACCEPT"] = c.accept;
    // The response starts with the sentinel "default", so a row expecting no change can tell an
    // untouched Content-Type from a rewritten one.
    qfHTTP::Headers response{{"Content-Type", "default"}};
    EXPECT_EQ(xmlRouting::negotiate(request, c.kind, c.method, response), c.format)
        << (c.contentType ? c.contentType
            : c.accept    ? c.accept
                          : "none");
    EXPECT_EQ(response["Content-Type"], c.responseType ? c.responseType : "default");
  }
}

TEST(xmlRoutingTest, OriginalUrl) {
  struct Case {
    qfHTTP::Headers headers;
    bool webExtension;
    Request::Kind kind;
    const char* want;
  };
  const Case cases[] = {
      {{{"Host", "gw:8111"}}, false, Request::kind_description, "http://gw:8111/WSDL"},
      {{{"Host", "gw"}, {"X-Forwarded-Host", "public.example"}},
       false,
       Request::kind_description,
       "http://public.example/WSDL"},
      {{{"x-original-host", "orig"}, {"X-Original-URL", "/zelmora/WSDL?x=1"}},
       false,
       Request::kind_description,
       "http://orig/zelmora/WSDL"},
      {{}, false, Request::kind_description, "/WSDL"},
      {{{"Host", "iis"}}, true, Request::kind_rest, "http://iis/WSDL?api"},
      {{{"Host", "iis"}}, true, Request::kind_jsonrpc, "http://iis/WSDL?json"},
      {{{"Host", "iis"}}, true, Request::kind_description, "http://iis/WSDL?Soap"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(xmlRouting::originalUrl(c.headers, "/WSDL", c.webExtension, c.kind), c.want);
}

TEST(xmlRoutingTest, ForwardedAddress) {
  struct Case {
    const char* header;
    const char* want;
  };
  const Case cases[] = {
      {"[2001:db8::1]:8443, 10.0.0.1", "[2001:db8::1]:8443"},
      {"10.1.2.3:0", "10.1.2.3"},
      {"10.1.2.3:443", "10.1.2.3:443"},
      {" 10.1.2.3 , 10.9.9.9", "10.1.2.3"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::ffff:10.0.0.7", "10.0.0.7"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"[2001:db8::1]:99999", "2001:db8::1"},
      {"10.1.2.3:http", "10.1.2.3"},
      {"unknown", ""},
      {"0.0.0.0", ""},
      {"", ""},
      {"[2001:db8::1", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(xmlRouting::forwardedAddress(c.header), c.want) << c.header;
}

// These calls use the default, unparsed TrustedForwarders, which trusts nothing. Only the peer
// fallback appends a port, with IPv6 in brackets as in "[::1]:80". Unreadable header text falls
// back to the peer.
TEST(xmlRoutingTest, ClientAddressFallsBackToPeer) {
  const qfIPv6 peer(192, 0, 2, 5);
  EXPECT_EQ(xmlRouting::clientAddress({}, peer, 4000, true), "192.0.2.5:4000");
  EXPECT_EQ(xmlRouting::clientAddress({{"X-Forwarded-For", "10.0.0.1"}}, peer, 4000, true),
            "10.0.0.1");
  EXPECT_EQ(xmlRouting::clientAddress({{"X-Forwarded-For", "10.0.0.1"}}, peer, 4000, false),
            "192.0.2.5:4000");
  EXPECT_EQ(xmlRouting::clientAddress({{"X-Forwarded-For", "garbage"}}, qfIPv6("::1"), 80, true),
            "[::1]:80");
}

TEST(xmlRoutingTest, ForwardedClientIsTheRightMostUntrustedHop) {
  xmlRouting::TrustedForwarders trusted;
  trusted.parse("10.0.0.0/8, 2001:db8:f::/48");
  struct Case {
    const char* header;
    const char* want;
  };
  const Case cases[] = {
      // An appending proxy after a client that wrote its own header.
      {"6.6.6.6, 192.0.2.7", "192.0.2.7"},
      // A trusted forwarder's own entry names the hop before it.
      {"6.6.6.6, 10.0.0.5", "6.6.6.6"},
      {"6.6.6.6, 192.0.2.7, 10.0.0.5", "192.0.2.7"},
      {"6.6.6.6, 192.0.2.7:4431, 10.0.0.5, 10.9.9.9", "192.0.2.7:4431"},
      {"192.0.2.7", "192.0.2.7"},
      {"[2001:db8::1]:8443, [2001:db8:f::2]", "[2001:db8::1]:8443"},
      // Every hop a forwarder we trust: the farthest of them.
      {"10.1.1.1, 10.0.0.5", "10.1.1.1"},
      // Nothing left of an element we cannot read is believed.
      {"6.6.6.6, garbage, 10.0.0.5", "10.0.0.5"},
      {"6.6.6.6, garbage", ""},
      {"192.0.2.7, , 10.0.0.5 ,", "192.0.2.7"},
      {"", ""},
      {" , ", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(xmlRouting::forwardedClient(c.header, trusted), c.want) << c.header;

  const qfIPv6 peer(10, 0, 0, 5);
  EXPECT_EQ(xmlRouting::clientAddress({{"X-Forwarded-For", "6.6.6.6, 10.0.0.7"}}, peer, 80, true,
                                      trusted),
            "6.6.6.6");
  EXPECT_EQ(xmlRouting::clientAddress({{"X-Forwarded-For", "6.6.6.6, 192.0.2.9"}}, peer, 80, true,
                                      trusted),
            "192.0.2.9");
  EXPECT_EQ(
      xmlRouting::clientAddress({{"X-Forwarded-For", "6.6.6.6, junk"}}, peer, 80, true, trusted),
      "10.0.0.5:80");
}

// Both digests are 32 upper-case hexadecimal digits, and an empty body still gets a digest rather
// than the empty result.
TEST(xmlRoutingTest, Etag) {
  EXPECT_EQ(xmlRouting::etag("abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(xmlRouting::etag(""), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(xmlRoutingTest, TrustedForwarders) {
  xmlRouting::TrustedForwarders list;
  std::vector<std::string> rejected;
  list.parse("127.0.0.0/8, ::1 10.1.0.0/16,2001:db8::/32, bogus, 10.0.0.0/33, 10.2.2.2/",
             &rejected);
  EXPECT_EQ(rejected, (std::vector<std::string>{"bogus", "10.0.0.0/33", "10.2.2.2/"}));
  struct Case {
    const char* address;
    bool trusted;
  };
  // "2001:db8::/32" covers 2001:db8:ffff::1 but not 2001:db9::1. A bare "::1" matches only itself,
  // so ::2 is not trusted.
  const Case cases[] = {
      {"127.0.0.1", true},    {"127.255.1.2", true}, {"::1", true},
      {"10.1.200.3", true},   {"10.2.0.1", false},   {"2001:db8:ffff::1", true},
      {"2001:db9::1", false}, {"192.0.2.1", false},  {"::2", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(list.contains(qfIPv6(c.address)), c.trusted) << c.address;

  // The default list trusts loopback of both families and nothing else, and an empty list trusts
  // no address.
  xmlRouting::TrustedForwarders defaults;
  defaults.parse(xmlRouting::TrustedForwarders::kDefault);
  EXPECT_TRUE(defaults.contains(qfIPv6("127.0.0.1")));
  EXPECT_TRUE(defaults.contains(qfIPv6("::1")));
  EXPECT_FALSE(defaults.contains(qfIPv6("10.0.0.1")));

  xmlRouting::TrustedForwarders none;
  none.parse("");
  EXPECT_FALSE(none.contains(qfIPv6("127.0.0.1")));
}

// "corp.example.com." keeps its trailing dot, because only whole "." and ".." segments are
// refused. '/' in the ref stays a separator, while '?', '#', blanks, ':' and CR LF are
// percent-encoded, so the value cannot end a header line or add a query.
TEST(xmlRoutingTest, RestLocationIsTheRefUnderTheRequestsApiRoot) {
  struct Case {
    const char* ref;
    const char* basePath;
    uint16_t version;
    const char* want;
  };
  const Case cases[] = {
      {"dnsZones/12", "", 1, "/api/dnsZones/12"},
      {"dnsZones/12", "/zelmora", 2, "/zelmora/api/v2/dnsZones/12"},
      {"dnsZones/corp.example.com.", "", 1, "/api/dnsZones/corp.example.com."},
      // Nothing a header or a path could be bent by passes unencoded.
      {"users/a b\r\nX-Evil: 1", "", 1, "/api/users/a%20b%0D%0AX-Evil%3A%201"},
      {"ranges/10.0.0.0/24?x#y", "", 1, "/api/ranges/10.0.0.0/24%3Fx%23y"},
      // No path below the root: no Location.
      {"", "", 1, ""},
      {"/etc/passwd", "", 1, ""},
      {"dnsZones/../users", "", 1, ""},
      {"./dnsZones", "", 1, ""},
      {"dnsZones/..", "", 1, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(xmlRouting::restLocation(c.ref, c.basePath, c.version), c.want) << c.ref;
}

} // namespace
