// A consumer that forwards the archive journal's records elsewhere (the
// stream feed), as the archive thread sees it.
#ifndef KVX_SERVER_JOURNAL_FEED_H_
#define KVX_SERVER_JOURNAL_FEED_H_

#include <cstdint>

namespace kvx {

// Thread-safety: Settled and AwaitForwarded are called on the archive
// thread; the feed forwards on a thread of its own.
class JournalFeed {
 public:
  virtual ~JournalFeed() = default;
  // Every record up to `sequence` is settled: its group is done (its
  // cancels written), so it may be forwarded.
  virtual void Settled(std::uint64_t sequence) = 0;
  // True when the group's outcomes wait for the feed (StreamAck
  // replicated).
  virtual bool Replicated() const = 0;
  // Waits until every record up to `sequence` is forwarded and
  // acknowledged. False when the feed stops first.
  virtual bool AwaitForwarded(std::uint64_t sequence) = 0;
};

}  // namespace kvx

#endif  // KVX_SERVER_JOURNAL_FEED_H_
