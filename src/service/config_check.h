// The configuration test (-CHECK): reads KvxTCPConfig.xml exactly as a start
// would and says what a start would refuse or silently change.
#ifndef KVX_SERVICE_CONFIG_CHECK_H_
#define KVX_SERVICE_CONFIG_CHECK_H_

#include <optional>
#include <string>
#include <vector>

#include "core/config.h"

namespace kvx {

class FileSystem;

// One thing a start would refuse (kError: the gateway would not serve
// frames) or do otherwise than the file seems to ask (kWarning).
struct Finding {
  enum Severity { kWarning, kError } severity;
  std::string setting;  // the element it is about; empty: the file itself
  std::string text;     // what is wrong and what the start does, a text
};

// The outcome of one test. A reload can take `loaded` as its new settings
// when Serves() is true.
struct ConfigCheck {
  std::string config_path;               // a text
  bool from_template = false;            // the file is missing
  std::optional<LoadedSettings> loaded;  // nothing: the file was unreadable
  std::vector<Finding> findings;

  // No error: a start would listen and answer frames.
  bool Serves() const;
};

// Reads `program_directory` + KvxTCPConfig.xml (the template's values when
// it is missing, as a start writes it) and checks every setting against the
// system as it is now: files, directories and addresses. Writes nothing.
ConfigCheck CheckConfiguration(FileSystem& files,
                               const std::string& program_directory);

// The findings about `loaded` alone, for a file that was read.
std::vector<Finding> CheckSettings(const LoadedSettings& loaded,
                                   const std::string& program_directory);

}  // namespace kvx

#endif  // KVX_SERVICE_CONFIG_CHECK_H_
