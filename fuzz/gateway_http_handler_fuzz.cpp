// Feeds an arbitrary byte stream to the gateway's connection handler as one client
// connection: every request is read, routed (static and documentation files, descriptions,
// the request operation, pre-flights) and answered, until the handler closes the connection.
// What the handler writes must parse as HTTP responses: one status line each, well-formed
// header lines, a body exactly as long as its Content-Length. Nothing outside the web and
// documentation folders may ever be served: a file there holds a marker that must never
// appear in the output unless the input itself carried it.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/qfFuzzAccept.h"
#include "fuzz/qfMemoryEndpoint.h"
#include "lattix/core/qfInfoLog.h"
#include "qfws/front/myHTTPHandler.h"

namespace {

constexpr std::string_view kMarker = "OUTSIDE-MARKER-7f3a";

void check(bool inCondition) {
  if (!inCondition)
    __builtin_trap();
}

class CollectingEndpoint : public qfMemoryEndpoint {
public:
  using qfMemoryEndpoint::qfMemoryEndpoint;
  uint16_t rawWrite(const void* inData, size_t inCount) override {
    itsWritten.append(static_cast<const char*>(inData), inCount);
    return qfMemoryEndpoint::rawWrite(inData, inCount);
  }
  std::string itsWritten;
};

// The folders the handler serves from, made once: a web folder and a documentation folder
// with a few files, links that point inside and outside, and the marked file outside.
const xmlGatewaySettings& settings() {
  static const xmlGatewaySettings settings = [] {
    namespace fs = std::filesystem;
    const fs::path root =
        fs::temp_directory_path() / ("gateway_http_handler_fuzz-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "web" / "sub");
    fs::create_directories(root / "data" / "doc");
    std::ofstream(root / "secret.txt") << kMarker;
    std::ofstream(root / "web" / "index.html") << "<p>home</p>";
    std::ofstream(root / "web" / "a.txt") << "a";
    std::ofstream(root / "web" / "sub" / "index.html") << "<p>sub</p>";
    std::ofstream(root / "data" / "doc" / "index.html") << "<p>doc</p>";
    fs::create_symlink(root / "secret.txt", root / "web" / "out");
    fs::create_symlink(root, root / "web" / "up");
    fs::create_symlink(root / "web" / "a.txt", root / "web" / "in");
    xmlGatewaySettings result;
    result.webDirectory = (root / "web").string();
    result.documentationPath = (root / "data" / "doc").string();
    result.basePath = "/base";
    result.authorizationHeader = "Basic realm=\"Zelmora\"";
    result.maxContentSize = 1024; // KiB: as large as the longest input make fuzz gives
    result.trustedForwarders.parse(xmlRouting::TrustedForwarders::kDefault);
    return result;
  }();
  return settings;
}

// Walks the written bytes response by response.
void checkResponses(std::string_view inText, std::string_view inInput) {
  // Error texts may quote the request, so the marker counts only when the input lacks it.
  if (inInput.find(kMarker) == std::string_view::npos)
    check(inText.find(kMarker) == std::string_view::npos);
  while (!inText.empty()) {
    check(inText.substr(0, 9) == "HTTP/1.1 ");
    const size_t headEnd = inText.find("\r\n\r\n");
    check(headEnd != std::string_view::npos);
    const std::string_view head = inText.substr(0, headEnd + 2);
    inText.remove_prefix(headEnd + 4);
    const size_t statusEnd = head.find("\r\n");
    const std::string_view status = head.substr(0, statusEnd);
    for (const char c : status)
      check(c != '\r' && c != '\n');
    size_t length = 0;
    bool haveLength = false;
    std::string_view lines = head.substr(statusEnd + 2);
    while (!lines.empty()) {
      const size_t end = lines.find("\r\n");
      check(end != std::string_view::npos);
      const std::string_view line = lines.substr(0, end);
      lines.remove_prefix(end + 2);
      const size_t colon = line.find(": ");
      check(colon != std::string_view::npos && colon > 0);
      if (line.substr(0, colon) == "Content-Length") {
        length = std::stoul(std::string(line.substr(colon + 2)));
        haveLength = true;
      }
    }
    if (status.substr(9, 3) == "100") {
      check(!haveLength);
      continue;
    }
    check(haveLength && length <= inText.size());
    inText.remove_prefix(length);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* inData, size_t inSize) {
  qfInfoLog::get().setDestination(qfInfoLog::dest_none);
  qfInfoLog::get().setLevel(7); // build every trace, write none
  auto endpoint = std::make_unique<CollectingEndpoint>(inData, inSize);
  CollectingEndpoint* connection = endpoint.get();
  // The gateway core of default settings: requests that reach it find no central server.
  static const xmlSessionSettings sessionSettings;
  static xmlGatewayCore core(sessionSettings);
  myHTTPHandler handler(std::move(endpoint), settings(), core);
  for (int i = 0; i < 64 && handler.handleOne(); ++i)
    qfFuzzAccepted();
  connection->flush();
  checkResponses(connection->itsWritten,
                 std::string_view(reinterpret_cast<const char*>(inData), inSize));
  return 0;
}
