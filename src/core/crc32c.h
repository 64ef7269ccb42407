// CRC-32C (Castagnoli), the checksum of the archive journal's records.
#ifndef KVX_CORE_CRC32C_H_
#define KVX_CORE_CRC32C_H_

#include <cstdint>
#include <string_view>

namespace kvx {

// The CRC-32C of `data` continued from `crc`, the value of the bytes before
// it (0 for none): Crc32cExtend(Crc32cExtend(0, a), b) == Crc32c(a + b).
std::uint32_t Crc32cExtend(std::uint32_t crc, std::string_view data);

// The CRC-32C of `data` ("123456789" gives 0xE3069283).
inline std::uint32_t Crc32c(std::string_view data) {
  return Crc32cExtend(0, data);
}

// A stored checksum is masked, so that the checksum of bytes that contain
// checksums (a record holding another) is not itself predictable.
inline std::uint32_t Crc32cMask(std::uint32_t crc) {
  return ((crc >> 15) | (crc << 17)) + 0xA282EAD8u;
}
inline std::uint32_t Crc32cUnmask(std::uint32_t masked) {
  const std::uint32_t rot = masked - 0xA282EAD8u;
  return (rot >> 17) | (rot << 15);
}

}  // namespace kvx

#endif  // KVX_CORE_CRC32C_H_
