/*
 * Wraps the NATS C client for the tests. MakeOptions turns StreamClientOptions into client
 * options, and the constructor connects with them, retrying while no server answers until
 * connect_timeout passes; it then opens a JetStream context. Each failure leaves its text in
 * error_. Every method checks connected() first. CreateStream and PublishRetrying retry until
 * their deadline. State reads the stream's information, and both WaitForLeader and ReadAll build
 * on it; ReadAll fetches each sequence from first to last one at a time.
 */
#include "e2e/stream_client.h"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace kvx::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Joins the status text with the library's last error text, if any, and with the JetStream code
// when it is not zero; the default code of 0 adds nothing.
std::string StatusText(natsStatus s,
                       jsErrCode code = static_cast<jsErrCode>(0)) {
  std::string text = natsStatus_GetText(s);
  const char* last = nats_GetLastError(nullptr);
  if (last != nullptr && *last != '\0') text += std::string(": ") + last;
  if (code != 0) text += " (JetStream error " + std::to_string(code) + ")";
  return text;
}

// The C client's options for `o`, or the reason they cannot be made.
natsStatus MakeOptions(const StreamClientOptions& o, natsOptions** out) {
  // Splits the list on commas only, so "a,b" gives two servers and any blank around a comma stays
  // in the URL; the pointers in url_ptrs point into urls, which lives until the function returns.
  std::vector<std::string> urls;
  std::istringstream list(o.urls);
  for (std::string url; std::getline(list, url, ',');) urls.push_back(url);
  std::vector<const char*> url_ptrs;
  for (const auto& url : urls) url_ptrs.push_back(url.c_str());
  // Each later step runs only while s is still NATS_OK, so the first failure is the one returned;
  // *out may already be created by then, and the caller destroys it either way.
  natsStatus s = natsOptions_Create(out);
  if (s == NATS_OK) {
    s = natsOptions_SetServers(*out, url_ptrs.data(),
                               static_cast<int>(url_ptrs.size()));
  }
  // A 2000 ms connect timeout and a 100 ms wait between reconnects.
  if (s == NATS_OK) s = natsOptions_SetTimeout(*out, 2000);
  // The test's cluster may lose a server at any time: follow the others.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(*out, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(*out, 100);
  // TLS is turned on only when a CA file is given, and then it is used to check the servers.
  if (s == NATS_OK && !o.ca.empty()) {
    s = natsOptions_SetSecure(*out, true);
    if (s == NATS_OK) {
      s = natsOptions_LoadCATrustedCertificates(*out, o.ca.c_str());
    }
  }
  if (s == NATS_OK && !o.user.empty()) {
    s = natsOptions_SetUserInfo(*out, o.user.c_str(), o.password.c_str());
  }
  if (s == NATS_OK && !o.creds.empty()) {
    // The credentials file carries both the user's token and its seed, so no separate seed file is
    // passed.
    s = natsOptions_SetUserCredentialsFromFiles(*out, o.creds.c_str(), nullptr);
  }
  return s;
}

// Flattens the headers into one pair per value, so a key with two values appears twice; if the
// keys cannot be read, the result is empty.
Headers HeadersOf(natsMsg* msg) {
  Headers headers;
  const char** keys = nullptr;
  int count = 0;
  if (natsMsgHeader_Keys(msg, &keys, &count) != NATS_OK) return headers;
  for (int i = 0; i < count; ++i) {
    const char** values = nullptr;
    int n = 0;
    if (natsMsgHeader_Values(msg, keys[i], &values, &n) != NATS_OK) continue;
    for (int j = 0; j < n; ++j) headers.emplace_back(keys[i], values[j]);
    free(values);
  }
  free(keys);
  return headers;
}

}  // namespace

// Returns the first value stored under `name`, or "" when there is none, so an absent header and
// an empty one look the same.
std::string StreamMessage::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "";
}

// Makes at least one attempt when the options were built. Only NATS_NO_SERVER is retried, once
// every kPollInterval until the deadline; any other failure ends the loop at once.
StreamClient::StreamClient(const StreamClientOptions& options) {
  natsOptions* opts = nullptr;
  natsStatus s = MakeOptions(options, &opts);
  const auto deadline = Clock::now() + options.connect_timeout;
  for (bool trying = s == NATS_OK; trying;) {
    s = natsConnection_Connect(&connection_, opts);
    trying = s == NATS_NO_SERVER && Clock::now() < deadline;
    if (trying) std::this_thread::sleep_for(kPollInterval);
  }
  if (s == NATS_OK) s = natsConnection_JetStream(&js_, connection_, nullptr);
  if (s != NATS_OK) error_ = StatusText(s);
  natsOptions_Destroy(opts);
}

// The JetStream context is destroyed before the connection it was made from.
StreamClient::~StreamClient() {
  jsCtx_Destroy(js_);
  natsConnection_Destroy(connection_);
}

