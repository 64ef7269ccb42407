/*
 * Makes the keys, signed tokens and configuration text that run nats-server in operator mode for
 * the tests. MakeNKey draws a random ed25519 seed and encodes its public key and its seed as
 * prefixed, CRC-checked base32 text. Sign gets the raw seed back from that text, and MakeJwt signs
 * base64url claims with it. MakeNatsTrust chains these calls: the operator signs itself, the
 * system account and the test account, and the test account signs the user. OperatorModeConfig and
 * CredentialsText then turn the result into server configuration and credentials text.
 */
#include "e2e/nats_trust.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <ctime>
#include <memory>
#include <stdexcept>

namespace kvx::e2e {
namespace {

// The first byte of a seed, before the kind's own prefix.
constexpr unsigned kSeedPrefix = 18 << 3;  // 'S'

// The kind's prefix byte, which MakeNKey also folds into a seed's first two bytes. A value outside
// the enum falls through to 0, the account prefix.
unsigned PrefixOf(NKeyKind kind) {
  switch (kind) {
    case NKeyKind::kOperator:
      return 14 << 3;  // 'O'
    case NKeyKind::kAccount:
      return 0;  // 'A'
    case NKeyKind::kUser:
      return 20 << 3;  // 'U'
  }
  return 0;
}

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Builds an ed25519 private key from the raw 32-byte seed. OpenSSL refuses any other length, and
// that failure throws here.
Pkey KeyOf(const std::string& raw_seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(
               EVP_PKEY_ED25519, nullptr,
               reinterpret_cast<const unsigned char*>(raw_seed.data()),
               raw_seed.size()),
           &EVP_PKEY_free);
  if (!key) throw std::runtime_error("ed25519 key not made");
  return key;
}

// Bytes followed by their CRC-16, low byte first, in base32.
std::string Encoded(std::string bytes) {
  // A public key is 1 prefix byte and 32 key bytes. The 2 CRC bytes make 35 bytes, which is 280
  // bits and exactly 56 base32 characters. A seed's 36 bytes give 58 characters, the last one
  // padded.
  const std::uint16_t crc = NKeyCrc16(bytes);
  bytes.push_back(static_cast<char>(crc & 0xff));
  bytes.push_back(static_cast<char>(crc >> 8));
  return Base32(bytes);
}

// Bytes as characters of `alphabet`, `width` bits each, without padding:
// base32 (5) and base64url (6).
std::string Pack(const std::string& bytes, const char* alphabet, int width) {
  // After the inner loop fewer than `width` bits are pending, so at most width+7 live bits are
  // ever needed, and the high bits that the shift pushes out never matter. Example, the single
  // byte 0x66 at width 5: the first character has index 0x66>>3 = 12, and the 3 bits left over are
  // shifted up to index (0x66<<2)&31 = 24.
  const unsigned mask = (1u << width) - 1;
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while (count >= width) {
      count -= width;
      out.push_back(alphabet[(bits >> count) & mask]);
    }
  }
  if (count > 0) out.push_back(alphabet[(bits << (width - count)) & mask]);
  return out;
}

std::string Base64Url(const std::string& bytes) {
  return Pack(
      bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
      6);
}

