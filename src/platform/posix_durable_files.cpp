// The parts of PosixFileSystem the archive journal builds on: files written
// at an offset, renames, and syncs of a file, a directory or a file system.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "core/codepage.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/unique_fd.h"

namespace kvx {
namespace {

// Keeps the path only for the text of read errors.
class PosixRandomAccessFile final : public RandomAccessFile {
 public:
  PosixRandomAccessFile(std::string path, UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string ReadAt(std::uint64_t offset, std::size_t length) override {
    std::string bytes(length, '\0');
    std::size_t done = 0;
    // Short reads continue from where they stopped, and EINTR retries. End of file (n == 0) ends
    // the loop. For example, reading 100 bytes at offset 40 of a 100-byte file returns 60.
    while (done < length) {
      const ssize_t n = ::pread(fd_.get(), bytes.data() + done, length - done,
                                static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw CannotOpenFileError(path_, errno);
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
  }

  void WriteAt(std::uint64_t offset, std::string_view bytes) override {
    // A partial write advances both the view and the offset until every byte is written; EINTR
    // retries.
    while (!bytes.empty()) {
      const ssize_t n = ::pwrite(fd_.get(), bytes.data(), bytes.size(),
                                 static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw StreamWriteError(errno);
      bytes.remove_prefix(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
  }

  void SyncData() override {
    if (::fdatasync(fd_.get()) != 0) throw StreamWriteError(errno);
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

// Opens `path` read-only and runs `sync` on it: 0 or an errno value.
template <typename Sync>
int SyncOpened(const std::string& path, int flags, Sync sync) {
  // The descriptor closes when SyncOpened returns. errno is read right after the failing call,
  // before anything can overwrite it.
  UniqueFd fd(::open(Cp1252ToUtf8(path).c_str(), flags | O_CLOEXEC));
  if (!fd.valid()) return errno;
  return sync(fd.get()) == 0 ? 0 : errno;
}

}  // namespace

std::unique_ptr<RandomAccessFile> PosixFileSystem::OpenRandomAccess(
    const std::string& path) {
  UniqueFd fd(::open(Cp1252ToUtf8(path).c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) throw CannotOpenFileError(path, errno);
  return std::make_unique<PosixRandomAccessFile>(path, std::move(fd));
}

void PosixFileSystem::RenameFile(const std::string& from,
                                 const std::string& to) {
  if (::rename(Cp1252ToUtf8(from).c_str(), Cp1252ToUtf8(to).c_str()) != 0) {
    // A failed rename is reported against the target name.
    throw CannotCreateFileError(to, errno);
  }
}

void PosixFileSystem::SyncDirectory(const std::string& path) {
  if (const int err = SyncOpened(path, O_RDONLY | O_DIRECTORY, ::fsync)) {
    throw StreamWriteError(err);
  }
}

void PosixFileSystem::SyncFileSystem(const std::string& path) {
  // syncfs needs only a descriptor on that file system, so a read-only open of a file or a
  // directory serves.
  if (const int err = SyncOpened(path, O_RDONLY, ::syncfs)) {
    throw StreamWriteError(err);
  }
}

}  // namespace kvx
