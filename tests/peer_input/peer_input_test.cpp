// A peer that sends the update agent a message built to multiply itself before any login: a
// real "qfupdater -f" on a free loopback port, spoken to over a plaintext connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lattix/core/qfException.h"
#include "lattix/net/qfTCPEndpoint.h"
#include "lattix/netobjects/qfNetConnect.h"
#include "lattix/netobjects/qfNetObjectHandler.h"
#include "lattix/netobjects/qfNetObjectHeader.h"
#include "lattix/netobjects/qfNetObjectTypes.h"
#include "lattix/netobjects/qfNetPacketLayer.h"
#include "lattix/netobjects/qfNetWriter.h"
#include "tests/qfChildProcess.h"
#include "tests/support/qfTestSupport.h"

namespace {

namespace fs = std::filesystem;

// CPU time (user and system, all threads, also ended ones) of a process, in milliseconds.
long cpuMilliseconds(pid_t inPid) {
  std::ifstream in("/proc/" + std::to_string(inPid) + "/stat");
  std::string line;
  std::getline(in, line);
  // Fields after the command name in parentheses, which may hold blanks.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long user = 0;
  unsigned long system = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14)
      user = std::stoul(field);
    if (index == 15) {
      system = std::stoul(field);
      break;
    }
  }
  return static_cast<long>((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// The peak resident size of a process so far, in KiB.
long peakKiB(pid_t inPid) {
  std::ifstream in("/proc/" + std::to_string(inPid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stol(line.substr(6));
  return -1;
}

// A connection whose handshake asked for neither encryption nor compression.
std::unique_ptr<qfTCPEndpoint> plaintextEndpoint(uint16_t inPort) {
  auto endpoint = std::make_unique<qfTCPEndpoint>(nullptr, 10000);
  if (endpoint->connect(qfIPv6("127.0.0.1"), inPort) != 0)
    return nullptr;
  const uint8_t hello[10] = {'Q', 'F', 'S', 'L', 1, 0, 0, 0, 0, 0};
  if (endpoint->rawWrite(hello, sizeof(hello)) != 0)
    return nullptr;
  uint8_t answer[10];
  size_t got = 0;
  while (got < sizeof(answer)) {
    size_t count = sizeof(answer) - got;
    if (endpoint->rawRead(answer + got, count) != 0 || count == 0)
      return nullptr;
    got += count;
  }
  return endpoint;
}

// A ConnectionError packet carrying inMessage.
std::vector<uint8_t> connectionError(const qfErrorMessage& inMessage) {
  qfDynamicNetWriter payload;
  payload.putErrorMessage(inMessage);
  qfNetObjectHeader header;
  header.type = qfNOT_ConnectionError;
  header.flags = qfNetObjectHeader::flag_last;
  header.errorValue = qfErr_socket;
  std::vector<uint8_t> packet(qfNetPacketLayer::kPrefixSize + header.size() + payload.count() + 1);
  uint8_t* at = packet.data() + qfNetPacketLayer::kPrefixSize;
  at += header.write(at);
  std::copy(payload.data(), payload.data() + payload.count(), at);
  return packet;
}

// Its message is "$a" n times, a = "$b" n times, b = 2n bytes: expanded letter by letter,
// rescanning what was inserted, it grows with n cubed.
std::vector<uint8_t> multiplyingConnectionError(int inN) {
  std::string tmpl;
  std::string a;
  for (int i = 0; i < inN; ++i) {
    tmpl += "$a";
    a += "$b";
  }
  return connectionError(
      qfErrorMessage(qfErr_socket, tmpl, 'a', a, 'b', std::string(2 * inN, 'b')));
}

// Its message has more arguments than any message carries.
std::vector<uint8_t> crowdedConnectionError() {
  qfErrorMessage message(qfErr_socket, "$A");
  for (int i = 0; i <= static_cast<int>(qfNetReader::kMaxMessageArguments); ++i)
    message.addArgument(static_cast<char>('A' + i), "x");
  return connectionError(message);
}

// The lines of inText that contain inWhat.
std::vector<std::string> linesWith(const std::string& inText, const std::string& inWhat) {
  std::vector<std::string> lines;
  std::istringstream in(inText);
  for (std::string line; std::getline(in, line);)
    if (line.find(inWhat) != std::string::npos)
      lines.push_back(line);
  return lines;
}

TEST(PeerInputTest, MultiplyingMessageBeforeLoginCostsTheAgentNothingAndItGoesOn) {
  const fs::path dir = qftest::makeTempDir("peer-input");
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "tmp");
  std::ofstream(dir / "data" / "preferences.cfg") << "";
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  const uint16_t port = qftest::freePort();
  qfChildProcess agent(QF_UPDATER_PATH,
                       {"-f", "-p", std::to_string(port), "-d", (dir / "data").string(), "-ll5"});
  ASSERT_TRUE(agent.waitForError("Listening started on port [" + std::to_string(port) + "]."))
      << agent.errors();

  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
  };
  const Case cases[] = {{"n = 400", multiplyingConnectionError(400)},
                        {"n = 4000", multiplyingConnectionError(4000)},
                        {"too many arguments", crowdedConnectionError()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<qfTCPEndpoint> endpoint = plaintextEndpoint(port);
    ASSERT_TRUE(endpoint);
    auto connection = std::make_unique<qfNetPacketLayer>(std::move(endpoint), false);
    std::vector<uint8_t> packet = c.packet;
    const uint32_t count = static_cast<uint32_t>(packet.size()) - qfNetPacketLayer::kFrameSize;
    const long cpuBefore = cpuMilliseconds(agent.pid());
    const long peakBefore = peakKiB(agent.pid());
    ASSERT_EQ(connection->writePacket(packet.data(), count), 0);
    // The agent answers or closes; nothing else may keep it busy.
    std::vector<uint8_t> answer;
    uint32_t answerCount = 0;
    int32_t result = qfErr_timeout;
    for (int tries = 0; tries < 100 && result != qfErr_connectionClosed; ++tries)
      result = connection->readPacket(answer, answerCount, 100);
    EXPECT_EQ(result, qfErr_connectionClosed);
    // A cost bound with a wide margin: the cubic expansion took seconds at n = 400 already.
    EXPECT_LT(cpuMilliseconds(agent.pid()) - cpuBefore, 50);
    EXPECT_LT(peakKiB(agent.pid()) - peakBefore, 16 * 1024);
  }

  // The agent still serves a proper Connect.
  std::unique_ptr<qfTCPEndpoint> endpoint = plaintextEndpoint(port);
  ASSERT_TRUE(endpoint);
  auto handler = std::make_unique<qfNetObjectHandler>(std::move(endpoint), false);
  handler->start();
  ConnectInfo info;
  auto connect = std::make_shared<qfNetReqConnect>();
  connect->setConnectInfo(&info);
  EXPECT_NO_THROW(handler->performRequest(connect));
  handler.reset();

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
  // Each packet was logged once with the peer (a line of the log's own length limit), the
  // crowded one also refused as malformed.
  const std::string log = agent.errors();
  const auto ended = linesWith(log, "ended the connection with error 516: ");
  const auto refused = linesWith(log, "malformed error block of a connection error refused");
  ASSERT_EQ(ended.size(), 3u) << log.substr(0, 3000);
  ASSERT_EQ(refused.size(), 1u);
  for (const std::string& line : {ended[0], ended[1], refused[0]})
    EXPECT_NE(line.find("anonymous "), std::string::npos) << line.substr(0, 200);
  for (const std::string& line : {ended[0], ended[1]}) {
    EXPECT_NE(line.find("$b$b"), std::string::npos);
    EXPECT_LT(line.size(), 4096u); // the log's own line limit
  }
  EXPECT_LT(log.size(), 4 * qfMessage::kMaxFormattedLength);
  fs::remove_all(dir);
}

} // namespace
