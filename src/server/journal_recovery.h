// Recovery of the archive from the journal at start.
#ifndef KVX_SERVER_JOURNAL_RECOVERY_H_
#define KVX_SERVER_JOURNAL_RECOVERY_H_

#include <cstdint>

namespace kvx {

class EventLog;
class FileSystem;
class Journal;

struct RecoverySummary {
  std::uint64_t records = 0;   // frame records checked
  std::uint64_t restored = 0;  // archive files written
};

// Brings the archive back to what the journal promises, before the
// listener opens. REQUIRES: `journal` opened, nothing appended yet.
//
// Every frame record after the last checkpoint (in order; cancelled ones
// left out) is checked against its files: a file that is missing, or
// shorter than the record's bytes, or holding zeros where they differ (a
// file whose data a power cut lost), is written again under its name. A
// name held by another file (another instance on the same directory)
// moves the frame's pair to the next free number, recorded durably in the
// journal before the files are written, with a warning entry; a copy of
// the frame under the old name is removed. Nothing else is touched. The
// files written are then synced and a checkpoint is made, so that running
// it again finds nothing to do. Throws KvxError when a file cannot be read
// or written; the records then stay for the next start.
RecoverySummary RecoverArchive(Journal& journal, FileSystem& files,
                               EventLog& events);

}  // namespace kvx

#endif  // KVX_SERVER_JOURNAL_RECOVERY_H_
