// One connection driven in-process over a socket pair: hostile streams and
// the inputs that once broke the connection fuzzer.
#include "server/connection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/frame.h"
#include "core/message_texts.h"
#include "fakes/recording_event_sink.h"
#include "server/connection_rig.h"

namespace kvx {
namespace {

namespace fs = std::filesystem;

std::string Message(const std::string& tag, const std::string& type) {
  return "<MSG tag=\"" + tag + "\" type=\"" + type +
         "\"><Verzender>ab</Verzender><Ontvanger>cd</Ontvanger></MSG>";
}

// A version 2 PROXY header for a TCP over IPv4 client 10.1.2.3:40001 whose
// addresses and TLVs take `rest` bytes (one NOOP TLV fills them up).
std::string LongProxyHeader(std::size_t rest) {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += '\x21';  // version 2, PROXY
  h += '\x11';  // IPv4, stream
  h += static_cast<char>(rest >> 8);
  h += static_cast<char>(rest & 0xFF);
  h += std::string("\x0a\x01\x02\x03\x7f\x00\x00\x01\x9c\x41\x23\xf0", 12);
  const std::size_t tlv = rest - 12 - 3;
  h += '\x04';  // NOOP
  h += static_cast<char>(tlv >> 8);
  h += static_cast<char>(tlv & 0xFF);
  h += std::string(tlv, 'n');
  return h;
}

// A header longer than the connection's read array arrives in one piece
// with the frame behind it: it is read in several reads, never past the
// array, and the frame after it is served as the header's client's.
TEST(ConnectionTest, AProxyHeaderLongerThanOneReadIsReadWhole) {
  for (const std::size_t rest : {32800u, 65535u}) {
    RigOptions options;
    options.proxy_protocol = true;
    ConnectionRig rig(options);
    RigPeer& peer = rig.Connect();
    const std::string frame = BuildFrame(Message("8", "ABC"));
    ASSERT_TRUE(rig.Send(peer, LongProxyHeader(rest) + frame)) << rest;
    rig.Pump();
    peer.ReadAvailable();
    EXPECT_EQ(peer.received(), BuildFrame(AckReply("8", rig.settings))) << rest;
    EXPECT_FALSE(peer.ended()) << rest;
    EXPECT_EQ(rig.metrics.bytes_received.Value(), frame.size()) << rest;
  }
}

std::size_t CountTexts(const RecordingEventSink& sink, std::string_view part) {
  std::size_t n = 0;
  for (const auto& t : sink.Texts()) n += t.find(part) != std::string::npos;
  return n;
}

// Three clients park 15 MiB each without a SOH under a budget of 32 MiB:
// the read that passes the budget closes the client holding the most (one
// of the first two), not the one reading, and a fourth client's frames are
// answered throughout.
TEST(ConnectionTest, OverTheBudgetTheLargestBufferIsClosed) {
  RigOptions options;
  options.budget_bytes = 32 * 1024 * 1024;
  ConnectionRig rig(options);
  RigPeer& a = rig.Connect("192.0.2.1:40001");
  RigPeer& b = rig.Connect("192.0.2.2:40002");
  RigPeer& c = rig.Connect("192.0.2.3:40003");
  RigPeer& d = rig.Connect("192.0.2.4:40004");
  const std::string parked(15 * 1024 * 1024, 'x');
  ASSERT_TRUE(rig.Send(a, parked));
  ASSERT_TRUE(rig.Send(b, parked));
  ASSERT_TRUE(rig.Send(c, parked));
  const std::string frame = BuildFrame(Message("8", "ABC"));
  ASSERT_TRUE(rig.Send(d, frame + frame));
  rig.Pump();
  for (RigPeer* p : {&a, &b, &c, &d}) p->ReadAvailable();
  const std::string ack = BuildFrame(AckReply("8", rig.settings));
  EXPECT_EQ(d.received(), ack + ack);
  EXPECT_FALSE(c.ended()) << "the reading client keeps its bytes";
  EXPECT_NE(a.ended(), b.ended()) << "exactly one of the two largest";
  const std::string evicted = a.ended() ? "192.0.2.1:40001" : "192.0.2.2:40002";
  EXPECT_EQ(CountTexts(rig.sink, "Ontvangstbuffers van alle verbindingen"), 1u);
  EXPECT_EQ(CountTexts(rig.sink, "; verbinding " + evicted + " verbroken"), 1u);
  EXPECT_EQ(rig.budget.Used(), 2 * parked.size());
  rig.CloseAll();
  EXPECT_EQ(rig.budget.Used(), 0u);
}

// ReceiveTimeout closes a connection whose bytes wait too long whatever
// they are: half a frame, or bytes without any SOH. An empty buffer is
// never timed, however long it stays empty.
TEST(ConnectionTest, ReceiveTimeoutCoversEveryByteWaiting) {
  RigOptions options;
  options.receive_timeout_seconds = 1;
  ConnectionRig rig(options);
  RigPeer& no_soh = rig.Connect("192.0.2.1:40001");
  RigPeer& half = rig.Connect("192.0.2.2:40002");
  RigPeer& idle = rig.Connect("192.0.2.3:40003");
  RigPeer& answered = rig.Connect("192.0.2.4:40004");
  const std::string frame = BuildFrame(Message("8", "ABC"));
  ASSERT_TRUE(rig.Send(no_soh, "no frame start here"));
  ASSERT_TRUE(rig.Send(half, frame.substr(0, 10)));
  ASSERT_TRUE(rig.Send(answered, frame));
  rig.Advance(1000);
  for (RigPeer* p : {&no_soh, &half, &idle, &answered}) p->ReadAvailable();
  EXPECT_TRUE(no_soh.ended());
  EXPECT_TRUE(half.ended());
  EXPECT_FALSE(idle.ended());
  EXPECT_FALSE(answered.ended());
  EXPECT_EQ(CountTexts(rig.sink,
                       " verbroken; onvolledig pakket van 19 bytes "
                       "langer dan 1 seconden"),
            1u);
  EXPECT_EQ(CountTexts(rig.sink, "onvolledig pakket van 10 bytes"), 1u);
  EXPECT_EQ(rig.metrics.receive_timeout_closes.Value(), 2u);
}

// A COM frame whose decoded file cannot be written stays for its retry:
// no raw file of a failed attempt stays, its four entries are written once
// (not again at every retry), and once the disk takes it the frame is
// archived as one pair and answered.
TEST(ConnectionTest, AFailedDecodedFileLeavesNoRawFileAndNoRepeatedEntries) {
  ConnectionRig rig(RigOptions{});
  rig.files.FailWritesUnder("/XML/TCP_COM_");
  RigPeer& peer = rig.Connect();
  ASSERT_TRUE(rig.Send(peer, BuildFrame(Message("7", "COM"))));
  for (int i = 0; i < 2; ++i) rig.Advance(1000);  // two retries
  peer.ReadAvailable();
  EXPECT_EQ(peer.received(), "");
  EXPECT_TRUE(rig.files.Files().empty());
  EXPECT_GE(rig.metrics.archive_failures.Value(), 3u);
  EXPECT_EQ(CountTexts(rig.sink, "Pakket ontvangen met lengte van: "), 4u);
  rig.files.ClearFailures();
  rig.Advance(1000);
  peer.ReadAvailable();
  EXPECT_EQ(peer.received(), BuildFrame(InfReply("7", "1.0", "cd", "ab")));
  EXPECT_EQ(rig.files.Files().size(), 2u);
  EXPECT_EQ(CountTexts(rig.sink, "Pakket ontvangen met lengte van: "), 4u);
}

// Every input that once broke the connection fuzzer still keeps its rules.
TEST(ConnectionTest, ReplaysTheFuzzersRegressions) {
  const fs::path dir = fs::path(KVX_TESTS_DIR) / "../fuzz/corpus/regressions";
  std::size_t replayed = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("connection-", 0) != 0) {
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(DriveConnection(input), "") << entry.path();
    ++replayed;
  }
  EXPECT_GE(replayed, 1u);
}

}  // namespace
}  // namespace kvx
