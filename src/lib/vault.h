// The session vault: one Secret Service item holding the session record's text,
// reached over libdbus through an encrypted session
// ("dh-ietf1024-sha256-aes128-cbc-pkcs7"), so the text never crosses the bus in clear.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/bridge.h"
#include "lib/config.h"

namespace orvanta {

inline constexpr std::size_t kVaultLimit = 65536;

// Registers the three vault commands against the Secret Service on the bus at
// `bus_address`; an empty address means the desktop's session bus.
void add_vault_commands(CommandTable& table, std::string bus_address);
// The same on the desktop's session bus: the program's assembly hands this to the shell.
void add_vault_commands(CommandTable& table, const Config& config);

// The client side of the encrypted Secret Service session: Diffie-Hellman over
// the 1024-bit MODP group of RFC 2409 (generator 2), HKDF-SHA256 to an AES-128
// key, AES-128-CBC with PKCS#7 padding.
class DhAesSession {
 public:
  static std::unique_ptr<DhAesSession> generate();
  ~DhAesSession();
  DhAesSession(const DhAesSession&) = delete;
  DhAesSession& operator=(const DhAesSession&) = delete;

  // Our public value, big-endian, 128 bytes.
  std::string public_key() const;
  // Derives the AES key from the peer's public value; false when it is unusable.
  bool derive(std::string_view peer_public);
  // {iv, ciphertext}
  std::optional<std::pair<std::string, std::string>> encrypt(std::string_view plain) const;
  std::optional<std::string> decrypt(std::string_view iv, std::string_view cipher) const;

 private:
  DhAesSession() = default;
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

// HKDF-SHA256 (no salt, empty info) of the shared secret, left-padded with zero
// bytes to the 128 bytes of the group's prime, to 16 bytes. The padding matters:
// about one shared secret in 256 has a leading zero byte that the DH arithmetic
// drops, and the service pads it back.
std::array<unsigned char, 16> session_aes_key(std::string_view shared_secret);

}  // namespace orvanta
