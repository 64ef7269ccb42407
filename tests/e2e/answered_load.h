// A load of clients that each send one frame at a time until the service
// is gone, noting every frame answered: what a kill during load must keep.
#ifndef KVX_TESTS_E2E_ANSWERED_LOAD_H_
#define KVX_TESTS_E2E_ANSWERED_LOAD_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvx::e2e {

// Starts `clients` connections to `port`, each on a thread of its own:
// client i sends frames tagged "<prefix><i>-<n>" (COM and POS in turn),
// each `pause` after the reply to the one before, until a reply does not
// come. A pause bounds the frames a long test makes (and reads back).
class AnsweredLoad {
 public:
  AnsweredLoad(std::uint16_t port, int clients, const std::string& prefix,
               std::chrono::milliseconds pause = std::chrono::milliseconds(0));
  // Join().
  ~AnsweredLoad();
  AnsweredLoad(const AnsweredLoad&) = delete;
  AnsweredLoad& operator=(const AnsweredLoad&) = delete;

  // How many frames were answered so far.
  int count() const { return count_.load(); }
  // Waits for every client to end (once the service is gone).
  void Join();
  // The frames answered: tag -> message. After Join.
  const std::map<std::string, std::string>& answered() const {
    return answered_;
  }

 private:
  void Client(std::uint16_t port, const std::string& prefix,
              std::chrono::milliseconds pause);

  std::mutex mutex_;
  std::map<std::string, std::string> answered_;  // guarded by mutex_
  std::atomic<int> count_{0};
  std::vector<std::thread> threads_;
};

}  // namespace kvx::e2e

#endif  // KVX_TESTS_E2E_ANSWERED_LOAD_H_
