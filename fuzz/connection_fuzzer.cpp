// Fuzzes one whole connection in clear text: the byte stream the input
// describes (see DriveConnection) reaches the connection over a socket pair
// in segments of the fuzzer's choosing, with ProxyProtocol and
// ReceiveTimeout on or off, and its replies are checked against the frame
// steps: one per frame, none before its frame's archive file, the receive
// budget never passed.
//
// A read past the connection's thread-local read array overwrites the
// thread's own control block, and the process then dies in the signal
// handlers that would save the input. With KVX_FUZZ_LAST_INPUT set, every
// input is first written to that file, so the one that killed the process
// is kept.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/connection_rig.h"

namespace {

void KeepInput(const std::uint8_t* bytes, std::size_t size) {
  static const char* const path = std::getenv("KVX_FUZZ_LAST_INPUT");
  if (path == nullptr) return;
  if (std::FILE* f = std::fopen(path, "wb")) {
    std::fwrite(bytes, 1, size, f);
    std::fclose(f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes,
                                      std::size_t size) {
  KeepInput(bytes, size);
  const std::string broken = kvx::DriveConnection(
      std::string_view(reinterpret_cast<const char*>(bytes), size));
  if (!broken.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
