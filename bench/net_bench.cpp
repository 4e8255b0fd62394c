// Net-object stream benchmark: one encrypted loopback connection between two object
// handlers, each measurement next to a yardstick taken in the same run on the same machine.
//
//   - bulk: one request carrying 1 MB or 64 MB of text-like bytes, answered with an empty
//     reply. Compression off is compared with raw AES-128-CFB (`openssl speed`); compression
//     on with zlib level 6 (15-bit window) deflating the same bytes on one core, slice by
//     slice as the connection frames them (each packet's data a zlib stream of its own).
//   - round trips: 16-byte requests echoed back, from 1, 8 and 64 requester threads sharing
//     one connection, compared with a minimal echo client and server over one plain loopback
//     TCP connection: the same requester threads share one socket (TCP_NODELAY), send frames
//     as long as our packets and wait for their echo, which one reader thread hands out.
//
// The requests are built before the clock starts and the receiving side skips the payload
// without copying it, so the timed loops measure the connection, not the benchmark. Each
// bulk measurement follows one untimed transfer of the same size (steady state: the first
// touch of a fresh multi-megabyte buffer is not what a running service pays per transfer).
// Every figure, ours and the yardsticks measured here alike, is the best of kRuns runs, so
// that a moment when the shared machine is busy elsewhere does not decide a ratio.
//
// Prints a Markdown section. Arguments (for profiling) pick parts, each with its yardstick:
// plain and compressed bulk transfers (optionally only 1MB or 64MB) and roundtrips. None
// means all.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lattix/core/qfInfoLog.h"
#include "lattix/netobjects/qfNetObjectHandler.h"
#include "lattix/netobjects/qfNetObjectTypes.h"
#include "lattix/netobjects/qfSecureTCPEndpoint.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point inStart) {
  return std::chrono::duration<double>(Clock::now() - inStart).count();
}

constexpr uint32_t kPingSize = 16;
constexpr int kRuns = 3;

// The best of kRuns calls of inMeasure.
template <typename Measure> double bestOf(Measure inMeasure) {
  double best = 0;
  for (int run = 0; run < kRuns; ++run)
    best = std::max(best, inMeasure());
  return best;
}
constexpr size_t kOneMB = size_t{1} << 20;

// --- Net-object side -----------------------------------------------------------------------

class BulkRequest : public qfNetRequest {
public:
  explicit BulkRequest(const std::string& inPayload) {
    writer().putData(inPayload.data(), static_cast<uint32_t>(inPayload.size()));
  }
  uint16_t getType() const override { return qfNOT_XMLCommand; }
};

// Takes the whole payload without copying it and answers with nothing.
class SinkResponse : public qfNetResponse {
public:
  uint16_t getType() const override { return qfNOT_XMLCommand; }
  int32_t readPayload(qfNetReader& ioReader) override {
    ioReader.skipRest();
    return 0;
  }
};

class PingRequest : public qfNetRequest {
public:
  PingRequest() {
    const uint8_t bytes[kPingSize] = {'p', 'i', 'n', 'g'};
    writer().putData(bytes, kPingSize);
  }
  uint16_t getType() const override { return qfNOT_XMLCommandWithoutSession; }
  int32_t readPayload(qfNetReader& ioReader) override {
    uint8_t bytes[kPingSize];
    ioReader.getData(bytes, kPingSize);
    return bytes[0] == 'p' ? 0 : -1;
  }
};

// Answers with the bytes it was sent.
class EchoResponse : public qfNetResponse {
public:
  uint16_t getType() const override { return qfNOT_XMLCommandWithoutSession; }
  int32_t readPayload(qfNetReader& ioReader) override {
    uint8_t bytes[kPingSize];
    ioReader.getData(bytes, kPingSize);
    writer().putData(bytes, kPingSize);
    return 0;
  }
};

struct Connection {
  std::unique_ptr<qfNetObjectHandler> client;
  std::unique_ptr<qfNetObjectHandler> server;
};

