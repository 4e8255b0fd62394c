// Net-object stream benchmark: one encrypted loopback connection between two object
// handlers.
//   - bulk: one request carrying 1 MB or 64 MB, answered with an empty reply, with
//     compression on and off; reported in MB/s and as a ratio to the raw AES-128-CFB speed
//     that `openssl speed` measures on the same machine in the same run;
//   - round trips: small requests per second from 1, 8 and 64 concurrent requesters.
// Prints a Markdown table.
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lattix/core/qfInfoLog.h"
#include "lattix/netobjects/qfNetObjectHandler.h"
#include "lattix/netobjects/qfNetObjectTypes.h"
#include "lattix/netobjects/qfSecureTCPEndpoint.h"

namespace {

class BulkRequest : public qfNetRequest {
 public:
  explicit BulkRequest(const std::string& inPayload) {
    writer().putData(inPayload.data(), static_cast<uint32_t>(inPayload.size()));
  }
  uint16_t getType() const override { return qfNOT_XMLCommand; }
};

// Consumes the whole payload and answers with nothing.
class SinkResponse : public qfNetResponse {
 public:
  uint16_t getType() const override { return qfNOT_XMLCommand; }
  int32_t readPayload(qfNetReader& ioReader) override {
    std::vector<uint8_t> bytes(ioReader.size());
    ioReader.getData(bytes.data(), ioReader.size());
    return 0;
  }
};

struct Connection {
  std::unique_ptr<qfNetObjectHandler> client;
  std::unique_ptr<qfNetObjectHandler> server;
};

Connection connect(bool inCompression) {
  qfSecureTCPEndpoint listener(nullptr, 10000, inCompression);
  if (listener.startListen(0, qfIPv6("127.0.0.1")) != 0) throw std::runtime_error("listen");
  std::unique_ptr<qfNetEndpoint> accepted;
  std::thread acceptor([&] { accepted = listener.accept(); });
  auto client = std::make_unique<qfSecureTCPEndpoint>(nullptr, 10000, inCompression);
  if (client->connect(qfIPv6("127.0.0.1"), listener.localPort()) != 0)
    throw std::runtime_error("connect");
  acceptor.join();
  if (!accepted) throw std::runtime_error("accept");
  Connection connection;
  const bool clientCompression = client->compressionNegotiated();
  const bool serverCompression =
      static_cast<qfSecureTCPEndpoint&>(*accepted).compressionNegotiated();
  connection.client = std::make_unique<qfNetObjectHandler>(std::move(client), clientCompression);
  connection.server = std::make_unique<qfNetObjectHandler>(std::move(accepted), serverCompression);
  connection.server->setLoggedIn(true);
  connection.server->addResponseFactory(qfNOT_XMLCommand,
                                        [] { return std::make_shared<SinkResponse>(); });
  connection.client->start();
  connection.server->start();
  return connection;
}

// Text-like bytes: compressible, but not trivially.
std::string makePayload(size_t inSize) {
  static const char* kWords[] = {"zone ", "host ", "10.0.", "record ", "lease ", "subnet ",
                                 "a.example.com ", "ttl 3600 ", "<item/>", "\n"};
  std::string payload;
  payload.reserve(inSize);
  uint32_t seed = 12345;
  while (payload.size() < inSize) {
    seed = seed * 1103515245 + 12345;
    payload += kWords[(seed >> 16) % 10];
    payload += std::to_string(seed % 997);
  }
  payload.resize(inSize);
  return payload;
}

double opensslAesCfbMBps() {
  FILE* pipe = popen("openssl speed -evp aes-128-cfb -seconds 2 -bytes 16384 2>/dev/null", "r");
  if (pipe == nullptr) return 0;
  char line[512];
  double kilobytes = 0;
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    const std::string text(line);
    if (text.rfind("AES-128-CFB", 0) != 0 && text.rfind("aes-128-cfb", 0) != 0) continue;
    const size_t k = text.rfind('k');
    const size_t start = text.find_last_of(' ', k);
    if (k != std::string::npos && start != std::string::npos)
      kilobytes = std::stod(text.substr(start + 1, k - start - 1));
  }
  pclose(pipe);
  return kilobytes / 1000.0;
}

double bulkMBps(bool inCompression, size_t inSize) {
  Connection connection = connect(inCompression);
  const std::string payload = makePayload(inSize);
  const int rounds = inSize > 8 * 1024 * 1024 ? 2 : 20;
  qfTimer timer;
  for (int i = 0; i < rounds; ++i)
    connection.client->performRequest(std::make_shared<BulkRequest>(payload));
  const double seconds = std::max<uint32_t>(timer.elapsed(), 1) / 1000.0;
  return static_cast<double>(inSize) * rounds / seconds / 1e6;
}

double roundTripsPerSecond(int inRequesters) {
  Connection connection = connect(true);
  const int perRequester = std::max(200, 4000 / inRequesters);
  qfTimer timer;
  std::vector<std::thread> requesters;
  for (int r = 0; r < inRequesters; ++r) {
    requesters.emplace_back([&] {
      for (int i = 0; i < perRequester; ++i)
        connection.client->performRequest(std::make_shared<BulkRequest>("ping"));
    });
  }
  for (std::thread& requester : requesters) requester.join();
  const double seconds = std::max<uint32_t>(timer.elapsed(), 1) / 1000.0;
  return perRequester * inRequesters / seconds;
}

}  // namespace

int main() {
  qfInfoLog::get().setDestination(qfInfoLog::dest_none);
  const double aes = opensslAesCfbMBps();
  std::printf("## Net-object stream\n\n");
  std::printf("Yardstick: `openssl speed -evp aes-128-cfb` (16 KiB blocks): %.0f MB/s\n\n", aes);
  std::printf("| transfer | compression | MB/s | ratio to raw AES-128-CFB |\n");
  std::printf("|---|---|---|---|\n");
  for (const size_t size : {size_t{1} << 20, size_t{64} << 20}) {
    for (const bool compression : {false, true}) {
      const double speed = bulkMBps(compression, size);
      std::printf("| %zu MB | %s | %.1f | %.3f |\n", size >> 20, compression ? "on" : "off", speed,
                  aes > 0 ? speed / aes : 0.0);
    }
  }
  std::printf("\n| concurrent requesters | round trips per second |\n|---|---|\n");
  for (const int requesters : {1, 8, 64})
    std::printf("| %d | %.0f |\n", requesters, roundTripsPerSecond(requesters));
  return 0;
}
