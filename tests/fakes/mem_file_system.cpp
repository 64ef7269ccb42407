/*
 * An in-memory file system for tests: files, directories and modification times live in maps
 * guarded by one mutex. Tests can make writes fail under chosen path prefixes, make every sync
 * fail, and set free bytes and inodes per prefix. A journal records creates, syncs, renames and
 * directory or file-system syncs in order, so tests can check the sequence. File handles hold only
 * a reference to the file system and the path, and each call goes back through its methods; they
 * therefore see later contents and injected failures, and the file system must outlive them.
 */
#include "fakes/mem_file_system.h"

#include <cerrno>

#include "platform/error.h"

namespace kvx {

namespace {

// Gathers the paths created with this batch until Sync drains them.
class MemSyncBatch final : public SyncBatch {
 public:
  std::size_t Size() const override { return paths.size(); }
  std::vector<std::string> paths;
};

// Examples: "d/a" gives "d", "/x" gives "/", and a bare "x" gives ".".
std::string ParentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Each Append goes through AppendTo, so a failing prefix set after the file was opened still makes
// the next append throw.
class MemAppendFile final : public AppendFile {
 public:
  MemAppendFile(MemFileSystem& fs, std::string path)
      : fs_(fs), path_(std::move(path)) {}
  void Append(std::string_view bytes) override { fs_.AppendTo(path_, bytes); }

 private:
  MemFileSystem& fs_;
  std::string path_;
};

class MemRandomAccessFile final : public RandomAccessFile {
 public:
  MemRandomAccessFile(MemFileSystem& fs, std::string path)
      : fs_(fs), path_(std::move(path)) {}
  std::string ReadAt(std::uint64_t offset, std::size_t length) override {
    return fs_.ReadAt(path_, offset, length);
  }
  void WriteAt(std::uint64_t offset, std::string_view bytes) override {
    fs_.WriteAt(path_, offset, bytes);
  }
  // Only the sync-failure flag is consulted; the mutex is taken because ThrowIfSyncsFail reads
  // fail_syncs_, which every setter guards.
  void SyncData() override {
    std::scoped_lock lock(fs_.mutex_);
    fs_.ThrowIfSyncsFail();
  }

