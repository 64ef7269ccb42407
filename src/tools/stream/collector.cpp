/*
 * Stores each message as a new file in one directory without ever replacing another file. Store
 * tries the message's own name and then DistinctName variants, creating each one exclusively. An
 * existing file with identical bytes counts as already stored. Files created into a batch become
 * durable only when Commit syncs it.
 */
#include "tools/stream/collector.h"

#include <ostream>

#include "core/codepage.h"
#include "platform/error.h"
#include "tools/stream/collect_names.h"

namespace kvx {

Collector::Collector(FileSystem& files, std::string directory,
                     std::ostream& warnings,
                     std::function<void(const std::string& path)> make_durable)
    : files_(files),
      directory_(std::move(directory)),
      warnings_(warnings),
      make_durable_(std::move(make_durable)) {}

CollectResult Collector::Store(const std::string& name, std::string_view bytes,
                               SyncBatch* batch) {
  // n = 1 is the plain name, and n = 2 up to kMaxDistinctNames go through DistinctName, so at most
  // 1000 names are tried before the throw.
  for (int n = 1; n <= kMaxDistinctNames; ++n) {
    const std::string candidate = n == 1 ? name : DistinctName(name, n);
    const std::string path = directory_ + "/" + candidate;
    if (files_.CreateNew(path, bytes, batch)) {
      if (n == 1) return {CollectOutcome::kWritten, candidate};
      warnings_ << "kvx-collect: warning: " << Cp1252ToUtf8(name)
                << " holds other bytes; message stored as "
                << Cp1252ToUtf8(candidate) << std::endl;
      return {CollectOutcome::kWrittenDistinct, candidate};
    }
    // CreateNew returned false, so a file already exists at path. Equal bytes mean a redelivery;
    // other bytes send the loop on to the next name.
    if (files_.ReadFile(path) == bytes) {
      // A non-null batch means the caller syncs. The run that wrote the found file may have
      // stopped before its sync, so the file is made durable now instead of waiting for Commit.
      if (batch != nullptr) make_durable_(path);
      return {CollectOutcome::kAlreadyThere, candidate};
    }
  }
  throw KvxError("every name for " + name + " up to " +
                 DistinctName(name, kMaxDistinctNames) + " holds other bytes");
}

}  // namespace kvx
