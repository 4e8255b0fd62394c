// Address arithmetic for the store's ranges: an address as a 128-bit number, block names
// ("10.0.0.0/24" for an aligned block, "from-to" otherwise), and the search for a free address.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
// The first address from inStart to inTo for which inTaken is false. In an IPv4 block of four
// or more addresses the first (network) and last (broadcast) addresses are never handed out.
// At most 1 << 20 addresses are looked at.
std::optional<qfIPv6> firstFree(const qfIPv6& inFrom, const qfIPv6& inTo, const qfIPv6& inStart,
                                const std::function<bool(const qfIPv6&)>& inTaken);

} // namespace qfcAddress
