// Operator texts of the archive journal (Windows-1252).
#ifndef KVX_SERVER_JOURNAL_TEXTS_H_
#define KVX_SERVER_JOURNAL_TEXTS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "server/archive_request.h"

namespace kvx {

// Information, at every start with ArchiveSync: what recovery did.
std::string JournalRecoveredText(std::string_view directory,
                                 std::uint64_t records, std::uint64_t files);
// Warning: recovery found a frame's name taken by another file and wrote
// the frame's files under the next free number.
std::string JournalMovedText(std::string_view taken,
                             const ArchiveNames& written);
// Error: the journal cannot be opened or recovered; the archive files are
// synced per group as without it.
std::string JournalUnusableText(std::string_view directory,
                                std::string_view reason);
// Error: a flush of the journal failed. `rewritten`: the group was written
// again to a fresh segment (and answered); otherwise its frames wait.
std::string JournalFlushFailedText(std::string_view reason, bool rewritten);
// Information: the journal is flushed again after failures.
std::string JournalFlushRestoredText();
// Error / information: the journal is full; has room again.
std::string JournalFullText(std::string_view directory, std::uint64_t max_mb);
std::string JournalRoomAgainText();
// Error / information: a checkpoint (or the next segment) failed; works
// again.
std::string JournalCheckpointFailedText(std::string_view reason);
std::string JournalCheckpointRestoredText();
// Information, at stop: the checkpoints of the run and the journal's
// largest size.
std::string JournalFiguresText(std::uint64_t checkpoints, double mean_ms,
                               double max_ms, std::uint64_t max_bytes);

}  // namespace kvx

#endif  // KVX_SERVER_JOURNAL_TEXTS_H_
