// qfIPv6: an IP address as one 16-byte value in network byte order. IPv4 addresses are held
// in the IPv4-mapped form (ten zero bytes, two 0xFF bytes, the four IPv4 bytes), so every
// address of the system has one type, one order and one set of text forms.
//
//   qfIPv6 theAddress;
//   if (!theAddress.parse("fe80::1")) { /* the caller reports the text as unusable */ }
//   theAddress.toText();        // "fe80::1"
//   qfIPv6(10, 0, 0, 1).toTextWithPort(80);   // "10.0.0.1:80"
//
// Accepted texts: dotted IPv4 ("10.0.0.1"), its reverse-lookup name ("1.0.0.10.in-addr.arpa."),
// IPv6 in colon notation with one optional "::" and an optional dotted IPv4 tail, and the
// 73-character IPv6 reverse-lookup name ending in ".ip6.arpa.". Parsing never throws.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class qfIPv6 {
public:
  using Bytes = std::array<uint8_t, 16>;

  // The zero address: "any" or "none".
  qfIPv6() : itsAddress{} {}
  // Parse the text; an unparsable text leaves the zero address. Callers that must know
  // whether the text was usable call parse() instead.
  explicit qfIPv6(const char* inText);
  explicit qfIPv6(const std::string& inText);
  // The IPv4-mapped form of a.b.c.d.
  qfIPv6(uint8_t inA, uint8_t inB, uint8_t inC, uint8_t inD);
  explicit qfIPv6(const Bytes& inBytes) : itsAddress(inBytes) {}
  // From 16 bytes in network order (for example a sockaddr's address field).
  static qfIPv6 fromBytes(const void* inBytes16);

  qfIPv6(const qfIPv6&) = default;
  qfIPv6& operator=(const qfIPv6&) = default;

  // Reads an address text into this object. Returns false, with the zero address, when the
  // text is not an address in one of the accepted forms. A null text is the zero address
  // and succeeds; an empty text fails.
  bool parse(const char* inText);
  bool parse(std::string_view inText);
  bool parse(const std::string& inText) { return parse(std::string_view(inText)); }

  // Display form: "a.b.c.d" for IPv4; otherwise eight lower-case hexadecimal groups with one
  // run of zero groups written "::" (the last group never joins the run, so the zero address
  // is "::0" and 2001:db8:0:0:0:0:0:0 is "2001:db8::0").
  std::string toText() const;
  // "address:port" for IPv4, "[address]:port" otherwise.
  std::string toTextWithPort(uint16_t inPort) const;
  // Reverse-lookup name: "d.c.b.a.in-addr.arpa." or the 73-character ".ip6.arpa." name.
  std::string arpaFormat() const;

  // True for the IPv4-mapped form.
  bool isIPv4() const;
  // True when all 16 bytes are zero.
  bool isZero() const { return isZero(itsAddress.data(), itsAddress.size()); }
  static bool isZero(const uint8_t* inBytes, size_t inCount);
  // An IPv4 address is valid when it is not 0.0.0.0; any other address when it is not zero.
  bool isValid() const;
  // An address an endpoint can connect to or name as a peer (a valid address).
  bool isLegal() const { return isValid(); }

  const Bytes& bytes() const { return itsAddress; }
  const uint8_t* data() const { return itsAddress.data(); }

  // Byte-wise order of the 16-byte form, so that addresses can key ordered containers.
  friend bool operator==(const qfIPv6& inLeft, const qfIPv6& inRight) = default;
  friend std::strong_ordering operator<=>(const qfIPv6& inLeft, const qfIPv6& inRight) {
    return inLeft.itsAddress <=> inRight.itsAddress;
  }

private:
  bool parseIp6Arpa(std::string_view inText);
  bool parseColonForm(std::string_view inText);
  bool parseIPv4Form(std::string_view inText);

  Bytes itsAddress;
};
