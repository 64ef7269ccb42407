// An in-memory file system that knows what a power cut keeps.
#ifndef KVX_TESTS_FAKES_POWER_CUT_FILE_SYSTEM_H_
#define KVX_TESTS_FAKES_POWER_CUT_FILE_SYSTEM_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file_system.h"

namespace kvx {

// Files are inodes reached through names, as on a POSIX file system, and
// every inode and directory has two states: what the running program sees
// and what is on stable storage. A write, a new file, a link, a rename or a
// removal changes only the first; SyncData of a file makes its data
// durable, SyncDirectory the names in a directory, SyncFileSystem (and
// Sync) everything. A data sync that fails (FailDataSyncs) loses the bytes
// written since the last good one for good: a later sync that succeeds
// does not bring them to disk (the kernel dropped the dirty pages), unless
// they are written again. Directories are durable at once.
//
// PowerCut() happens at the `cut_at`-th operation that changes anything
// (syncs included; see CutAt) or when called: from then on every operation
// fails (reads return nothing), as for a program whose machine is off.
// Restart() then boots from what was durable; with torn writes on, a
// random part (whole 512-byte sectors) of each file's unsynced data reached
// the disk before the cut, as the kernel's writeback may have done.
//
// Names under an archive directory ("/TCP_") are watched: a name whose
// visible content changes (replaced, not first created or written whole
// again) is a violation. Thread-safe.
class PowerCutFileSystem final : public FileSystem {
 public:
  explicit PowerCutFileSystem(std::uint64_t seed) : random_(seed) {}

  bool DirectoryExists(const std::string& path) override;
  bool CreateDirectory(const std::string& path) override;
  bool FileExists(const std::string& path) override;
  void WriteFile(const std::string& path, std::string_view bytes) override;
  std::string ReadFile(const std::string& path) override;
  std::unique_ptr<AppendFile> OpenAppend(const std::string& path) override;
  bool CreateNew(const std::string& path, std::string_view bytes,
                 SyncBatch* batch) override;
  std::unique_ptr<SyncBatch> NewSyncBatch() override;
  void Sync(SyncBatch& batch) override;
  std::uint64_t SyncCount() const override;
  std::unique_ptr<RandomAccessFile> OpenRandomAccess(
      const std::string& path) override;
  void RenameFile(const std::string& from, const std::string& to) override;
  void SyncDirectory(const std::string& path) override;
  void SyncFileSystem(const std::string& path) override;
  std::vector<DirectoryEntry> ListFiles(const std::string& path) override;
  int RemoveFile(const std::string& path) override;
  std::optional<std::uint64_t> FreeBytes(const std::string& path) override;
  std::optional<std::uint64_t> FreeInodes(const std::string& path) override;

  // Test controls.
  void AddDirectory(const std::string& path);
  // A file another process wrote and synced.
  void AddDurableFile(const std::string& path, const std::string& bytes);
  // The power goes at the `n`-th changing operation from now (0: never).
  void CutAt(std::uint64_t n);
  void PowerCut();
  bool cut() const;
  // Boots from the durable state: every counter and fault starts again.
  void Restart(bool torn_writes);
  // Each data sync fails with this probability; the next `n` fail surely.
  void FailDataSyncs(double probability, int next = 0);
  // Each new file whose name contains `part` fails (EACCES) with this
  // probability.
  void FailCreates(const std::string& part, double probability);
  // Each new archive file is beaten to its name by another process with
  // this probability (its file appears, durable, just before).
  void ForeignCreates(double probability);
  // Changing operations since the start (or Restart).
  std::uint64_t operations() const;
  std::map<std::string, std::string> Files() const;  // visible now
  std::vector<std::string> Violations() const;

 private:
  friend class PowerCutRandomAccessFile;
  struct Inode {
    std::string data;        // what the program sees
    std::string durable;     // what is on disk
    bool dirty = false;      // written since its last good sync
    std::vector<char> lost;  // bytes a failed sync dropped for good
    bool any_lost = false;
  };

  static bool Watched(const std::string& path);  // an archive name
  static KvxError PowerIsOff();
  void Change() const;  // REQUIRES: mutex_; counts, cuts, throws when cut
  int Link(const std::string& path, std::string bytes);  // REQUIRES: mutex_
  void Watch(const std::string& path);                   // REQUIRES: mutex_
  void SyncInode(Inode& inode);                          // REQUIRES: mutex_
  void SyncAll();                                        // REQUIRES: mutex_
  std::string Persisted(const Inode& inode);             // REQUIRES: mutex_
  // The visible (or durable) names directly in `directory`.
  static std::vector<std::string> NamesIn(
      const std::map<std::string, int>& names, const std::string& directory);
  std::string ReadAt(int inode, std::uint64_t offset, std::size_t length);
  void WriteAt(int inode, std::uint64_t offset, std::string_view bytes);
  void SyncData(int inode);

  mutable std::mutex mutex_;
  std::mt19937_64 random_;
  std::set<std::string> directories_{"/"};
  std::map<std::string, int> names_;    // visible: path -> inode
  std::map<std::string, int> durable_;  // on disk: path -> inode
  std::map<int, Inode> inodes_;
  int next_inode_ = 1;
  mutable std::uint64_t operations_ = 0;
  std::uint64_t cut_at_ = 0;
  mutable bool cut_ = false;
  double sync_failure_ = 0;
  int failing_syncs_ = 0;
  std::map<std::string, double> create_failures_;
  double foreign_ = 0;
  std::map<std::string, std::string> watched_;  // archive name -> content
  std::vector<std::string> violations_;
};

}  // namespace kvx

#endif  // KVX_TESTS_FAKES_POWER_CUT_FILE_SYSTEM_H_
