// The load of the benchmark over TLS: the same frames and checks as RunLoad,
// each connection on a thread of its own with a blocking TLS client.
#ifndef KVX_BENCH_TLS_LOAD_H_
#define KVX_BENCH_TLS_LOAD_H_

#include <memory>
#include <string>
#include <vector>

#include "load_client.h"
#include "platform/tcp_client.h"

namespace kvx::bench {

// Opens the connections and runs every handshake first; the time counts
// from the first frame sent, once all are ready, to the last reply. The
// source-address spread of `target` is not used.
LoadResult RunTlsLoad(const Target& target, const LoadOptions& options,
                      const TlsClientOptions& tls);

// Connects `client` to `target`, trying again until `deadline` while the
// service may still be starting its listener.
void ConnectWhenListening(TcpClient& client, const Target& target,
                          TcpClient::Deadline deadline);

// Connections that finish their TLS handshake and then send nothing;
// closed with the object.
class IdleTlsConnections {
 public:
  // Opens `count` connections one after the other, each handshaken before
  // the next. Returns the number opened; `error` tells why it stopped short.
  int Open(const Target& target, int count, const TlsClientOptions& tls,
           std::string& error);

 private:
  std::vector<std::unique_ptr<TcpClient>> clients_;
};

}  // namespace kvx::bench

#endif  // KVX_BENCH_TLS_LOAD_H_
