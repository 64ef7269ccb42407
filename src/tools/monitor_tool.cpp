/*
 * Parses kvx-monitor's command line, chooses the cipher key and turns each received status
 * datagram into one text line or one JSON object. ParseMonitorArguments fills MonitorOptions
 * through TakeOption, and MonitorKey then takes the key from --key, from a configuration file or
 * from the template default. FormatDatagramLine and FormatDatagramJson both decipher the payload
 * with ParseStatusDatagram and fall back to a hexadecimal dump when it does not decipher.
 */
#include "tools/monitor_tool.h"

#include "core/codepage.h"
#include "core/config.h"
#include "platform/line_list_file.h"
#include "platform/udp_receiver.h"
#include "status/status_record.h"
#include "tools/arguments.h"
#include "tools/text_output.h"

namespace kvx {

const char kMonitorHelp[] =
    R"(Usage: kvx-monitor [OPTION]...
Receives the status datagrams of Kavero TCP servers, deciphers them and
prints one line per datagram: arrival time, sender, status code and meaning,
the sender's time stamp, computer name, TOSID and the host record.

  -b, --bind ADDRESS     local IPv4 address to listen on (default 0.0.0.0)
  -p, --port PORT        UDP port (default 54200)
  -k, --key KEY          cipher key (default Morvek, the configuration
                         template's key)
  -c, --config FILE      take the key from the <Key> setting of this
                         KvxTCPConfig.xml
  -j, --json             print one JSON object per line
  -n, --count N          end after N datagrams
  -t, --timeout SECONDS  end after SECONDS
  -h, --help             print this text and end

Status codes: 3000 start or continue, 3001 shutdown, 3002 pause,
3003 heartbeat. A datagram that does not decipher with the key is printed
as "unrecognised datagram: <hex bytes>".

Exit status: 0 when N datagrams arrived (or, without --count, when the
timeout ended the run); 1 when the timeout came before N datagrams or the
socket failed; 64 for a command-line error.
)";

namespace {

// One option of kvx-monitor: false when `name` is none.
bool TakeOption(ArgumentReader& reader, const std::string& name,
                MonitorOptions& o) {
  // Flags go through reader.NoValue and set a bool; valued options take reader.Value and hand the
  // text to a parse helper.
  if (name == "-h" || name == "--help") {
    reader.NoValue(name);
    o.help = true;
  } else if (name == "-b" || name == "--bind") {
    std::string address = reader.Value(name);
    // Anything ParseIpv4Address rejects becomes a usage error that names the option and the text
    // given.
    std::optional<std::uint32_t> parsed = ParseIpv4Address(address);
    if (!parsed) {
      throw UsageError("option " + name +
                       ": not a numeric IPv4 address: " + address);
    }
    o.bind.address = *parsed;
  } else if (name == "-p" || name == "--port") {
    o.bind.port = ParsePort(reader.Value(name), name);
  } else if (name == "-k" || name == "--key") {
    // The key is converted from the command line's UTF-8 to Windows-1252 before it is used for
    // deciphering.
    o.key = Utf8ToCp1252(reader.Value(name));
  } else if (name == "-c" || name == "--config") {
    o.config = reader.Value(name);
  } else if (name == "-j" || name == "--json") {
    reader.NoValue(name);
    o.json = true;
  } else if (name == "-n" || name == "--count") {
    o.count = ParseCount(reader.Value(name), name);
  } else if (name == "-t" || name == "--timeout") {
    o.timeout = ParseSeconds(reader.Value(name), name);
  } else {
    return false;
  }
  return true;
}

}  // namespace

MonitorOptions ParseMonitorArguments(const std::vector<std::string>& args) {
  MonitorOptions o;
  ArgumentReader reader(args);
  std::string name;
  while (!reader.Done()) {
    // Next returns false for an argument that is not an option; kvx-monitor takes no operands, so
    // any such argument is an error.
    if (!reader.Next(name)) {
      throw UsageError("unexpected argument: " + name);
    }
    // An empty name from Next is passed over without error.
    if (name.empty()) continue;
    if (!TakeOption(reader, name, o)) {
      throw UsageError("unknown option: " + name);
    }
  }
  // Checked after the whole loop, so the order in which the two options appear does not matter.
  if (o.key && o.config) {
    throw UsageError("give either --key or --config, not both");
  }
  return o;
}

// The order decides the key: --key first, then --config, then kTemplateKey; ParseMonitorArguments
// has already refused both options at once.
std::string MonitorKey(const MonitorOptions& options, FileSystem& files) {
  if (options.key) return *options.key;
  if (options.config) {
    // Paths inside the program are Windows-1252 texts. The gateway's own
    // reader, so the key is exactly the one the gateway ciphers with.
    return ReadSettings(LoadLineList(files, Utf8ToCp1252(*options.config)), "")
        .values.FKey;
  }
  return kTemplateKey;
}

std::string FormatDatagramLine(const LocalTime& arrival,
                               const Ipv4Endpoint& from,
                               std::string_view payload, std::string_view key) {
  // Both formats begin with the arrival time and the sender, so even an unrecognised datagram
  // shows when it came and from where.
  std::string line =
      FormatTime(arrival, ' ') + " " + FormatEndpoint(from) + " ";
  std::optional<StatusFields> f = ParseStatusDatagram(payload, key);
  // A payload that ParseStatusDatagram rejects, such as one ciphered with another key, is printed
  // as hexadecimal bytes and nothing more.
  if (!f) return line + "unrecognised datagram: " + HexBytes(payload);
  const HostRecord& r = f->record;
  // Memory figures carry a KiB unit; for example mem_virt_total 2048 prints as "2048 KiB".
  auto kib = [](std::uint64_t v) { return std::to_string(v) + " KiB"; };
  // Text fields pass through PrintableText before going into the line, while the code, memory
  // figures and load go through std::to_string.
  line += std::to_string(f->code) + " " +
          std::string(StatusCodeMeaning(f->code)) + "; stamp " + f->stamp +
          "; computer " + PrintableText(f->computer_name) + "; TOSID " +
          PrintableText(f->tosid) + "; virtual total " + kib(r.mem_virt_total) +
          ", free " + kib(r.mem_virt_free) + "; physical total " +
          kib(r.mem_phys_total) + ", free " + kib(r.mem_phys_free) + "; OS " +
          PrintableText(r.os_version) + "; load " +
          std::to_string(r.memory_load) + " %; record " +
          PrintableText(r.record_version) + "; program version " +
          PrintableText(r.program_version) + "; final " +
          PrintableText(r.final_field);
  return line;
}

std::string FormatDatagramJson(const LocalTime& arrival,
                               const Ipv4Endpoint& from,
                               std::string_view payload, std::string_view key) {
  // The time uses 'T' between date and time where the text line uses a blank; JsonString turns
  // each text into a JSON string value.
  std::string json = "{\"time\":" + JsonString(FormatTime(arrival, 'T')) +
                     ",\"from\":" + JsonString(FormatEndpoint(from));
  std::optional<StatusFields> f = ParseStatusDatagram(payload, key);
  if (!f) {
    return json + ",\"unrecognised\":" + JsonString(HexBytes(payload)) + "}";
  }
  const HostRecord& r = f->record;
  // number and text each return a fragment of the form ,"name":value that is appended after the
  // time and from members; code 3003 gives ,"code":3003.
  auto number = [](std::string_view name, std::uint64_t v) {
    return ",\"" + std::string(name) + "\":" + std::to_string(v);
  };
  auto text = [](std::string_view name, std::string_view v) {
    return ",\"" + std::string(name) + "\":" + JsonString(v);
  };
  // The JSON member names carry the units (_kib, _percent), and the text values go to JsonString
  // without PrintableText.
  json += number("code", static_cast<std::uint64_t>(f->code)) +
          text("meaning", StatusCodeMeaning(f->code)) +
          text("stamp", f->stamp) + text("computer", f->computer_name) +
          text("tosid", f->tosid) +
          number("mem_virt_total_kib", r.mem_virt_total) +
          number("mem_virt_free_kib", r.mem_virt_free) +
          number("mem_phys_total_kib", r.mem_phys_total) +
          number("mem_phys_free_kib", r.mem_phys_free) +
          text("os_version", r.os_version) +
          number("memory_load_percent", r.memory_load) +
          text("record_version", r.record_version) +
          text("program_version", r.program_version) +
          text("final", r.final_field) + "}";
  return json;
}

}  // namespace kvx
