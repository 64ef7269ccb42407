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
  JournalTailTest() {
    files_.AddDirectory("/p");
    files_.AddDirectory("/p/KvxTCPIP");
    JournalOptions options;
    options.directory = kDir;
    options.segment_bytes = 2048;  // a few records per segment
    options.max_bytes = 64 * 2048;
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

}  // namespace
}  // namespace kvx
