/*
 * Turns message header values into file names for kvx-collect. Kept decides byte by byte what
 * survives, and SafeNamePart replaces every other byte and adds a hash suffix whenever it changed
 * or shortened a part. CollectFileName joins the gateway and archive parts or falls back to the
 * stream sequence, and DistinctName numbers a clashing name.
 */
#include "tools/stream/collect_names.h"

#include <cstdio>

namespace kvx {
namespace {

bool Kept(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// FNV-1a, 64 bits: enough to keep apart the few names that had to change.
std::uint64_t Hash(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

std::string SafeNamePart(std::string_view text, std::size_t max) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) out += Kept(c) ? static_cast<char>(c) : '_';
  if (!out.empty() && out[0] == '.') out[0] = '_';
  // Compared with the original text: an unchanged part within max comes back as it is, so "gw1"
  // stays "gw1".
  if (out == text && out.size() <= max) return out;
  char suffix[18];
  std::snprintf(suffix, sizeof suffix, "-%016llx",
                static_cast<unsigned long long>(Hash(text)));
  // The suffix takes 17 bytes ('-' and 16 digits), so with max 64 at most 47 bytes are kept, 64 in
  // all; with max 17 or less the result is the suffix alone.
  const std::size_t keep = max > 17 ? max - 17 : 0;
  if (out.size() > keep) out.resize(keep);
  return out + suffix;
}

std::string CollectFileName(std::string_view gateway, std::string_view file,
                            std::string_view raw_file, std::uint64_t sequence) {
  const std::string_view archive = file.empty() ? raw_file : file;
  if (gateway.empty() || archive.empty()) {
    return "stream-" + std::to_string(sequence) + ".msg";
  }
  return SafeNamePart(gateway, kMaxGatewayPart) + "_" +
         SafeNamePart(archive, kMaxFilePart);
}

std::string DistinctName(const std::string& name, int n) {
  const std::string suffix = "~" + std::to_string(n);
  const auto dot = name.rfind('.');
  // A name that is all extension (".x") or has none takes it at the end.
  if (dot == std::string::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

}  // namespace kvx
