#include "e2e/answered_load.h"

#include "e2e/exchange.h"

namespace kvx::e2e {

AnsweredLoad::AnsweredLoad(std::uint16_t port, int clients,
                           const std::string& prefix) {
  for (int i = 0; i < clients; ++i) {
    threads_.emplace_back([this, port, tag = prefix + std::to_string(i) + "-"] {
      Client(port, tag);
    });
  }
}

AnsweredLoad::~AnsweredLoad() { Join(); }

void AnsweredLoad::Join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void AnsweredLoad::Client(std::uint16_t port, const std::string& prefix) {
  TcpClient client(port);
  for (int n = 0;; ++n) {
    const std::string tag = prefix + std::to_string(n);
    const std::string message = Message(tag, n % 2 ? "COM" : "POS");
    if (!client.Send(Frame(message))) return;
    const auto reply = ReadReply(client);
    if (!reply || reply->Tag() != tag) return;  // the kill
    std::scoped_lock lock(mutex_);
    answered_[tag] = message;
    ++count_;
  }
}

}  // namespace kvx::e2e
