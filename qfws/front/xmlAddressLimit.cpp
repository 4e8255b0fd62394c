/*
 * Counts live connections per peer address in a map under one mutex, both held in a Counts object
 * that the limit and every slot share. take() checks and raises the count under the lock. The Slot
 * it returns lowers the count again when destroyed and erases the address once it reaches zero.
 */
#include "qfws/front/xmlAddressLimit.h"

#include <algorithm>

struct xmlAddressLimit::Slot::Counts {
  mutable std::mutex mutex;
  std::map<qfIPv6, uint32_t> held; // addresses without connections are not kept
};

xmlAddressLimit::Slot::Slot(Key, std::shared_ptr<Counts> inCounts, const qfIPv6& inAddress)
    : itsCounts(std::move(inCounts)), itsAddress(inAddress) {}

xmlAddressLimit::Slot::~Slot() {
  const std::lock_guard<std::mutex> lock(itsCounts->mutex);
  const auto entry = itsCounts->held.find(itsAddress);
  if (entry != itsCounts->held.end() && --entry->second == 0)
    itsCounts->held.erase(entry);
}

// Clamped to 1, so take() never refuses an address with no connections, which would also leave a
// zero entry in the map.
xmlAddressLimit::xmlAddressLimit(uint32_t inPerAddress)
    : itsPerAddress(std::max<uint32_t>(inPerAddress, 1)),
      itsCounts(std::make_shared<Slot::Counts>()) {}

std::unique_ptr<xmlAddressLimit::Slot> xmlAddressLimit::take(const qfIPv6& inAddress) {
  const std::lock_guard<std::mutex> lock(itsCounts->mutex);
  uint32_t& held = itsCounts->held[inAddress];
  if (held >= itsPerAddress)
    return nullptr;
  ++held;
  return std::make_unique<Slot>(Slot::Key(), itsCounts, inAddress);
}

uint32_t xmlAddressLimit::count(const qfIPv6& inAddress) const {
  const std::lock_guard<std::mutex> lock(itsCounts->mutex);
  const auto entry = itsCounts->held.find(inAddress);
  return entry == itsCounts->held.end() ? 0 : entry->second;
}
