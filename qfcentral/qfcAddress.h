// Address arithmetic for the store's ranges: an address as a 128-bit number, block names
// ("10.0.0.0/24" for an aligned block, "from-to" otherwise), and the search for a free address.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lattix/util/qfIPv6.h"

namespace qfcAddress {

using Value = unsigned __int128;

// The address as a number; IPv4 addresses count from 0.0.0.0.
Value value(const qfIPv6& inAddress);
qfIPv6 fromValue(Value inValue, bool inIPv4);
std::string toDecimal(Value inValue);
// "a/len" when from..to is an aligned power-of-two block, else "from-to".
std::string rangeName(const qfIPv6& inFrom, const qfIPv6& inTo);
// Reads "a/len" or "from-to".
bool parseBlock(std::string_view inText, qfIPv6& outFrom, qfIPv6& outTo);
// An inclusive run of addresses: from, to.
using Block = std::pair<qfIPv6, qfIPv6>;

// The first address from inStart to inTo that is neither in inTaken nor inside one of
// inBlocks. In an IPv4 block of four or more addresses the first (network) and last
// (broadcast) addresses are never handed out. At most 1 << 20 addresses are looked at.
std::optional<qfIPv6> firstFree(const qfIPv6& inFrom, const qfIPv6& inTo, const qfIPv6& inStart,
                                const std::set<qfIPv6>& inTaken,
                                const std::vector<Block>& inBlocks);

} // namespace qfcAddress