// The raw 32-byte seed inside a seed's text form: 58 characters of
// base32 are 36 bytes, two prefix bytes, the seed and the CRC.
std::string RawSeed(const NKey& key) {
  // Decodes base32 back into bytes. 58 characters are 290 bits, so 36 whole bytes come out and the
  // 2 padding bits left over are dropped. The two prefix bytes and the trailing CRC are then cut
  // off.
  std::string bytes;
  unsigned bits = 0;
  int count = 0;
  for (const char c : key.seed) {
    // Any character outside A-Z and 2-7, lower case included, throws.
    const int value = c >= 'A' && c <= 'Z'   ? c - 'A'
                      : c >= '2' && c <= '7' ? c - '2' + 26
                                             : -1;
    if (value < 0) throw std::runtime_error("not a seed");
    bits = (bits << 5) | static_cast<unsigned>(value);
    count += 5;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  if (bytes.size() != 36) throw std::runtime_error("not a seed");
  return bytes.substr(2, 32);
}

std::string Sign(const NKey& signer, const std::string& input) {
  const Pkey key = KeyOf(RawSeed(signer));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                              &EVP_MD_CTX_free);
  // Ed25519 signs in one shot with no digest set, hence the null digest and a single
  // EVP_DigestSign call. The signature is 64 bytes.
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) !=
          1 ||
      EVP_DigestSign(ctx.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    throw std::runtime_error("ed25519 signature not made");
  }
  return std::string(reinterpret_cast<char*>(signature), length);
}

// The token's identity: the SHA-512/256 of its claims without one, in
// base32, as the servers' own tools make it.
std::string TokenId(const std::string& claims_without_id) {
  // SHA-512/256 gives 32 bytes, which Base32 turns into 52 characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(claims_without_id.data(), claims_without_id.size(), digest,
                 &length, EVP_sha512_256(), nullptr) != 1) {
    throw std::runtime_error("token digest not made");
  }
  return Base32(std::string(reinterpret_cast<char*>(digest), length));
}

// Signed claims: `nats` is the JSON object of the token's kind.
std::string MakeJwt(const NKey& issuer, const std::string& subject,
                    const std::string& name, const std::string& nats) {
  // iat is the current Unix time in seconds. `name` and `subject` are pasted in without JSON
  // escaping, so they must not contain quotes.
  const std::string rest = "\"iat\":" + std::to_string(std::time(nullptr)) +
                           ",\"iss\":\"" + issuer.public_key +
                           "\",\"name\":\"" + name + "\",\"sub\":\"" + subject +
                           "\",\"nats\":" + nats + "}";
  // The identity is hashed over the same claims with jti left empty, and only then written into
  // jti.
  const std::string claims =
      "{\"jti\":\"" + TokenId("{\"jti\":\"\"," + rest) + "\"," + rest;
  // The signed input is the base64url header and the base64url claims joined by a dot. The
  // signature follows after a second dot.
  const std::string input = Base64Url(R"({"typ":"JWT","alg":"ed25519-nkey"})") +
                            "." + Base64Url(claims);
  return input + "." + Base64Url(Sign(issuer, input));
}

}  // namespace

std::string Base32(const std::string& bytes) {
  return Pack(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 5);
}

// CRC-16 with the polynomial 0x1021 from 0 (XMODEM).
std::uint16_t NKeyCrc16(const std::string& bytes) {
  // Each byte enters the high 8 bits and is shifted out high bit first. The casts keep every shift
  // within 16 bits.
  std::uint16_t crc = 0;
  for (const char c : bytes) {
    crc ^= static_cast<std::uint16_t>(static_cast<unsigned char>(c) << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021
                                                      : crc << 1);
    }
  }
  return crc;
}

NKey MakeNKey(NKeyKind kind) {
  // The 32 random bytes are the seed itself, and OpenSSL derives the public key from them.
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    throw std::runtime_error("no random bytes");
  }
  const std::string seed(reinterpret_cast<char*>(raw), sizeof raw);
  const Pkey key = KeyOf(seed);
  unsigned char public_raw[32];
  std::size_t length = sizeof public_raw;
  if (EVP_PKEY_get_raw_public_key(key.get(), public_raw, &length) != 1 ||
      length != sizeof public_raw) {
    throw std::runtime_error("ed25519 public key not read");
  }
  const unsigned prefix = PrefixOf(kind);
  NKey out;
  out.kind = kind;
  out.public_key =
      Encoded(std::string(1, static_cast<char>(prefix)) +
              std::string(reinterpret_cast<char*>(public_raw), length));
  // The seed's first two bytes split the kind prefix across a byte boundary: the seed prefix with
  // the kind's top 3 bits, then the kind's low 5 bits shifted up. For a user (20<<3 = 160) these
  // are 144|(160>>5) = 149 and (160&31)<<3 = 0.
  out.seed = Encoded(std::string{static_cast<char>(kSeedPrefix | prefix >> 5),
                                 static_cast<char>((prefix & 31) << 3)} +
                     seed);
  return out;
}

