// Questions the configuration test asks the system about paths and
// addresses, without writing anything.
#ifndef KVX_PLATFORM_PATH_CHECKS_H_
#define KVX_PLATFORM_PATH_CHECKS_H_

#include <string>

namespace kvx {

// 0 when `path` (a text) is a directory this process may create files in;
// otherwise the errno value that says why not (ENOENT, ENOTDIR, EACCES,
// EROFS, ...). Asks with the real user's rights, as the service runs.
int DirectoryWritable(const std::string& path);

// 0 when `path` is a regular file this process may read; otherwise the
// errno value that says why not (EISDIR for a directory).
int FileReadable(const std::string& path);

// True for an address text the listeners accept: a dotted IPv4 address
// (the message listener), or an IPv4 or IPv6 address (the HTTP listener).
bool IsIPv4Address(const std::string& text);
bool IsIPAddress(const std::string& text);

}  // namespace kvx

#endif  // KVX_PLATFORM_PATH_CHECKS_H_
