#include "fakes/power_cut_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/error.h"

namespace kvx {
namespace {

constexpr std::size_t kSector = 512;

std::string ParentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool Watched(const std::string& path) {
  return path.find("/TCP_") != std::string::npos;
}

// `before` is `after` cut short, or with zeros where `after` has data: a
// torn copy that may be written whole again.
bool TornCopyOf(const std::string& before, const std::string& after) {
  if (before.size() > after.size()) return false;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] != after[i] && before[i] != '\0') return false;
  }
  return true;
}

KvxError PowerIsOff() { return KvxError("power cut"); }

class PowerCutSyncBatch final : public SyncBatch {
 public:
  std::size_t Size() const override { return size; }
  std::size_t size = 0;
};

}  // namespace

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
    file_.WriteAt(file_.ReadAt(0, SIZE_MAX).size(), bytes);
  }

 private:
  PowerCutRandomAccessFile file_;
};

void PowerCutFileSystem::Change() const {
  if (cut_) throw PowerIsOff();
  ++operations_;
  if (cut_at_ != 0 && operations_ >= cut_at_) {
    cut_ = true;
    throw PowerIsOff();
  }
}

int PowerCutFileSystem::Link(const std::string& path, std::string bytes) {
  const int inode = next_inode_++;
  Inode& n = inodes_[inode];
  n.data = std::move(bytes);
  n.dirty = true;
  names_[path] = inode;
  Watch(path);
  return inode;
}

void PowerCutFileSystem::Watch(const std::string& path) {
  if (!Watched(path)) return;
  const std::string& now = inodes_[names_[path]].data;
  const auto it = watched_.find(path);
  if (it != watched_.end() && it->second != now &&
      !TornCopyOf(it->second, now)) {
    violations_.push_back("replaced " + path);
  }
  watched_[path] = now;
}

bool PowerCutFileSystem::DirectoryExists(const std::string& path) {
  std::scoped_lock lock(mutex_);
  return !cut_ && directories_.count(path) > 0;
}

bool PowerCutFileSystem::CreateDirectory(const std::string& path) {
  std::scoped_lock lock(mutex_);
  if (cut_ || !directories_.count(ParentOf(path)) || names_.count(path)) {
    return false;
  }
  return directories_.insert(path).second;
}

bool PowerCutFileSystem::FileExists(const std::string& path) {
  std::scoped_lock lock(mutex_);
  return !cut_ && names_.count(path) > 0;
}

void PowerCutFileSystem::WriteFile(const std::string& path,
                                   std::string_view bytes) {
  std::scoped_lock lock(mutex_);
  Change();
  if (!directories_.count(ParentOf(path))) {
    throw KvxError(CannotCreateFileMessage(path, ENOENT));
  }
  const auto it = names_.find(path);
  if (it == names_.end()) {
    Link(path, std::string(bytes));
    return;
  }
  Inode& n = inodes_[it->second];
  n.data = bytes;
  n.dirty = true;
  n.lost.clear();
  n.any_lost = false;
  Watch(path);
}

std::string PowerCutFileSystem::ReadFile(const std::string& path) {
  std::scoped_lock lock(mutex_);
  const auto it = names_.find(path);
  if (cut_ || it == names_.end()) {
    throw KvxError(CannotOpenFileMessage(path, ENOENT));
  }
  return inodes_[it->second].data;
}

std::unique_ptr<AppendFile> PowerCutFileSystem::OpenAppend(
    const std::string& path) {
  std::scoped_lock lock(mutex_);
  Change();
  const auto it = names_.find(path);
  const int inode = it == names_.end() ? Link(path, {}) : it->second;
  return std::make_unique<PowerCutAppendFile>(*this, inode);
}

bool PowerCutFileSystem::CreateNew(const std::string& path,
                                   std::string_view bytes, SyncBatch* batch) {
  std::scoped_lock lock(mutex_);
  Change();
  if (!directories_.count(ParentOf(path))) {
    throw KvxError(CannotCreateFileMessage(path, ENOENT));
  }
  if (names_.count(path)) return false;
  std::uniform_real_distribution<double> chance(0, 1);
  for (const auto& [part, probability] : create_failures_) {
    if (path.find(part) != std::string::npos && chance(random_) < probability) {
      throw KvxError(CannotCreateFileMessage(path, EACCES));
    }
  }
  if (Watched(path) && chance(random_) < foreign_) {
    const int inode = Link(path, "foreign " + path);
    inodes_[inode].durable = inodes_[inode].data;
    durable_[path] = inode;
    return false;
  }
  Link(path, std::string(bytes));
  if (batch != nullptr) ++static_cast<PowerCutSyncBatch&>(*batch).size;
  return true;
}

std::unique_ptr<SyncBatch> PowerCutFileSystem::NewSyncBatch() {
  return std::make_unique<PowerCutSyncBatch>();
}

void PowerCutFileSystem::Sync(SyncBatch& batch) {
  static_cast<PowerCutSyncBatch&>(batch).size = 0;
  SyncFileSystem("/");
}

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

void PowerCutFileSystem::RenameFile(const std::string& from,
                                    const std::string& to) {
  std::scoped_lock lock(mutex_);
  Change();
  const auto it = names_.find(from);
  if (it == names_.end()) throw KvxError(CannotCreateFileMessage(to, ENOENT));
  const int inode = it->second;
  names_.erase(it);
  watched_.erase(from);
  names_[to] = inode;
  Watch(to);
}

