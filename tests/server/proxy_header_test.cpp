// The PROXY header parser: whole headers of both versions, every prefix of
// them, and bytes that cannot begin a header.
#include "server/proxy_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvx {
namespace {

using Parse = ProxyHeader::Parse;

// The length 12 is passed because the signature holds a NUL byte; built from a plain C string it
// would stop at that byte and lose its tail.
const std::string kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);
// What a client sends after the header: the first bytes of a frame.
const std::string kFrameStart =
    "\x01"
    "12\x02PE1TRyB0YWc9";

// Writes `value` big-endian, high byte first, as the version 2 length and port fields are read;
// 9200 (0x23F0) gives the bytes 0x23, 0xF0.
std::string Big16(std::uint16_t value) {
  return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

// A version 2 header: command (0 LOCAL, 1 PROXY), family and transport
// byte, the body; `length` overrides the length field when not -1.
std::string V2(int command, unsigned char family_transport,
               const std::string& body, int length = -1) {
  // The high four bits carry version 2 and the low four the command, so PROXY gives 0x21 and LOCAL
  // 0x20. An overriding `length` lets a case announce a length other than the body's, for example
  // 11 for the 12-byte IPv4 body.
  return kV2Signature + static_cast<char>(0x20 | command) +
         static_cast<char>(family_transport) +
         Big16(static_cast<std::uint16_t>(length < 0 ? body.size() : length)) +
         body;
}

// 192.0.2.10:50123 -> 198.51.100.1:9200.
const std::string kInetBody = std::string("\xC0\x00\x02\x0A", 4) +
                              std::string("\xC6\x33\x64\x01", 4) +
                              Big16(50123) + Big16(9200);
// 2001:db8::7:443 -> 2001:db8::1:9200.
const std::string kInet6Body =
    std::string("\x20\x01\x0D\xB8\0\0\0\0\0\0\0\0\0\0\0\x07", 16) +
    std::string("\x20\x01\x0D\xB8\0\0\0\0\0\0\0\0\0\0\0\x01", 16) + Big16(443) +
    Big16(9200);
// Two TLVs as the balancer adds them: ALPN "h2" and a NOOP of 3 bytes.
const std::string kTlvs = std::string("\x01", 1) + Big16(2) + "h2" +
                          std::string("\x04", 1) + Big16(3) +
                          std::string(3, '\0');

// Joins address and port with a colon and no brackets, so an IPv6 source reads as
// "2001:db8::7:443", the same form the expected strings use.
std::string Text(const ProxyHeader& h) {
  return h.source.address().to_string() + ":" + std::to_string(h.source.port());
}

// One header the parser must accept, with the source it should report.
struct GoodCase {
  const char* name;
  std::string header;
  // An empty source also means the test expects `keep_peer` to be set.
  std::string source;  // "" when the connection keeps its own address
};

// A function-local static, so the cases are built once, on first use, and both tests below walk
// the same list.
const std::vector<GoodCase>& GoodCases() {
  static const std::vector<GoodCase> cases = {
      {"v1 TCP4", "PROXY TCP4 192.0.2.10 198.51.100.1 50123 9200\r\n",
       "192.0.2.10:50123"},
      {"v1 TCP4 port 0 and 65535", "PROXY TCP4 10.0.0.1 10.0.0.2 0 65535\r\n",
       "10.0.0.1:0"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 443 9200\r\n",
       "2001:db8::7:443"},
      {"v1 TCP6 mapped IPv4", "PROXY TCP6 ::ffff:192.0.2.10 ::1 50123 9200\r\n",
       "::ffff:192.0.2.10:50123"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", ""},
      // The longest line a sender writes: 107 bytes.
      {"v1 UNKNOWN with addresses",
       "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
       ""},
      {"v2 PROXY IPv4", V2(1, 0x11, kInetBody), "192.0.2.10:50123"},
      {"v2 PROXY IPv4 with TLVs", V2(1, 0x11, kInetBody + kTlvs),
       "192.0.2.10:50123"},
      {"v2 PROXY IPv6", V2(1, 0x21, kInet6Body), "2001:db8::7:443"},
      {"v2 PROXY IPv6 with TLVs", V2(1, 0x21, kInet6Body + kTlvs),
       "2001:db8::7:443"},
      {"v2 LOCAL", V2(0, 0x00, ""), ""},
      // The balancer's check may still fill in addresses; they are ignored.
      {"v2 LOCAL with IPv4 and TLVs", V2(0, 0x11, kInetBody + kTlvs), ""},
      {"v2 LOCAL with unreadable body", V2(0, 0xFF, "\x01\x02\x03"), ""},
      {"v2 PROXY unspecified family", V2(1, 0x00, kTlvs), ""},
      {"v2 PROXY Unix socket", V2(1, 0x31, std::string(216, 'u')), ""},
  };
  return cases;
}

// A header must be read the same whether it arrives alone or followed by frame bytes, and its
// length must stop at its own end so those bytes are left for the frame reader.
TEST(ProxyHeaderTest, ReadsWholeHeadersAndLeavesTheBytesAfterThem) {
  for (const auto& c : GoodCases()) {
    // The empty string and kFrameStart are the two tails tried after each header.
    for (const std::string& after : {std::string(), kFrameStart}) {
      const ProxyHeader h = ParseProxyHeader(c.header + after);
      ASSERT_EQ(h.parse, Parse::kDone) << c.name << ": " << h.reason;
      EXPECT_EQ(h.length, c.header.size()) << c.name;
      // `keep_peer` must be set exactly when no source is expected, as for UNKNOWN, LOCAL, an
      // unspecified family and Unix sockets.
      EXPECT_EQ(h.keep_peer, c.source.empty()) << c.name;
      if (!c.source.empty()) {
        EXPECT_EQ(Text(h), c.source) << c.name;
      }
    }
  }
}

// Every proper prefix, from the empty one up, must ask for more bytes and never be refused or
// done. For "v2 LOCAL", whose header is 12 + 1 + 1 + 2 = 16 bytes, n runs from 0 to 15.
TEST(ProxyHeaderTest, EveryProperPrefixNeedsMore) {
  for (const auto& c : GoodCases()) {
    for (std::size_t n = 0; n < c.header.size(); ++n) {
      const ProxyHeader h = ParseProxyHeader(c.header.substr(0, n));
      EXPECT_EQ(h.parse, Parse::kNeedMore)
          << c.name << " cut after " << n << " bytes: " << h.reason;
    }
  }
}

// `reason` must equal the parser's reason text exactly.
struct BadCase {
  const char* name;
  std::string bytes;
  const char* reason;
};

// Some cases are deliberately short, such as "PROXYTCP4" or "v2 command 2" with 13 bytes. A header
// must be refused as soon as the bytes seen already rule it out, rather than waiting for more.
TEST(ProxyHeaderTest, RefusesWhatCannotBeAHeader) {
  // Ends after both addresses and their trailing blank, so each port or field case appends only
  // what follows.
  const std::string v4 = "PROXY TCP4 192.0.2.10 198.51.100.1 ";
  const std::vector<BadCase> cases = {
      {"a frame", kFrameStart, "geen PROXY kop"},
      {"an HTTP request", "GET / HTTP/1.0\r\n\r\n", "geen PROXY kop"},
      {"lower case", "proxy TCP4 1.2.3.4 1.2.3.5 1 2\r\n", "geen PROXY kop"},
      {"v1 without blank", "PROXYTCP4", "geen PROXY kop"},
      {"v1 unknown protocol", "PROXY TCP5 1.2.3.4 1.2.3.5 1 2\r\n",
       "onbekend protocol"},
      {"v1 empty protocol", "PROXY  TCP4 1.2.3.4 1.2.3.5 1 2\r\n",
       "onbekend protocol"},
      {"v1 missing port", v4 + "50123\r\n", "onjuist aantal velden"},
      {"v1 extra field", v4 + "50123 9200 x\r\n", "onjuist aantal velden"},
      {"v1 double blank", v4 + "50123  9200\r\n", "onjuist aantal velden"},
      {"v1 blank before CR LF", v4 + "50123 9200 \r\n",
       "onjuist aantal velden"},
      {"v1 short IPv4", "PROXY TCP4 1.2.3 1.2.3.5 1 2\r\n", "ongeldig adres"},
      {"v1 octet above 255", "PROXY TCP4 256.2.3.4 1.2.3.5 1 2\r\n",
       "ongeldig adres"},
      {"v1 IPv6 under TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", "ongeldig adres"},
      {"v1 IPv4 under TCP6", "PROXY TCP6 1.2.3.4 1.2.3.5 1 2\r\n",
       "ongeldig adres"},
      {"v1 scope id", "PROXY TCP6 fe80::1%lo ::1 1 2\r\n", "ongeldig adres"},
      {"v1 host name", "PROXY TCP4 localhost 1.2.3.5 1 2\r\n",
       "ongeldig adres"},
      {"v1 port above 65535", v4 + "65536 9200\r\n", "ongeldige poort"},
      {"v1 port with leading zero", v4 + "050123 9200\r\n", "ongeldige poort"},
      {"v1 signed port", v4 + "+5 9200\r\n", "ongeldige poort"},
      {"v1 empty port", "PROXY TCP4 1.2.3.4 1.2.3.5  2\r\n", "ongeldige poort"},
      {"v1 LF alone", "PROXY UNKNOWN\n", "ongeldig teken in de regel"},
      {"v1 CR without LF", "PROXY UNKNOWN\rX", "ongeldig teken in de regel"},
      {"v1 NUL", std::string("PROXY TCP4 1.2\0", 15),
       "ongeldig teken in de regel"},
      {"v1 byte above 0x7E", "PROXY TCP4 \xC3\xA9",
       "ongeldig teken in de regel"},
      {"v1 of 107 bytes without CR LF", "PROXY UNKNOWN " + std::string(93, 'x'),
       "regel langer dan 107 bytes"},
      {"v1 with CR LF at 108", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n",
       "regel langer dan 107 bytes"},
      {"v2 wrong signature byte",
       std::string("\r\n\r\n\0\r\nQUIX\n", 12) + "\x21\x11", "geen PROXY kop"},
      {"v2 version 1", kV2Signature + "\x11\x11" + Big16(12) + kInetBody,
       "onbekende versie of opdracht"},
      {"v2 command 2", kV2Signature + "\x22", "onbekende versie of opdracht"},
      {"v2 family 4", V2(1, 0x41, kInetBody), "onbekende adresfamilie"},
      {"v2 transport 3", V2(1, 0x13, kInetBody), "onbekende adresfamilie"},
      {"v2 IPv4 length 11", V2(1, 0x11, kInetBody, 11),
       "lengte te kort voor de adressen"},
      {"v2 IPv6 length 35", V2(1, 0x21, kInet6Body, 35),
       "lengte te kort voor de adressen"},
      {"v2 Unix length 0", V2(1, 0x31, "", 0),
       "lengte te kort voor de adressen"},
      {"v2 TLV past the end", V2(1, 0x11, kInetBody + "\x01" + Big16(5) + "h2"),
       "ongeldige TLV"},
      {"v2 TLV cut in its length",
       V2(1, 0x11, kInetBody + std::string("\x01\x00", 2)), "ongeldige TLV"},
      {"v2 IPv4 datagram", V2(1, 0x12, kInetBody), "geen TCP verbinding"},
      {"v2 IPv6 unspecified transport", V2(1, 0x20, kInet6Body),
       "geen TCP verbinding"},
  };
  // Each case is parsed as the whole input, with nothing after it.
  for (const auto& c : cases) {
    const ProxyHeader h = ParseProxyHeader(c.bytes);
    EXPECT_EQ(h.parse, Parse::kBad) << c.name;
    // Both the verdict and the exact reason are checked, so a case refused for some other reason
    // fails too.
    EXPECT_EQ(h.reason, c.reason) << c.name;
  }
}

// A header that announces more than the client sends waits for the rest
// (the connection's deadline ends it); when frame bytes fill the announced
// length they are read as TLVs, which do not fit, and the header is refused
// rather than swallowing the frame.
TEST(ProxyHeaderTest, LengthThatLiesIsNeverDone) {
  // Announces 52 bytes, the 12 of the IPv4 addresses plus 40 more, while only the 12 are present,
  // so the parser must wait.
  const std::string header = V2(1, 0x11, kInetBody, 12 + 40);
  EXPECT_EQ(ParseProxyHeader(header).parse, Parse::kNeedMore);
  // These bytes more than fill the 40 announced bytes. Read as TLVs, the length field the frame
  // bytes give the first TLV runs past those 40 bytes.
  const std::string frame = kFrameStart + std::string(40, 'A') + "\x04";
  const ProxyHeader h = ParseProxyHeader(header + frame);
  // Refused rather than done, so the frame bytes are not taken as part of the header.
  EXPECT_EQ(h.parse, Parse::kBad);
  EXPECT_EQ(h.reason, "ongeldige TLV");
}

}  // namespace
}  // namespace kvx
