// PowerCutFileSystem: the data of its files, their syncs, the power cut and
// the restart, and the test's controls.
#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "fakes/power_cut_file_system.h"
#include "platform/error.h"

namespace kvx {
namespace {

// Size of the blocks that Persisted keeps or drops as a whole when tearing unsynced data at a
// restart.
constexpr std::size_t kSector = 512;

}  // namespace

// Holds only the inode number, so the handle keeps reaching the same data after its name is
// renamed or removed; each call locks the file system itself.
class PowerCutRandomAccessFile final : public RandomAccessFile {
 public:
  PowerCutRandomAccessFile(PowerCutFileSystem& fs, int inode)
      : fs_(fs), inode_(inode) {}
  std::string ReadAt(std::uint64_t offset, std::size_t length) override {
    return fs_.ReadAt(inode_, offset, length);
  }
  void WriteAt(std::uint64_t offset, std::string_view bytes) override {
    fs_.WriteAt(inode_, offset, bytes);
  }
  void SyncData() override { fs_.SyncData(inode_); }

 private:
  PowerCutFileSystem& fs_;
  int inode_;
};

class PowerCutAppendFile final : public AppendFile {
 public:
  PowerCutAppendFile(PowerCutFileSystem& fs, int inode) : file_(fs, inode) {}
  void Append(std::string_view bytes) override {
    // Finds the length by reading the whole current data, then writes at that offset; the read and
    // the write take the lock separately.
    file_.WriteAt(file_.ReadAt(0, SIZE_MAX).size(), bytes);
  }