std::vector<std::string> PowerCutFileSystem::NamesIn(
    const std::map<std::string, int>& names, const std::string& directory) {
  std::vector<std::string> found;
  const std::string prefix = directory == "/" ? "/" : directory + "/";
  for (auto it = names.lower_bound(prefix);
       it != names.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    if (it->first.find('/', prefix.size()) == std::string::npos) {
      found.push_back(it->first);
    }
  }
  return found;
}

void PowerCutFileSystem::SyncDirectory(const std::string& path) {
  std::scoped_lock lock(mutex_);
  Change();
  for (const std::string& name : NamesIn(durable_, path)) durable_.erase(name);
  for (const std::string& name : NamesIn(names_, path)) {
    durable_[name] = names_[name];
  }
}

void PowerCutFileSystem::SyncFileSystem(const std::string& /*path*/) {
  std::scoped_lock lock(mutex_);
  Change();
  std::uniform_real_distribution<double> chance(0, 1);
  if (sync_failure_ > 0 && chance(random_) < sync_failure_) {
    throw KvxError("Stream write error: " + SystemErrorText(EIO));
  }
  for (const auto& [name, inode] : names_) SyncInode(inodes_[inode]);
  durable_ = names_;
}

void PowerCutFileSystem::SyncInode(Inode& inode) {
  if (!inode.dirty) return;
  inode.dirty = false;
  if (!inode.any_lost) {
    inode.durable = inode.data;
    return;
  }
  std::string durable = inode.data;
  for (std::size_t i = 0; i < durable.size() && i < inode.lost.size(); ++i) {
    if (inode.lost[i]) {
      durable[i] = i < inode.durable.size() ? inode.durable[i] : '\0';
    }
  }
  inode.durable = std::move(durable);
}

std::vector<DirectoryEntry> PowerCutFileSystem::ListFiles(
    const std::string& path) {
  std::scoped_lock lock(mutex_);
  std::vector<DirectoryEntry> entries;
  if (cut_) return entries;
  for (const auto& [name, inode] : names_) {
    if (ParentOf(name) == path) {
      entries.push_back({name.substr(name.rfind('/') + 1), {}});
    }
  }
  return entries;
}

int PowerCutFileSystem::RemoveFile(const std::string& path) {
  std::scoped_lock lock(mutex_);
  try {
    Change();
  } catch (const KvxError&) {
    return EIO;
  }
  watched_.erase(path);
  return names_.erase(path) ? 0 : ENOENT;
}

std::optional<std::uint64_t> PowerCutFileSystem::FreeBytes(
    const std::string& /*path*/) {
  return std::nullopt;
}

std::string PowerCutFileSystem::ReadAt(int inode, std::uint64_t offset,
                                       std::size_t length) {
  std::scoped_lock lock(mutex_);
  if (cut_) throw PowerIsOff();
  const std::string& data = inodes_[inode].data;
  if (offset >= data.size()) return {};
  return data.substr(offset, length);
}

void PowerCutFileSystem::WriteAt(int inode, std::uint64_t offset,
                                 std::string_view bytes) {
  std::scoped_lock lock(mutex_);
  Change();
  Inode& n = inodes_[inode];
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
  const bool fail = failing_syncs_ > 0 ||
                    (sync_failure_ > 0 && chance(random_) < sync_failure_);
  if (fail) {
    if (failing_syncs_ > 0) --failing_syncs_;
    // The dirty pages are dropped: what was not on disk never gets there.
    n.lost.resize(n.data.size(), 0);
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
  const int inode = Link(path, bytes);
  inodes_[inode].durable = bytes;
  durable_[path] = inode;
}

void PowerCutFileSystem::CutAt(std::uint64_t n) {
  std::scoped_lock lock(mutex_);
  cut_at_ = n == 0 ? 0 : operations_ + n;
}

void PowerCutFileSystem::PowerCut() {
  std::scoped_lock lock(mutex_);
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
    if (booted.count(inode)) continue;
    const Inode& n = inodes_[inode];
    Inode& b = booted[inode];
    b.data = torn_writes && n.dirty ? Persisted(n) : n.durable;
    b.durable = b.data;
  }
  inodes_ = std::move(booted);
  names_ = durable_;
  cut_ = false;
  cut_at_ = 0;
  operations_ = 0;
  sync_failure_ = 0;
  failing_syncs_ = 0;
  create_failures_.clear();
  foreign_ = 0;
  watched_.clear();
  for (const auto& [path, inode] : names_) {
    if (Watched(path)) watched_[path] = inodes_[inode].data;
  }
}

void PowerCutFileSystem::FailDataSyncs(double probability, int next) {
  std::scoped_lock lock(mutex_);
  sync_failure_ = probability;
  failing_syncs_ = next;
}

void PowerCutFileSystem::FailCreates(const std::string& part,
                                     double probability) {
  std::scoped_lock lock(mutex_);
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
  for (const auto& [path, inode] : names_) files[path] = inodes_.at(inode).data;
  return files;
}

std::vector<std::string> PowerCutFileSystem::Violations() const {
  std::scoped_lock lock(mutex_);
  return violations_;
}

}  // namespace kvx
