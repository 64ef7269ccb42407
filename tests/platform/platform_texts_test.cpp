// The platform layer's texts, byte for byte.
#include "platform/platform_texts.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kvx {
namespace {

// Each named text is compared with its exact expected bytes, so any edit to a message fails here,
// including a change to a leading or trailing space.
TEST(PlatformTextsTest, EveryTextByteForByte) {
  const struct {
    std::string_view got;
    std::string_view want;
  } kCases[] = {
      {kFileUnreadable, " kan niet gelezen worden: "},
      {kKeyNotOfCertificate, " past niet bij "},
      {kNoCertificateChain, " bevat geen bruikbare PEM certificaatketen: "},
      {kNoPlainKey, " bevat geen bruikbare onversleutelde PEM sleutel: "},
      {kNoCertificate, " bevat geen bruikbaar PEM certificaat: "},
      {kKeyWithoutCertificate, "TLSKey is ingesteld maar TLSCertificate niet"},
      {kCertificateWithoutKey, "TLSCertificate is ingesteld maar TLSKey niet"},
      {kUnknownTlsReason, "onbekende fout"},
      {kTlsSessionNotMade, "TLS sessie niet aangemaakt: "},
      {kTlsPeerClosed, "de verbinding werd gesloten"},
      {kTlsFailed, "TLS fout"},
  };
  // The table lets one loop report every mismatching pair on its own while the test goes on.
  for (const auto& c : kCases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace kvx
