// A consumer that forwards the archive journal's records elsewhere (the
// stream feed), as the archive thread sees it.
#ifndef KVX_SERVER_JOURNAL_FEED_H_
#define KVX_SERVER_JOURNAL_FEED_H_

#include <cstdint>
#include <functional>

namespace kvx {

// Thread-safety: Settled and WhenForwarded are called on the archive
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
  // Calls `then(true)` once every record up to `sequence` is forwarded and
  // acknowledged, `then(false)` when the feed stops first; the calls come
  // in the order of their sequences, on the feed's thread or on the
  // caller's. Returns at once, unless groups of more records than the feed
  // forwards at a time wait already: then it waits until fewer do (or the
  // feed stops), so that a stream out of reach holds the archive thread
  // as it holds the clients.
  virtual void WhenForwarded(std::uint64_t sequence,
                             std::function<void(bool)> then) = 0;
};

}  // namespace kvx

#endif  // KVX_SERVER_JOURNAL_FEED_H_
