// Decentralised NATS authentication for the end-to-end tests, made at test
// time with OpenSSL's ed25519: nkeys (an operator's, accounts', users'),
// the JSON web tokens that chain them (operator -> account -> user), the
// credentials file a client presents, and the servers' configuration that
// trusts the operator. The servers then admit a user whose token an account
// they know signed and who proves it holds the token's key.
#ifndef KVX_TESTS_E2E_NATS_TRUST_H_
#define KVX_TESTS_E2E_NATS_TRUST_H_

#include <cstdint>
#include <string>

namespace kvx::e2e {

// The kinds of key, by the letter their public keys start with.
enum class NKeyKind : char { kOperator = 'O', kAccount = 'A', kUser = 'U' };

// An ed25519 key pair in the nkey text form: the public key ("O...",
// "A...", "U...", 56 characters) and the seed ("SO...", "SA...", "SU...",
// 58 characters), each base32 of a prefix, the key and a CRC-16.
struct NKey {
  NKeyKind kind = NKeyKind::kUser;
  std::string public_key;
  std::string seed;
};

// A new random key pair of `kind`.
NKey MakeNKey(NKeyKind kind);

// The standard base32 (no padding) and CRC-16 of the nkey text form,
// exposed for their tests.
std::string Base32(const std::string& bytes);
std::uint16_t NKeyCrc16(const std::string& bytes);

// The tokens of one operator, one account with JetStream allowed (no
// limits) and one user of it, and the servers' own system account (without
// which a server trusting an operator does not start JetStream).
struct NatsTrust {
  NKey operator_key;
  NKey system_key;
  NKey account_key;
  NKey user_key;
  std::string operator_jwt;  // self-signed
  std::string system_jwt;    // signed by the operator
  std::string account_jwt;   // signed by the operator
  std::string user_jwt;      // signed by the account
};

NatsTrust MakeNatsTrust();

// A token for `subject` (a user's key) signed by `account`: with an account
// the servers do not know, a token they refuse.
std::string MakeUserJwt(const NKey& account, const NKey& user);

// A credentials file's text in the standard layout: the user's token, then
// its seed.
std::string CredentialsText(const std::string& user_jwt,
                            const std::string& seed);

// The servers' configuration that trusts the operator and knows both
// accounts from the start (a resolver in memory).
std::string OperatorModeConfig(const NatsTrust& trust);

}  // namespace kvx::e2e

#endif  // KVX_TESTS_E2E_NATS_TRUST_H_
