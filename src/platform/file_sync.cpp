/*
 * Makes an existing file durable: it opens and fsyncs the file, then opens and fsyncs its parent
 * directory, each by the UTF-8 form of its Windows-1252 name, while errors show the unconverted
 * text.
 */
#include "platform/file_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/codepage.h"
#include "platform/error.h"
#include "platform/unique_fd.h"

namespace kvx {
namespace {

void SyncOne(const std::string& sys, const std::string& shown, int flags) {
  UniqueFd fd(::open(sys.c_str(), flags | O_CLOEXEC));
  if (!fd.valid()) throw CannotOpenFileError(shown, errno);
  if (::fsync(fd.get()) != 0) throw StreamWriteError(errno);
}

}  // namespace

void SyncFileAndDirectory(const std::string& path) {
  const auto slash = path.rfind('/');
  // The parent is taken from the last slash: "data" gives ".", "/data" gives "/", and "a/b/c"
  // gives "a/b".
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  SyncOne(Cp1252ToUtf8(path), path, O_RDONLY);
  SyncOne(Cp1252ToUtf8(dir), dir, O_RDONLY | O_DIRECTORY);
}

}  // namespace kvx
