#include "stream/stream_message.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/line_list.h"

namespace kvx {
namespace {

TEST(StreamMessageTest, SubjectOfATypeKeepsOnlySubjectCharacters) {
  const struct {
    const char* reply;
    std::string type;
    const char* subject;
  } kCases[] = {
      {"INF", "COM", "kavero.COM"},
      {"ACK", "ABC", "kavero.ABC"},
      {"ACK", "a.b", "kavero.a_b"},  // a dot would make two tokens
      {"ACK", "Rit Status", "kavero.Rit_Status"},
      {"ACK", "x*>", "kavero.x__"},            // wildcards
      {"ACK", "caf\xc3\xa9", "kavero.caf__"},  // every byte of non-ASCII
      {"ACK", "A-z_9", "kavero.A-z_9"},
      {"ACK", "", "kavero._"},
      {"ACK", std::string("a\0b", 3), "kavero.a_b"},
      {"NAK", "COM", "kavero.NAK"},
      {"NAK", "", "kavero.NAK"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(SubjectOf("kavero", c.reply, c.type), c.subject) << c.type;
  }
  EXPECT_EQ(SubjectOf("dispatch.noord", "ACK", "ABC"), "dispatch.noord.ABC");
}

TEST(StreamMessageTest, ServerListsAndSubjectPrefixes) {
  const struct {
    const char* text;
    std::size_t urls;  // 0: refused
  } kCases[] = {
      {"nats://127.0.0.1:4222", 1},
      {"nats://a:4222, nats://b:4223 tls://c.example:4224", 3},
      {" nats://user:pa55@host:4222 ,,", 1},
      {"tls://[::1]:4222", 1},
      {"", 0},
      {" , ", 0},
      {"127.0.0.1:4222", 0},
      {"http://host:4222", 0},
      {"nats://host", 0},
      {"nats://host:0", 0},
      {"nats://host:70000", 0},
      {"nats://:4222", 0},
      {"nats://ho st:4222", 0},
      {"nats://a:4222;nats://b:4222", 0},
  };
  for (const auto& c : kCases) {
    const StreamServerList list = ParseStreamServers(c.text);
    EXPECT_EQ(list.urls.size(), c.urls) << c.text;
    EXPECT_EQ(list.error.empty(), c.urls > 0) << c.text;
  }
  for (const char* good : {"kavero", "dispatch.noord", "a-b_c.d9"}) {
    EXPECT_TRUE(ValidSubjectPrefix(good)) << good;
  }
  for (const char* bad :
       {"", ".kavero", "kavero.", "a..b", "a b", "kavero.>", "k*"}) {
    EXPECT_FALSE(ValidSubjectPrefix(bad)) << bad;
  }
}

JournalRecord Record(const char* reply) {
  JournalRecord record;
  record.sequence = 41;
  record.unix_ms = 1765629001123;  // 2025-12-13T12:30:01.123Z
  record.request.raw = std::string("\x01\x02payload\x03\x04", 11);
  record.request.decoded = "<Msg>\r\n<Type>ABC</Type>\r\n</Msg>";
  record.request.peer = "10.1.2.3:50123";
  record.request.reply = reply;
  record.request.type = "ABC";
  record.request.tag = "T\r\n7";
  record.names = {"/srv/XML/TCP_COMx_20251213133001_12.TXT",
                  "/srv/XML/TCP_DIV_20251213133001_12.XML"};
  return record;
}

TEST(StreamMessageTest, MessageCarriesTheArchiveFilesBytesAndHeaders) {
  const StreamMessage ack = MessageOf(Record("ACK"), "kavero", "gw-a");
  EXPECT_EQ(ack.subject, "kavero.ABC");
  EXPECT_EQ(ack.payload, LineListText(Record("ACK").request.decoded));
  const std::map<std::string, std::string> headers(ack.headers.begin(),
                                                   ack.headers.end());
  const std::map<std::string, std::string> expected = {
      {"Nats-Msg-Id", "gw-a-41-1765629001123"},
      {"Kvx-Gateway", "gw-a"},
      {"Kvx-Peer", "10.1.2.3:50123"},
      {"Kvx-Type", "ABC"},
      {"Kvx-Tag", "T  7"},  // line breaks would end the header
      {"Kvx-Reply", "ACK"},
      {"Kvx-Received", "2025-12-13T12:30:01.123Z"},
      {"Kvx-Raw-File", "TCP_COMx_20251213133001_12.TXT"},
      {"Kvx-File", "TCP_DIV_20251213133001_12.XML"},
  };
  EXPECT_EQ(headers, expected);
  EXPECT_EQ(ack.id, "gw-a-41-1765629001123");

  JournalRecord refused = Record("NAK");
  refused.names.decoded.clear();
  const StreamMessage nak = MessageOf(refused, "kavero", "gw-a");
  EXPECT_EQ(nak.subject, "kavero.NAK");
  EXPECT_EQ(nak.payload, refused.request.raw + "\r\n");  // the raw file
  for (const auto& [name, value] : nak.headers) EXPECT_NE(name, "Kvx-File");
}

TEST(StreamMessageTest, IdentityIsTheRecordsAndNothingElse) {
  JournalRecord a = Record("ACK");
  JournalRecord retried = a;  // read again after a restart
  retried.request.peer = "other";
  EXPECT_EQ(MessageIdOf("gw", a), MessageIdOf("gw", retried));
  JournalRecord next = a;
  next.sequence = 42;
  EXPECT_NE(MessageIdOf("gw", a), MessageIdOf("gw", next));
  // A journal begun anew (sequence numbers from 1 again) does not repeat
  // an identity of the old one: the time differs.
  JournalRecord renewed = a;
  renewed.unix_ms += 1;
  EXPECT_NE(MessageIdOf("gw", a), MessageIdOf("gw", renewed));
  EXPECT_NE(MessageIdOf("gw-a", a), MessageIdOf("gw-b", a));
  EXPECT_EQ(IsoUtcMilliseconds(0), "1970-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace kvx
