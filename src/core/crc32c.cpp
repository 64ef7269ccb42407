#include "core/crc32c.h"

#include <array>

namespace kvx {
namespace {

// The reflected Castagnoli polynomial.
constexpr std::uint32_t kPolynomial = 0x82F63B78u;

// Eight tables of 256 entries: table[k][b] is the CRC of byte b followed by
// k zero bytes, so that eight bytes are folded in per step.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t crc = b;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) ? (crc >> 1) ^ kPolynomial : crc >> 1;
    }
    t[0][b] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::uint32_t b = 0; b < 256; ++b) {
      t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    }
  }
  return t;
}

constexpr Tables kTables = MakeTables();

std::uint32_t Byte(std::string_view data, std::size_t i) {
  return static_cast<unsigned char>(data[i]);
}

}  // namespace

std::uint32_t Crc32cExtend(std::uint32_t crc, std::string_view data) {
  std::uint32_t c = ~crc;
  std::size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    const std::uint32_t low =
        c ^ (Byte(data, i) | Byte(data, i + 1) << 8 | Byte(data, i + 2) << 16 |
             Byte(data, i + 3) << 24);
    c = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^
        kTables[5][(low >> 16) & 0xFF] ^ kTables[4][low >> 24] ^
        kTables[3][Byte(data, i + 4)] ^ kTables[2][Byte(data, i + 5)] ^
        kTables[1][Byte(data, i + 6)] ^ kTables[0][Byte(data, i + 7)];
  }
  for (; i < data.size(); ++i) {
    c = kTables[0][(c ^ Byte(data, i)) & 0xFF] ^ (c >> 8);
  }
  return ~c;
}

}  // namespace kvx