// The test account issues this token for the user's public key. It sets no publish or subscribe
// restrictions and -1, no limit, on subscriptions, data and payload.
std::string MakeUserJwt(const NKey& account, const NKey& user) {
  return MakeJwt(account, user.public_key, "kvx-gateway",
                 R"({"pub":{},"sub":{},"subs":-1,"data":-1,"payload":-1,)"
                 R"("type":"user","version":2})");
}

NatsTrust MakeNatsTrust() {
  NatsTrust t;
  t.operator_key = MakeNKey(NKeyKind::kOperator);
  t.system_key = MakeNKey(NKeyKind::kAccount);
  t.account_key = MakeNKey(NKeyKind::kAccount);
  t.user_key = MakeNKey(NKeyKind::kUser);
  // The operator token is self-signed: issuer and subject are both the operator's own key. The
  // operator signs the system account and the test account, and MakeUserJwt has the test account
  // sign the user.
  t.operator_jwt =
      MakeJwt(t.operator_key, t.operator_key.public_key, "kvx-test-operator",
              R"({"type":"operator","version":2})");
  t.system_jwt = MakeJwt(t.operator_key, t.system_key.public_key, "SYS",
                         R"({"limits":{"subs":-1,"data":-1,"payload":-1,)"
                         R"("imports":-1,"exports":-1,"wildcards":true,)"
                         R"("conn":-1,"leaf":-1},)"
                         R"("type":"account","version":2})");
  // No limits, JetStream's storage included: -1 is unlimited, 0 would
  // leave JetStream off for the account.
  t.account_jwt = MakeJwt(
      t.operator_key, t.account_key.public_key, "kvx-test-account",
      R"({"limits":{"subs":-1,"data":-1,"payload":-1,"imports":-1,)"
      R"("exports":-1,"wildcards":true,"conn":-1,"leaf":-1,)"
      R"("mem_storage":-1,"disk_storage":-1,"streams":-1,"consumer":-1},)"
      R"("default_permissions":{"pub":{},"sub":{}},)"
      R"("type":"account","version":2})");
  t.user_jwt = MakeUserJwt(t.account_key, t.user_key);
  return t;
}

std::string CredentialsText(const std::string& user_jwt,
                            const std::string& seed) {
  // The user's JWT comes first and its seed second, each between its own begin and end marker
  // lines, with a banner between them.
  return "-----BEGIN NATS USER JWT-----\n" + user_jwt +
         "\n------END NATS USER JWT------\n\n"
         "************************* IMPORTANT *************************\n"
         "NKEY Seed printed below can be used to sign and prove identity.\n"
         "NKEYs are sensitive and should be treated as secrets.\n\n"
         "-----BEGIN USER NKEY SEED-----\n" +
         seed +
         "\n------END USER NKEY SEED------\n\n"
         "*************************************************************\n";
}

std::string OperatorModeConfig(const NatsTrust& trust) {
  // Names the operator and the system account, then preloads both account tokens into an in-memory
  // resolver, keyed by each account's public key. The user token is not listed here.
  return "operator: \"" + trust.operator_jwt +
         "\"\nsystem_account: " + trust.system_key.public_key +
         "\nresolver: MEMORY\nresolver_preload: {\n  " +
         trust.system_key.public_key + ": \"" + trust.system_jwt + "\"\n  " +
         trust.account_key.public_key + ": \"" + trust.account_jwt + "\"\n}\n";
}

}  // namespace kvx::e2e
