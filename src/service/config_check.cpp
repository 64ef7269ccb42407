/*
 * Predicts what a start would do with the configuration without starting anything.
 * CheckConfiguration loads the file, or the template when the file is missing. It scans the raw
 * text for elements that are not settings, reads the settings, and then has CheckSettings run each
 * check in a fixed order, each one appending Findings. Errors mark what would stop the listener or
 * leave frames unanswered; warnings mark values that are read otherwise than they appear. Serves
 * is true only when no error was found.
 */
#include "service/config_check.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>

#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/line_list_file.h"
#include "platform/path_checks.h"
#include "platform/tls_context.h"
#include "server/allow_list.h"
#include "server/journal.h"
#include "service/working_tree.h"
#include "stream/stream_message.h"

namespace kvx {
namespace {

// Appended to every error that would keep the listener from starting.
constexpr char kNoListener[] = ": nothing would listen";
// Seconds in one day; a ReceiveTimeout above this is flagged, and the finding says that a day is
// used.
constexpr std::int32_t kLongestReceiveTimeout = 24 * 60 * 60;

void Add(std::vector<Finding>& out, Finding::Severity severity,
         std::string setting, std::string text) {
  out.push_back(Finding{severity, std::move(setting), std::move(text)});
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Numbers whose digits did not take the whole text: "92OO" is 92.
void CheckNumbers(const LoadedSettings& loaded, std::vector<Finding>& out) {
  // loaded.origins is indexed in step with kSettingSpecs. An empty origin text means the setting
  // was absent, so its default is never flagged.
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    const SettingSpec& spec = kSettingSpecs[i];
    const std::string& text = loaded.origins[i].text;
    if (text.empty() || (spec.kind != SettingKind::kNumber &&
                         spec.kind != SettingKind::kPort)) {
      continue;
    }
    const NumberRead read = ReadNumber(text);
    if (read.whole) continue;
    Add(out, Finding::kWarning, std::string(spec.element),
        Quoted(text) + " is read as " + std::to_string(read.value) +
            " (the number rule reads only the digits at its start)");
  }
}

// Switches are on only when exactly "True"; anything but True or False is
// most likely meant otherwise than it is read.
void CheckSwitches(const LoadedSettings& loaded, std::vector<Finding>& out) {
  for (std::size_t i = 0; i < kSettingCount; ++i) {
    const SettingSpec& spec = kSettingSpecs[i];
    const std::string& text = loaded.origins[i].text;
    // OutputToFile is checked as a switch although its kind is not kSwitch.
    const bool is_switch =
        spec.kind == SettingKind::kSwitch || spec.element == "OutputToFile";
    // The comparison is exact, so "true" or "TRUE" gets the warning that it is off.
    if (!is_switch || text.empty() || text == "True" || text == "False") {
      continue;
    }
    Add(out, Finding::kWarning, std::string(spec.element),
        Quoted(text) + " is off: only exactly True switches it on");
  }
}

void CheckListener(const LoadedSettings& loaded, std::vector<Finding>& out) {
  const Settings& s = loaded.values;
  // The origin text is tested before the value, so a missing Port is reported as not set rather
  // than having its default range-checked.
  if (loaded.Origin("Port").text.empty()) {
    Add(out, Finding::kError, "Port", std::string("not set") + kNoListener);
  } else if (!PortInRange(s.FPort)) {
    Add(out, Finding::kError, "Port",
        std::to_string(s.FPort) + " is outside 1..65535" + kNoListener);
  }
  // An empty Binding means every IPv4 address, so only a non-empty one must parse.
  if (!s.FBinding.empty() && !IsIPv4Address(s.FBinding)) {
    Add(out, Finding::kError, "Binding",
        Quoted(s.FBinding) + " is not an IPv4 address" + kNoListener);
  }
  // Only the upper bound is checked here; no lower bound is tested.
  if (s.FReceiveTimeout > kLongestReceiveTimeout) {
    Add(out, Finding::kWarning, "ReceiveTimeout",
        std::to_string(s.FReceiveTimeout) +
            " seconds is more than a day: a day is used");
  }
}

// The setting a TLS failure text names (it begins with the setting's name).
std::string TlsSettingOf(const std::string& reason) {
  // "TLSCertificate" and "TLSClientCA" differ in their fifth letter, so no prefix shadows another.
  // A text naming none of the three is filed under TLSCertificate.
  for (const char* name : {"TLSCertificate", "TLSKey", "TLSClientCA"}) {
    if (reason.starts_with(name)) return name;
  }
  return "TLSCertificate";
}

void CheckGuards(const LoadedSettings& loaded,
                 const std::string& program_directory,
                 std::vector<Finding>& out) {
  const Settings& s = loaded.values;
  AllowList allow;
  if (const auto parsed = allow.Parse(s.FAllowedClients); !parsed.ok) {
    Add(out, Finding::kError, "AllowedClients",
        Quoted(parsed.bad_item) + " is not an address or prefix" + kNoListener);
  }
  AllowList trusted;
  if (const auto parsed = trusted.Parse(s.FProxyTrustedSources); !parsed.ok) {
    Add(out, Finding::kError, "ProxyTrustedSources",
        Quoted(parsed.bad_item) + " is not an address or prefix" + kNoListener);
  }
  const TlsSettings tls{s.FTLSCertificate, s.FTLSKey, s.FTLSClientCA};
  // Without TLS wanted, a lone client CA is the only thing worth a warning, and no context is
  // built.
  if (!TlsWanted(tls)) {
    if (!tls.client_ca.empty()) {
      Add(out, Finding::kWarning, "TLSClientCA",
          "set without TLSCertificate and TLSKey: the listener speaks clear "
          "text and asks for no certificates");
    }
    return;
  }
  try {
    // Building the context the way a start does is the test itself: its constructor throws on an
    // unusable file, and the context is discarded at the end of the try block.
    TlsContextHolder context(tls, program_directory);
  } catch (const std::exception& e) {
    Add(out, Finding::kError, TlsSettingOf(e.what()),
        e.what() + std::string(kNoListener));
  }
}

// A directory the start makes itself (the working tree's) may be missing
// as long as the directory above it can be written.
int TreeDirectoryWritable(const std::string& program_directory,
                          const std::string& relative) {
  // program_directory is joined by plain concatenation, so it is expected to end with a separator.
  // Only ENOENT moves the test one level up: with Logs missing and KvxTCPIP writable, the result
  // is 0. Any other error, such as a permission error, is returned as it is.
  int error = DirectoryWritable(program_directory + relative);
  if (error != ENOENT) return error;
  error = DirectoryWritable(program_directory + "KvxTCPIP");
  if (error != ENOENT) return error;
  return DirectoryWritable(program_directory);
}

void CheckDirectories(const LoadedSettings& loaded,
                      const std::string& program_directory,
                      std::vector<Finding>& out) {
  const std::string& archive = loaded.values.FOutputDirectory;
  // An absent OutputDirectory leaves the default path in FOutputDirectory; the warning names that
  // path.
  if (loaded.Origin("OutputDirectory").text.empty()) {
    Add(out, Finding::kWarning, "OutputDirectory",
        "empty: archive files go to " + archive);
  }
  // Only the default path inside the working tree may be missing, since a start creates it. Any
  // other configured directory must already exist and be writable.
  const int archive_error =
      archive == program_directory + "KvxTCPIP/XML"
          ? TreeDirectoryWritable(program_directory, "KvxTCPIP/XML")
          : DirectoryWritable(archive);
  if (archive_error != 0) {
    Add(out, Finding::kError, "OutputDirectory",
        Quoted(archive) + " cannot be written (" +
            SystemErrorText(archive_error) + "): no frame would be answered");
  }
  // This finding carries an empty setting because it is tied to no element.
  if (const int error =
          TreeDirectoryWritable(program_directory, "KvxTCPIP/Logs")) {
    Add(out, Finding::kWarning, "",
        "the traffic log and the diagnostic files cannot be written in " +
            program_directory + "KvxTCPIP/Logs (" + SystemErrorText(error) +
            ")");
  }
}

// The journal under a synced archive: its size as a start takes it, and
// its directory, without which every group is synced with the whole file
// system (the frames are still answered, more slowly).
void CheckJournal(const LoadedSettings& loaded,
                  const std::string& program_directory,
                  std::vector<Finding>& out) {
  const Settings& s = loaded.values;
  // Two segments in whole MiB; the shift by 20 converts bytes to MiB and drops any remainder.
  const std::uint64_t least_mb = 2 * (kJournalSegmentBytes >> 20);
  // Both size warnings apply only when MaxJournalMB was written in the file; a value below 1 is
  // reported as replaced by the default.
  if (!loaded.Origin("MaxJournalMB").text.empty()) {
    if (s.FMaxJournalMB < 1) {
      Add(out, Finding::kWarning, "MaxJournalMB",
          std::to_string(s.FMaxJournalMB) + " is below 1: " +
              std::to_string(kDefaultJournalBytes >> 20) + " is used");
    } else if (static_cast<std::uint64_t>(s.FMaxJournalMB) < least_mb) {
      Add(out, Finding::kWarning, "MaxJournalMB",
          std::to_string(s.FMaxJournalMB) + " is less than two segments: " +
              std::to_string(least_mb) + " is used");
    }
  }
  // The size is checked whatever ArchiveSync says; the directory is checked only when ArchiveSync
  // is on.
  if (!s.FArchiveSync) return;
  if (const int error =
          TreeDirectoryWritable(program_directory, "KvxTCPIP/Journal")) {
    Add(out, Finding::kWarning, "ArchiveSync",
        "the journal cannot be made in " + program_directory +
            "KvxTCPIP/Journal (" + SystemErrorText(error) +
            "): every group is synced with its whole file system, slowly");
  }
}

// The database is contacted only with all four settings given.
void CheckDatabase(const Settings& s, std::vector<Finding>& out) {
  const std::pair<const char*, const std::string*> parts[] = {
      {"SQLServer", &s.FSQLServer},
      {"SQLInlognaam", &s.FSQLInlognaam},
      {"SQLPaswoord", &s.FSQLPaswoord},
      {"SQLDatabase", &s.FSQLDatabase}};
  std::string empty;
  std::string first_empty;
  // With SQLServer and SQLInlognaam given, given is 2, empty becomes "SQLPaswoord, SQLDatabase"
  // with " are", and the finding is filed under SQLPaswoord.
  int given = 0;
  for (const auto& [name, value] : parts) {
    if (!value->empty()) {
      ++given;
    } else {
      if (first_empty.empty()) first_empty = name;
      empty += (empty.empty() ? "" : ", ") + std::string(name);
    }
  }
  // None given, or all four given, is consistent and raises nothing.
  if (given == 0 || given == 4) return;
  Add(out, Finding::kWarning, first_empty,
      "the database is never contacted while " + empty +
          (given == 3 ? " is" : " are") + " empty");
}

void CheckMetrics(const Settings& s, std::vector<Finding>& out) {
  // A MetricsPort below 1 means no HTTP listener was asked for, so nothing is checked. The binding
  // is checked only once the port is in range.
  if (s.FMetricsPort < 1) return;
  if (!PortInRange(s.FMetricsPort)) {
    Add(out, Finding::kWarning, "MetricsPort",
        std::to_string(s.FMetricsPort) +
            " is outside 1..65535: no HTTP listener");
  } else if (!IsIPAddress(s.FMetricsBinding)) {
    Add(out, Finding::kWarning, "MetricsBinding",
        Quoted(s.FMetricsBinding) + " is not an address: no HTTP listener");
  }
}

// Parts of the stream feed set while it is off.
void CheckStreamUnused(const Settings& s, std::vector<Finding>& out) {
  const std::pair<const char*, const std::string*> parts[] = {
      {"StreamAck", &s.FStreamAck},
      {"StreamCA", &s.FStreamCA},
      {"StreamCredentials", &s.FStreamCredentials}};
  for (const auto& [name, value] : parts) {
    if (!value->empty()) {
      Add(out, Finding::kWarning, name,
          "set without StreamServers: no stream feed");
    }
  }
}

// The stream feed cannot start with a server list, subject or file it
// cannot use; frames would then not reach the stream.
void CheckStream(const Settings& s, std::vector<Finding>& out) {
  // With the feed off, only settings that would then be ignored are reported.
  if (!StreamFeedOn(s)) {
    CheckStreamUnused(s, out);
    return;
  }
  const StreamServerList servers = ParseStreamServers(s.FStreamServers);
  if (!servers.error.empty()) {
    Add(out, Finding::kError, "StreamServers",
        servers.error + ": no frame would reach the stream");
  }
  if (!ValidSubjectPrefix(s.FStreamSubject)) {
    Add(out, Finding::kError, "StreamSubject",
        Quoted(s.FStreamSubject) +
            " is not a subject (tokens of A-Z a-z 0-9 _ - between dots)");
  }
  // An empty StreamAck raises nothing; any other text besides replicated or local gets the
  // warning.
  if (!s.FStreamAck.empty() && s.FStreamAck != "replicated" &&
      s.FStreamAck != "local") {
    Add(out, Finding::kWarning, "StreamAck",
        Quoted(s.FStreamAck) +
            " is read as local: only exactly replicated "
            "waits for the stream");
  }
  const std::pair<const char*, const std::string*> files[] = {
      {"StreamCA", &s.FStreamCA}, {"StreamCredentials", &s.FStreamCredentials}};
  // Empty paths are skipped; each given file must be readable now.
  for (const auto& [name, path] : files) {
    if (path->empty()) continue;
    if (const int error = FileReadable(*path)) {
      Add(out, Finding::kError, name,
          Quoted(*path) + " cannot be read (" + SystemErrorText(error) +
              "): the stream's servers would not be reached");
    }
  }
}

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Elements holding a plain value that is no setting (a misspelt
// "<MaxConnection>", a "<port>") are passed over by the start without a
// word. Elements that enclose others only group them and are not named.
void CheckElements(const std::string& text, std::vector<Finding>& out) {
  // Each '<' is tried in turn. "<Port>9200</Port>" gives the name Port, and the next '<' after it
  // is its own closing tag, so it is checked. In "<Settings><Port>" the next '<' after Settings is
  // not its close, so Settings is passed over as a grouping element.
  for (std::size_t at = text.find('<'); at != std::string::npos;
       at = text.find('<', at + 1)) {
    std::size_t end = at + 1;
    while (end < text.size() && IsNameChar(text[end])) ++end;
    // A tag whose name is empty or is not followed directly by '>' is skipped: closing tags,
    // "<?xml", comments, and tags carrying attributes or spaces.
    if (end == at + 1 || end >= text.size() || text[end] != '>') continue;
    const std::string name = text.substr(at + 1, end - at - 1);
    const std::size_t close = text.find("</" + name + ">", end);
    if (close == std::string::npos || text.find('<', end) != close) {
      continue;
    }
    const auto known =
        std::find_if(std::begin(kSettingSpecs), std::end(kSettingSpecs),
                     [&](const SettingSpec& spec) {
                       return SameIgnoringCase(spec.element, name);
                     });
    // Only an exact, case-sensitive match is a setting. "<port>" matches Port only when case is
    // ignored and gets the hint; "<MaxConnection>" matches nothing and gets the plain warning.
    if (known != std::end(kSettingSpecs) && known->element == name) continue;
    std::string why = "not a setting of the gateway: passed over";
    if (known != std::end(kSettingSpecs)) {
      why += " (names are case-sensitive: " + std::string(known->element) + ")";
    }
    Add(out, Finding::kWarning, name, why);
  }
}

}  // namespace

bool ConfigCheck::Serves() const {
  // Warnings never stop serving; a single kError does.
  return std::none_of(findings.begin(), findings.end(), [](const Finding& f) {
    return f.severity == Finding::kError;
  });
}

std::vector<Finding> CheckSettings(const LoadedSettings& loaded,
                                   const std::string& program_directory) {
  // The order of these calls fixes the order of the findings after any from CheckElements.
  std::vector<Finding> out;
  CheckListener(loaded, out);
  CheckGuards(loaded, program_directory, out);
  CheckDirectories(loaded, program_directory, out);
  CheckJournal(loaded, program_directory, out);
  CheckNumbers(loaded, out);
  CheckSwitches(loaded, out);
  CheckDatabase(loaded.values, out);
  CheckMetrics(loaded.values, out);
  CheckStream(loaded.values, out);
  return out;
}

ConfigCheck CheckConfiguration(FileSystem& files,
                               const std::string& program_directory) {
  ConfigCheck check;
  check.config_path = program_directory + kConfigFileName;
  LineList config;
  // For a missing file the template stands in, and the only extra error is a program directory the
  // template cannot be written into.
  if (!files.FileExists(check.config_path)) {
    Add(check.findings, Finding::kWarning, "",
        "the file is missing: a start writes it from the template, whose "
        "values are shown");
    if (const int error = DirectoryWritable(program_directory)) {
      Add(check.findings, Finding::kError, "",
          "the template cannot be written into " + program_directory + " (" +
              SystemErrorText(error) + "): the start would fail");
    }
    config = ConfigTemplate(program_directory);
    check.from_template = true;
  } else {
    // A file that cannot be loaded ends the check early: loaded stays empty, and no element or
    // setting is examined.
    try {
      config = LoadLineList(files, check.config_path);
    } catch (const std::exception& e) {
      Add(check.findings, Finding::kError, "",
          e.what() + std::string(": nothing would listen"));
      return check;
    }
  }
  // The raw text is scanned before the settings are read, so these findings come first.
  CheckElements(config.Text(), check.findings);
  check.loaded = ReadSettings(config, program_directory);
  for (Finding& f : CheckSettings(*check.loaded, program_directory)) {
    check.findings.push_back(std::move(f));
  }
  return check;
}

}  // namespace kvx
