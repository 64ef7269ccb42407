// A journal that keeps the fields of every entry for the test to inspect.
#ifndef KVX_TESTS_FAKES_FAKE_JOURNAL_H_
#define KVX_TESTS_FAKES_FAKE_JOURNAL_H_

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/event_sinks.h"

namespace kvx {

// One entry's fields by name.
using JournalEntry = std::map<std::string, std::string>;

// The entries sent, shared with the sender the sink owns.
class FakeJournal {
 public:
  std::unique_ptr<JournalSender> Sender() {
    return std::make_unique<Recorder>(*this);
  }
  std::vector<JournalEntry> Entries() const {
    std::scoped_lock lock(mutex_);
    return entries_;
  }

 private:
  class Recorder final : public JournalSender {
   public:
    explicit Recorder(FakeJournal& owner) : owner_(owner) {}
    void Send(std::span<const std::string> fields) noexcept override {
      JournalEntry entry;
      for (const std::string& f : fields) {
        const auto eq = f.find('=');
        entry[f.substr(0, eq)] = f.substr(eq + 1);
      }
      std::scoped_lock lock(owner_.mutex_);
      owner_.entries_.push_back(std::move(entry));
    }

   private:
    FakeJournal& owner_;
  };

  mutable std::mutex mutex_;
  std::vector<JournalEntry> entries_;
};

}  // namespace kvx

#endif  // KVX_TESTS_FAKES_FAKE_JOURNAL_H_
