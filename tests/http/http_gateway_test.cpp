// The gateway as an HTTP server, driven over loopback with raw sockets: persistent
// connections, Expect, refused requests and their status lines, size limits, idle and
// slow clients, the connection limit, loopback-only listening, the listen address and paths
// that would leave the web folder.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/http/httpTestSupport.h"

namespace {

using httptest::Client;
using httptest::Gateway;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Two requests travel one connection: the first answer has no Connection header, so the second
// request can reuse the socket. The SOAP body "<x/>" gets a 200 whose body carries a soap:Client
// fault.
TEST(HttpGatewayTest, PersistentConnectionsAndHttp10) {
  Gateway gateway("keepalive");
  ASSERT_TRUE(gateway.ready()) << gateway.process().errors();

  Client client(gateway.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("OPTIONS /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string first = client.readResponse();
  EXPECT_EQ(httptest::statusLine(first), "HTTP/1.1 200 OK");
  // header returns "" when the header is absent, so this checks that no Connection header came.
  EXPECT_EQ(httptest::header(first, "Connection"), "");
  ASSERT_TRUE(client.send("POST /Soap HTTP/1.1\r\nContent-Length: 4\r\n\r\n<x/>"));
  const std::string second = client.readResponse();
  EXPECT_EQ(httptest::statusLine(second), "HTTP/1.1 200 OK");
  EXPECT_THAT(httptest::body(second), HasSubstr("<faultcode>soap:Client</faultcode>"));
  EXPECT_EQ(httptest::header(second, "Server"), "qfHTTPServer/1.1");

  // An HTTP/1.0 request is answered with a 1.1 status line and Connection: close. The gateway must
  // then close the connection without sending any more bytes.
  Client old(gateway.port());
  ASSERT_TRUE(old.send("OPTIONS / HTTP/1.0\r\n\r\n"));
  const std::string answer = old.readResponse();
  EXPECT_EQ(httptest::statusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(httptest::header(answer, "Connection"), "close");
  EXPECT_TRUE(old.closedWithin(5s));

  // A client that half-closes after its request still gets the answer.
  Client half(gateway.port());
  ASSERT_TRUE(half.send("OPTIONS / HTTP/1.1\r\n\r\n"));
  // Sends FIN after the request. The gateway must still write its answer before closing.
  half.shutdownWrite();
  EXPECT_EQ(httptest::statusLine(half.readResponse()), "HTTP/1.1 200 OK");
  EXPECT_TRUE(half.closedWithin(5s));
}

// The client sends only the head and waits. The exact 100 line must come before any body is sent,
// and readHead reads it on its own because it has no Content-Length.
TEST(HttpGatewayTest, ExpectContinueAnswersTheInterimLineFirst) {
  Gateway gateway("expect");
  ASSERT_TRUE(gateway.ready()) << gateway.process().errors();
  Client client(gateway.port());
  // The interim line comes as soon as the head is in: the body is sent only after it.
  ASSERT_TRUE(client.send("POST /json HTTP/1.1\r\nExpect: 100-continue\r\nContent-Type: "
                          "application/json\r\nContent-Length: 2\r\n\r\n"));
  ASSERT_EQ(client.readHead(), "HTTP/1.1 100 Continue\r\n\r\n");
  // Two bytes, as the Content-Length above announced.
  ASSERT_TRUE(client.send("{}"));
  const std::string answer = client.readResponse();
  EXPECT_EQ(httptest::statusLine(answer), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(httptest::header(answer, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_THAT(httptest::body(answer), HasSubstr("\"error\":{\"code\":32600"));
}

TEST(HttpGatewayTest, RefusedRequestsCarryTheirErrorInTheStatusLine) {
  // The cases below show the content limit is 1024 bytes: 1025 is refused and 1024 is answered. A
  // 17000-byte header line goes past the header limit set here.
  Gateway gateway("refused", "<MaxHeaderSize value=\"16\" />\n<MaxContentSize value=\"1\" />\n");
  ASSERT_TRUE(gateway.ready()) << gateway.process().errors();
  struct Case {
    std::string request;
    const char* statusLine;
  };
  // Each refusal carries its reason in the status line, with Content-Length 0 and an empty body,
  // and the connection is closed.
  const Case cases[] = {
      {"HEAD / HTTP/1.1\r\n\r\n", "HTTP/1.1 500 Request <HEAD> not supported."},
      {"GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 500 Version HTTP/2.0 is not supported."},
      {"POST /Soap HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n",
       "HTTP/1.1 500 Content-Length field is corrupt."},
      // Refused before the body is read: the client has not sent it.
      {"POST /Soap HTTP/1.1\r\nContent-Length: 1025\r\n\r\n",
       "HTTP/1.1 500 Request is too large to accept."},
      // A body that will be refused is not asked for: no interim line, the refusal at once.
      {"POST /Soap HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1025\r\n\r\n",
       "HTTP/1.1 500 Request is too large to accept."},
      {"GET / HTTP/1.1\r\nX-Long: " + std::string(17000, 'a') + "\r\n\r\n",
       "HTTP/1.1 500 Request Entity Too Large."},
  };
  // Each case uses a fresh connection because every refusal closes the one it came on.
  for (const Case& c : cases) {
    Client client(gateway.port());
    ASSERT_TRUE(client.send(c.request));
    const std::string answer = client.readResponse();
    EXPECT_EQ(httptest::statusLine(answer), c.statusLine);
    EXPECT_EQ(httptest::header(answer, "Content-Length"), "0");
    EXPECT_EQ(httptest::body(answer), "");
    EXPECT_TRUE(client.closedWithin(5s));
  }
  // A body of exactly the limit is read and answered.
  Client fits(gateway.port());
  // 4 bytes of "<x/>" plus 1020 spaces make exactly 1024 bytes.
  ASSERT_TRUE(fits.send("POST /Soap HTTP/1.1\r\nContent-Length: 1024\r\n\r\n<x/>" +
                        std::string(1020, ' ')));
  EXPECT_EQ(httptest::statusLine(fits.readResponse()), "HTTP/1.1 200 OK");

  Client chunked(gateway.port());
  // "{" and "}" arrive in two one-byte chunks, followed by the closing zero-length chunk. The
  // answer must match the one for "{}" sent with Content-Length 2.
  ASSERT_TRUE(chunked.send("POST /json HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "1\r\n{\r\n1\r\n}\r\n0\r\n\r\n"));
  const std::string answer = chunked.readResponse();
  EXPECT_EQ(httptest::statusLine(answer), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(httptest::statusLine(answer), "HTTP/1.1 400 Bad Request");
  EXPECT_THAT(httptest::body(answer), HasSubstr("\"error\":{\"code\":32600"));
}

TEST(HttpGatewayTest, IdleAndSlowClients) {
  // With HTTPTimeout at 1500, the silent connection is still open after 500 ms and is closed
  // within the next 5 seconds.
  Gateway gateway("idle", "<HTTPTimeout value=\"1500\" />\n");
  ASSERT_TRUE(gateway.ready()) << gateway.process().errors();

  // Silent from the start: closed without a word once the time-out passes.
  Client idle(gateway.port());
  std::string extra;
  // This returns false after 500 ms. The second call continues on the same connection, and bytes
  // read in the meantime stay in its buffer.
  EXPECT_FALSE(idle.closedWithin(500ms));
  // extra shows any bytes the gateway sent before closing; none may come.
  EXPECT_TRUE(idle.closedWithin(5s, &extra)) << extra;

  // A client sending one byte a second holds only its own connection.
  Client slow(gateway.port());
  // Sends "O", "P", "T" and "I" one second apart, about four seconds in all, and never finishes a
  // request. The lambda holds slow by reference, so slow must outlive the thread.
  std::thread trickle([&slow] {
    for (const char c : std::string("OPTI")) {
      slow.send(std::string(1, c));
      std::this_thread::sleep_for(1s);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  Client quick(gateway.port());
  ASSERT_TRUE(quick.send("OPTIONS / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(httptest::statusLine(quick.readResponse()), "HTTP/1.1 200 OK");
  // An answer within 1 second while the slow client is still sending shows that slow clients do
  // not delay others.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // A std::thread still joinable when destroyed calls std::terminate, so the join must come before
  // the scope ends.
  trickle.join();
}

TEST(HttpGatewayTest, ConnectionLimitTurnsAwayTheExtraConnection) {
  Gateway gateway("limit");
  ASSERT_TRUE(gateway.ready()) << gateway.process().errors();
  const int baseThreads = gateway.threadCount();
  const int baseDescriptors = gateway.descriptorCount();

  std::vector<std::unique_ptr<Client>> silent;
  // Opens 200 connections that never send anything. Every one must be accepted.
  for (int i = 0; i < 200; ++i) {
    silent.push_back(std::make_unique<Client>(gateway.port()));
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  // Waits until the gateway logs this count before opening the extra connection.
  ASSERT_TRUE(gateway.process().waitForError("Currently 199 connection(s) open."));
  Client extra(gateway.port());
  ASSERT_TRUE(extra.connected());
  std::string bytes;
  // The extra connection is accepted at the socket level but closed without a single byte. The log
  // then records the rejection.
  EXPECT_TRUE(extra.closedWithin(5s, &bytes)) << bytes;
  EXPECT_TRUE(gateway.process().waitForError("Connection request from [127.0.0.1] rejected."));
  // The held connections may add at most one thread each.
  EXPECT_LE(gateway.threadCount(), baseThreads + 200);

  // The held connections are still served.
  ASSERT_TRUE(silent.front()->send("OPTIONS / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(httptest::statusLine(silent.front()->readResponse()), "HTTP/1.1 200 OK");

  // Once they are gone, so are their threads and descriptors (handlers are pruned when the
  // next connection comes).
  silent.clear();
  // Each probe is a new connection; HTTP/1.0 makes the gateway close it, and closedWithin waits
  // for that. The loop makes up to 50 attempts 100 ms apart and stops as soon as the counts are
  // back near the start.
  for (int attempt = 0; attempt < 50; ++attempt) {
    Client probe(gateway.port());
    ASSERT_TRUE(probe.send("OPTIONS / HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(httptest::statusLine(probe.readResponse()), "HTTP/1.1 200 OK");
    probe.closedWithin(2s);
    if (gateway.threadCount() <= baseThreads + 1 &&
        gateway.descriptorCount() <= baseDescriptors + 3)
      break;
    std::this_thread::sleep_for(100ms);
  }
  // Allows one thread and three descriptors above the counts taken before the 200 connections.
  EXPECT_LE(gateway.threadCount(), baseThreads + 1);
  EXPECT_LE(gateway.descriptorCount(), baseDescriptors + 3);
}

// The first IPv4 address of this machine that is not a loopback address, or "".
std::string nonLoopbackAddress() {
  // Walks the interface list and stops at the first match. Entries without an address or not IPv4
  // are skipped, and the list is freed on every path after getifaddrs succeeds.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return "";
  std::string found;
  for (ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
      continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if ((ntohl(address->sin_addr.s_addr) >> 24) == 127)
      continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr)
      found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// Gateway adds "-4" when its last argument is true. Alone, -4 must refuse a client on the
// machine's other address; together with -all, that client is served.
TEST(HttpGatewayTest, IPv4WithoutAllListensOnLoopbackOnly) {
  const std::string address = nonLoopbackAddress();
  if (address.empty())
    GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  {
    Gateway gateway("loopback", "", {}, true);
    ASSERT_TRUE(gateway.ready()) << gateway.process().errors();
    // Each temporary Client connects and is closed at the end of its statement.
    EXPECT_TRUE(Client(gateway.port(), "127.0.0.1").connected());
    EXPECT_FALSE(Client(gateway.port(), address.c_str()).connected());
  }
  {
    Gateway gateway("all", "", {"-all"}, true);
    ASSERT_TRUE(gateway.ready()) << gateway.process().errors();
    Client client(gateway.port(), address.c_str());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("OPTIONS / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(httptest::statusLine(client.readResponse()), "HTTP/1.1 200 OK");
  }
}

// A browser that opens the SOAP or JSON-RPC URL gets a short plain-text note on how to call
// it; a POST there is still a request.
TEST(HttpGatewayTest, GetOnTheRequestPathsAnswersHowToCallThem) {
  Gateway gateway("endpoint-help");
  ASSERT_TRUE(gateway.ready()) << gateway.process().errors();
  struct Case {
    const char* path;
    const char* names;
  };
  const Case cases[] = {
      {"/Soap", "SOAP endpoint"},
      {"/soap?pretty=1", "SOAP endpoint"},
      {"/json", "JSON-RPC 2.0 endpoint"},
      {"/api/json", "JSON-RPC 2.0 endpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Client client(gateway.port());
    ASSERT_TRUE(client.send(std::string("GET ") + c.path +
                            " HTTP/1.1\r\nAccept: text/html,application/xhtml+xml,"
                            "application/xml;q=0.9,*/*;q=0.8\r\n\r\n"));
    const std::string answer = client.readResponse();
    EXPECT_EQ(httptest::statusLine(answer), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(httptest::header(answer, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(httptest::header(answer, "Allow"), "OPTIONS, POST");
    const std::string text = httptest::body(answer);
    EXPECT_THAT(text, HasSubstr(c.names));
    EXPECT_THAT(text, HasSubstr("POST"));
    EXPECT_EQ(httptest::header(answer, "Content-Length"), std::to_string(text.size()));
  }
  Client client(gateway.port());
  ASSERT_TRUE(client.send("POST /json HTTP/1.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: 2\r\n\r\n{}"));
  const std::string answer = client.readResponse();
  EXPECT_EQ(httptest::header(answer, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(httptest::statusLine(answer), "HTTP/1.1 400 Bad Request");
  EXPECT_THAT(httptest::body(answer), HasSubstr("\"error\":{\"code\":32600"));
}

// True when something accepts a connection on [::1] at the port.
bool ipv6LoopbackAccepts(uint16_t inPort) {
  // If no IPv6 socket can be made, this counts as nothing accepting. The socket is closed in
  // either case.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(inPort);
  address.sin6_addr = in6addr_loopback;
  const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return accepted;
}

// -a and the ListenAddress preference bind the gateway to that one address, -a before the
// preference; a preference that names no address stops the start instead of opening more.
TEST(HttpGatewayTest, ListenAddressIsTheOnlyAddressServed) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* preferences;
  };
  // The preference case pads the address with spaces and must still bind 127.0.0.3. "option before
  // preference" must win over 127.0.0.4.
  const Case cases[] = {
      {"option", {"-a", "127.0.0.3"}, ""},
      {"preference", {}, "<ListenAddress value=\" 127.0.0.3 \" />\n"},
      {"option before preference", {"-a", "127.0.0.3"}, "<ListenAddress value=\"127.0.0.4\" />\n"},
      {"option in Arguments", {}, "<Arguments value=\"-a 127.0.0.3\" />\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gateway("listen-address", c.preferences, c.arguments);
    ASSERT_TRUE(gateway.ready()) << gateway.process().errors();
    Client client(gateway.port(), "127.0.0.3");
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("OPTIONS / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(httptest::statusLine(client.readResponse()), "HTTP/1.1 200 OK");
    EXPECT_FALSE(Client(gateway.port(), "127.0.0.1").connected());
    EXPECT_FALSE(Client(gateway.port(), "127.0.0.4").connected());
    EXPECT_FALSE(ipv6LoopbackAccepts(gateway.port()));
  }

  // The process is started directly, because Gateway would wait for a "Listening started" line
  // that this start never writes.
  const std::string dir = qftest::makeTempDir("http-bad-listen-address");
  std::ofstream(dir + "/preferences.cfg") << "<ListenAddress value=\"localhost\" />\n";
  qfChildProcess gateway(QF_GATEWAY_PATH,
                         {"-f", "-p", std::to_string(qftest::freePort()), "-d", dir});
  // A ListenAddress that is a host name rather than an IP address ends the start with exit code
  // 100.
  EXPECT_EQ(gateway.wait(), 100);
  EXPECT_THAT(gateway.errors(),
              HasSubstr("The preference ListenAddress \"localhost\" is not an IP address."));
  EXPECT_THAT(gateway.errors(), Not(HasSubstr("Listening started")));
  std::filesystem::remove_all(dir);
}

TEST(HttpGatewayTest, PathsThatLeaveTheWebFolderAnswer404) {
  const std::string outside = qftest::makeTempDir("http-outside");
  std::ofstream(outside + "/secret.txt") << "secret";
  // The probe gateway is used only for a fresh folder name. web sits beside its data folder, so
  // the probe's destructor does not remove web, and the test removes it at the end.
  Gateway probe("webdir-probe");
  const std::string web = probe.dir() + "-web";
  std::filesystem::create_directories(web);
  std::ofstream(web + "/index.html") << "<p>home</p>";
  std::filesystem::create_symlink(outside + "/secret.txt", web + "/link.txt");
  // linkdir points at the whole outside folder, so /linkdir/secret.txt leaves the web folder
  // through a linked directory.
  std::filesystem::create_symlink(outside, web + "/linkdir");

  Gateway gateway("webdir", "", {"-web", web});
  ASSERT_TRUE(gateway.ready()) << gateway.process().errors();
  // The first two literals join into "/../outside/secret.txt". The others use encoded dots,
  // encoded slashes, an encoded zero byte, the two symlinks and encoded backslashes.
  const char* targets[] = {
      "/../"
      "outside/secret.txt",
      "/%2e%2e/%2e%2e/etc/passwd",
      "/..%2f..%2fetc%2fpasswd",
      "/%00index.html",
      "/link.txt",
      "/linkdir/secret.txt",
      "/..%5c..%5cetc%5cpasswd",
  };
  // Each target gets its own connection and must get a 404 with an empty body.
  for (const char* target : targets) {
    Client client(gateway.port());
    ASSERT_TRUE(client.send(std::string("GET ") + target + " HTTP/1.1\r\n\r\n"));
    const std::string answer = client.readResponse();
    EXPECT_EQ(httptest::statusLine(answer), "HTTP/1.1 404 Not Found") << target;
    EXPECT_EQ(httptest::body(answer), "") << target;
  }
  // The refusal of the linked-directory path is logged with the path as requested.
  EXPECT_TRUE(gateway.process().waitForError("Refused a request path that leaves its folder: "
                                             "\"/linkdir/secret.txt\""));
  // After all the refusals, the index page is still served normally.
  Client client(gateway.port());
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(httptest::body(client.readResponse()), "<p>home</p>");
  // The throwing remove_all turns a failed cleanup into a test error.
  std::filesystem::remove_all(web);
  std::filesystem::remove_all(outside);
}

} // namespace
