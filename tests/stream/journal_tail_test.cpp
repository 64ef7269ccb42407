#include "stream/journal_tail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/mem_file_system.h"
#include "server/journal.h"

namespace kvx {
namespace {

constexpr char kDir[] = "/p/KvxTCPIP/Journal";

class JournalTailTest : public ::testing::Test {
 protected:
  explicit JournalTailTest(std::uint64_t segment_bytes = 2048) {
    files_.AddDirectory("/p");
    files_.AddDirectory("/p/KvxTCPIP");
    JournalOptions options;
    options.directory = kDir;
    options.segment_bytes = segment_bytes;  // 2048: a few records a segment
    options.max_bytes = 64 * segment_bytes;
    journal_ = std::make_unique<Journal>(files_, options);
    journal_->Open();
  }

  void Append(int frames) {
    std::vector<JournalRecord> records(static_cast<std::size_t>(frames));
    for (JournalRecord& r : records) {
      r.request.raw = std::string(150, 'r');
      r.names = {"/srv/XML/1.TXT", ""};
    }
    journal_->Append(records);
    journal_->Commit();
  }

  // The sequence numbers the tail returns until it has no more.
  static std::vector<std::uint64_t> Drain(JournalTail& tail) {
    std::vector<std::uint64_t> sequences;
    while (const auto record = tail.Next()) {
      sequences.push_back(record->sequence);
    }
    return sequences;
  }

  static std::vector<std::uint64_t> Range(std::uint64_t first,
                                          std::uint64_t last) {
    std::vector<std::uint64_t> sequences;
    for (std::uint64_t s = first; s <= last; ++s) sequences.push_back(s);
    return sequences;
  }

  MemFileSystem files_;
  std::unique_ptr<Journal> journal_;
};

// The tail caught up with the writer in the middle of a segment (having
// read what the segment file held then, zeros after the last record); the
// writer then fills that segment and goes on in the next one before the
// tail reads again. The rest of the first segment is still read, before
// the next one.
TEST_F(JournalTailTest, ReadsTheRestOfASegmentTheWriterFilledMeanwhile) {
  JournalTail tail(files_, kDir, 0, 1);
  Append(2);
  // As the stream feed reads: up to the last record written, no further.
  EXPECT_EQ(tail.Next()->sequence, 1u);
  EXPECT_EQ(tail.Next()->sequence, 2u);
  Append(20);  // more than the segment holds: the writer moves on
  ASSERT_GT(ListSegments(files_, kDir).size(), 1u);
  EXPECT_EQ(Drain(tail), Range(3, 22));
  Append(3);
  EXPECT_EQ(Drain(tail), Range(23, 25));
}

class JournalTailFollowingTest : public JournalTailTest {
 protected:
  JournalTailFollowingTest() : JournalTailTest(8 << 20) {}
};

// The stream feed asks for each record once the writer settled it, a group
// at a time, while the writer stays in one large segment: each look reads
// what the writer added from the last record on, a bounded read, and never
// lists the journal's directory (it listed it, and read a megabyte of the
// next segment and of this one, at every group).
TEST_F(JournalTailFollowingTest, FollowsTheWriterWithinASegmentCheaply) {
  JournalTail tail(files_, kDir, 0, 1);
  constexpr int kGroups = 200;
  constexpr int kPerGroup = 3;
  std::uint64_t next = 1;
  std::uint64_t lists = 0;
  std::uint64_t read = 0;
  for (int group = 0; group < kGroups; ++group) {
    // From the second group on: the first found the writer's segment.
    if (group == 1) {
      lists = files_.ListCount();
      read = files_.BytesRead();
    }
    Append(kPerGroup);
    for (int i = 0; i < kPerGroup; ++i, ++next) {
      const auto record = tail.Next();
      ASSERT_TRUE(record.has_value()) << "group " << group;
      EXPECT_EQ(record->sequence, next);
    }
  }
  EXPECT_EQ(files_.ListCount(), lists);
  // One look of 64 KiB a group (the old reads took 2 MiB a group).
  EXPECT_LE(files_.BytesRead() - read,
            (kGroups - 1) * std::uint64_t{(64 << 10) + 1024});
}

}  // namespace
}  // namespace kvx
