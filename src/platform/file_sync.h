// Making a file that already exists durable, with its directory entry.
#ifndef KVX_PLATFORM_FILE_SYNC_H_
#define KVX_PLATFORM_FILE_SYNC_H_

#include <string>

namespace kvx {

// Puts the data of the file at `path` (a text, Windows-1252) and its
// directory's entries on stable storage: fsync of the file, then of the
// directory. Throws KvxError "Stream write error: " and the system's text,
// or "Cannot open file ..." when it cannot be opened.
void SyncFileAndDirectory(const std::string& path);

}  // namespace kvx

#endif  // KVX_PLATFORM_FILE_SYNC_H_
