/*
 * Treats every address as an unsigned 128-bit number, so ranges can be aligned, named and walked
 * with integer arithmetic. value and fromValue convert in both directions, with an IPv4 address
 * using only the low 32 bits. rangeName and parseBlock turn a block into text and back. firstFree
 * walks a range one number at a time, checking each address against the taken set and the blocked
 * runs.
 */
#include "qfcentral/qfcAddress.h"

#include <algorithm>

namespace qfcAddress {

Value value(const qfIPv6& inAddress) {
  Value result = 0;
  const size_t first = inAddress.isIPv4() ? 12 : 0;
  for (size_t i = first; i < 16; ++i)
    result = (result << 8) | inAddress.bytes()[i];
  return result;
}

qfIPv6 fromValue(Value inValue, bool inIPv4) {
  if (inIPv4)
    return qfIPv6(static_cast<uint8_t>(inValue >> 24), static_cast<uint8_t>(inValue >> 16),
                  static_cast<uint8_t>(inValue >> 8), static_cast<uint8_t>(inValue));
  qfIPv6::Bytes bytes{};
  // The bytes are filled from the last one backwards, taking the low 8 bits of the value each
  // time.
  for (int i = 15; i >= 0; --i) {
    bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(inValue);
    inValue >>= 8;
  }
  return qfIPv6(bytes);
}

// Digits come out lowest first and are then reversed, because std::to_string has no overload for a
// 128-bit value.
std::string toDecimal(Value inValue) {
  if (inValue == 0)
    return "0";
  std::string text;
  while (inValue != 0) {
    text += static_cast<char>('0' + static_cast<int>(inValue % 10));
    inValue /= 10;
  }
  std::reverse(text.begin(), text.end());
  return text;
}

std::string rangeName(const qfIPv6& inFrom, const qfIPv6& inTo) {
  const Value from = value(inFrom), to = value(inTo);
  const int bits = inFrom.isIPv4() ? 32 : 128;
  const Value count = to - from + 1; // 0 means the whole IPv6 space
  if (count != 0 && (count & (count - 1)) == 0 && (from & (count - 1)) == 0) {
    int length = bits;
    for (Value size = count; size > 1; size >>= 1)
      --length;
    return inFrom.toText() + "/" + std::to_string(length);
  }
  return inFrom.toText() + "-" + inTo.toText();
}

bool parseBlock(std::string_view inText, qfIPv6& outFrom, qfIPv6& outTo) {
  const size_t slash = inText.find('/');
  if (slash != std::string_view::npos) {
    if (!outFrom.parse(inText.substr(0, slash)))
      return false;
    const std::string_view digits = inText.substr(slash + 1);
    const int bits = outFrom.isIPv4() ? 32 : 128;
    // At most three digits are allowed, so stoi cannot overflow, and a value such as 999 is then
    // refused by the bits test.
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    const int length = std::stoi(std::string(digits));
    if (length > bits)
      return false;
    const int hostBits = bits - length;
    // An IPv6 /0 has 128 host bits, and shifting a 128-bit value by 128 is undefined, so the full
    // mask is built directly.
    const Value mask = hostBits >= 128 ? ~Value(0) : (Value(1) << hostBits) - 1;
    const Value from = value(outFrom) & ~mask;
    outFrom = fromValue(from, outFrom.isIPv4());
    outTo = fromValue(from | mask, outFrom.isIPv4());
    return true;
  }
  const size_t dash = inText.find('-');
  // A range needs both ends in the same family and must not run backwards. A bare address, with
  // neither '/' nor '-', is refused.
  return dash != std::string_view::npos && outFrom.parse(inText.substr(0, dash)) &&
         outTo.parse(inText.substr(dash + 1)) && outFrom.isIPv4() == outTo.isIPv4() &&
         !(outTo < outFrom);
}

std::optional<qfIPv6> firstFree(const qfIPv6& inFrom, const qfIPv6& inTo, const qfIPv6& inStart,
                                const std::set<qfIPv6>& inTaken,
                                const std::vector<Block>& inBlocks) {
  auto isTaken = [&](const qfIPv6& inAddress) {
    if (inTaken.count(inAddress))
      return true;
    for (const auto& [a, b] : inBlocks)
      if (a <= inAddress && inAddress <= b)
        return true;
    return false;
  };
  const bool v4 = inFrom.isIPv4();
  Value first = value(inFrom), last = value(inTo);
  if (v4 && last - first >= 3) {
    ++first;
    --last;
  }
  // A start below the usable range is moved up to its first usable address.
  Value cursor = std::max(first, value(inStart));
  for (unsigned looked = 0; cursor <= last && looked < (1u << 20); ++looked, ++cursor) {
    const qfIPv6 address = fromValue(cursor, v4);
    if (!isTaken(address))
      return address;
    // Leaving at the last address keeps ++cursor from wrapping to 0 when last is the highest
    // 128-bit value, which would restart the walk.
    if (cursor == last)
      break;
  }
  return std::nullopt;
}

} // namespace qfcAddress
