/*
 * Builds the terminal report of a configuration check as UTF-8 text. RenderCheck writes the
 * configuration path, then, unless silent, a table with one row per entry of kSettingSpecs, then
 * the findings, and always ends with a one-line verdict. Every value, setting name and finding
 * text goes through Shown, which escapes control characters before converting to UTF-8. Padded
 * counts characters, not bytes, so the columns still line up after that conversion.
 */
#include "service/config_report.h"

#include <algorithm>
#include <cstdio>

#include "core/codepage.h"

namespace kvx {
namespace {

// Padded only appends spaces and never cuts, so a longer value pushes the From column to the
// right.
constexpr std::size_t kValueWidth = 40;

// A value on one line: control characters written as escapes, the rest
// converted to UTF-8.
std::string Shown(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // The range test uses the unsigned byte because a plain char may be signed, which would turn
    // bytes of 0x80 and above negative.
    const auto b = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else {
      out += c;
    }
  }
  // The conversion runs after escaping; the escapes are plain ASCII, which Windows-1252 and UTF-8
  // share.
  return Cp1252ToUtf8(out);
}

std::string ValueShown(const LoadedSettings& loaded, std::size_t i) {
  const SettingSpec& spec = kSettingSpecs[i];
  const std::string value = SettingText(loaded.values, spec);
  if (spec.kind == SettingKind::kSecret) {
    // An empty secret gives an empty cell and any other value gives the placeholder, so the secret
    // text itself never reaches the report.
    return value.empty() ? "" : "(set, not shown)";
  }
  // Only the exact text "True" is shown as on; anything else, including empty, is shown as off.
  if (spec.kind == SettingKind::kSwitch) return value == "True" ? "on" : "off";
  if (spec.kind == SettingKind::kPort && value == "0") return "off";
  return Shown(value);
}

std::string OriginShown(const SettingOrigin& origin, bool from_template) {
  if (!origin.in_file) return "default";
  if (origin.text.empty()) return "default (empty in the file)";
  return from_template ? "template" : "file";
}

std::string Padded(std::string text, std::size_t width) {
  // Width in characters: UTF-8 continuation bytes take no column.
  const std::size_t columns = static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  if (columns < width) text.append(width - columns, ' ');
  return text;
}

std::string Table(const LoadedSettings& loaded, bool from_template) {
  // 7 is the length of the "Setting" header, so the name column is never narrower than its
  // heading.
  std::size_t name_width = 7;
  for (const SettingSpec& spec : kSettingSpecs) {
    name_width = std::max(name_width, spec.element.size());
  }
  std::string out = Padded("Setting", name_width + 2) +
                    Padded("Value", kValueWidth + 2) + "From\n";
  // The origins are read by the same index as kSettingSpecs, so both must keep the same order.
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    out += Padded(std::string(kSettingSpecs[i].element), name_width + 2) +
           Padded(ValueShown(loaded, i), kValueWidth + 2) +
           OriginShown(loaded.origins[i], from_template) + "\n";
  }
  return out;
}

std::string FindingLine(const Finding& f) {
  std::string line =
      f.severity == Finding::kError ? "  error    " : "  warning  ";
  if (!f.setting.empty()) line += Shown(f.setting) + ": ";
  return line + Shown(f.text) + "\n";
}

std::string Verdict(const ConfigCheck& check) {
  std::size_t errors = 0;
  for (const Finding& f : check.findings) {
    if (f.severity == Finding::kError) ++errors;
  }
  // Every finding that is not an error is counted as a warning.
  const std::size_t warnings = check.findings.size() - errors;
  const auto count = [](std::size_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
  };
  // For example, one error and no warnings gives "1 error, 0 warnings".
  if (errors > 0) {
    return "A start would not serve: " + count(errors, "error") + ", " +
           count(warnings, "warning") + ".\n";
  }
  const Settings& s = check.loaded->values;
  return "A start would serve on " +
         (s.FBinding.empty() ? std::string("every IPv4 address")
                             : Shown(s.FBinding)) +
         " port " + std::to_string(s.FPort) + " (" +
         count(warnings, "warning") + ").\n";
}

}  // namespace

std::string RenderCheck(const ConfigCheck& check, bool silent) {
  // When silent and the configuration serves, the result is empty and nothing is printed.
  if (silent && check.Serves()) return {};
  std::string out = "Configuration " + Shown(check.config_path) + "\n";
  if (!silent && check.loaded)
    out += "\n" + Table(*check.loaded, check.from_template);
  bool any = false;
  for (const Finding& f : check.findings) {
    if (silent && f.severity != Finding::kError) continue;
    // One blank line goes before the first printed finding only, so that the findings form a
    // single block.
    if (!any) out += "\n";
    any = true;
    out += FindingLine(f);
  }
  return out + "\n" + Verdict(check);
}

}  // namespace kvx
