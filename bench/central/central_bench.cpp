// Commands per second of the simulated central server, from 1 and 8 concurrent net-object
// clients on loopback: a small list command (GetDNSServers, three objects) and an add
// (AddGroup). The yardstick, measured in the same run over the same connections, is a
// command the server refuses at once (an unknown name): the protocol's own round trip with
// no store work. The ratio tells what the store and the reply cost on top of the protocol,
// so that gateway benchmarks can be read against the backend's own speed.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "lattix/core/qfException.h"
#include "lattix/net/qfTCPEndpoint.h"
#include "qfcentral/qfcClient.h"
#include "tests/qfChildProcess.h"

namespace {

constexpr auto kDuration = std::chrono::milliseconds(2000);

uint16_t freePort() {
  qfTCPEndpoint probe;
  probe.startListen(0, qfIPv6("127.0.0.1"));
  return probe.localPort();
}

enum class Work { yardstick, list, add };

// Runs the work on every client for kDuration; returns commands per second.
double measure(std::vector<std::unique_ptr<qfcClient>>& ioClients, Work inWork) {
  std::atomic<uint64_t> done{0};
  std::atomic<bool> failed{false};
  static std::atomic<uint64_t> theGroups{0};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (auto& client : ioClients) {
    threads.emplace_back([&, raw = client.get()] {
      pugi::xml_document reply;
      while (std::chrono::steady_clock::now() - start < kDuration) {
        reply.reset();
        try {
          if (inWork == Work::list) {
            raw->command("<GetDNSServers/>", reply);
          } else if (inWork == Work::add) {
            raw->command("<AddGroup><group><name>bench-" + std::to_string(++theGroups) +
                             "</name></group></AddGroup>",
                         reply);
          } else {
            try {
              raw->command("<NoSuchCommand/>", reply);
            } catch (const qfException&) {
              // The refusal is the round trip being measured.
            }
          }
          ++done;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "command failed: %s\n", e.what());
          failed = true;
          return;
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return failed ? 0.0 : static_cast<double>(done) / seconds;
}

} // namespace

int main() {
  const uint16_t port = freePort();
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("central-bench-" + std::to_string(getpid())))
          .string();
  std::filesystem::create_directories(dir);
  qfChildProcess central(QF_CENTRAL_PATH, {"-f", "-a", "127.0.0.1", "-p", std::to_string(port),
                                           "-d", dir, "--database", ":memory:", "-ll1"});
  if (!central.waitForError("Listening started on port [" + std::to_string(port) + "].",
                            std::chrono::seconds(30))) {
    std::fprintf(stderr, "qfcentral did not start: %s\n", central.errors().c_str());
    return 1;
  }

  std::printf("## Central server (qfcentral)\n\n");
  std::printf("Commands per second over encrypted, compressed net-object connections on "
              "loopback; yardstick: an unknown command refused at once (protocol only).\n\n");
  std::printf("| clients | yardstick/s | GetDNSServers/s | ratio | AddGroup/s | ratio |\n");
  std::printf("|---|---|---|---|---|---|\n");
  int status = 0;
  for (size_t count : {1u, 8u}) {
    std::vector<std::unique_ptr<qfcClient>> clients;
    try {
      for (size_t i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<qfcClient>("127.0.0.1", port));
        clients.back()->login("admin", "admin");
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "connect or login failed: %s\n", e.what());
      status = 1;
      break;
    }
    const double yardstick = measure(clients, Work::yardstick);
    const double list = measure(clients, Work::list);
    const double add = measure(clients, Work::add);
    if (yardstick <= 0 || list <= 0 || add <= 0)
      status = 1;
    std::printf("| %zu | %.0f | %.0f | %.2f | %.0f | %.2f |\n", count, yardstick, list,
                yardstick > 0 ? list / yardstick : 0.0, add, yardstick > 0 ? add / yardstick : 0.0);
  }
  central.signal(SIGINT);
  central.wait();
  std::filesystem::remove_all(dir);
  return status;
}
