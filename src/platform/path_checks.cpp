/*
 * Answers the configuration test's questions without writing anything. Path checks stat the UTF-8
 * form of the Windows-1252 path, then call access, returning 0 or the errno value. Address checks
 * rely on inet_pton accepting the text.
 */
#include "platform/path_checks.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/codepage.h"

namespace kvx {

int DirectoryWritable(const std::string& path) {
  const std::string name = Cp1252ToUtf8(path);
  struct stat st {};
  // A missing path or unreadable parent returns stat's errno before any type check.
  if (::stat(name.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // A directory needs write permission to add entries and search permission to reach them.
  return ::access(name.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

int FileReadable(const std::string& path) {
  const std::string name = Cp1252ToUtf8(path);
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  return ::access(name.c_str(), R_OK) == 0 ? 0 : errno;
}

bool IsIPv4Address(const std::string& text) {
  in_addr address{};
  // inet_pton returns 1 only for a valid address; a malformed text gives 0.
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool IsIPAddress(const std::string& text) {
  in6_addr address{};
  return IsIPv4Address(text) ||
         ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

}  // namespace kvx
