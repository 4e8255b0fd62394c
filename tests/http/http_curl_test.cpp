// The gateway as curl users meet it: static files and the documentation folder, connection
// reuse, HTTP/1.0, Expect, ETag and 304, refused methods, and paths that would leave the
// web folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/http/httpTestSupport.h"

namespace {

using httptest::Gateway;
using ::testing::HasSubstr;
using ::testing::Not;

std::string curl(const std::string& inArguments, int* outStatus = nullptr) {
  // The command runs through a shell, so quotes in inArguments are shell quotes. stderr is merged
  // into the result, which is how the -v checks see curl's verbose lines. --max-time bounds each
  // call at 20 seconds.
  return qftest::runCommand("curl -s --max-time 20 " + inArguments + " 2>&1", outStatus);
}

class HttpCurlTest : public ::testing::Test {
protected:
  // Runs once for the suite, so a machine without curl gets one clear message.
  static void SetUpTestSuite() {
    int status = -1;
    qftest::runCommand("curl --version >/dev/null 2>&1", &status);
    ASSERT_EQ(status, 0) << "curl is not installed (scripts/install-deps installs it)";
  }

  // A gateway with a web folder (index page, a stylesheet, a sub folder) and a
  // documentation folder in its data folder.
  std::unique_ptr<Gateway> startWithFolders() {
    // The folders are kept in members so TearDown removes them even when a test stops early.
    itsWeb = qftest::makeTempDir("http-curl-web");
    std::filesystem::create_directories(itsWeb + "/sub");
    std::ofstream(itsWeb + "/index.html") << "<p>home</p>";
    std::ofstream(itsWeb + "/site.css") << "p{}";
    std::ofstream(itsWeb + "/sub/index.html") << "<p>sub</p>";
    itsOutside = qftest::makeTempDir("http-curl-outside");
    std::ofstream(itsOutside + "/secret.txt") << "secret";
    std::filesystem::create_symlink(itsOutside + "/secret.txt", itsWeb + "/link.txt");
    // The gateway has already started when the next line creates doc. The DocumentationFolder test
    // depends on this order.
    auto gateway = std::make_unique<Gateway>("curl", "", std::vector<std::string>{"-web", itsWeb});
    std::filesystem::create_directories(gateway->dir() + "/doc");
    return gateway;
  }

  // Removes only the folders startWithFolders made; each Gateway's own data folder goes with its
  // destructor. Removal errors are ignored.
  void TearDown() override {
    std::error_code error;
    if (!itsWeb.empty())
      std::filesystem::remove_all(itsWeb, error);
    if (!itsOutside.empty())
      std::filesystem::remove_all(itsOutside, error);
  }

  std::string itsWeb;
  std::string itsOutside;
};

TEST_F(HttpCurlTest, StaticFilesAndConnectionReuse) {
  auto gateway = startWithFolders();
  ASSERT_TRUE(gateway->ready()) << gateway->process().errors();
  EXPECT_EQ(curl(gateway->url("/index.html")), "<p>home</p>");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code} %{content_type}' " + gateway->url("/site.css")),
            "200 text/css");
  // -L follows the gateway's redirect from /sub to the index page of the sub folder.
  EXPECT_EQ(curl("-L " + gateway->url("/sub")), "<p>sub</p>");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + gateway->url("/missing.html")), "404");

  // Two URLs in one run share the connection.
  const std::string verbose = curl("-v -o /dev/null -o /dev/null " + gateway->url("/index.html") +
                                   " " + gateway->url("/site.css"));
  // Both URLs are fetched in one curl run. This verbose line appears only when the gateway kept
  // the first connection open.
  EXPECT_THAT(verbose, HasSubstr("Re-using existing connection"));

  // HTTP/1.0 is answered and the connection closed.
  const std::string old = curl("-0 -i " + gateway->url("/index.html"));
  // -0 makes curl speak HTTP/1.0; the answer still has a 1.1 status line.
  EXPECT_THAT(old, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(old, HasSubstr("Connection: close"));
}

TEST_F(HttpCurlTest, PathsOutsideTheWebFolderAnswer404) {
  auto gateway = startWithFolders();
  ASSERT_TRUE(gateway->ready()) << gateway->process().errors();
  // The paths cover plain "..", percent-encoded dots, a symlink out of the folder and encoded
  // slashes.
  for (const char* path : {"/../../../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/link.txt",
                           "/sub/..%2f..%2f..%2fetc%2fpasswd"}) {
    // --path-as-is stops curl from collapsing the dots itself, so the gateway sees the raw path.
    // -w appends a newline and the status after the body, so "\n404" means an empty body and a
    // 404.
    const std::string answer = curl("--path-as-is -w '\n%{http_code}' " + gateway->url(path));
    EXPECT_EQ(answer, "\n404") << path;
  }
}