Connection connect(bool inCompression) {
  qfSecureTCPEndpoint listener(nullptr, 10000, inCompression);
  if (listener.startListen(0, qfIPv6("127.0.0.1")) != 0)
    throw std::runtime_error("listen");
  std::unique_ptr<qfNetEndpoint> accepted;
  std::thread acceptor([&] { accepted = listener.accept(); });
  auto client = std::make_unique<qfSecureTCPEndpoint>(nullptr, 10000, inCompression);
  if (client->connect(qfIPv6("127.0.0.1"), listener.localPort()) != 0)
    throw std::runtime_error("connect");
  acceptor.join();
  if (!accepted)
    throw std::runtime_error("accept");
  Connection connection;
  const bool clientCompression = client->compressionNegotiated();
  const bool serverCompression =
      static_cast<qfSecureTCPEndpoint&>(*accepted).compressionNegotiated();
  connection.client = std::make_unique<qfNetObjectHandler>(std::move(client), clientCompression);
  connection.server = std::make_unique<qfNetObjectHandler>(std::move(accepted), serverCompression);
  connection.server->setLoggedIn(true);
  connection.server->addResponseFactory(qfNOT_XMLCommand,
                                        [] { return std::make_shared<SinkResponse>(); });
  connection.server->addResponseFactory(qfNOT_XMLCommandWithoutSession,
                                        [] { return std::make_shared<EchoResponse>(); });
  connection.client->start();
  connection.server->start();
  return connection;
}

// Text-like bytes: compressible, but not trivially.
std::string makePayload(size_t inSize) {
  static const char* kWords[] = {"zone ",   "host ",          "10.0.",     "record ", "lease ",
                                 "subnet ", "a.example.com ", "ttl 3600 ", "<item/>", "\n"};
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

int roundsFor(size_t inSize) {
  return inSize > 8 * kOneMB ? 3 : 40;
}

double bulkMBps(bool inCompression, const std::string& inPayload) {
  Connection connection = connect(inCompression);
  const int rounds = roundsFor(inPayload.size());
  std::vector<std::shared_ptr<BulkRequest>> requests;
  for (int i = 0; i < rounds; ++i)
    requests.push_back(std::make_shared<BulkRequest>(inPayload));
  // One untimed transfer first, so that the receiving side's buffer memory is in place, as
  // it is in a process that has been running a while.
  connection.client->performRequest(std::make_shared<BulkRequest>(inPayload));
  const Clock::time_point start = Clock::now();
  for (const std::shared_ptr<BulkRequest>& request : requests)
    connection.client->performRequest(request);
  const double seconds = secondsSince(start);
  return static_cast<double>(inPayload.size()) * rounds / seconds / 1e6;
}

double roundTripsPerSecond(int inRequesters) {
  Connection connection = connect(true);
  const int perRequester = std::max(250, 8000 / inRequesters);
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> requesters;
  for (int r = 0; r < inRequesters; ++r) {
    requesters.emplace_back([&] {
      for (int i = 0; i < perRequester; ++i)
        connection.client->performRequest(std::make_shared<PingRequest>());
    });
  }
  for (std::thread& requester : requesters)
    requester.join();
  return perRequester * inRequesters / secondsSince(start);
}

// --- Yardsticks ----------------------------------------------------------------------------

double opensslAesCfbMBps() {
  FILE* pipe = popen("openssl speed -evp aes-128-cfb -seconds 2 -bytes 16384 2>/dev/null", "r");
  if (pipe == nullptr)
    return 0;
  char line[512];
  double kilobytes = 0;
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    const std::string text(line);
    if (text.rfind("AES-128-CFB", 0) != 0 && text.rfind("aes-128-cfb", 0) != 0)
      continue;
    const size_t k = text.rfind('k');
    const size_t start = text.find_last_of(' ', k);
    if (k != std::string::npos && start != std::string::npos)
      kilobytes = std::stod(text.substr(start + 1, k - start - 1));
  }
  pclose(pipe);
  return kilobytes / 1000.0;
}

// zlib level 6, 15-bit window, deflating the payload as the connection does: slice by slice
// of one packet's data, each slice a zlib stream of its own (one stream reset per slice), on
// this thread.
double zlibMBps(const std::string& inPayload) {
  const int rounds = roundsFor(inPayload.size());
  const size_t slice = qfNetObjectHandler::kMaxDataSize;
  std::vector<uint8_t> output(deflateBound(nullptr, slice));
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    for (size_t offset = 0; offset < inPayload.size(); offset += slice) {
      if (deflateReset(&stream) != Z_OK)
        throw std::runtime_error("deflateReset");
      const size_t count = std::min(slice, inPayload.size() - offset);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(inPayload.data() + offset));
      stream.avail_in = static_cast<uInt>(count);
      stream.next_out = output.data();
      stream.avail_out = static_cast<uInt>(output.size());
      if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate");
    }
  }
  const double seconds = secondsSince(start);
  deflateEnd(&stream);
  return static_cast<double>(inPayload.size()) * rounds / seconds / 1e6;
}

