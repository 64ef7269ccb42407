// The configuration file: the tag reader and the number rule of its
// settings. (The working tree and the template are prepared in
// service/working_tree.h.)
#ifndef KVX_CORE_CONFIG_H_
#define KVX_CORE_CONFIG_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/line_list.h"
#include "core/settings.h"

namespace kvx {

// The text between the first "<tag>" and the first "</tag>" of the list's
// joined text; empty when either is missing or the closing pattern does not
// come after the value's start. No XML parsing: exact, case-sensitive search.
std::string ReadXMLTag(const LineList& list, std::string_view tag);
// The same on a list's joined text, without building the list.
std::string ReadXMLTagText(std::string_view text, std::string_view tag);

// The number rule of numeric settings and of the frame's length field:
// leading blanks, an optional sign (applied only when the whole text was
// read), decimal or "$"/"x"/"0x" hexadecimal digits up to the first other
// character, with the overflow stops of a 32-bit reader.
std::int32_t NumberRule(std::string_view text);

// The number rule's value, and whether its digits took the whole text (false
// for "92OO", "9200 ", "abc" or a number past the 32-bit stops).
struct NumberRead {
  std::int32_t value = 0;
  bool whole = false;
};
NumberRead ReadNumber(std::string_view text);

// What the file said about one setting.
struct SettingOrigin {
  bool in_file = false;  // both tags found, in order (the text may be empty)
  std::string text;      // the text between them; empty when not in the file
};

// One reading of the configuration file: the values and, per line of
// kSettingSpecs (same index), where each came from.
struct LoadedSettings {
  Settings values;
  std::array<SettingOrigin, kSettingCount> origins;

  // The origin of the element named `element` (one of kSettingSpecs).
  const SettingOrigin& Origin(std::string_view element) const;
};

// Reads every setting of kSettingSpecs from `config` with ReadXMLTag and its
// kind's rule, the one reader of the start, the configuration test and a
// reload. OutputDirectory is resolved: empty gives `program_directory` +
// "KvxTCPIP/XML", a relative one is taken from `program_directory` (a text
// ending in '/'). Writes nothing, reports nothing.
LoadedSettings ReadSettings(const LineList& config,
                            const std::string& program_directory);

// The names of the settings whose values differ, in kSettingSpecs order.
std::vector<std::string_view> DifferingSettings(const Settings& a,
                                                const Settings& b);

}  // namespace kvx

#endif  // KVX_CORE_CONFIG_H_
