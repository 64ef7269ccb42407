/*
 * Tests command-line parsing for the stream administration tool and the collect tool, and the
 * masking of passwords in server URLs. Every malformed line must raise UsageError rather than
 * yield partial options.
 */
#include "tools/stream/stream_tool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/arguments.h"
#include "tools/stream/collect_tool.h"
#include "tools/stream/stream_connection.h"

namespace kvx {
namespace {

using Args = std::vector<std::string>;

TEST(StreamToolTest, ReadsCreateWithEveryOption) {
  // Server lists are split on commas with spaces trimmed. Both "--replicas=5" and separate-value
  // forms are accepted, "30d" is read as 30*86400 seconds and "2G" as 2<<30 bytes.
  const StreamToolOptions o = ParseStreamArguments(
      {"--server", "nats://a:4222, tls://b:4222", "--ca", "ca.pem", "create",
       "KVX", "--subjects", "kavero.>,other.*", "--replicas=5", "--max-age",
       "30d", "--max-bytes", "2G", "--duplicate-window", "90s"});
  EXPECT_EQ(o.command, StreamToolOptions::Command::kCreate);
  EXPECT_EQ(o.stream, "KVX");
  EXPECT_EQ(o.server.servers, (Args{"nats://a:4222", "tls://b:4222"}));
  EXPECT_EQ(o.server.ca, "ca.pem");
  EXPECT_EQ(o.subjects, (Args{"kavero.>", "other.*"}));
  EXPECT_EQ(o.replicas, 5);
  EXPECT_EQ(o.max_age, std::chrono::seconds(30 * 86400));
  EXPECT_EQ(o.max_bytes, 2LL << 30);
  EXPECT_EQ(o.duplicate_window, std::chrono::seconds(90));
}

TEST(StreamToolTest, RefusesBadCommandLines) {
  // Each line breaks one rule: no command, no stream name, an unknown command, an extra word,
  // replicas 6 or 0 (5 passes above), an unknown or negative duration, an oversized byte count, an
  // empty subject, a non-NATS scheme, blank servers, count 0, or a value given to a flag.
  const std::vector<Args> bad = {
      {},
      {"info"},
      {"drop", "KVX"},
      {"info", "KVX", "extra"},
      {"create", "KVX", "--replicas", "6"},
      {"create", "KVX", "--replicas", "0"},
      {"create", "KVX", "--max-age", "5x"},
      {"create", "KVX", "--max-age", "-1d"},
      {"create", "KVX", "--max-bytes", "99999999999T"},
      {"create", "KVX", "--subjects", "a,,b"},
      {"info", "KVX", "--server", "http://a:4222"},
      {"info", "KVX", "--server", " , "},
      {"tail", "KVX", "--count", "0"},
      {"tail", "KVX", "--all=yes"},
  };
  for (const Args& args : bad) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_THROW(ParseStreamArguments(args), UsageError) << line;
  }
  // --help stands alone, with no command or stream required.
  EXPECT_TRUE(ParseStreamArguments({"--help"}).help);
}

TEST(StreamToolTest, PasswordsStayOutOfMessages) {
  // Only a password after "user:" is masked; a lone token before '@' is kept as it is.
  EXPECT_EQ(RedactedUrl("nats://gw:s3cret@h:4222"), "nats://gw:***@h:4222");
  EXPECT_EQ(RedactedUrl("nats://token@h:4222"), "nats://token@h:4222");
  EXPECT_EQ(RedactedUrl("nats://h:4222"), "nats://h:4222");
  // The bad-scheme error must not echo the URL's password.
  try {
    ParseServerList("http://gw:s3cret@h:4222");
    ADD_FAILURE() << "no usage error";
  } catch (const UsageError& e) {
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
  }
}

TEST(CollectToolTest, ReadsAndChecksItsOptions) {
  const CollectOptions o = ParseCollectArguments(
      {"--stream", "KVX", "--durable", "dispatch", "--dir", "/srv/drop/",
       "--sync", "--batch", "10", "--ack-wait", "2", "--creds", "c.creds"});
  EXPECT_EQ(o.stream, "KVX");
  EXPECT_EQ(o.durable, "dispatch");
  // A trailing slash is removed from --dir, and --ack-wait is read as seconds, so 2 becomes 2000
  // ms.
  EXPECT_EQ(o.dir, "/srv/drop");
  EXPECT_TRUE(o.sync);
  EXPECT_EQ(o.batch, 10);
  EXPECT_EQ(o.ack_wait, std::chrono::milliseconds(2000));
  EXPECT_EQ(o.server.creds, "c.creds");
  // Refused in turn: missing --stream, --durable or --dir, a durable name with '.' or a space,
  // batch 0, a dir made of escaped high bytes, and a stray positional word.
  const std::vector<Args> bad = {
      {"--durable", "d", "--dir", "/x"},
      {"--stream", "KVX", "--dir", "/x"},
      {"--stream", "KVX", "--durable", "d"},
      {"--stream", "KVX", "--durable", "a.b", "--dir", "/x"},
      {"--stream", "KVX", "--durable", "a b", "--dir", "/x"},
      {"--stream", "KVX", "--durable", "d", "--dir", "/x", "--batch", "0"},
      {"--stream", "KVX", "--durable", "d", "--dir",
       "/\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"--stream", "KVX", "--durable", "d", "--dir", "/x", "extra"},
  };
  for (const Args& args : bad) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_THROW(ParseCollectArguments(args), UsageError) << line;
  }
}

}  // namespace
}  // namespace kvx
