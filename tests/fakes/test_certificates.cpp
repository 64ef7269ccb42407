/*
 * Builds throwaway TLS keys and certificates for tests by running the openssl command-line tool.
 * It makes a CA, a server and a client certificate signed by it, and a second CA with its own
 * client, which gives a client certificate the first CA did not sign. Files are placed by Path,
 * keys are unencrypted P-256 EC keys, certificates last two days, and any failing command throws.
 * CommonName reads a certificate's subject back through a pipe.
 */
#include "fakes/test_certificates.h"

#include <stdio.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kvx {
namespace {

// Runs a shell command; its output is kept out of the test's log unless it
// fails.
void Run(const std::string& command) {
  // Output and errors are discarded, and any nonzero status, including a shell that could not
  // start, throws with the command text.
  const std::string full = command + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

// Values passed here must not contain a single quote themselves.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

}  // namespace

// Order matters: each signing uses a key pair an earlier MakeCA created, and MakeServer always
// signs with the "ca" pair.
TestCertificates::TestCertificates() {
  MakeCA("ca", "Kavero test CA");
  MakeServer("server", "kvx-test-server");
  MakeClient("client", "ca", "kvx-test-client");
  MakeCA("other_ca", "Another test CA");
  MakeClient("other_client", "other_ca", "kvx-other-client");
}

void TestCertificates::MakeCA(const std::string& name,
                              const std::string& common_name) {
  // -x509 makes the request a self-signed certificate, and -nodes leaves its key unencrypted.
  Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -days 2 -subj " +
      Quote("/CN=" + common_name) + " -keyout " + Quote(Path(name + ".key")) +
      " -out " + Quote(Path(name + ".pem")));
}

void TestCertificates::MakeServer(const std::string& name,
                                  const std::string& common_name,
                                  bool also_client) {
  const std::string ext = Path(name + ".ext");
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n"
                     << "extendedKeyUsage=serverAuth"
                     << (also_client ? ",clientAuth\n" : "\n");
  Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -subj " +
      Quote("/CN=" + common_name) + " -keyout " + Quote(Path(name + ".key")) +
      " -out " + Quote(Path(name + ".csr")));
  // -CAcreateserial creates the CA's serial file when it does not exist yet.
  Run("openssl x509 -req -days 2 -in " + Quote(Path(name + ".csr")) + " -CA " +
      Quote(ca()) + " -CAkey " + Quote(Path("ca.key")) +
      " -CAcreateserial -extfile " + Quote(ext) + " -out " +
      Quote(Path(name + ".pem")));
}

void TestCertificates::MakeClient(const std::string& name,
                                  const std::string& ca,
                                  const std::string& common_name) {
  const std::string ext = Path(name + ".ext");
  std::ofstream(ext) << "extendedKeyUsage=clientAuth\n";
  Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -subj " +
      Quote("/CN=" + common_name) + " -keyout " + Quote(Path(name + ".key")) +
      " -out " + Quote(Path(name + ".csr")));
  Run("openssl x509 -req -days 2 -in " + Quote(Path(name + ".csr")) + " -CA " +
      Quote(Path(ca + ".pem")) + " -CAkey " + Quote(Path(ca + ".key")) +
      " -CAcreateserial -extfile " + Quote(ext) + " -out " +
      Quote(Path(name + ".pem")));
}

std::string TestCertificates::CommonName(const std::string& pem_file) {
  const std::string command =
      "openssl x509 -noout -subject -nameopt "
      "multiline -in " +
      Quote(pem_file) + " 2>/dev/null";
  // The multiline form puts each subject field on its own line as "name = value"; errors are
  // discarded.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), buf.size(), pipe) != nullptr) out += buf.data();
  ::pclose(pipe);
  const std::string key = "commonName";
  const std::size_t at = out.find(key);
  // The value after the first "= " following commonName is taken, up to the line end or the end of
  // the text; a missing field or separator gives an empty string.
  if (at == std::string::npos) return {};
  std::size_t start = out.find("= ", at);
  if (start == std::string::npos) return {};
  start += 2;
  const std::size_t end = out.find('\n', start);
  return out.substr(start, end - start);
}

}  // namespace kvx
