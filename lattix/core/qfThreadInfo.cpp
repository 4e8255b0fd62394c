/*
 * Answers the core layer's thread questions through one process-wide pointer. get returns the
 * object that install stored last, or a constant fresh-main-thread object before any install. The
 * release store pairs with the acquire load, so an installed object is fully visible to every
 * thread that reads it.
 */
#include "lattix/core/qfThreadInfo.h"

#include <atomic>

namespace {

class FreshMainThread final : public qfThreadInfo {
public:
  constexpr FreshMainThread() = default;
  std::string callingThreadName() const override { return kMainThreadName; }
  uint16_t callingThreadDateOrder() const override { return kDefaultDateOrder; }
  std::string threadName(uint32_t) const override { return {}; }
};

constinit const FreshMainThread gFreshMainThread;
constinit std::atomic<const qfThreadInfo*> gInstalled{nullptr};

} // namespace

const qfThreadInfo& qfThreadInfo::get() {
  const qfThreadInfo* installed = gInstalled.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : gFreshMainThread;
}

void qfThreadInfo::install(const qfThreadInfo& inInfo) {
  gInstalled.store(&inInfo, std::memory_order_release);
}
