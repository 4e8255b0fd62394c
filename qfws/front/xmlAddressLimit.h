// xmlAddressLimit: how many connections one peer address may hold at a time, so that a
// single client (idle sockets, slow heads and bodies) cannot take every slot of the gateway.
// The accept loop takes a slot for each connection it serves; the connection's handler gives
// it back when its thread ends.
//
//   xmlAddressLimit theLimit(50);
//   std::unique_ptr<xmlAddressLimit::Slot> theSlot = theLimit.take(thePeer);
//   if (!theSlot) ...                        // the address holds its share: turn it away
//
// Ownership: slots share the counts with the limit, so a slot may outlive it. Any thread
// may take or release slots.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "lattix/util/qfIPv6.h"

class xmlAddressLimit {
public:
  // One connection's place in its address's count; destroying it gives the place back.
  class Slot {
    struct Counts;

  public:
    // Only xmlAddressLimit makes slots.
    class Key {
      friend class xmlAddressLimit;
      Key() = default;
    };
    Slot(Key, std::shared_ptr<Counts> inCounts, const qfIPv6& inAddress);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

  private:
    friend class xmlAddressLimit;
    std::shared_ptr<Counts> itsCounts;
    qfIPv6 itsAddress;
  };

  // inPerAddress: the most connections one address may hold (at least 1).
  explicit xmlAddressLimit(uint32_t inPerAddress);

  // A slot for one more connection from inAddress, or null when it already holds its share.
  std::unique_ptr<Slot> take(const qfIPv6& inAddress);
  // The connections inAddress holds now.
  uint32_t count(const qfIPv6& inAddress) const;
  uint32_t perAddress() const { return itsPerAddress; }

private:
  uint32_t itsPerAddress;
  std::shared_ptr<Slot::Counts> itsCounts;
};
