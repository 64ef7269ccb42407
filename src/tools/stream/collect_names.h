// The names kvx-collect gives stream messages in its directory: unique over
// all gateways, made from the gateway's name and the archive file's name,
// and safe whatever a header holds.
#ifndef KVX_TOOLS_STREAM_COLLECT_NAMES_H_
#define KVX_TOOLS_STREAM_COLLECT_NAMES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvx {

// The longest gateway part and archive part of a name, in bytes.
inline constexpr std::size_t kMaxGatewayPart = 64;
inline constexpr std::size_t kMaxFilePart = 150;

// One part of a file name: the bytes A-Z a-z 0-9 . _ - kept, every other
// byte (a '/', a control character, a blank, non-ASCII) and a leading '.'
// made '_', so no part is "..", hidden or a path. A part that had to change
// or be shortened to `max` ends in '-' and 16 hexadecimal digits of a hash
// of the original, so that two different originals keep two names. Empty
// stays empty.
std::string SafeNamePart(std::string_view text, std::size_t max);

// "<gateway>_<archive name>" from the Kvx-Gateway header and Kvx-File (or,
// without it, Kvx-Raw-File), each made safe; "stream-<sequence>.msg" when
// the gateway or both archive names are missing or empty.
std::string CollectFileName(std::string_view gateway, std::string_view file,
                            std::string_view raw_file, std::uint64_t sequence);

// The n-th name (n >= 2) for a message whose name holds other bytes:
// "~<n>" before the extension ("a.XML" -> "a~2.XML"; "a" -> "a~2").
std::string DistinctName(const std::string& name, int n);

}  // namespace kvx

#endif  // KVX_TOOLS_STREAM_COLLECT_NAMES_H_
