// The gateway's connection handler over an in-memory connection: each request is read,
// routed and answered by handleOne, and the bytes written back are parsed as the client
// would parse them.
#include "qfws/front/myHTTPHandler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "lattix/core/qfErrors.h"
#include "qfws/front/xmlRouting.h"
#include "tests/support/qfTestEndpoint.h"
#include "tests/support/qfTestLog.h"

namespace {

namespace fs = std::filesystem;
using qftest::ScriptEndpoint;

// One parsed reply; headers keep the last value when a name repeats.
struct Response {
  std::string statusLine;
  qfHTTP::Headers headers;
  std::string body;
};

// Splits what was written into responses (an interim 100 counts as one).
std::vector<Response> parseResponses(std::string_view inText) {
  // Each pass takes one head and, when it has a length, its body; whatever is left once no blank
  // line remains is dropped.
  std::vector<Response> responses;
  while (!inText.empty()) {
    const size_t headEnd = inText.find("\r\n\r\n");
    if (headEnd == std::string_view::npos)
      break;
    Response response;
    std::string_view head = inText.substr(0, headEnd);
    // Skips the head and its closing blank line (four bytes).
    inText.remove_prefix(headEnd + 4);
    const size_t lineEnd = head.find("\r\n");
    response.statusLine = head.substr(0, lineEnd);
    // A head with only a status line leaves no header lines to read.
    head = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    while (!head.empty()) {
      const size_t end = head.find("\r\n");
      const std::string_view line = head.substr(0, end);
      const size_t colon = line.find(':');
      // The value starts two characters after the colon, so the parser expects exactly one space
      // after it.
      response.headers[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 2));
      head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
    }
    // A reply without Content-Length, such as the interim 100, gets an empty body and the next
    // reply starts right after its head.
    const auto length = response.headers.find("Content-Length");
    if (length != response.headers.end()) {
      const size_t count = std::stoul(length->second);
      response.body = inText.substr(0, count);
      // The min keeps a body shorter than its stated length from running past the written text.
      inText.remove_prefix(std::min(count, inText.size()));
    }
    responses.push_back(std::move(response));
  }
  return responses;
}

class myHTTPHandlerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The folder name joins the process id and the test name, so tests running at the same time
    // never share files.
    itsDir = fs::path(testing::TempDir()) /
             ("myHTTPHandler-" + std::to_string(getpid()) + "-" +
              testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run that was cut short may have left.
    fs::remove_all(itsDir);
    fs::create_directories(itsDir / "web" / "sub");
    fs::create_directories(itsDir / "doc");
    write(itsDir / "web" / "index.html", "<p>home</p>");
    write(itsDir / "web" / "data.xml", "<a/>");
    write(itsDir / "web" / "sub" / "index.html", "<p>sub</p>");
    write(itsDir / "web" / "plain.unknownext", "x");
    write(itsDir / "secret.txt", "secret");
    write(itsDir / "doc" / "page.html", "<p>doc</p>");
    // The links probe how the static file server contains its folder: links to a file or folder
    // outside it (absolute or relative), links inside it, and a folder whose index is a link that
    // leads out.
    fs::create_symlink(itsDir / "secret.txt", itsDir / "web" / "out-link");
    fs::create_symlink(itsDir, itsDir / "web" / "out-dir");
    fs::create_symlink(itsDir / "web" / "data.xml", itsDir / "web" / "in-link.xml");
    fs::create_symlink("data.xml", itsDir / "web" / "relative-link.xml");
    fs::create_symlink("../secret.txt", itsDir / "web" / "relative-out");
    fs::create_symlink(itsDir / "web" / "sub", itsDir / "web" / "in-dir");
    fs::create_directories(itsDir / "web" / "leak");
    fs::create_symlink(itsDir / "secret.txt", itsDir / "web" / "leak" / "index.html");
    // ClientAddressTrustsOnlyListedForwarders relies on this default list trusting the loopback
    // peer used by exchange.
    itsSettings.trustedForwarders.parse(xmlRouting::TrustedForwarders::kDefault);
  }
  void TearDown() override { fs::remove_all(itsDir); }

  static void write(const fs::path& inPath, const std::string& inText) {
    std::ofstream(inPath, std::ios::binary) << inText;
  }

  // Runs handleOne until it asks to close (at most inMaxRequests times); returns what was
  // written.
  std::vector<Response> exchange(const std::string& inRequests, int inMaxRequests = 1,
                                 qfIPv6 inPeer = qfIPv6(127, 0, 0, 1)) {
    // Port 40000 is the peer port that appears in client addresses taken from the connection.
    auto endpoint = std::make_unique<ScriptEndpoint>(inRequests, inPeer, 40000);
    ScriptEndpoint* script = endpoint.get();
    // Each exchange builds a fresh handler, which copies or reads itsSettings at construction, so
    // a setting changed before exchange takes effect; itsCore is shared by every exchange in one
    // test.
    itsHandler = std::make_unique<myHTTPHandler>(std::move(endpoint), itsSettings, itsCore);
    itsKeptOpen = true;
    // Stops at the first handleOne that returns false, meaning the connection should close, or
    // after inMaxRequests requests.
    for (int i = 0; i < inMaxRequests && itsKeptOpen; ++i)
      itsKeptOpen = itsHandler->handleOne();
    // Flushes so every written byte is in itsWritten before parsing.
    itsHandler->connection().flush();
    return parseResponses(script->itsWritten);
  }

  Response one(const std::string& inRequest) {
    std::vector<Response> responses = exchange(inRequest);
    // Exactly one reply is expected for one request; an interim 100 would count as a second.
    EXPECT_EQ(responses.size(), 1u) << inRequest;
    return responses.empty() ? Response() : responses.front();
  }

  fs::path itsDir;
  xmlGatewaySettings itsSettings;
  xmlSessionSettings itsSessionSettings;
  // itsSessionSettings is declared first, so it is constructed before itsCore uses it.
  xmlGatewayCore itsCore{itsSessionSettings};
  std::unique_ptr<myHTTPHandler> itsHandler;
  bool itsKeptOpen = false;
};