// `name` and `subjects` must outlive the calls, since cfg only points into them. Any failure is
// retried every 100 ms until `timeout`, for example while a new cluster has no leader yet. The
// last failure is kept in error_.
bool StreamClient::CreateStream(const std::string& name,
                                const std::vector<std::string>& subjects,
                                int replicas, milliseconds timeout) {
  if (!connected()) return false;
  std::vector<const char*> subject_ptrs;
  for (const auto& s : subjects) subject_ptrs.push_back(s.c_str());
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = name.c_str();
  cfg.Subjects = subject_ptrs.data();
  cfg.SubjectsLen = static_cast<int>(subject_ptrs.size());
  cfg.Replicas = replicas;
  cfg.Storage = js_FileStorage;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus s = js_AddStream(&info, js_, &cfg, nullptr, &code);
    // The information is freed on every attempt, whether the call succeeded or not.
    jsStreamInfo_Destroy(info);
    if (s == NATS_OK) return true;
    if (Clock::now() >= deadline) {
      error_ = "cannot make stream " + name + ": " + StatusText(s, code);
      return false;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
}

// Copies the counters, the replica count and, for a clustered stream that has one, the leader's
// name; otherwise leader stays empty.
std::optional<StreamState> StreamClient::State(const std::string& name) {
  if (!connected()) return std::nullopt;
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus s =
      js_GetStreamInfo(&info, js_, name.c_str(), nullptr, &code);
  if (s != NATS_OK) {
    error_ = "no information on stream " + name + ": " + StatusText(s, code);
    return std::nullopt;
  }
  StreamState state;
  state.messages = info->State.Msgs;
  state.bytes = info->State.Bytes;
  state.first_sequence = info->State.FirstSeq;
  state.last_sequence = info->State.LastSeq;
  state.replicas = static_cast<int>(info->Config->Replicas);
  if (info->Cluster != nullptr && info->Cluster->Leader != nullptr) {
    state.leader = info->Cluster->Leader;
  }
  jsStreamInfo_Destroy(info);
  return state;
}

// Returns "" when the deadline passes first, which is also what a stream without cluster
// information yields once the timeout has run out.
std::string StreamClient::WaitForLeader(const std::string& name,
                                        milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto state = State(name);
    if (state && !state->leader.empty()) return state->leader;
    if (Clock::now() >= deadline) return "";
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Headers are added in order; after the first one that fails, the rest are skipped and that status
// is what gets reported.
PublishResult StreamClient::Publish(const std::string& subject,
                                    const std::string& payload,
                                    const Headers& headers) {
  PublishResult result;
  if (!connected()) {
    result.error = "not connected";
    return result;
  }
  natsMsg* msg = nullptr;
  natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, payload.data(),
                                static_cast<int>(payload.size()));
  for (const auto& [key, value] : headers) {
    if (s == NATS_OK) s = natsMsgHeader_Add(msg, key.c_str(), value.c_str());
  }
  jsPubAck* ack = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (s == NATS_OK) s = js_PublishMsg(&ack, js_, msg, nullptr, &code);
  if (s == NATS_OK) {
    result.ok = true;
    result.duplicate = ack->Duplicate;
    result.sequence = ack->Sequence;
  } else {
    result.error = StatusText(s, code);
  }
  // The ack and the message are destroyed on every path; the ack is still null after a failure.
  jsPubAck_Destroy(ack);
  natsMsg_Destroy(msg);
  return result;
}

// Always makes at least one attempt and, on timeout, returns the last failed result.
PublishResult StreamClient::PublishRetrying(const std::string& subject,
                                            const std::string& payload,
                                            const Headers& headers,
                                            milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    PublishResult result = Publish(subject, payload, headers);
    if (result.ok || Clock::now() >= deadline) return result;
    std::this_thread::sleep_for(milliseconds(100));
  }
}

// Returns nothing when the state cannot be read or holds no messages. With first 3 and last 7 it
// tries sequences 3 through 7.
std::vector<StreamMessage> StreamClient::ReadAll(const std::string& name) {
  std::vector<StreamMessage> messages;
  const auto state = State(name);
  if (!state || state->messages == 0) return messages;
  for (std::uint64_t seq = state->first_sequence; seq <= state->last_sequence;
       ++seq) {
    natsMsg* msg = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    // A sequence the stream deleted is absent; the others are read again
    // while the stream changes leader.
    natsStatus s = NATS_TIMEOUT;
    // s starts at NATS_TIMEOUT so that the loop is entered. Each sequence gets up to 50 tries 100
    // ms apart, about 5 s in all.
    for (int attempt = 0; attempt < 50 && s != NATS_OK && s != NATS_NOT_FOUND;
         ++attempt) {
      s = js_GetMsg(&msg, js_, name.c_str(), seq, nullptr, &code);
      if (s != NATS_OK && s != NATS_NOT_FOUND) {
        std::this_thread::sleep_for(milliseconds(100));
      }
    }
    if (s == NATS_NOT_FOUND) continue;
    if (s != NATS_OK) {
      // Records a non-fatal test failure and goes on with the next sequence, so the result may
      // hold fewer messages than the state reported.
      ADD_FAILURE() << "cannot read message " << seq << " of " << name << ": "
                    << StatusText(s, code);
      continue;
    }
    StreamMessage m;
    m.sequence = seq;
    m.subject = natsMsg_GetSubject(msg);
    m.payload.assign(natsMsg_GetData(msg),
                     static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    m.headers = HeadersOf(msg);
    messages.push_back(std::move(m));
    natsMsg_Destroy(msg);
  }
  return messages;
}

}  // namespace kvx::e2e
