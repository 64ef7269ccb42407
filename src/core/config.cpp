/*
 * Reads settings from the configuration text by plain tag search and converts numbers with one
 * rule. ReadSettings joins the list's text once and stores, at the same index as each
 * kSettingSpecs row, what FindSetting found there. It assigns that text through the Assign
 * overload for the field's type, then resolves the output directory.
 */
#include "core/config.h"

#include <variant>

namespace kvx {

std::string ReadXMLTag(const LineList& list, std::string_view tag) {
  return ReadXMLTagText(list.Text(), tag);
}

std::string ReadXMLTagText(std::string_view text, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  // Both searches start at the beginning, so "</A>" before "<A>" gives an empty result; "<A>1</A>"
  // gives value_at 3, close_at 4 and the text "1".
  const std::size_t open_at = text.find(open);
  const std::size_t close_at = text.find(close);
  if (open_at == std::string::npos || close_at == std::string::npos) return {};
  const std::size_t value_at = open_at + open.size();
  if (close_at <= value_at) return {};
  return std::string(text.substr(value_at, close_at - value_at));
}

std::int32_t NumberRule(std::string_view text) {
  return ReadNumber(text).value;
}

NumberRead ReadNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' &&
             (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  const std::size_t digits_at = i;
  std::uint32_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    // The stop is checked before the next digit is added: decimal reading ends once the value
    // passes 214748364, hex once it passes 0x0FFFFFFF, so "99999999999" reads 999999999 with whole
    // false.
    if (hex ? value > 0x0FFFFFFFu : value > 214748364u) break;
    value = hex ? value * 16 + digit : value * 10 + digit;
  }
  const bool whole = i == text.size() && i > digits_at;
  // The sign is applied only when every character was consumed: "-12" gives -12, but "-12a" gives
  // 12.
  if (i == text.size() && negative) value = 0u - value;
  return NumberRead{static_cast<std::int32_t>(value), whole};
}

namespace {

// Both tags in order; the value may be empty ("<A></A>").
SettingOrigin FindSetting(std::string_view text, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const std::size_t open_at = text.find(open);
  const std::size_t close_at = text.find(close);
  // Equality is allowed here, unlike in ReadXMLTagText, so "<A></A>" counts as in the file with an
  // empty text.
  if (open_at == std::string::npos || close_at == std::string::npos ||
      close_at < open_at + open.size()) {
    return {};
  }
  return SettingOrigin{true, ReadXMLTagText(text, tag)};
}

struct Assign {
  const std::string& text;
  Settings& settings;

  // An empty text keeps the absent value the field was made with.
  void operator()(std::string Settings::*field) const {
    if (!text.empty()) settings.*field = text;
  }
  void operator()(bool Settings::*field) const {
    // Only the exact text "True" sets the flag; any other non-empty text, such as "true", clears
    // it.
    if (!text.empty()) settings.*field = text == "True";
  }
  void operator()(std::int32_t Settings::*field) const {
    if (!text.empty()) settings.*field = NumberRule(text);
  }
};

}  // namespace

const SettingOrigin& LoadedSettings::Origin(std::string_view element) const {
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    // A name not in kSettingSpecs gets a static origin with in_file false, and that reference
    // stays valid.
    if (kSettingSpecs[i].element == element) return origins[i];
  }
  static const SettingOrigin kNone;
  return kNone;
}

LoadedSettings ReadSettings(const LineList& config,
                            const std::string& program_directory) {
  const std::string text = config.Text();
  LoadedSettings loaded;
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    const SettingSpec& spec = kSettingSpecs[i];
    loaded.origins[i] = FindSetting(text, spec.element);
    std::visit(Assign{loaded.origins[i].text, loaded.values}, spec.field);
  }
  // This runs after the loop, so it sees the file's value: with program_directory "/opt/kvx/",
  // "out" becomes "/opt/kvx/out", while "/data/xml" is kept.
  std::string& dir = loaded.values.FOutputDirectory;
  if (dir.empty()) {
    dir = program_directory + "KvxTCPIP/XML";
  } else if (dir.front() != '/') {
    dir = program_directory + dir;
  }
  return loaded;
}

std::vector<std::string_view> DifferingSettings(const Settings& a,
                                                const Settings& b) {
  std::vector<std::string_view> names;
  for (const SettingSpec& spec : kSettingSpecs) {
    if (SettingText(a, spec) != SettingText(b, spec)) {
      names.push_back(spec.element);
    }
  }
  return names;
}

}  // namespace kvx