TEST_F(HttpCurlTest, DocumentationFolder) {
  auto gateway = startWithFolders();
  ASSERT_TRUE(gateway->ready()) << gateway->process().errors();
  // The documentation folder is found at start-up; this gateway started before it existed.
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + gateway->url("/api/doc/")), "501");
  // Stops the first gateway before the second is started by hand; its destructor removes its data
  // folder.
  gateway.reset();

  const std::string data = qftest::makeTempDir("http-curl-doc");
  std::filesystem::create_directories(data + "/doc");
  std::ofstream(data + "/doc/index.html") << "<p>api</p>";
  const uint16_t port = qftest::freePort();
  // The gateway is started directly rather than through Gateway, so that doc and its index page
  // exist before the process starts.
  qfChildProcess process(QF_GATEWAY_PATH, {"-f", "-p", std::to_string(port), "-d", data, "-ll5"});
  ASSERT_TRUE(process.waitForError("Listening started on port [" + std::to_string(port) + "]."));
  EXPECT_THAT(process.errors(), HasSubstr("Documentation path: \"" + data + "/doc\""));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Both the /api/doc and /api/v2/doc paths redirect to the same index page.
  EXPECT_EQ(curl("-L " + base + "/api/doc"), "<p>api</p>");
  EXPECT_EQ(curl("-L " + base + "/api/v2/doc"), "<p>api</p>");
  process.signal(SIGINT);
  // SIGINT must give a clean exit with code 0.
  EXPECT_EQ(process.wait(), 0);
  // The throwing overload of remove_all turns a failed cleanup into a test error.
  std::filesystem::remove_all(data);
}

TEST_F(HttpCurlTest, RequestsETagAndRefusals) {
  Gateway gateway("curl-requests");
  ASSERT_TRUE(gateway.ready()) << gateway.process().errors();
  const std::string soap = gateway.url("/Soap");

  // -d makes this a POST with the body "<x/>". The answer must carry an ETag for the next request
  // to send back.
  const std::string first = curl("-i -d '<x/>' -H 'Content-Type: text/xml' " + soap);
  EXPECT_THAT(first, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(first, HasSubstr("Cache-Control: no-cache, no-store, must-revalidate"));
  const size_t tagAt = first.find("ETag: ");
  ASSERT_NE(tagAt, std::string::npos) << first;
  // Takes the 32 characters after "ETag: " as the tag. Sending it back in If-None-Match must give
  // 304 with no body.
  const std::string tag = first.substr(tagAt + 6, 32);
  const std::string again =
      curl("-i -d '<x/>' -H 'Content-Type: text/xml' -H 'If-None-Match: " + tag + "' " + soap);
  EXPECT_THAT(again, HasSubstr("HTTP/1.1 304 Not Modified"));
  EXPECT_THAT(again, HasSubstr("Content-Length: 0"));
  EXPECT_THAT(again, Not(HasSubstr("<soap:Envelope")));

  // Expect: 100-continue with curl: curl holds the body back until the interim line comes
  // (or its expect time-out passes, which it reports), then gets the answer.
  const std::string bodyFile = qftest::makeTempDir("http-curl-expect") + "/body.json";
  // The body is 256 × 1024 spaces between two braces: 262146 bytes, sent unchanged by
  // --data-binary.
  std::ofstream(bodyFile) << "{" << std::string(256 * 1024, ' ') << "}";
  const std::string expect =
      curl("-v --expect100-timeout 15 -H 'Expect: 100-continue' -H 'Content-Type: "
           "application/json' --data-binary @" +
           bodyFile + " " + gateway.url("/json"));
  EXPECT_THAT(expect, HasSubstr("< HTTP/1.1 100 Continue"));
  // curl prints this line when it gives up waiting for the interim answer, so its absence shows
  // the 100 came within 15 seconds.
  EXPECT_THAT(expect, Not(HasSubstr("Done waiting for 100-continue")));
  EXPECT_THAT(expect, HasSubstr("< HTTP/1.1 400 Bad Request"));
  // The 400 answer carries a JSON-RPC error, so the body reached the JSON handler after the
  // interim line.
  EXPECT_THAT(expect, HasSubstr("\"jsonrpc\":\"2.0\""));
  std::filesystem::remove_all(std::filesystem::path(bodyFile).parent_path());

  // -I sends HEAD, which is refused with the reason in the status line.
  EXPECT_THAT(curl("-I " + gateway.url("/")),
              HasSubstr("HTTP/1.1 500 Request <HEAD> not supported."));
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -X PUT " + gateway.url("/WSDL")), "501");
  // This gateway was started without -web, so static paths answer 404.
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + gateway.url("/index.html")), "404");
  const std::string options = curl("-i -X OPTIONS " + gateway.url("/api/Users"));
  // OPTIONS on an /api path answers with the methods that path allows.
  EXPECT_THAT(options, HasSubstr("Access-Control-Allow-Methods: OPTIONS, GET, PUT, POST, DELETE"));
}

} // namespace
