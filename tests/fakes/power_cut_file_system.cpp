/*
 * Implements the naming side of PowerCutFileSystem. Each visible path in names_ maps to an inode
 * number in inodes_, while durable_ holds the path-to-inode map that a restart boots from. Every
 * changing call takes mutex_ and then calls Change, which counts the operation and throws once the
 * power is cut, so a cut aborts the call before it touches any state. New files go through Link,
 * which allocates a dirty inode and hands the path to Watch, which records a violation when a
 * watched name's visible content is replaced. SyncDirectory makes one directory's names durable,
 * and Sync defers to SyncFileSystem.
 */
#include "fakes/power_cut_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/error.h"

namespace kvx {
namespace {

// Returns the directory part of a path: "/a/b" gives "/a", "/a" gives "/", and a name without a
// slash gives ".", so such a path passes the parent checks only if "." was added as a directory.
std::string ParentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// `before` is `after` cut short, or with zeros where `after` has data: a
// torn copy that may be written whole again.
bool TornCopyOf(const std::string& before, const std::string& after) {
  // Example: before "a\0c" against after "abcd" is true, but "aXc" is false because X is neither
  // the matching byte nor zero; a before longer than after is false at once.
  if (before.size() > after.size()) return false;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] != after[i] && before[i] != '\0') return false;
  }
  return true;
}

// Counts the files CreateNew added under this batch; Sync resets the count to zero.
class PowerCutSyncBatch final : public SyncBatch {
 public:
  std::size_t Size() const override { return size; }
  std::size_t size = 0;
};

}  // namespace

// The marker may appear anywhere in the path, not only at its start.
bool PowerCutFileSystem::Watched(const std::string& path) {
  return path.find("/TCP_") != std::string::npos;
}

KvxError PowerCutFileSystem::PowerIsOff() { return KvxError("power cut"); }

// Once cut_ is set this throws without counting. Otherwise it counts the call, and with cut_at_ =
// 5 the fifth counted call sets cut_ and throws, so that call has no effect. A cut_at_ of zero
// never cuts.
void PowerCutFileSystem::Change() const {
  if (cut_) throw PowerIsOff();
  ++operations_;
  if (cut_at_ != 0 && operations_ >= cut_at_) {
    cut_ = true;
    throw PowerIsOff();
  }
}

// The path gets a fresh inode holding bytes, visible and dirty but not durable. If the path
// already named an inode, the name now points to the new one and the old inode stays in inodes_.
int PowerCutFileSystem::Link(const std::string& path, std::string bytes) {
  const int inode = next_inode_++;
  Inode& n = inodes_[inode];
  n.data = std::move(bytes);
  n.dirty = true;
  names_[path] = inode;
  Watch(path);
  return inode;
}

// A first sighting, equal content, or a torn copy being completed is accepted; anything else is
// logged as "replaced <path>". In every case the stored content then becomes the current one.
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
  // Fails without counting as a change when the power is off, the parent is missing, or a file
  // already has that name; the insert result reports whether the directory was new.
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
  // The parent check comes after Change, so a failing write still counts and can be the operation
  // that cuts the power.
  if (!directories_.count(ParentOf(path))) {
    throw KvxError(CannotCreateFileMessage(path, ENOENT));
  }
  const auto it = names_.find(path);
  if (it == names_.end()) {
    Link(path, std::string(bytes));
    return;
  }
  // Overwriting clears the lost-bytes record, because freshly written bytes are no longer dropped
  // ones.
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
  // Reads see the visible data, not the durable copy; after a cut every open fails as if the file
  // were missing.
  if (cut_ || it == names_.end()) {
    throw KvxError(CannotOpenFileMessage(path, ENOENT));
  }
  return inodes_[it->second].data;
}