 private:
  PowerCutRandomAccessFile file_;
};

std::unique_ptr<AppendFile> PowerCutFileSystem::OpenAppend(
    const std::string& path) {
  std::scoped_lock lock(mutex_);
  Change();
  const auto it = names_.find(path);
  // Opening counts as a change even when the file exists; a missing file is created empty through
  // Link.
  const int inode = it == names_.end() ? Link(path, {}) : it->second;
  return std::make_unique<PowerCutAppendFile>(*this, inode);
}

// This fake keeps no sync counter and always reports zero.
std::uint64_t PowerCutFileSystem::SyncCount() const { return 0; }

std::unique_ptr<RandomAccessFile> PowerCutFileSystem::OpenRandomAccess(
    const std::string& path) {
  std::scoped_lock lock(mutex_);
  const auto it = names_.find(path);
  if (cut_ || it == names_.end()) {
    throw KvxError(CannotOpenFileMessage(path, ENOENT));
  }
  return std::make_unique<PowerCutRandomAccessFile>(*this, it->second);
}

void PowerCutFileSystem::SyncFileSystem(const std::string& /*path*/) {
  std::scoped_lock lock(mutex_);
  Change();
  std::uniform_real_distribution<double> chance(0, 1);
  // Whole-file-system syncs fail only by chance, never by the forced failing_syncs_ count, and a
  // failure drops nothing, unlike SyncData; the call has still been counted.
  if (sync_failure_ > 0 && chance(random_) < sync_failure_) {
    throw KvxError("Stream write error: " + SystemErrorText(EIO));
  }
  for (const auto& [name, inode] : names_) SyncInode(inodes_[inode]);
  // The whole visible name map becomes durable, so names removed since the last sync also vanish
  // from disk.
  durable_ = names_;
}

void PowerCutFileSystem::SyncInode(Inode& inode) {
  if (!inode.dirty) return;
  inode.dirty = false;
  if (!inode.any_lost) {
    inode.durable = inode.data;
    return;
  }
  // Positions a failed sync dropped keep the old durable byte, or zero past its end. Example:
  // durable "ab" and data "aXYZ" with all three changed bytes lost gives "ab\0\0".
  std::string durable = inode.data;
  for (std::size_t i = 0; i < durable.size() && i < inode.lost.size(); ++i) {
    if (inode.lost[i]) {
      durable[i] = i < inode.durable.size() ? inode.durable[i] : '\0';
    }
  }
  inode.durable = std::move(durable);
}

std::string PowerCutFileSystem::ReadAt(int inode, std::uint64_t offset,
                                       std::size_t length) {
  std::scoped_lock lock(mutex_);
  if (cut_) throw PowerIsOff();
  const std::string& data = inodes_[inode].data;
  // Offsets at or past the end give an empty string; substr shortens a length that runs past the
  // end.
  if (offset >= data.size()) return {};
  return data.substr(offset, length);
}

void PowerCutFileSystem::WriteAt(int inode, std::uint64_t offset,
                                 std::string_view bytes) {
  std::scoped_lock lock(mutex_);
  Change();
  Inode& n = inodes_[inode];
  // Writing past the end zero-fills the gap. Rewritten bytes are cleared from the lost record, so
  // the next good sync can bring them to disk.
  if (n.data.size() < offset + bytes.size()) {
    n.data.resize(offset + bytes.size(), '\0');
  }
  n.data.replace(offset, bytes.size(), bytes);
  n.dirty = true;
  for (std::size_t i = offset; i < offset + bytes.size() && i < n.lost.size();
       ++i) {
    n.lost[i] = 0;
  }
}

void PowerCutFileSystem::SyncData(int inode) {
  std::scoped_lock lock(mutex_);
  Change();
  Inode& n = inodes_[inode];
  std::uniform_real_distribution<double> chance(0, 1);
  // A forced failure is used and consumed first, and then no random number is drawn; otherwise the
  // probability decides.
  const bool fail = failing_syncs_ > 0 ||
                    (sync_failure_ > 0 && chance(random_) < sync_failure_);
  if (fail) {
    if (failing_syncs_ > 0) --failing_syncs_;
    // The dirty pages are dropped: what was not on disk never gets there.
    n.lost.resize(n.data.size(), 0);
    // Marks every byte that differs from the durable copy or lies past its end.
    for (std::size_t i = 0; i < n.data.size(); ++i) {
      if (i >= n.durable.size() || n.data[i] != n.durable[i]) n.lost[i] = 1;
    }
    n.any_lost = true;
    throw KvxError("Stream write error: " + SystemErrorText(EIO));
  }
  SyncInode(n);
}

void PowerCutFileSystem::AddDirectory(const std::string& path) {
  std::scoped_lock lock(mutex_);
  directories_.insert(path);
}

void PowerCutFileSystem::AddDurableFile(const std::string& path,
                                        const std::string& bytes) {
  std::scoped_lock lock(mutex_);
  // Link makes the file visible and dirty; also setting its durable data and durable name means a
  // restart keeps it.
  const int inode = Link(path, bytes);
  inodes_[inode].durable = bytes;
  durable_[path] = inode;
}

void PowerCutFileSystem::CutAt(std::uint64_t n) {
  std::scoped_lock lock(mutex_);
  // n counts from the current total: at operations_ = 10, CutAt(3) cuts at the 13th counted
  // operation.
  cut_at_ = n == 0 ? 0 : operations_ + n;
}

void PowerCutFileSystem::PowerCut() {
  std::scoped_lock lock(mutex_);
  // The cut itself is not counted; the next changing call throws.
  cut_ = true;
}

bool PowerCutFileSystem::cut() const {
  std::scoped_lock lock(mutex_);
  return cut_;
}

// Whole sectors of the unsynced data, each with an even chance.
std::string PowerCutFileSystem::Persisted(const Inode& inode) {
  std::string disk = inode.durable;
  std::bernoulli_distribution written(0.5);
  // For each 512-byte sector of the visible data, a fair coin decides whether it is copied over
  // the durable bytes. Bytes a failed sync lost are skipped, and a sector past the durable end
  // extends the copy, zero-filling any gap.
  for (std::size_t at = 0; at < inode.data.size(); at += kSector) {
    if (!written(random_)) continue;
    const std::size_t end = std::min(at + kSector, inode.data.size());
    if (disk.size() < end) disk.resize(end, '\0');
    for (std::size_t i = at; i < end; ++i) {
      if (i >= inode.lost.size() || !inode.lost[i]) disk[i] = inode.data[i];
    }
  }
  return disk;
}

void PowerCutFileSystem::Restart(bool torn_writes) {
  std::scoped_lock lock(mutex_);
  std::map<int, Inode> booted;
  for (const auto& [path, inode] : durable_) {
    // Only inodes reachable by a durable name survive, each built once even when several names
    // share it.
    if (booted.count(inode)) continue;
    const Inode& n = inodes_[inode];
    Inode& b = booted[inode];
    // With torn writes a dirty inode may boot with part of its unsynced data; otherwise it boots
    // with its durable bytes. Either way the result is both data and durable copy, clean and with
    // nothing lost.
    b.data = torn_writes && n.dirty ? Persisted(n) : n.durable;
    b.durable = b.data;
  }
  inodes_ = std::move(booted);
  names_ = durable_;
  cut_ = false;
  // Every counter and fault resets, including cut_at_, so CutAt must be called again after each
  // restart; violations_ and next_inode_ carry over.
  cut_at_ = 0;
  operations_ = 0;
  sync_failure_ = 0;
  failing_syncs_ = 0;
  create_failures_.clear();
  foreign_ = 0;
  watched_.clear();
  for (const auto& [path, inode] : names_) {
    // Watched names are seeded from their booted content, so torn data left by the cut is not
    // itself reported as a replacement.
    if (Watched(path)) watched_[path] = inodes_[inode].data;
  }
}

void PowerCutFileSystem::FailDataSyncs(double probability, int next) {
  std::scoped_lock lock(mutex_);
  // Both settings replace earlier ones; the next failures come before any random ones.
  sync_failure_ = probability;
  failing_syncs_ = next;
}

void PowerCutFileSystem::FailCreates(const std::string& part,
                                     double probability) {
  std::scoped_lock lock(mutex_);
  // A later call for the same part replaces its probability.
  create_failures_[part] = probability;
}

void PowerCutFileSystem::ForeignCreates(double probability) {
  std::scoped_lock lock(mutex_);
  foreign_ = probability;
}

std::uint64_t PowerCutFileSystem::operations() const {
  std::scoped_lock lock(mutex_);
  return operations_;
}

std::map<std::string, std::string> PowerCutFileSystem::Files() const {
  std::scoped_lock lock(mutex_);
  std::map<std::string, std::string> files;
  // at() keeps this const read from inserting an inode.
  for (const auto& [path, inode] : names_) files[path] = inodes_.at(inode).data;
  return files;
}

std::vector<std::string> PowerCutFileSystem::Violations() const {
  std::scoped_lock lock(mutex_);
  return violations_;
}

}  // namespace kvx
