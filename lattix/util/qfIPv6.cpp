#include "lattix/util/qfIPv6.h"
#include "lattix/core/qfText.h"

#include <fmt/format.h>

#include <cstring>

#include "lattix/core/qfInfoLog.h"

namespace {

constexpr std::string_view kIp6ArpaSuffix = ".ip6.arpa.";
constexpr std::string_view kInAddrArpaSuffix = ".in-addr.arpa.";
constexpr size_t kIp6ArpaLength = 73;

bool isDigit(char inChar) {
  return inChar >= '0' && inChar <= '9';
}

// Reads four decimal parts separated by full stops from inText at ioPos. Each part is "0" or
// a number from 1 to 255 without leading zeros. On success ioPos is just after the fourth
// part; what follows is the caller's business.
bool parseDottedQuad(std::string_view inText, size_t& ioPos, uint8_t outBytes[4]) {
  size_t pos = ioPos;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= inText.size() || inText[pos] != '.')
        return false;
      ++pos;
    }
    if (pos >= inText.size() || !isDigit(inText[pos]))
      return false;
    unsigned value = 0;
    if (inText[pos] == '0') {
      ++pos;
      if (pos < inText.size() && isDigit(inText[pos]))
        return false; // leading zero
    } else {
      size_t digits = 0;
      while (pos < inText.size() && isDigit(inText[pos])) {
        if (++digits > 3)
          return false;
        value = value * 10 + static_cast<unsigned>(inText[pos] - '0');
        ++pos;
      }
      if (value > 255)
        return false;
    }
    outBytes[part] = static_cast<uint8_t>(value);
  }
  ioPos = pos;
  return true;
}

// The characters an IPv4 text (dotted or reverse-lookup) may contain at all.
bool isIPv4TextChar(char inChar) {
  switch (qfLowerAscii(inChar)) {
  case '.':
  case '-':
  case 'i':
  case 'n':
  case 'a':
  case 'd':
  case 'r':
  case 'p':
    return true;
  default:
    return isDigit(inChar);
  }
}

} // namespace

qfIPv6::qfIPv6(const char* inText) : itsAddress{} {
  parse(inText);
}

qfIPv6::qfIPv6(const std::string& inText) : itsAddress{} {
  parse(inText);
}

qfIPv6::qfIPv6(uint8_t inA, uint8_t inB, uint8_t inC, uint8_t inD) : itsAddress{} {
  itsAddress[10] = 0xFF;
  itsAddress[11] = 0xFF;
  itsAddress[12] = inA;
  itsAddress[13] = inB;
  itsAddress[14] = inC;
  itsAddress[15] = inD;
}

qfIPv6 qfIPv6::fromBytes(const void* inBytes16) {
  qfIPv6 theAddress;
  std::memcpy(theAddress.itsAddress.data(), inBytes16, theAddress.itsAddress.size());
  return theAddress;
}

bool qfIPv6::isZero(const uint8_t* inBytes, size_t inCount) {
  for (size_t i = 0; i < inCount; ++i)
    if (inBytes[i] != 0)
      return false;
  return true;
}

bool qfIPv6::isIPv4() const {
  return isZero(itsAddress.data(), 10) && itsAddress[10] == 0xFF && itsAddress[11] == 0xFF;
}

bool qfIPv6::isValid() const {
  if (isIPv4())
    return !isZero(itsAddress.data() + 12, 4);
  return !isZero();
}

bool qfIPv6::parse(const char* inText) {
  if (inText == nullptr) {
    itsAddress = {};
    return true;
  }
  return parse(std::string_view(inText));
}

bool qfIPv6::parse(std::string_view inText) {
  itsAddress = {};
  bool theResult = false;
  if (inText.empty())
    theResult = false;
  else if (qfEndsWithNoCase(inText, kIp6ArpaSuffix))
    theResult = parseIp6Arpa(inText);
  else if (inText.find(':') != std::string_view::npos)
    theResult = parseColonForm(inText);
  else
    theResult = parseIPv4Form(inText);
  if (!theResult)
    itsAddress = {};
  return theResult;
}

bool qfIPv6::parseIp6Arpa(std::string_view inText) {
  // A reverse-lookup name of the wrong length names no address; it is refused like any other
  // malformed text rather than taken as the zero address.
  if (inText.size() != kIp6ArpaLength)
    return false;
  for (size_t pair = 0; pair < 16; ++pair) {
    const size_t pos = pair * 4;
    const int low = qfHexValue(inText[pos]);
    const int high = qfHexValue(inText[pos + 2]);
    if (low < 0 || high < 0 || inText[pos + 1] != '.' || inText[pos + 3] != '.')
      return false;
    itsAddress[15 - pair] = static_cast<uint8_t>((high << 4) | low);
  }
  // Consistency check while debugging: the name written for the address is the name read
  // (letters in either case).
  if (!qfInfoLog::get().isFiltered(6) && !qfEqualsNoCase(inText, arpaFormat()))
    qfReportAssertion(__FILE__, __LINE__, "qfStringUtils::equalString(inAddress, arpaFormat())");
  return true;
}

