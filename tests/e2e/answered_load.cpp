/*
 * Runs each client of AnsweredLoad on its own thread. Each client sends one frame, waits for its
 * reply and records it, and stops once a send fails or a reply is missing or carries another tag.
 */
#include "e2e/answered_load.h"

#include <thread>

#include "e2e/exchange.h"

namespace kvx::e2e {

AnsweredLoad::AnsweredLoad(std::uint16_t port, int clients,
                           const std::string& prefix,
                           std::chrono::milliseconds pause) {
  for (int i = 0; i < clients; ++i) {
    threads_.emplace_back(
        [this, port, pause, tag = prefix + std::to_string(i) + "-"] {
          Client(port, tag, pause);
        });
  }
}

AnsweredLoad::~AnsweredLoad() { Join(); }

void AnsweredLoad::Join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void AnsweredLoad::Client(std::uint16_t port, const std::string& prefix,
                          std::chrono::milliseconds pause) {
  TcpClient client(port);
  for (int n = 0;; ++n) {
    if (n > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
    const std::string tag = prefix + std::to_string(n);
    const std::string message = Message(tag, n % 2 ? "COM" : "POS");
    if (!client.Send(Frame(message))) return;
    const auto reply = ReadReply(client);
    if (!reply || reply->Tag() != tag) return;  // the kill
    // Every client thread writes answered_, so the map needs the lock; count_ is atomic, so
    // count() can poll it without the lock.
    std::scoped_lock lock(mutex_);
    answered_[tag] = message;
    ++count_;
  }
}

}  // namespace kvx::e2e
