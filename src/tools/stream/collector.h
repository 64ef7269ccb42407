// The file drop of kvx-collect: every stream message becomes one whole file
// in one directory, never replacing another.
#ifndef KVX_TOOLS_STREAM_COLLECTOR_H_
#define KVX_TOOLS_STREAM_COLLECTOR_H_

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace kvx {

// Candidate names tried for one message before it is refused.
inline constexpr int kMaxDistinctNames = 1000;

enum class CollectOutcome {
  kWritten,          // under its own name
  kAlreadyThere,     // a file of its name (or a distinct one) holds its bytes
  kWrittenDistinct,  // its name held other bytes: under DistinctName
};

struct CollectResult {
  CollectOutcome outcome = CollectOutcome::kWritten;
  std::string name;  // the name in the directory that holds its bytes
};

// Thread-compatible: used by the collector's one thread.
class Collector {
 public:
  // `directory`: a text (Windows-1252) without the trailing '/'. `files`
  // and `warnings` must outlive the collector. `make_durable` puts an
  // existing file and its directory entry on stable storage (for a message
  // found already written, which the run that wrote it may not have synced).
  Collector(FileSystem& files, std::string directory, std::ostream& warnings,
            std::function<void(const std::string& path)> make_durable);

  // Stores `bytes` as a new file `name`, exclusively and whole. A file of
  // that name with the same bytes: nothing is written (a redelivery). With
  // other bytes: a warning and the next DistinctName, checked the same way.
  // With `batch` the new file waits in it for Commit; a file found already
  // there is made durable at once. Throws KvxError when a file cannot be
  // written or read, or every candidate name holds other bytes.
  CollectResult Store(const std::string& name, std::string_view bytes,
                      SyncBatch* batch);
  // Makes the batch's files and directory entries durable.
  void Commit(SyncBatch& batch) { files_.Sync(batch); }

 private:
  FileSystem& files_;
  std::string directory_;
  std::ostream& warnings_;
  std::function<void(const std::string&)> make_durable_;
};

}  // namespace kvx

#endif  // KVX_TOOLS_STREAM_COLLECTOR_H_