bool PowerCutFileSystem::CreateNew(const std::string& path,
                                   std::string_view bytes, SyncBatch* batch) {
  std::scoped_lock lock(mutex_);
  Change();
  if (!directories_.count(ParentOf(path))) {
    throw KvxError(CannotCreateFileMessage(path, ENOENT));
  }
  // An existing name makes CreateNew return false without creating or throwing.
  if (names_.count(path)) return false;
  std::uniform_real_distribution<double> chance(0, 1);
  for (const auto& [part, probability] : create_failures_) {
    if (path.find(part) != std::string::npos && chance(random_) < probability) {
      throw KvxError(CannotCreateFileMessage(path, EACCES));
    }
  }
  // With probability foreign_, another process takes a watched name first. Its inode gets foreign
  // content that is durable both as data and as a name, and the caller sees false as though the
  // name had already existed.
  if (Watched(path) && chance(random_) < foreign_) {
    const int inode = Link(path, "foreign " + path);
    inodes_[inode].durable = inodes_[inode].data;
    durable_[path] = inode;
    return false;
  }
  Link(path, std::string(bytes));
  // Only a successful create counts in the batch, and the batch must be one made by NewSyncBatch
  // for the cast to hold.
  if (batch != nullptr) ++static_cast<PowerCutSyncBatch&>(*batch).size;
  return true;
}

std::unique_ptr<SyncBatch> PowerCutFileSystem::NewSyncBatch() {
  return std::make_unique<PowerCutSyncBatch>();
}

void PowerCutFileSystem::Sync(SyncBatch& batch) {
  // The count is reset before syncing, so it is zero even if SyncFileSystem throws.
  static_cast<PowerCutSyncBatch&>(batch).size = 0;
  SyncFileSystem("/");
}

void PowerCutFileSystem::RenameFile(const std::string& from,
                                    const std::string& to) {
  std::scoped_lock lock(mutex_);
  Change();
  const auto it = names_.find(from);
  // A missing source throws with the target path in the message. Only names move; the inode keeps
  // its data. Because the source's watch record is dropped first, renaming onto a watched name
  // compares the moved content with what that name held.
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
  // With directory "/d" the scan starts at "/d/" and stops at the first key without that prefix;
  // "/d/x" is kept, while "/d/e/y" is skipped because another slash follows the prefix.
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
  // Durable names in the directory that are no longer visible are dropped. Every visible name
  // there then becomes durable, pointing at its current inode; file data is not synced.
  for (const std::string& name : NamesIn(durable_, path)) durable_.erase(name);
  for (const std::string& name : NamesIn(names_, path)) {
    durable_[name] = names_[name];
  }
}

std::vector<DirectoryEntry> PowerCutFileSystem::ListFiles(
    const std::string& path) {
  std::scoped_lock lock(mutex_);
  std::vector<DirectoryEntry> entries;
  if (cut_) return entries;
  for (const auto& [name, inode] : names_) {
    // ParentOf is compared exactly, so path must match the stored form, such as "/d" rather than
    // "/d/"; entries carry only the base name.
    if (ParentOf(name) == path) {
      entries.push_back({name.substr(name.rfind('/') + 1), {}});
    }
  }
  return entries;
}

int PowerCutFileSystem::RemoveFile(const std::string& path) {
  std::scoped_lock lock(mutex_);
  try {
    // A cut power is reported as the EIO return code instead of an exception. Removal changes
    // visible names only, so durable_ keeps the file until a directory or file-system sync.
    Change();
  } catch (const KvxError&) {
    return EIO;
  }
  watched_.erase(path);
  return names_.erase(path) ? 0 : ENOENT;
}

std::optional<std::uint64_t> PowerCutFileSystem::FreeBytes(
    const std::string& /*path*/) {
  // No free-space limit is modelled, and none for inodes below.
  return std::nullopt;
}

std::optional<std::uint64_t> PowerCutFileSystem::FreeInodes(
    const std::string& /*path*/) {
  return std::nullopt;
}

}  // namespace kvx