TEST_F(myHTTPHandlerTest, RoutesByKind) {
  struct Case {
    const char* request;
    const char* statusLine;
    const char* contentType; // null: not checked
    const char* bodyPart;    // "" for an empty body
  };
  // One case per routing branch: missing web directory, description with a wrong method,
  // documentation without a folder, static POST, SOAP and JSON-RPC faults, and REST in both path
  // forms, which fails without a session.
  const Case cases[] = {
      {"GET /index.html HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "text/xml; charset=utf-8", ""},
      {"PUT /WSDL HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 501 Not Implemented", nullptr,
       ""},
      {"POST /WSDLDoc HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 501 Not Implemented",
       nullptr, ""},
      {"GET /api/doc/x HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Not Implemented", nullptr, ""},
      {"POST /index.html HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 501 Not Implemented",
       nullptr, ""},
      {"POST /Soap HTTP/1.1\r\nContent-Length: 4\r\n\r\n<x/>", "HTTP/1.1 200 OK",
       "text/xml; charset=utf-8", "<faultcode>soap:Client</faultcode>"},
      {"POST /json HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request", "application/json; charset=utf-8",
       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":32600,"},
      // REST without a session.
      {"GET /api/v2/Users HTTP/1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized",
       "application/json; charset=utf-8", "{\"error\":{\"code\":5002,"},
      {"GET /_qfwebext/qfwebext.dll?/api/Users?limit=5 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 401 Unauthorized", "application/json; charset=utf-8", "{\"error\":"},
  };
  for (const Case& c : cases) {
    Response r = one(c.request);
    EXPECT_EQ(r.statusLine, c.statusLine) << c.request;
    if (c.contentType) {
      EXPECT_EQ(r.headers["Content-Type"], c.contentType) << c.request;
    }
    // An empty expected part means the body must be empty, not merely contain "".
    if (*c.bodyPart == '\0') {
      EXPECT_EQ(r.body, "") << c.request;
    } else {
      EXPECT_NE(r.body.find(c.bodyPart), std::string::npos) << c.request << r.body;
    }
    // Every reply's length must match the body that was actually sent.
    EXPECT_EQ(r.headers["Content-Length"], std::to_string(r.body.size())) << c.request;
    EXPECT_EQ(r.headers["Server"], "qfHTTPServer/1.1");
  }
}

TEST_F(myHTTPHandlerTest, RequestRepliesCarryCacheHeadersAndETag) {
  const Response first = one("POST /Soap HTTP/1.1\r\nContent-Length: 4\r\n\r\n<x/>");
  ASSERT_EQ(first.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(first.headers.at("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(first.headers.at("Pragma"), "no-cache");
  EXPECT_EQ(first.headers.at("Expires"), "0");
  // The tag must be the etag of the body exactly as sent.
  EXPECT_EQ(first.headers.at("ETag"), xmlRouting::etag(first.body));

  const std::string tag = first.headers.at("ETag");
  std::string lower = tag;
  // Lower-casing the tag checks that the If-None-Match comparison ignores letter case.
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  const Response second =
      one("POST /Soap HTTP/1.1\r\nIf-None-Match: " + lower + "\r\nContent-Length: 4\r\n\r\n<x/>");
  EXPECT_EQ(second.statusLine, "HTTP/1.1 304 Not Modified");
  EXPECT_EQ(second.headers.at("Content-Length"), "0");
  EXPECT_EQ(second.body, "");

  // PUT and DELETE replies get no ETag.
  const Response put = one("PUT /api/Users HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  // PUT replies get no ETag even when they carry a body.
  EXPECT_EQ(put.headers.count("ETag"), 0u);
}

TEST_F(myHTTPHandlerTest, ApiRepliesAllowAnyOriginAsThePreflightPromises) {
  for (const char* request : {"POST /Soap HTTP/1.1\r\nContent-Length: 4\r\n\r\n<x/>",
                              "POST /json HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
                              "GET /api/v2/dnsZones HTTP/1.1\r\n\r\n",
                              "PUT /api/Users HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}) {
    const Response r = one(request);
    const auto origin = r.headers.find("Access-Control-Allow-Origin");
    ASSERT_NE(origin, r.headers.end()) << request;
    EXPECT_EQ(origin->second, "*") << request;
    // Any origin may read the reply, but the credentials header is never sent, so a browser keeps
    // its stored credentials out of the call.
    EXPECT_EQ(r.headers.count("Access-Control-Allow-Credentials"), 0u) << request;
  }
}

TEST_F(myHTTPHandlerTest, OptionsIsAPreflightOnAnyPath) {
  // Root, API, SOAP and unknown paths all get the same pre-flight answer.
  for (const char* path : {"/", "/Soap", "/api/Users", "/nothing/here"}) {
    Response r = one(std::string("OPTIONS ") + path + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << path;
    EXPECT_EQ(r.headers["Access-Control-Allow-Headers"], "Content-Type, Authorization");
    EXPECT_EQ(r.headers["Access-Control-Allow-Methods"], "OPTIONS, GET, PUT, POST, DELETE");
    EXPECT_EQ(r.headers["Access-Control-Allow-Origin"], "*");
    // The length of 0 is the one route preset; the pre-flight adds no body.
    EXPECT_EQ(r.headers["Content-Length"], "0");
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(myHTTPHandlerTest, StaticWebFiles) {
  // Set before one() builds the handler, since the handler copies the directory when it is built.
  itsSettings.webDirectory = (itsDir / "web").string();
  struct Case {
    const char* target;
    const char* statusLine;
    const char* contentType;
    const char* body;
    const char* location; // null: none
  };
  // The cases cover folder redirects, case-sensitive names, content types by extension, encoded
  // dots and separators, null bytes and links that leave or stay inside the folder.
  const Case cases[] = {
      {"/index.html", "HTTP/1.1 200 OK", "text/html", "<p>home</p>", nullptr},
      {"/", "HTTP/1.1 200 OK", "text/html", "<p>home</p>", nullptr},
      {"/sub", "HTTP/1.1 301 ", "text/html", "", "/sub/"},
      {"/sub/", "HTTP/1.1 200 OK", "text/html", "<p>sub</p>", nullptr},
      {"/data.xml", "HTTP/1.1 200 OK", "application/vnd.ms-excel", "<a/>", nullptr},
      {"/DATA.XML", "HTTP/1.1 404 Not Found", "text/html", "", nullptr},
      {"/plain.unknownext", "HTTP/1.1 200 OK", "text/html", "x", nullptr},
      {"/in-link.xml", "HTTP/1.1 200 OK", "application/vnd.ms-excel", "<a/>", nullptr},
      {"/missing.png", "HTTP/1.1 404 Not Found", "text/html", "", nullptr},
      // Paths that would leave the folder.
      {"/../secret.txt", "HTTP/1.1 404 Not Found", "text/html", "", nullptr},
      {"/sub/%2e%2e/%2E%2E/secret.txt", "HTTP/1.1 404 Not Found", "text/html", "", nullptr},
      {"/sub/..%2f..%2fsecret.txt", "HTTP/1.1 404 Not Found", "text/html", "", nullptr},
      {"/..%5csecret.txt", "HTTP/1.1 404 Not Found", "text/html", "", nullptr},
      {"/index.html%00.png", "HTTP/1.1 404 Not Found", "text/html", "", nullptr},
      // A separator sent encoded is refused, whatever the decoded path names; in the query
      // it is only data.
      {"/sub%2Findex.html", "HTTP/1.1 404 Not Found", "text/html", "", nullptr},
      {"/sub%2findex.html", "HTTP/1.1 404 Not Found", "text/html", "", nullptr},
      {"/sub%5Cindex.html", "HTTP/1.1 404 Not Found", "text/html", "", nullptr},
      {"/index.html?next=%2Fsub%2F", "HTTP/1.1 200 OK", "text/html", "<p>home</p>", nullptr},
      {"/sub/index%2ehtml", "HTTP/1.1 200 OK", "text/html", "<p>sub</p>", nullptr},
      {"/out-link", "HTTP/1.1 404 Not Found", "text/html", "", nullptr},
      {"/out-dir/secret.txt", "HTTP/1.1 404 Not Found", "text/html", "", nullptr},
      {"/out-dir/", "HTTP/1.1 404 Not Found", "text/html", "", nullptr},
      {"/relative-out", "HTTP/1.1 404 Not Found", "text/html", "", nullptr},
      {"/leak/", "HTTP/1.1 404 Not Found", "text/html", "", nullptr},
      // Links that stay inside the folder are followed.
      {"/relative-link.xml", "HTTP/1.1 200 OK", "application/vnd.ms-excel", "<a/>", nullptr},
      {"/in-dir/index.html", "HTTP/1.1 200 OK", "text/html", "<p>sub</p>", nullptr},
      {"/in-dir/", "HTTP/1.1 200 OK", "text/html", "<p>sub</p>", nullptr},
      {"/in-dir", "HTTP/1.1 301 ", "text/html", "", "/in-dir/"},
  };
  for (const Case& c : cases) {
    Response r = one(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.statusLine, c.statusLine) << c.target;
    EXPECT_EQ(r.headers["Content-Type"], c.contentType) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    // Static replies also carry the any-origin header.
    EXPECT_EQ(r.headers["Access-Control-Allow-Origin"], "*") << c.target;
    if (c.location) {
      EXPECT_EQ(r.headers["Location"], c.location) << c.target;
    }
  }
}

TEST_F(myHTTPHandlerTest, DocumentationFiles) {
  itsSettings.documentationPath = (itsDir / "doc").string();
  EXPECT_EQ(one("GET /api/doc/page.html HTTP/1.1\r\n\r\n").body, "<p>doc</p>");
  Response folder = one("GET /api/doc HTTP/1.1\r\n\r\n");
  // The redirect's status line ends with an empty reason phrase.
  EXPECT_EQ(folder.statusLine, "HTTP/1.1 301 ");
  EXPECT_EQ(folder.headers["Location"], "/api/doc/");
  EXPECT_EQ(one("GET /api/doc/../secret.txt HTTP/1.1\r\n\r\n").statusLine,
            "HTTP/1.1 404 Not Found");
  // An encoded slash after the documentation prefix is refused as it is for static files.
  EXPECT_EQ(one("GET /api/doc%2Fpage.html HTTP/1.1\r\n\r\n").statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(one("POST /api/doc/page.html HTTP/1.1\r\nContent-Length: 0\r\n\r\n").statusLine,
            "HTTP/1.1 501 Not Implemented");
}

TEST_F(myHTTPHandlerTest, ClientAddressTrustsOnlyListedForwarders) {
  const std::string request =
      "POST /Soap HTTP/1.1\r\nX-Forwarded-For: 10.1.2.3:8080, 10.9.9.9\r\nContent-Length: "
      "4\r\n\r\n<x/>";
  // The right-most hop that is not a trusted forwarder: what came before it is the client's
  // own claim.
  exchange(request);
  // With the loopback peer trusted, the right-most untrusted hop is the client, so both addresses
  // are the last hop.
  EXPECT_EQ(itsHandler->connectionInfo().clientAddress, "10.9.9.9");
  EXPECT_EQ(itsHandler->connectionInfo().loggedClientAddress, "10.9.9.9");

  exchange(request, 1, qfIPv6(192, 0, 2, 7));
  // An untrusted peer gets its own address and port as clientAddress, while the logged address
  // still follows the forwarded header.
  EXPECT_EQ(itsHandler->connectionInfo().clientAddress, "192.0.2.7:40000");
  EXPECT_EQ(itsHandler->connectionInfo().loggedClientAddress, "10.9.9.9");

  itsSettings.trustedForwarders.parse("127.0.0.0/8, 10.9.9.9");
  exchange(request);
  // Trusting the last hop as well moves the client one hop left, and that hop's port is kept.
  EXPECT_EQ(itsHandler->connectionInfo().clientAddress, "10.1.2.3:8080");
  EXPECT_EQ(itsHandler->connectionInfo().loggedClientAddress, "10.1.2.3:8080");

  itsSettings.trustedForwarders.parse("");
  exchange(request);
  // An empty list trusts no peer, so the connection's own address and port are used.
  EXPECT_EQ(itsHandler->connectionInfo().clientAddress, "127.0.0.1:40000");
  // A path without a version yields API version 1.
  EXPECT_EQ(itsHandler->connectionInfo().apiVersion, 1);
}

TEST_F(myHTTPHandlerTest, ClientKindAndApiVersion) {
  exchange("GET /api/v2/Users HTTP/1.1\r\nx-qf-agent: zelmora web app 5.1\r\n\r\n");
  // The lower-case agent still matches, and "/api/v2" yields version 2.
  EXPECT_EQ(itsHandler->connectionInfo().clientKind, 3);
  EXPECT_EQ(itsHandler->connectionInfo().apiVersion, 2);
  exchange("POST /Soap HTTP/1.1\r\nContent-Length: 4\r\n\r\n<x/>");
  // A request without a matching agent header leaves the client kind at 6 in the tests.
  EXPECT_EQ(itsHandler->connectionInfo().clientKind, 6);
}

TEST_F(myHTTPHandlerTest, ConnectionRules) {
  // Two requests on one connection, the second asking to close.
  std::vector<Response> two =
      exchange("OPTIONS / HTTP/1.1\r\n\r\nOPTIONS / HTTP/1.1\r\nConnection: close\r\n\r\n", 5);
  ASSERT_EQ(two.size(), 2u);
  // Only the reply to the request that asked to close names the closing.
  EXPECT_EQ(two[0].headers.count("Connection"), 0u);
  EXPECT_EQ(two[1].headers["Connection"], "close");
  EXPECT_FALSE(itsKeptOpen);

  // HTTP/1.0 without keep-alive closes after one reply.
  std::vector<Response> old = exchange("OPTIONS / HTTP/1.0\r\n\r\n", 5);
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].headers["Connection"], "close");
  EXPECT_FALSE(itsKeptOpen);

  // Expect: 100-continue gets the interim line first, and keeps the connection open even
  // when the request asked to close.
  std::vector<Response> expect = exchange(
      "POST /Soap HTTP/1.0\r\nExpect: 100-Continue\r\nConnection: close\r\nContent-Length: "
      "4\r\n\r\n<x/>");
  // The interim 100 has no headers and is followed by the final reply.
  ASSERT_EQ(expect.size(), 2u);
  EXPECT_EQ(expect[0].statusLine, "HTTP/1.1 100 Continue");
  EXPECT_EQ(expect[0].headers.size(), 0u);
  EXPECT_EQ(expect[1].statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(expect[1].headers.count("Connection"), 0u);
  EXPECT_TRUE(itsKeptOpen);
}

TEST_F(myHTTPHandlerTest, ReadFailuresTravelInTheStatusLine) {
  struct Case {
    std::string request;
    const char* statusLine;
  };
  // Both limits are 1 KiB, so a 1025-byte body and an 1100-byte header line are refused.
  itsSettings.maxHeaderSize = 1;
  itsSettings.maxContentSize = 1;
  const Case cases[] = {
      {"HEAD / HTTP/1.1\r\n\r\n", "HTTP/1.1 500 Request <HEAD> not supported."},
      {"GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 500 Version HTTP/2.0 is not supported."},
      {"POST /Soap HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n",
       "HTTP/1.1 500 Content-Length field is corrupt."},
      {"POST /Soap HTTP/1.1\r\nContent-Length: 1025\r\n\r\n",
       "HTTP/1.1 500 Request is too large to accept."},
      {"GET / HTTP/1.1\r\nX-Long: " + std::string(1100, 'a') + "\r\n\r\n",
       "HTTP/1.1 500 Request Entity Too Large."},
  };
  for (const Case& c : cases) {
    // Up to three requests are allowed, but each failure yields one reply and closes the
    // connection.
    std::vector<Response> r = exchange(c.request, 3);
    ASSERT_EQ(r.size(), 1u) << c.request.substr(0, 40);
    EXPECT_EQ(r[0].statusLine, c.statusLine);
    EXPECT_EQ(r[0].headers["Content-Length"], "0");
    EXPECT_EQ(r[0].body, "");
    EXPECT_FALSE(itsKeptOpen);
  }
  // A connection that ends before a request line is closed without a word.
  EXPECT_TRUE(exchange("").empty());
  EXPECT_TRUE(exchange("\r\n").empty());
}

TEST_F(myHTTPHandlerTest, RefusalsAreLoggedOnceWithThePeersAddress) {
  std::string head = "GET / HTTP/1.1\r\n";
  // The loop adds one field more than the default header field limit, since it runs from 0 to the
  // limit inclusive.
  for (size_t i = 0; i <= qfHTTP::kDefaultHeaderFieldLimit; ++i)
    head += "X-" + std::to_string(i) + ": v\r\n";
  qftest::LogCapture log;
  std::vector<Response> r = exchange(head + "\r\n", 3, qfIPv6(192, 0, 2, 44));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].statusLine, "HTTP/1.1 431 Request Header Fields Too Large.");
  EXPECT_FALSE(itsKeptOpen);
  // The refusal is logged exactly once, with the peer's address.
  EXPECT_EQ(log.countContaining(
                "Refused a request from [192.0.2.44]: 431 Request Header Fields Too Large"),
            1u)
      << log.all();
}

TEST_F(myHTTPHandlerTest, HeadAndBodyDeadlinesFollowTheReadTimeout) {
  itsSettings.readTimeout = 1234;
  exchange("OPTIONS / HTTP/1.1\r\n\r\n");
  // One readTimeout sets the connection's timeout and both the head and body deadlines.
  EXPECT_EQ(itsHandler->connection().timeout(), 1234);
  EXPECT_EQ(itsHandler->headTimeout(), 1234);
  EXPECT_EQ(itsHandler->bodyTimeout(), 1234);
}

TEST_F(myHTTPHandlerTest, CrossSiteRequestsWithCredentialsAreRefused) {
  itsSettings.basicEnabled = true;
  itsSettings.allowedOrigins = {"https://app.example"};
  // Basic credentials make the request one that carries HTTP credentials, which the cross-site
  // check examines.
  const std::string basic = "Authorization: Basic " + qfHTTP::base64Encode("admin:pw") + "\r\n";
  const std::string body = "{\"jsonrpc\":\"2.0\",\"method\":\"GetDNSZones\",\"id\":1}";
  const auto post = [&body](const std::string& inHeaders) {
    // text/plain is a content type a browser may send across sites without a pre-flight, so only
    // the Origin check stands in the way.
    return "POST /json HTTP/1.1\r\nHost: gw:8111\r\nContent-Type: text/plain\r\n" + inHeaders +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Case {
    std::string request;
    bool refused;
  };
  // Foreign and "null" origins are refused on JSON-RPC, REST and SOAP; the gateway's own host, an
  // allowed origin, no Origin at all, and no credentials are let through.
  const Case cases[] = {
      {post(basic + "Origin: http://evil.example\r\n"), true},
      {post(basic + "Origin: null\r\n"), true},
      {"PUT /api/Users/1 HTTP/1.1\r\nHost: gw:8111\r\n" + basic +
           "Origin: http://evil.example\r\nContent-Length: 2\r\n\r\n{}",
       true},
      {"POST /Soap HTTP/1.1\r\nHost: gw:8111\r\n" + basic +
           "Origin: http://evil.example\r\nContent-Length: 4\r\n\r\n<x/>",
       true},
      // The gateway's own pages, allowed sites, clients that name no origin.
      {post(basic + "Origin: http://gw:8111\r\n"), false},
      {post(basic + "Origin: https://app.example\r\n"), false},
      {post(basic), false},
      // Without HTTP credentials nothing is borrowed from the browser.
      {post("Origin: http://evil.example\r\n"), false},
  };
  for (const Case& c : cases) {
    qftest::LogCapture log;
    const Response r = one(c.request);
    if (c.refused) {
      EXPECT_EQ(r.statusLine, "HTTP/1.1 403 Forbidden") << c.request;
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(
          log.countContaining("Refused a cross-site request with credentials from [127.0.0.1]"), 1u)
          << log.all();
      // Nothing ran: no session was looked for or opened.
      EXPECT_EQ(itsHandler->connectionInfo().authType, xmlAuthentication::none);
    } else {
      EXPECT_NE(r.statusLine, "HTTP/1.1 403 Forbidden") << c.request;
      EXPECT_EQ(log.countContaining("Refused a cross-site request"), 0u) << log.all();
    }
  }
}

TEST_F(myHTTPHandlerTest, ChunkedBody) {
  Response r =
      one("POST /json HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_NE(r.body.find("\"jsonrpc\":\"2.0\""), std::string::npos);
}

TEST(qfHTTPHandlerDefaults, DateHeaderFollowsTheThreadsDateOrder) {
  // The Date header's format follows the calling thread's date order.
  qfThread* self = qfThread::currentThread();
  const uint16_t saved = self->dateOrder();
  self->setDateOrder(1);
  EXPECT_TRUE(::testing::internal::RE::FullMatch(
      qfHTTPHandler::defaultHeaders()["Date"],
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [1-9][0-9]?, [0-9]{4} "
      "[0-9]{2}:[0-9]{2}:[0-9]{2}"));
  self->setDateOrder(2);
  EXPECT_TRUE(::testing::internal::RE::FullMatch(qfHTTPHandler::defaultHeaders()["Date"],
                                                 "[0-9]{4}-[0-9]{2}-[0-9]{2} "
                                                 "[0-9]{2}:[0-9]{2}:[0-9]{2}"));
  // The saved order is restored so later tests on this thread see it unchanged.
  self->setDateOrder(saved);
  const qfHTTP::Headers headers = qfHTTPHandler::defaultHeaders();
  EXPECT_EQ(headers.at("Server"), "qfHTTPServer/1.1");
  EXPECT_EQ(headers.at("Content-Length"), "0");
  // The defaults hold exactly three headers: Date, Server and Content-Length.
  EXPECT_EQ(headers.size(), 3u);
}

} // namespace
