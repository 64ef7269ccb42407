/*
 * Checks the CRC-32C helpers: whole-buffer values against known vectors, extending a running CRC
 * piece by piece, and masking a CRC reversibly.
 */
#include "core/crc32c.h"

#include <gtest/gtest.h>

#include <string>

namespace kvx {
namespace {

// The standard check value and the test vectors of RFC 3720 (iSCSI),
// B.4: they cover the eight-byte steps and the bytes after them.
TEST(Crc32cTest, MatchesTheStandardValues) {
  // Byte i holds i (or 31 - i), which builds the ascending and descending 32-byte inputs.
  std::string ascending(32, '\0');
  std::string descending(32, '\0');
  for (int i = 0; i < 32; ++i) {
    ascending[i] = static_cast<char>(i);
    descending[i] = static_cast<char>(31 - i);
  }
  const struct {
    const char* name;
    std::string data;
    std::uint32_t want;
  } kCases[] = {
      {"check", "123456789", 0xE3069283u},
      {"empty", "", 0u},
      {"32 zeros", std::string(32, '\0'), 0x8A9136AAu},
      {"32 x FF", std::string(32, '\xFF'), 0x62A8AB43u},
      {"0..31", ascending, 0x46DD794Eu},
      {"31..0", descending, 0x113FDB5Cu},
  };
  for (const auto& c : kCases) EXPECT_EQ(Crc32c(c.data), c.want) << c.name;
}

TEST(Crc32cTest, ExtendsInPiecesAndMasksReversibly) {
  const std::string text = "the quick brown fox jumps over the lazy dog";
  // Every split point, from an empty prefix to an empty suffix, must extend to the same CRC as the
  // whole text.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    EXPECT_EQ(Crc32cExtend(Crc32c(text.substr(0, cut)), text.substr(cut)),
              Crc32c(text))
        << cut;
  }
  const std::uint32_t crc = Crc32c(text);
  EXPECT_NE(Crc32cMask(crc), crc);
  // Masking twice must not give the CRC back, so the mask is not its own inverse; only Unmask
  // undoes it.
  EXPECT_NE(Crc32cMask(Crc32cMask(crc)), crc);
  EXPECT_EQ(Crc32cUnmask(Crc32cMask(crc)), crc);
}

}  // namespace
}  // namespace kvx
