// The readiness cache: how often the probe runs, what /ready reports, and the reply bodies.
#include "qfws/front/xmlHealth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A clock the test moves and a probe that counts its runs and answers what it is told.
struct Fixture {
  xmlReadiness::Clock::time_point now{};
  std::atomic<int> probes{0};
  std::string answer;
  bool throwing = false;

  xmlReadiness make(std::chrono::milliseconds inInterval) {
    return xmlReadiness(
        inInterval,
        [this] {
          ++probes;
          if (throwing)
            throw std::runtime_error("probe broke");
          return answer;
        },
        [this] { return now; });
  }
};

TEST(xmlReadinessTest, ProbesAtMostOncePerIntervalAndCachesFailuresToo) {
  Fixture f;
  xmlReadiness readiness = f.make(10s);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(readiness.check(), "");
    f.now += 100ms;
  }
  EXPECT_EQ(f.probes, 1);

  // The central server goes away: the cached "ready" stands until the interval is over.
  f.answer = "the central server \"c\" cannot be reached";
  EXPECT_EQ(readiness.check(), "");
  f.now += 8s;
  EXPECT_EQ(readiness.check(), f.answer);
  EXPECT_EQ(f.probes, 2);
  // A failed probe is cached as well: a gateway whose server is down is not asked to probe
  // once per request.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(readiness.check(), f.answer);
  EXPECT_EQ(f.probes, 2);

  f.answer.clear();
  f.now += 10s;
  EXPECT_EQ(readiness.check(), "");
  EXPECT_EQ(f.probes, 3);

  f.throwing = true;
  f.now += 10s;
  EXPECT_NE(readiness.check().find("probe broke"), std::string::npos);
}

TEST(xmlReadinessTest, ConcurrentChecksShareOneProbe) {
  Fixture f;
  xmlReadiness readiness = f.make(1h);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&readiness] {
      for (int j = 0; j < 50; ++j)
        EXPECT_EQ(readiness.check(), "");
    });
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(f.probes, 1);
}

TEST(xmlReadinessTest, ReplyBodies) {
  EXPECT_EQ(xmlReadiness::healthBody(), R"({"status":"ok"})");
  EXPECT_EQ(xmlReadiness::readyBody(""), R"({"status":"ready"})");
  EXPECT_EQ(xmlReadiness::readyBody("server \"a\\b\"\ngone"),
            R"({"status":"not ready","reason":"server \"a\\b\"\u000agone"})");
}

} // namespace