 private:
  MemFileSystem& fs_;
  std::string path_;
};

// A path with no slash counts as having a parent, so bare names can always be created.
bool MemFileSystem::ParentExists(const std::string& path) const {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return true;
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  return directories_.count(parent) > 0;
}

// A plain string prefix: failing "/a/b" also matches "/a/bc".
bool MemFileSystem::WriteFails(const std::string& path) const {
  for (const auto& prefix : failing_prefixes_) {
    if (path.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

bool MemFileSystem::DirectoryExists(const std::string& path) {
  std::scoped_lock lock(mutex_);
  return directories_.count(path) > 0;
}

// Fails, rather than throws, when the parent is missing, the path falls under a failing prefix, or
// the name is already a directory or a file.
bool MemFileSystem::CreateDirectory(const std::string& path) {
  std::scoped_lock lock(mutex_);
  if (!ParentExists(path) || WriteFails(path) || directories_.count(path) ||
      files_.count(path)) {
    return false;
  }
  directories_.insert(path);
  return true;
}

bool MemFileSystem::FileExists(const std::string& path) {
  std::scoped_lock lock(mutex_);
  return files_.count(path) > 0;
}

void MemFileSystem::WriteFile(const std::string& path, std::string_view bytes) {
  std::scoped_lock lock(mutex_);
  if (!ParentExists(path))
    throw KvxError(CannotCreateFileMessage(path, ENOENT));
  if (WriteFails(path)) throw KvxError(CannotCreateFileMessage(path, EACCES));
  Put(path, std::string(bytes));
}

// Every store stamps the file with the current fake time now_; the caller holds mutex_.
void MemFileSystem::Put(const std::string& path, std::string bytes) {
  files_[path] = std::move(bytes);
  modified_[path] = now_;
}

// The parent and failure checks throw before the existence check. An existing file makes the call
// return false and leaves that file, the journal and the batch untouched.
bool MemFileSystem::CreateNew(const std::string& path, std::string_view bytes,
                              SyncBatch* batch) {
  std::scoped_lock lock(mutex_);
  if (!ParentExists(path))
    throw KvxError(CannotCreateFileMessage(path, ENOENT));
  if (WriteFails(path)) throw KvxError(CannotCreateFileMessage(path, EACCES));
  if (files_.count(path)) return false;
  Put(path, std::string(bytes));
  journal_.push_back("create " + path);
  if (batch != nullptr)
    static_cast<MemSyncBatch&>(*batch).paths.push_back(path);
  return true;
}

std::unique_ptr<SyncBatch> MemFileSystem::NewSyncBatch() {
  return std::make_unique<MemSyncBatch>();
}

// sync_count_ adds one per file plus one per distinct parent directory: "d/a", "d/b", "e/c" adds 3
// + 2 = 5. The journal entry is written and the batch cleared before the injected failure throws,
// so a failed sync still shows and cannot be retried from the same batch.
void MemFileSystem::Sync(SyncBatch& batch) {
  auto& pending = static_cast<MemSyncBatch&>(batch);
  std::scoped_lock lock(mutex_);
  std::string entry = "sync";
  std::set<std::string> directories;
  for (const std::string& path : pending.paths) {
    entry += " " + path;
    directories.insert(ParentOf(path));
  }
  sync_count_ += pending.paths.size() + directories.size();
  journal_.push_back(entry);
  pending.paths.clear();
  if (fail_syncs_) {
    throw KvxError("Stream write error: " + SystemErrorText(EIO));
  }
}

// Every caller shown holds mutex_ while calling this.
void MemFileSystem::ThrowIfSyncsFail() const {
  if (fail_syncs_) {
    throw KvxError("Stream write error: " + SystemErrorText(EIO));
  }
}

std::unique_ptr<RandomAccessFile> MemFileSystem::OpenRandomAccess(
    const std::string& path) {
  std::scoped_lock lock(mutex_);
  if (!files_.count(path)) throw KvxError(CannotOpenFileMessage(path, ENOENT));
  return std::make_unique<MemRandomAccessFile>(*this, path);
}

// An offset at or past the end gives an empty string, and substr clips the length; bytes_read_
// counts only the bytes actually returned.
std::string MemFileSystem::ReadAt(const std::string& path, std::uint64_t offset,
                                  std::size_t length) {
  std::scoped_lock lock(mutex_);
  const auto it = files_.find(path);
  if (it == files_.end()) throw KvxError(CannotOpenFileMessage(path, ENOENT));
  if (offset >= it->second.size()) return {};
  std::string bytes = it->second.substr(offset, length);
  bytes_read_ += bytes.size();
  return bytes;
}

std::uint64_t MemFileSystem::ListCount() const {
  std::scoped_lock lock(mutex_);
  return list_count_;
}

std::uint64_t MemFileSystem::BytesRead() const {
  std::scoped_lock lock(mutex_);
  return bytes_read_;
}

// files_[path] creates a missing file, and a gap is filled with NUL bytes: "ab" with WriteAt(4,
// "x") becomes "ab\0\0x". The modification time is left unchanged.
void MemFileSystem::WriteAt(const std::string& path, std::uint64_t offset,
                            std::string_view bytes) {
  std::scoped_lock lock(mutex_);
  if (WriteFails(path)) {
    throw KvxError("Stream write error: " + SystemErrorText(EACCES));
  }
  std::string& content = files_[path];
  if (content.size() < offset + bytes.size()) {
    content.resize(offset + bytes.size(), '\0');
  }
  content.replace(offset, bytes.size(), bytes);
}

// Only the destination is checked against failing prefixes; a missing source reports ENOENT under
// the destination's name. An existing target is overwritten, and Put stamps it with now_.
void MemFileSystem::RenameFile(const std::string& from, const std::string& to) {
  std::scoped_lock lock(mutex_);
  if (WriteFails(to)) throw KvxError(CannotCreateFileMessage(to, EACCES));
  const auto it = files_.find(from);
  if (it == files_.end()) throw KvxError(CannotCreateFileMessage(to, ENOENT));
  std::string bytes = std::move(it->second);
  files_.erase(it);
  modified_.erase(from);
  Put(to, std::move(bytes));
  journal_.push_back("rename " + from + " " + to);
}

void MemFileSystem::SyncDirectory(const std::string& path) {
  std::scoped_lock lock(mutex_);
  ThrowIfSyncsFail();
  journal_.push_back("syncdir " + path);
}

void MemFileSystem::SyncFileSystem(const std::string& path) {
  std::scoped_lock lock(mutex_);
  ThrowIfSyncsFail();
  journal_.push_back("syncfs " + path);
}

std::uint64_t MemFileSystem::SyncCount() const {
  std::scoped_lock lock(mutex_);
  return sync_count_;
}

// Every call is counted, including calls for an unknown directory. Only direct children are
// returned, found by scanning all files.
std::vector<DirectoryEntry> MemFileSystem::ListFiles(const std::string& path) {
  std::scoped_lock lock(mutex_);
  ++list_count_;
  std::vector<DirectoryEntry> entries;
  if (!directories_.count(path)) return entries;
  for (const auto& [name, bytes] : files_) {
    if (ParentOf(name) != path) continue;
    entries.push_back({name.substr(name.rfind('/') + 1), modified_[name]});
  }
  return entries;
}

namespace {

// The value of the longest prefix of `path` in `by_prefix`.
std::optional<std::uint64_t> LongestPrefix(
    const std::map<std::string, std::uint64_t>& by_prefix,
    const std::string& path) {
  std::optional<std::uint64_t> value;
  std::size_t best = 0;
  for (const auto& [prefix, free] : by_prefix) {
    if (path.compare(0, prefix.size(), prefix) == 0 && prefix.size() >= best) {
      best = prefix.size();
      value = free;
    }
  }
  return value;
}

}  // namespace

std::optional<std::uint64_t> MemFileSystem::FreeBytes(const std::string& path) {
  std::scoped_lock lock(mutex_);
  return LongestPrefix(free_bytes_, path);
}

std::optional<std::uint64_t> MemFileSystem::FreeInodes(
    const std::string& path) {
  std::scoped_lock lock(mutex_);
  return LongestPrefix(free_inodes_, path);
}

void MemFileSystem::SetFreeInodes(const std::string& path_prefix,
                                  std::uint64_t inodes) {
  std::scoped_lock lock(mutex_);
  free_inodes_[path_prefix] = inodes;
}

void MemFileSystem::FailSyncs(bool fail) {
  std::scoped_lock lock(mutex_);
  fail_syncs_ = fail;
}

// nullopt removes the prefix, so FreeBytes falls back to a shorter prefix or to nullopt.
void MemFileSystem::SetFreeBytes(const std::string& path_prefix,
                                 std::optional<std::uint64_t> bytes) {
  std::scoped_lock lock(mutex_);
  if (bytes) {
    free_bytes_[path_prefix] = *bytes;
  } else {
    free_bytes_.erase(path_prefix);
  }
}

void MemFileSystem::SetNow(const LocalTime& now) {
  std::scoped_lock lock(mutex_);
  now_ = now;
}

void MemFileSystem::SetModified(const std::string& path,
                                const LocalTime& modified) {
  std::scoped_lock lock(mutex_);
  modified_[path] = modified;
}

void MemFileSystem::Note(std::string entry) {
  std::scoped_lock lock(mutex_);
  journal_.push_back(std::move(entry));
}

std::vector<std::string> MemFileSystem::Journal() const {
  std::scoped_lock lock(mutex_);
  return journal_;
}

std::string MemFileSystem::ReadFile(const std::string& path) {
  std::scoped_lock lock(mutex_);
  const auto it = files_.find(path);
  if (it == files_.end()) throw KvxError(CannotOpenFileMessage(path, ENOENT));
  return it->second;
}

// A missing file is created empty and stamped now_; an existing one keeps its bytes.
std::unique_ptr<AppendFile> MemFileSystem::OpenAppend(const std::string& path) {
  std::scoped_lock lock(mutex_);
  if (!ParentExists(path))
    throw KvxError(CannotCreateFileMessage(path, ENOENT));
  if (WriteFails(path)) throw KvxError(CannotOpenFileMessage(path, EACCES));
  if (!files_.count(path)) Put(path, {});
  return std::make_unique<MemAppendFile>(*this, path);
}

// files_[path] recreates a file removed after it was opened. The modification time is not touched.
void MemFileSystem::AppendTo(const std::string& path, std::string_view bytes) {
  std::scoped_lock lock(mutex_);
  if (WriteFails(path)) {
    throw KvxError("Stream write error: " + SystemErrorText(EACCES));
  }
  files_[path].append(bytes);
}

void MemFileSystem::AddDirectory(const std::string& path) {
  std::scoped_lock lock(mutex_);
  directories_.insert(path);
}

void MemFileSystem::AddFile(const std::string& path, std::string bytes) {
  std::scoped_lock lock(mutex_);
  Put(path, std::move(bytes));
}

// Returns an errno-style code: 0, EACCES under a failing prefix, or ENOENT when the file is
// absent.
int MemFileSystem::RemoveFile(const std::string& path) {
  std::scoped_lock lock(mutex_);
  if (WriteFails(path)) return EACCES;
  if (!files_.erase(path)) return ENOENT;
  modified_.erase(path);
  return 0;
}

// Files under the path stay in files_, but ListFiles on it then returns nothing.
void MemFileSystem::RemoveDirectory(const std::string& path) {
  std::scoped_lock lock(mutex_);
  directories_.erase(path);
}

void MemFileSystem::FailWritesUnder(const std::string& path_prefix) {
  std::scoped_lock lock(mutex_);
  failing_prefixes_.insert(path_prefix);
}

void MemFileSystem::ClearFailures() {
  std::scoped_lock lock(mutex_);
  failing_prefixes_.clear();
}

std::map<std::string, std::string> MemFileSystem::Files() const {
  std::scoped_lock lock(mutex_);
  return files_;
}

// Unlike ReadFile, a missing file gives an empty string instead of an exception.
std::string MemFileSystem::Content(const std::string& path) const {
  std::scoped_lock lock(mutex_);
  const auto it = files_.find(path);
  return it == files_.end() ? std::string() : it->second;
}

}  // namespace kvx
