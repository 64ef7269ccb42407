/*
 * Parses the kvx-collect command line into CollectOptions and holds its help text. Each option
 * name goes first to TakeServerOption for the connection options, and the rest are matched here.
 * The required-option and name checks run only after every argument is read, so --help anywhere
 * skips them. The directory is reduced to the Windows-1252 text the program writes, and it is
 * accepted only when that text converts back to the same UTF-8.
 */
#include "tools/stream/collect_tool.h"

#include "core/codepage.h"
#include "tools/arguments.h"

namespace kvx {

const char kCollectHelp[] =
    "Usage: kvx-collect --stream NAME --durable NAME --dir DIRECTORY "
    "[options]\n"
    "Writes every message of the stream as a whole file into DIRECTORY\n"
    "(named <gateway>_<archive name>) and acknowledges it once written.\n"
    "\n"
    "  -s, --server URLS       nats:// or tls:// URLs, separated by commas or\n"
    "                          blanks (default nats://127.0.0.1:4222)\n"
    "      --ca FILE           verify the servers' certificates by this CA\n"
    "      --creds FILE        a NATS credentials file\n"
    "  -t, --timeout SECONDS   connect and request timeout (default 5)\n"
    "      --stream NAME       the stream\n"
    "      --durable NAME      the consumer, made when missing; one per\n"
    "                          directory\n"
    "      --dir DIRECTORY     where the files go (must exist)\n"
    "      --sync              acknowledge only once file and directory entry\n"
    "                          are on stable storage\n"
    "      --batch N           messages fetched at a time (default 64)\n"
    "      --ack-wait SECONDS  redelivery after this long without an\n"
    "                          acknowledgement, for a new consumer "
    "(default 30)\n"
    "  -h, --help              show this help\n"
    "Stops cleanly on SIGTERM or SIGINT. Exit status: 0 stopped, 1 failure,\n"
    "64 usage error.\n";

namespace {

// A consumer name the servers accept.
bool ValidConsumerName(const std::string& name) {
  if (name.empty()) return false;
  // The byte is unsigned, so controls and the blank (at or below ' '), '.', '*', '>', both slashes
  // and DEL are refused, while bytes of 0x80 and up pass.
  for (unsigned char c : name) {
    if (c <= ' ' || c == '.' || c == '*' || c == '>' || c == '/' || c == '\\' ||
        c == 0x7F) {
      return false;
    }
  }
  return true;
}

// Trailing slashes are stripped but a lone "/" is kept, so "out//" becomes "out". The round trip
// refuses any name that does not come back as the same UTF-8 after conversion, so nothing is
// written under a name other than the one given.
std::string DirectoryText(std::string utf8) {
  while (utf8.size() > 1 && utf8.back() == '/') utf8.pop_back();
  std::string text = Utf8ToCp1252(utf8);
  if (Cp1252ToUtf8(text) != utf8) {
    throw UsageError("option --dir: a name the program cannot write: " + utf8);
  }
  return text;
}

}  // namespace

CollectOptions ParseCollectArguments(const std::vector<std::string>& args) {
  CollectOptions o;
  ArgumentReader reader(args);
  std::string name;
  while (!reader.Done()) {
    // Next returns false for a word that is not an option, and kvx-collect takes no such words.
    if (!reader.Next(name)) throw UsageError("unexpected argument: " + name);
    // Connection options (--server, --ca, --creds, --timeout) are consumed by TakeServerOption. An
    // empty name is passed over.
    if (name.empty() || TakeServerOption(reader, name, o.server)) continue;
    if (name == "-h" || name == "--help") {
      reader.NoValue(name);
      o.help = true;
    } else if (name == "--stream") {
      o.stream = reader.Value(name);
    } else if (name == "--durable") {
      o.durable = reader.Value(name);
    } else if (name == "--dir") {
      o.dir = DirectoryText(reader.Value(name));
    } else if (name == "--sync") {
      reader.NoValue(name);
      o.sync = true;
    } else if (name == "--batch") {
      o.batch = ParseCount(reader.Value(name), name);
    } else if (name == "--ack-wait") {
      o.ack_wait = ParseSeconds(reader.Value(name), name);
    } else {
      throw UsageError("unknown option: " + name);
    }
  }
  // With --help nothing is required, so `kvx-collect --help` succeeds on its own.
  if (o.help) return o;
  if (o.stream.empty()) throw UsageError("--stream is required");
  if (o.durable.empty()) throw UsageError("--durable is required");
  if (o.dir.empty()) throw UsageError("--dir is required");
  // The stream name is held to the same character rule as the consumer name.
  if (!ValidConsumerName(o.durable) || !ValidConsumerName(o.stream)) {
    throw UsageError("not a valid stream or consumer name: " + o.stream +
                     " / " + o.durable);
  }
  return o;
}

}  // namespace kvx