bool qfIPv6::parseColonForm(std::string_view inText) {
  uint16_t head[8] = {};
  uint16_t tail[8] = {};
  size_t headCount = 0;
  size_t tailCount = 0;
  bool hasGap = false; // a "::" was seen
  size_t pos = 0;
  const size_t size = inText.size();

  const auto push = [&](uint16_t inGroup) {
    if (headCount + tailCount >= 8)
      return false;
    if (hasGap)
      tail[tailCount++] = inGroup;
    else
      head[headCount++] = inGroup;
    return true;
  };

  if (inText[0] == ':') {
    if (size < 2 || inText[1] != ':')
      return false; // a single leading colon
    hasGap = true;
    pos = 2;
  }
  while (pos < size) {
    // One element: hexadecimal digits, or the dotted IPv4 tail.
    const size_t end = std::min(inText.find(':', pos), size);
    const std::string_view element = inText.substr(pos, end - pos);
    if (element.empty())
      return false;
    if (element.find('.') != std::string_view::npos) {
      if (end != size)
        return false; // the dotted part must be the final element
      uint8_t quad[4];
      size_t quadPos = 0;
      if (!parseDottedQuad(element, quadPos, quad) || quadPos != element.size())
        return false;
      if (!push(static_cast<uint16_t>((quad[0] << 8) | quad[1])) ||
          !push(static_cast<uint16_t>((quad[2] << 8) | quad[3])))
        return false;
      pos = end;
      break;
    }
    uint32_t value = 0;
    for (char c : element) {
      const int digit = qfHexValue(c);
      if (digit < 0)
        return false;
      value = (value << 4) | static_cast<uint32_t>(digit);
      if (value > 0xFFFF)
        return false;
    }
    if (!push(static_cast<uint16_t>(value)))
      return false;
    pos = end;
    if (pos == size)
      break;
    // inText[pos] is a colon.
    if (pos + 1 < size && inText[pos + 1] == ':') {
      if (hasGap)
        return false; // a second "::"
      hasGap = true;
      pos += 2;
    } else {
      ++pos;
      if (pos == size)
        return false; // a single trailing colon
    }
  }

  const size_t groups = headCount + tailCount;
  if (hasGap ? groups > 7 : groups != 8)
    return false;
  for (size_t i = 0; i < headCount; ++i) {
    itsAddress[2 * i] = static_cast<uint8_t>(head[i] >> 8);
    itsAddress[2 * i + 1] = static_cast<uint8_t>(head[i] & 0xFF);
  }
  const size_t tailStart = 8 - tailCount;
  for (size_t i = 0; i < tailCount; ++i) {
    itsAddress[2 * (tailStart + i)] = static_cast<uint8_t>(tail[i] >> 8);
    itsAddress[2 * (tailStart + i) + 1] = static_cast<uint8_t>(tail[i] & 0xFF);
  }
  return true;
}

bool qfIPv6::parseIPv4Form(std::string_view inText) {
  for (char c : inText)
    if (!isIPv4TextChar(c))
      return false;
  uint8_t quad[4];
  size_t pos = 0;
  if (!parseDottedQuad(inText, pos, quad))
    return false;
  const std::string_view rest = inText.substr(pos);
  if (rest.empty()) {
    *this = qfIPv6(quad[0], quad[1], quad[2], quad[3]);
    return true;
  }
  if (qfEqualsNoCase(rest, kInAddrArpaSuffix)) {
    *this = qfIPv6(quad[3], quad[2], quad[1], quad[0]);
    return true;
  }
  return false;
}

std::string qfIPv6::toText() const {
  if (isIPv4())
    return fmt::format("{}.{}.{}.{}", itsAddress[12], itsAddress[13], itsAddress[14],
                       itsAddress[15]);
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<uint16_t>((itsAddress[2 * i] << 8) | itsAddress[2 * i + 1]);

  // Choose the run of zero groups to compress: scan from the seventh group down to the
  // first (the eighth never joins); the first run of two or more that ends at a non-zero
  // group, or at the first group, wins.
  int runStart = -1;
  int runEnd = -1; // inclusive
  int zeros = 0;
  for (int i = 6; i >= 0; --i) {
    if (groups[i] == 0) {
      ++zeros;
      if (i == 0 && zeros >= 2) {
        runStart = 0;
        runEnd = zeros - 1;
      }
    } else {
      if (zeros >= 2) {
        runStart = i + 1;
        runEnd = i + zeros;
        break;
      }
      zeros = 0;
    }
  }

  std::string theText;
  for (int i = 0; i < 8; ++i) {
    if (i == runStart) {
      theText += "::";
      i = runEnd;
      continue;
    }
    if (!theText.empty() && theText.back() != ':')
      theText += ':';
    theText += fmt::format("{:x}", groups[i]);
  }
  return theText;
}

std::string qfIPv6::toTextWithPort(uint16_t inPort) const {
  if (isIPv4())
    return fmt::format("{}:{}", toText(), inPort);
  return fmt::format("[{}]:{}", toText(), inPort);
}

std::string qfIPv6::arpaFormat() const {
  if (isIPv4())
    return fmt::format("{}.{}.{}.{}.in-addr.arpa.", itsAddress[15], itsAddress[14], itsAddress[13],
                       itsAddress[12]);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string theText;
  theText.reserve(kIp6ArpaLength);
  for (int i = 15; i >= 0; --i) {
    theText += kHex[itsAddress[i] & 0x0F];
    theText += '.';
    theText += kHex[itsAddress[i] >> 4];
    theText += '.';
  }
  theText += "ip6.arpa.";
  return theText;
}
