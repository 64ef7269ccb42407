// Writes the two files the package ships that the program itself also
// writes, with the program's own code, so that they never drift apart:
// the configuration template (the conffile) and the systemd unit.
// Usage: kvx_package_files <template out> <unit out> <state directory>
//        <program path> <user>
// The state directory ends in '/'; it holds KvxTCPIP/ and is the one
// directory the unit lets the service write.
#include <cstdio>
#include <exception>
#include <string>

#include "platform/file_system.h"
#include "platform/line_list_file.h"
#include "platform/unit_installer.h"
#include "service/working_tree.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fputs(
        "usage: kvx_package_files TEMPLATE UNIT STATE_DIR/ PROGRAM USER\n",
        stderr);
    return 64;
  }
  try {
    kvx::PosixFileSystem files;
    const std::string state = argv[3];
    kvx::SaveLineList(files, argv[1], kvx::ConfigTemplate(state));
    kvx::UnitOptions unit;
    unit.program_path = argv[4];
    unit.user = argv[5];
    unit.read_write_paths = {state.substr(0, state.size() - 1)};
    files.WriteFile(argv[2], kvx::UnitFileText(unit));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvx_package_files: %s\n", e.what());
    return 1;
  }
  return 0;
}