// A minimal request/reply service over one plain TCP connection: frames of a 4-byte length,
// a 2-byte id and the bytes, echoed back as they came.
class EchoYardstick {
public:
  explicit EchoYardstick(uint32_t inFrameSize) : itsFrameSize(inFrameSize) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("echo listen");
    itsClient = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (itsClient < 0 || ::connect(itsClient, reinterpret_cast<sockaddr*>(&address), length) != 0)
      throw std::runtime_error("echo connect");
    itsServer = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    if (itsServer < 0)
      throw std::runtime_error("echo accept");
    const int one = 1;
    ::setsockopt(itsClient, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::setsockopt(itsServer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    itsServerThread = std::thread([this] { serve(); });
    itsReaderThread = std::thread([this] { readReplies(); });
  }
  ~EchoYardstick() {
    ::shutdown(itsClient, SHUT_WR);
    itsServerThread.join();
    itsReaderThread.join();
    ::close(itsClient);
    ::close(itsServer);
  }

  double roundTripsPerSecond(int inRequesters) {
    const int perRequester = std::max(250, 8000 / inRequesters);
    itsSlots = std::vector<Slot>(inRequesters);
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> requesters;
    for (int r = 0; r < inRequesters; ++r)
      requesters.emplace_back([this, r, perRequester] {
        for (int i = 0; i < perRequester; ++i)
          roundTrip(static_cast<uint16_t>(r));
      });
    for (std::thread& requester : requesters)
      requester.join();
    return perRequester * inRequesters / secondsSince(start);
  }

private:
  struct Slot {
    std::mutex lock;
    std::condition_variable done;
    bool answered = false;
  };

  void roundTrip(uint16_t inId) {
    std::vector<uint8_t> frame(itsFrameSize);
    frame[0] = static_cast<uint8_t>((itsFrameSize - 4) >> 24);
    frame[1] = static_cast<uint8_t>((itsFrameSize - 4) >> 16);
    frame[2] = static_cast<uint8_t>((itsFrameSize - 4) >> 8);
    frame[3] = static_cast<uint8_t>(itsFrameSize - 4);
    frame[4] = static_cast<uint8_t>(inId >> 8);
    frame[5] = static_cast<uint8_t>(inId);
    Slot& slot = itsSlots[inId];
    {
      std::lock_guard<std::mutex> guard(slot.lock);
      slot.answered = false;
    }
    {
      std::lock_guard<std::mutex> guard(itsSendLock);
      if (::send(itsClient, frame.data(), frame.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(frame.size()))
        throw std::runtime_error("echo send");
    }
    std::unique_lock<std::mutex> guard(slot.lock);
    slot.done.wait(guard, [&slot] { return slot.answered; });
  }

  // Calls inFrame for every whole frame that arrives on inSocket, until the peer closes.
  template <typename OnFrame> void readFrames(int inSocket, OnFrame inFrame) {
    std::vector<uint8_t> buffer(65536);
    size_t filled = 0;
    while (true) {
      const ssize_t count = ::recv(inSocket, buffer.data() + filled, buffer.size() - filled, 0);
      if (count <= 0)
        return;
      filled += static_cast<size_t>(count);
      size_t used = 0;
      while (filled - used >= itsFrameSize) {
        inFrame(buffer.data() + used);
        used += itsFrameSize;
      }
      std::memmove(buffer.data(), buffer.data() + used, filled - used);
      filled -= used;
    }
  }

  void serve() {
    readFrames(itsServer, [&](const uint8_t* inFrame) {
      if (::send(itsServer, inFrame, itsFrameSize, MSG_NOSIGNAL) < 0)
        throw std::runtime_error("echo reply");
    });
    ::shutdown(itsServer, SHUT_WR);
  }

  void readReplies() {
    readFrames(itsClient, [&](const uint8_t* inFrame) {
      Slot& slot = itsSlots[(inFrame[4] << 8) | inFrame[5]];
      std::lock_guard<std::mutex> guard(slot.lock);
      slot.answered = true;
      slot.done.notify_one();
    });
  }

  uint32_t itsFrameSize;
  int itsClient = -1;
  int itsServer = -1;
  std::mutex itsSendLock;
  std::vector<Slot> itsSlots;
  std::thread itsServerThread;
  std::thread itsReaderThread;
};

bool wanted(int argc, char** argv, const char* inPart) {
  if (argc < 2)
    return true;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], inPart) == 0)
      return true;
  return false;
}

