// The files one frame step asks the archive for, and how writing them went.
#ifndef KVX_SERVER_ARCHIVE_REQUEST_H_
#define KVX_SERVER_ARCHIVE_REQUEST_H_

#include <optional>
#include <string>

namespace kvx {

enum class ArchiveKind { kCom, kDiv };  // "TCP_COM_" or "TCP_DIV_"

inline constexpr int kFirstFileNumber = 1;
inline constexpr int kLastFileNumber = 10000;

// The files of one frame step: the bytes the step takes (leading bytes and
// its frame) and, when the step archives its message, the message and its
// kind.
struct ArchiveRequest {
  std::string raw;
  std::optional<ArchiveKind> kind;  // no decoded file without it
  std::string decoded;
  // What the archive journal keeps beside the files: the client ("ip:port")
  // and the reply the frame is to get ("INF", "ACK" or "NAK"), with the
  // message's type and tag.
  std::string peer = {};
  std::string reply = {};
  std::string type = {};
  std::string tag = {};
};

// The full paths of a frame's archive files; `decoded` is empty for a frame
// without a decoded file.
struct ArchiveNames {
  std::string raw;
  std::string decoded;
};

// How the files of one frame step went. On a failure `error` holds the
// exception's message; a failed raw file means that nothing was written.
// `names`: the files written, where the frame went through the journal.
struct ArchiveOutcome {
  enum class Failed { kNone, kRaw, kDecoded };
  Failed failed = Failed::kNone;
  std::string error;
  ArchiveNames names = {};
};

}  // namespace kvx

#endif  // KVX_SERVER_ARCHIVE_REQUEST_H_
