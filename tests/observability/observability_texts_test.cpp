// The observability layer's texts, byte for byte.
#include "observability/observability_texts.h"

#include <gtest/gtest.h>

namespace kvx {
namespace {

TEST(ObservabilityTextsTest, EveryTextByteForByte) {
  EXPECT_EQ(NotAnIpAddressText("localhost"), "\"localhost\" is geen IP-adres");
  EXPECT_EQ(CannotListenText("[::1]:9100", "Address already in use"),
            "kan [::1]:9100 niet openen: Address already in use");
}

}  // namespace
}  // namespace kvx
