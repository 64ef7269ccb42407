/*
 * Parses the kvx-stream command line into StreamToolOptions and provides the duration and size
 * parsers its options use. Bare words fill the command and then the stream name, in that order.
 * Option names go to TakeServerOption, then to TakeOption, and anything left over is a usage
 * error. Both numeric parsers share ParseNumberWithUnit, which strips one unit letter and
 * multiplies by its factor under an overflow check. Required parts are checked only after all
 * arguments, and not at all with --help.
 */
#include "tools/stream/stream_tool.h"

#include <charconv>
#include <limits>

#include "tools/arguments.h"

namespace kvx {

const char kStreamHelp[] =
    "Usage: kvx-stream [options] create NAME [--subjects S,S] [--replicas N]\n"
    "                  [--max-age AGE] [--max-bytes SIZE]\n"
    "                  [--duplicate-window AGE]\n"
    "       kvx-stream [options] info NAME\n"
    "       kvx-stream [options] tail NAME [--all] [--count N]\n"
    "Makes the gateways' stream, shows its state, prints its messages.\n"
    "\n"
    "  -s, --server URLS         nats:// or tls:// URLs, separated by commas\n"
    "                            or blanks (default nats://127.0.0.1:4222)\n"
    "      --ca FILE             verify the servers' certificates by this CA\n"
    "      --creds FILE          a NATS credentials file\n"
    "  -t, --timeout SECONDS     connect and request timeout (default 5)\n"
    "      --subjects S,S        subjects of the stream (default kavero.>)\n"
    "      --replicas N          copies, 1 to 5 (default 3)\n"
    "      --max-age AGE         drop messages older than AGE (30d, 12h, 90m,\n"
    "                            45s; default: keep)\n"
    "      --max-bytes SIZE      drop the oldest beyond SIZE (e.g. 500G)\n"
    "      --duplicate-window AGE  how long a Nats-Msg-Id is remembered\n"
    "                            (default 2m)\n"
    "      --all                 tail: from the first message\n"
    "  -n, --count N             tail: stop after N messages\n"
    "  -h, --help                show this help\n"
    "Exit status: 0 done, 1 failure, 64 usage error.\n";

namespace {

// `factors` needs one entry per letter of `units`, in the same order. With "smhd", "90m" finds 'm'
// at index 1 (factor 60) and returns 5400, while "90" keeps factor 1.
std::int64_t ParseNumberWithUnit(std::string_view text, std::string_view units,
                                 const std::int64_t* factors,
                                 std::string_view option,
                                 std::string_view what) {
  std::int64_t factor = 1;
  if (!text.empty()) {
    const auto unit = units.find(text.back());
    if (unit != std::string_view::npos) {
      factor = factors[unit];
      text.remove_suffix(1);
    }
  }
  std::int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // Values below 1, such as "0" or negative numbers, are refused. The bound of max / factor keeps
  // value * factor within int64: with T (2^40), 8388607T passes and 8388608T is refused.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      value < 1 || value > std::numeric_limits<std::int64_t>::max() / factor) {
    throw UsageError("option " + std::string(option) + ": not " +
                     std::string(what) + ": " + std::string(text));
  }
  return value * factor;
}

std::vector<std::string> ParseSubjects(const std::string& text) {
  std::vector<std::string> subjects;
  std::string current;
  // The appended comma ends the last subject inside the loop. Empty subjects (",,", a leading or a
  // trailing comma) and subjects containing a blank are refused.
  for (char c : text + ",") {
    if (c != ',') {
      current += c;
      continue;
    }
    if (current.empty() || current.find(' ') != std::string::npos) {
      throw UsageError("option --subjects: not a list of subjects: " + text);
    }
    subjects.push_back(std::move(current));
    current.clear();
  }
  return subjects;
}

StreamToolOptions::Command CommandNamed(const std::string& name) {
  using C = StreamToolOptions::Command;
  if (name == "create") return C::kCreate;
  if (name == "info") return C::kInfo;
  if (name == "tail") return C::kTail;
  throw UsageError("unknown command: " + name);
}

}  // namespace

std::chrono::seconds ParseDuration(std::string_view text,
                                   std::string_view option) {
  // One factor per unit letter of "smhd": seconds, minutes, hours, days.
  static constexpr std::int64_t kFactors[] = {1, 60, 3600, 86400};
  // A year of seconds in nanoseconds stays far below the servers' limit.
  const std::int64_t seconds = ParseNumberWithUnit(
      text, "smhd", kFactors, option, "a duration (30d, 12h, 90m, 45s)");
  // The limit counts 365-day years, 3,153,600,000 s.
  if (seconds > 100LL * 365 * 86400) {
    throw UsageError("option " + std::string(option) +
                     ": longer than 100 years: " + std::string(text));
  }
  return std::chrono::seconds(seconds);
}

std::int64_t ParseByteSize(std::string_view text, std::string_view option) {
  // K, M, G and T are powers of 1024, so 500G is 500 × 2^30 bytes.
  static constexpr std::int64_t kFactors[] = {1LL << 10, 1LL << 20, 1LL << 30,
                                              1LL << 40};
  return ParseNumberWithUnit(text, "KMGT", kFactors, option,
                             "a size (bytes, or with K, M, G, T)");
}

namespace {

// One option of kvx-stream: false when `name` is none.
bool TakeOption(ArgumentReader& reader, const std::string& name,
                StreamToolOptions& o) {
  if (name == "-h" || name == "--help") {
    reader.NoValue(name);
    o.help = true;
  } else if (name == "--subjects") {
    o.subjects = ParseSubjects(reader.Value(name));
  } else if (name == "--replicas") {
    o.replicas = ParseCount(reader.Value(name), name);
    // Only the upper bound is checked here.
    if (o.replicas > 5) throw UsageError("option --replicas: 1 to 5");
  } else if (name == "--max-age") {
    o.max_age = ParseDuration(reader.Value(name), name);
  } else if (name == "--max-bytes") {
    o.max_bytes = ParseByteSize(reader.Value(name), name);
  } else if (name == "--duplicate-window") {
    o.duplicate_window = ParseDuration(reader.Value(name), name);
  } else if (name == "--all") {
    reader.NoValue(name);
    o.all = true;
  } else if (name == "-n" || name == "--count") {
    o.count = ParseCount(reader.Value(name), name);
  } else {
    return false;
  }
  return true;
}

}  // namespace

StreamToolOptions ParseStreamArguments(const std::vector<std::string>& args) {
  StreamToolOptions o;
  ArgumentReader reader(args);
  std::string name;
  using C = StreamToolOptions::Command;
  while (!reader.Done()) {
    if (!reader.Next(name)) {
      // The first bare word is the command, the second is the stream name, and a third is refused.
      // Options may come before, between or after these words.
      if (o.command == C::kNone) {
        o.command = CommandNamed(name);
      } else if (o.stream.empty()) {
        o.stream = name;
      } else {
        throw UsageError("unexpected argument: " + name);
      }
      continue;
    }
    // Connection options are tried before the kvx-stream ones, so a name both could take goes to
    // the connection.
    if (name.empty() || TakeServerOption(reader, name, o.server)) continue;
    if (!TakeOption(reader, name, o)) {
      throw UsageError("unknown option: " + name);
    }
  }
  if (o.help) return o;
  if (o.command == C::kNone)
    throw UsageError("no command (create, info, tail)");
  if (o.stream.empty()) throw UsageError("no stream name");
  return o;
}

}  // namespace kvx
