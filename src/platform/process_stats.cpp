#include "platform/process_stats.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>

#include "core/codepage.h"

namespace kvx {

std::optional<std::uint64_t> FreeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(Cp1252ToUtf8(path).c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::optional<std::uint64_t> FreeInodes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(Cp1252ToUtf8(path).c_str(), &st) != 0 || st.f_files == 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.f_favail);
}

std::optional<std::uint64_t> FileDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::optional<std::uint64_t> ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (!(statm >> size >> resident)) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return resident * static_cast<std::uint64_t>(page);
}

namespace {

// Counts the entries of /proc/self/fd: one step per descriptor.
std::optional<std::uint64_t> ListedFileDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  std::uint64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n > 0 ? n - 1 : 0;  // less the descriptor of the listing itself
}

}  // namespace

// Linux 6.2 and later tell the number of open descriptors as the size of
// /proc/self/fd, whatever their number; earlier kernels give 0 there, and
// the directory is listed instead.
std::optional<std::uint64_t> OpenFileDescriptors() {
  struct stat st {};
  if (::stat("/proc/self/fd", &st) == 0 && st.st_size > 0) {
    return static_cast<std::uint64_t>(st.st_size);
  }
  return ListedFileDescriptors();
}

}  // namespace kvx
