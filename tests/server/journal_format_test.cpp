/*
 * Tests the journal's byte format: records, segment headers and checkpoints are encoded and read
 * back field by field. Parsing must reject them when they are bound to another segment, altered,
 * cut short, zeroed or out of range. Each record is encoded for a segment number and parses only
 * under that number unless RebindRecord moves it to another.
 */
#include "server/journal_format.h"

#include <gtest/gtest.h>

#include <string>

namespace kvx {
namespace {

JournalRecord Frame() {
  JournalRecord r;
  r.sequence = 41;
  r.unix_ms = 1700000000123;
  // The explicit length 12 keeps the embedded NUL and the "x" behind it in the raw bytes.
  r.request = {std::string("\x01\x34\x02QUJD\x04\r\n\0x", 12),
               ArchiveKind::kDiv,
               "<MSG tag=\"7\"/>",
               "127.0.0.1:5000",
               "ACK",
               "ABC",
               "7"};
  r.names = {"/srv/XML/TCP_COMx_2505201014030757_3.TXT",
             "/srv/XML/TCP_DIV_2505201014030757_3.XML"};
  return r;
}

// Compares every field, so a field lost in encoding fails the round trip.
void ExpectSame(const JournalRecord& got, const JournalRecord& want) {
  EXPECT_EQ(got.type, want.type);
  EXPECT_EQ(got.sequence, want.sequence);
  EXPECT_EQ(got.target, want.target);
  EXPECT_EQ(got.unix_ms, want.unix_ms);
  EXPECT_EQ(got.request.raw, want.request.raw);
  EXPECT_EQ(got.request.kind, want.request.kind);
  EXPECT_EQ(got.request.decoded, want.request.decoded);
  EXPECT_EQ(got.request.peer, want.request.peer);
  EXPECT_EQ(got.request.reply, want.request.reply);
  EXPECT_EQ(got.request.type, want.request.type);
  EXPECT_EQ(got.request.tag, want.request.tag);
  EXPECT_EQ(got.names.raw, want.names.raw);
  EXPECT_EQ(got.names.decoded, want.names.decoded);
}

TEST(JournalFormatTest, RecordsReadBackWhole) {
  // A raw-only record has no kind and no decoded bytes or name.
  JournalRecord raw_only = Frame();
  raw_only.request.kind.reset();
  raw_only.request.decoded.clear();
  raw_only.names.decoded.clear();
  // The cancel and moved records point at record 41 through target.
  JournalRecord cancel;
  cancel.type = JournalRecordType::kCancel;
  cancel.sequence = 42;
  cancel.target = 41;
  JournalRecord moved;
  moved.type = JournalRecordType::kMoved;
  moved.sequence = 43;
  moved.target = 41;
  moved.names = {"/a/TCP_COMx_1_9.TXT", "/a/TCP_COM_1_9.XML"};
  for (const JournalRecord& record : {Frame(), raw_only, cancel, moved}) {
    std::string bytes;
    AppendRecord(7, record, bytes);
    // The total size is the fixed header plus the length the header states, so nothing else is
    // appended.
    ASSERT_EQ(bytes.size(), kRecordHeaderSize + RecordPayloadLength(bytes));
    const auto parsed = ParseRecord(7, bytes);
    ASSERT_TRUE(parsed) << record.sequence;
    ExpectSame(*parsed, record);
  }
}

// A record of another segment (an earlier use of a recycled file), a torn
// or altered one, and zeros never pass; rebinding makes it the other's.
TEST(JournalFormatTest, RecognisesRecordsThatAreNotThisSegments) {
  std::string bytes;
  AppendRecord(7, Frame(), bytes);
  EXPECT_FALSE(ParseRecord(8, bytes)) << "another segment's record";
  // Flipping one bit at every fifth byte, in header and payload alike, must fail the check.
  for (std::size_t i = 0; i < bytes.size(); i += 5) {
    std::string altered = bytes;
    altered[i] = static_cast<char>(altered[i] ^ 0x20);
    EXPECT_FALSE(ParseRecord(7, altered)) << "byte " << i;
  }
  EXPECT_FALSE(ParseRecord(7, bytes.substr(0, bytes.size() - 1)));
  EXPECT_FALSE(ParseRecord(7, std::string(bytes.size(), '\0')));
  std::string rebound = bytes;
  RebindRecord(8, rebound);
  EXPECT_TRUE(ParseRecord(8, rebound));
  EXPECT_FALSE(ParseRecord(7, rebound));
}

TEST(JournalFormatTest, SegmentHeadersAndCheckpointsReadBack) {
  const std::string header = SegmentHeader(0x1234, 4096);
  ASSERT_EQ(header.size(), kSegmentHeaderSize);
  const auto fields = ParseSegmentHeader(header);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->number, 0x1234u);
  EXPECT_EQ(fields->size, 4096u);
  std::string bad = header;
  // A single flipped bit in the header makes it invalid.
  bad[9] ^= 1;
  EXPECT_FALSE(ParseSegmentHeader(bad));
  EXPECT_FALSE(ParseSegmentHeader(std::string(kSegmentHeaderSize, '\0')));

  // Through 900, first segment 12, and two holds.
  JournalCheckpoint checkpoint{900, 12, {{"stream", 850}, {"x", 1}}};
  const std::string bytes = EncodeCheckpoint(checkpoint);
  const auto parsed = ParseCheckpoint(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->through, 900u);
  EXPECT_EQ(parsed->first_segment, 12u);
  EXPECT_EQ(parsed->holds, checkpoint.holds);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string altered = bytes;
    altered[i] = static_cast<char>(altered[i] ^ 0x01);
    EXPECT_FALSE(ParseCheckpoint(altered)) << i;
  }
  EXPECT_FALSE(ParseCheckpoint(bytes.substr(0, bytes.size() - 2)));

  // Numbers no run reaches, under a valid checksum, are damage: a count
  // going on from them would wrap around. A hold names the next record
  // wanted, never 0.
  const JournalCheckpoint damaged[] = {
      {kJournalNumberLimit, 12, {}},
      {900, kJournalNumberLimit, {}},
      {900, 12, {{"stream", kJournalNumberLimit}}},
      {900, 12, {{"stream", 0}}},
  };
  for (const JournalCheckpoint& c : damaged) {
    EXPECT_FALSE(ParseCheckpoint(EncodeCheckpoint(c))) << c.through;
  }
  // One below kJournalNumberLimit is the largest value accepted for each number.
  EXPECT_TRUE(ParseCheckpoint(EncodeCheckpoint(
      {kJournalNumberLimit - 1, 12, {{"s", kJournalNumberLimit - 1}}})));
}

}  // namespace
}  // namespace kvx