double ratio(double inValue, double inYardstick) {
  return inYardstick > 0 ? inValue / inYardstick : 0.0;
}

} // namespace

int main(int argc, char** argv) {
  qfInfoLog::get().setDestination(qfInfoLog::dest_none);
  const bool all = argc < 2;
  const bool plain = wanted(argc, argv, "plain");
  const bool compressed = wanted(argc, argv, "compressed");
  std::printf("## Net-object stream\n\n");

  if (plain || compressed) {
    const double aes = plain ? opensslAesCfbMBps() : 0;
    std::printf("Yardsticks, measured in this run: raw AES-128-CFB (`openssl speed -evp "
                "aes-128-cfb`, 16 KiB blocks, one core) %.0f MB/s; zlib level 6 (15-bit window) "
                "deflating the same bytes on one core in the connection's framing: each slice of "
                "%u bytes (one packet's data) a zlib stream of its own. Each transfer is timed "
                "after one untimed transfer of the same size; every figure is the best of %d "
                "runs.\n\n",
                aes, qfNetObjectHandler::kMaxDataSize, kRuns);
    std::printf("| transfer | compression | MB/s | yardstick | yardstick MB/s | ratio |\n");
    std::printf("|---|---|---|---|---|---|\n");
    const bool anySize = wanted(argc, argv, "1MB") || wanted(argc, argv, "64MB");
    std::vector<std::pair<size_t, double>> goals;
    for (const size_t size : {kOneMB, 64 * kOneMB}) {
      if (!all && anySize && !wanted(argc, argv, size == kOneMB ? "1MB" : "64MB"))
        continue;
      const std::string payload = makePayload(size);
      for (const bool compression : {false, true}) {
        if (!(compression ? compressed : plain))
          continue;
        // Each yardstick is taken right before the transfer it measures.
        const double base = compression ? bestOf([&] { return zlibMBps(payload); }) : aes;
        const double speed = bestOf([&] { return bulkMBps(compression, payload); });
        std::printf("| %zu MB | %s | %.1f | %s | %.1f | %.3f |\n", size >> 20,
                    compression ? "on" : "off", speed,
                    compression ? "zlib level 6, per packet" : "raw AES-128-CFB", base,
                    ratio(speed, base));
        std::fflush(stdout);
        if (!compression)
          goals.push_back({size, ratio(speed, base)});
      }
    }
    std::printf("\n");
    for (const auto& [size, value] : goals)
      std::printf("- Goal: net-object bulk of %zu MB, compression off, ≥ 0.80 of raw "
                  "AES-128-CFB: %.2f — %s\n",
                  size >> 20, value, value >= 0.8 ? "met" : "not met");
    if (!goals.empty())
      std::printf("\n");
  }

  if (wanted(argc, argv, "roundtrips")) {
    // The echo frames are as long as our packets: marker, length, short header, payload,
    // trailer.
    const uint32_t frameSize =
        qfNetPacketLayer::kFrameSize + qfNetObjectHeader::kShortSize + kPingSize;
    std::printf(
        "Round trips of %u-byte requests echoed back over one connection; yardstick: a "
        "minimal echo client and server over one plain loopback TCP connection "
        "(%u-byte frames, TCP_NODELAY), same requester threads, same run; every figure is the "
        "best of %d runs.\n\n",
        kPingSize, frameSize, kRuns);
    std::printf("| concurrent requesters | round trips per second | echo yardstick | ratio |\n");
    std::printf("|---|---|---|---|\n");
    EchoYardstick echo(frameSize);
    for (const int requesters : {1, 8, 64}) {
      const double base = bestOf([&] { return echo.roundTripsPerSecond(requesters); });
      const double ours = bestOf([&] { return roundTripsPerSecond(requesters); });
      std::printf("| %d | %.0f | %.0f | %.3f |\n", requesters, ours, base, ratio(ours, base));
      std::fflush(stdout);
    }
  }
  return 0;
}
