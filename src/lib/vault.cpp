/*
 * Stores one text value, the session entry, in the desktop Secret Service over D-Bus, and offers
 * it as the commands session_save, session_load and session_clear. Each command runs to completion
 * on the calling thread. It opens its own private bus connection and finds the single item
 * carrying kAttributes, unlocking it through the service's prompt when needed. DhAesSession
 * carries the value encrypted: generate() makes a key pair, public_key() goes out in OpenSession,
 * and derive() takes the service's answer to set the AES-128-CBC key that encrypt() and decrypt()
 * use. Writer builds message arguments and Reader reads replies, with one shared flag so that one
 * result() check covers every read.
 */
#include "lib/vault.h"

#include <dbus/dbus.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <new>
#include <vector>

#include "lib/errors.h"
#include "lib/text.h"

namespace orvanta {

// ---------------------------------------------------------------------------
// The encrypted session's cryptography.

namespace {

// Width of the 1024-bit group's prime in bytes; public values are padded to it, and so are shared
// secrets before key derivation.
constexpr std::size_t kPrimeBytes = 128;

// Adapts an OpenSSL free function to a unique_ptr deleter, so each object is released on every
// early return below.
template <typename T, void (*F)(T*)>
struct Freer {
  void operator()(T* p) const { F(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Freer<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM, OSSL_PARAM_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, Freer<EVP_KDF, EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Freer<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

// A DH key of the RFC 2409 1024-bit group: its parameters only, or with a public value.
PkeyPtr dh_key(const BIGNUM* pub) {
  // With a null `pub` the key holds only the parameters, which generate() uses for key generation;
  // with `pub` it is a peer's public key for derive(). Any failure returns null.
  BnPtr p(BN_get_rfc2409_prime_1024(nullptr));
  BnPtr g(BN_new());
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  // The generator is the fixed value 2, set here on a fresh BIGNUM.
  if (!p || !g || !bld || !BN_set_word(g.get(), 2)) return nullptr;
  if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) ||
      (pub && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub)))
    return nullptr;
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  EVP_PKEY* key = nullptr;
  // The selection must match what was pushed: public-key data only when `pub` was added to the
  // builder.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, pub ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS, params.get()) <= 0)
    return nullptr;
  return PkeyPtr(key);
}

}  // namespace

// Holds the own DH key and the AES key derived from it. `ready` stays false until derive()
// succeeds, and encrypt() and decrypt() refuse to work before then. The destructor wipes the AES
// key.
struct DhAesSession::Keys {
  PkeyPtr own;
  std::array<unsigned char, 16> aes{};
  bool ready = false;
  ~Keys() { OPENSSL_cleanse(aes.data(), aes.size()); }
};

DhAesSession::~DhAesSession() = default;

// Creates a key pair in the fixed group. The session cannot encrypt until derive() has run with
// the service's public value.
std::unique_ptr<DhAesSession> DhAesSession::generate() {
  PkeyPtr params = dh_key(nullptr);
  if (!params) return nullptr;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr));
  EVP_PKEY* own = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_generate(ctx.get(), &own) <= 0) return nullptr;
  std::unique_ptr<DhAesSession> s(new DhAesSession());
  s->keys_ = std::make_unique<Keys>();
  s->keys_->own.reset(own);
  return s;
}

// Returns the public value big-endian, left-padded with zeros to exactly 128 bytes, or empty when
// it cannot be read.
std::string DhAesSession::public_key() const {
  BIGNUM* pub = nullptr;
  if (!EVP_PKEY_get_bn_param(keys_->own.get(), OSSL_PKEY_PARAM_PUB_KEY, &pub)) return {};
  BnPtr owned(pub);
  std::string out(kPrimeBytes, '\0');
  BN_bn2binpad(pub, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  return out;
}

// Reads the peer's bytes as a big-endian unsigned number, builds a peer key in the same group and
// runs DH. It returns false on any failure and leaves `ready` unchanged.
bool DhAesSession::derive(std::string_view peer_public) {
  BnPtr pub(BN_bin2bn(reinterpret_cast<const unsigned char*>(peer_public.data()),
                      static_cast<int>(peer_public.size()), nullptr));
  if (!pub) return false;
  PkeyPtr peer = dh_key(pub.get());
  if (!peer) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, keys_->own.get(), nullptr));
  // The first derive call with a null buffer only reports the needed size.
  size_t len = 0;
  // The peer's value is checked (1 < y < p - 1) when it is set.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0)
    return false;
  std::string secret(len, '\0');
  // The second call writes the secret and may lower `len`, so only the first `len` bytes are used.
  bool ok = EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) > 0;
  if (ok) {
    // Unpadded: leading zero bytes of the shared value are dropped here.
    keys_->aes = session_aes_key(std::string_view(secret.data(), len));
    keys_->ready = true;
  }
  // The raw secret is wiped on success and on failure alike.
  OPENSSL_cleanse(secret.data(), secret.size());
  return ok;
}

// HKDF-SHA256 over the shared secret restored to full width, with no salt or info, giving 16
// bytes. Example: a 127-byte secret gets one zero byte in front, so the input is always 128 bytes;
// a secret already 128 bytes long gets none.
std::array<unsigned char, 16> session_aes_key(std::string_view shared_secret) {
  std::string ikm(kPrimeBytes - std::min(shared_secret.size(), kPrimeBytes), '\0');
  ikm.append(shared_secret);
  std::array<unsigned char, 16> key{};
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  KdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  // A writable array, because OSSL_PARAM_construct_utf8_string takes a non-const pointer.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
      OSSL_PARAM_construct_end(),
  };
  if (!ctx || EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) <= 0) key.fill(0);
  OPENSSL_cleanse(ikm.data(), ikm.size());
  return key;
}

// Encrypts with a fresh random 16-byte IV on each call and returns (IV, ciphertext). PKCS#7
// padding adds 1 to 16 bytes. Example: 5 plain bytes give 16, and 16 plain bytes give 32. So the
// buffer is sized plain + 16.
std::optional<std::pair<std::string, std::string>> DhAesSession::encrypt(std::string_view plain) const {
  if (!keys_->ready) return std::nullopt;
  std::string iv(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 16) != 1) return std::nullopt;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::string out(plain.size() + 16, '\0');
  int n = 0, tail = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, keys_->aes.data(),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1)
    return std::nullopt;
  // Trims the buffer to the bytes actually produced.
  out.resize(static_cast<size_t>(n + tail));
  return std::make_pair(std::move(iv), std::move(out));
}

// Refuses an IV other than 16 bytes and a ciphertext that is empty or not whole blocks. A padding
// check failure in the final step, as with a wrong key, also yields nullopt.
std::optional<std::string> DhAesSession::decrypt(std::string_view iv, std::string_view cipher) const {
  if (!keys_->ready || iv.size() != 16 || cipher.empty() || cipher.size() % 16 != 0) return std::nullopt;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::string out(cipher.size() + 16, '\0');
  int n = 0, tail = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, keys_->aes.data(),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    // Partly decrypted bytes are wiped before the failure is returned.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// ---------------------------------------------------------------------------
// The Secret Service over libdbus.

namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kSessionIface = "org.freedesktop.Secret.Session";
constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";
// The session algorithm sent to OpenSession; it names what DhAesSession implements: the DH group,
// SHA-256 key derivation and AES-128-CBC with PKCS#7.
constexpr const char* kAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
// The Secret Service's path meaning "no object", for example "no prompt needed" or "no
// collection".
constexpr const char* kNoObject = "/";

// Limit for each blocking method call, in milliseconds. A prompt's wait for the user is bounded by
// kPromptTimeout instead.
constexpr int kCallTimeoutMs = 20000;
// How long an unlock prompt may wait for the user.
constexpr auto kPromptTimeout = std::chrono::minutes(2);

// Identifies the one session entry. The same map is used for SearchItems and for CreateItem, so a
// created item is found again by later searches.
const std::map<std::string, std::string> kAttributes = {
    {"service", "com.orvanta"}, {"username", "session"}, {"target", "default"}};

// Turns bus error text into a one-line message. Example: "a\nb\r" becomes "a b ".
std::string one_line(std::string s) {
  std::replace_if(s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return s;
}

struct MsgFree {
  // Releases a libdbus message reference when the Msg goes out of scope.
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Msg = std::unique_ptr<DBusMessage, MsgFree>;

// Building and reading message arguments.
struct Writer {
  // The iterator being appended to; container() gives nested Writers their own sub-iterator.
  DBusMessageIter* it;
  void str(const std::string& s) {
    // libdbus takes a pointer to the char pointer, not the string itself.
    const char* c = s.c_str();
    dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &c);
  }
  void path(const std::string& s) {
    const char* c = s.c_str();
    dbus_message_iter_append_basic(it, DBUS_TYPE_OBJECT_PATH, &c);
  }
  void boolean(bool b) {
    // D-Bus booleans are dbus_bool_t, not the C++ bool.
    dbus_bool_t v = b;
    dbus_message_iter_append_basic(it, DBUS_TYPE_BOOLEAN, &v);
  }
  // Writes a byte array ("ay") in one append of the whole range.
  void bytes(std::string_view b) {
    DBusMessageIter arr;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "y", &arr);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b.data());
    dbus_message_iter_append_fixed_array(&arr, DBUS_TYPE_BYTE, &p, static_cast<int>(b.size()));
    dbus_message_iter_close_container(it, &arr);
  }
  // Opens a sub-container, lets `fill` write into it, then closes it. Struct and dict-entry
  // containers are opened with a null signature, as the callers below do.
  void container(int type, const char* sig, const std::function<void(Writer&)>& fill) {
    DBusMessageIter sub;
    dbus_message_iter_open_container(it, type, sig, &sub);
    Writer w{&sub};
    fill(w);
    dbus_message_iter_close_container(it, &sub);
  }
  void paths(const std::vector<std::string>& v) {
    container(DBUS_TYPE_ARRAY, "o", [&](Writer& w) {
      for (const auto& p : v) w.path(p);
    });
  }
  // Writes kAttributes as a{ss}. The map iterates in key order: service, target, username.
  void attributes() {
    container(DBUS_TYPE_ARRAY, "{ss}", [](Writer& w) {
      for (const auto& [k, v] : kAttributes) {
        w.container(DBUS_TYPE_DICT_ENTRY, nullptr, [&](Writer& e) {
          e.str(k);
          e.str(v);
        });
      }
    });
  }
  // (oayays): session, parameters (the IV), value, content type.
  void secret(const std::string& session, std::string_view iv, std::string_view value) {
    // The order must stay session, IV, value, content type to match (oayays).
    container(DBUS_TYPE_STRUCT, nullptr, [&](Writer& w) {
      w.path(session);
      w.bytes(iv);
      w.bytes(value);
      w.str("text/plain");
    });
  }
};

// Reads a message's arguments. A value of another type than expected reads as
// empty and marks the whole message unreadable, so that a reply is read in one
// go and checked once, with result().
struct Reader {
  DBusMessageIter it{};
  // Shared between a Reader and every Reader it enters, so a type mismatch deep inside a container
  // also fails the outer result().
  std::shared_ptr<bool> bad;
  explicit Reader(DBusMessage* m) : bad(std::make_shared<bool>(false)) { dbus_message_iter_init(m, &it); }
  Reader(DBusMessageIter sub, std::shared_ptr<bool> flag) : it(sub), bad(std::move(flag)) {}
  // Once the flag is set every read sees INVALID, so the loop in paths() stops and later reads
  // return empty values.
  int type() { return *bad ? DBUS_TYPE_INVALID : dbus_message_iter_get_arg_type(&it); }
  bool expect(int t) {
    if (type() == t) return true;
    *bad = true;
    return false;
  }
  void next() { dbus_message_iter_next(&it); }
  // Returns a reader over the container's contents and moves this reader past the container. On a
  // mismatch it returns a reader sharing the now-set flag, which reads nothing.
  Reader enter(int t) {
    if (!expect(t)) return Reader(it, bad);
    DBusMessageIter sub;
    dbus_message_iter_recurse(&it, &sub);
    next();
    return Reader(sub, bad);
  }
  // Also reads object paths when given DBUS_TYPE_OBJECT_PATH.
  std::string str(int t = DBUS_TYPE_STRING) {
    if (!expect(t)) return {};
    const char* c = nullptr;
    dbus_message_iter_get_basic(&it, &c);
    next();
    return c ? c : "";
  }
  bool boolean() {
    if (!expect(DBUS_TYPE_BOOLEAN)) return false;
    dbus_bool_t v = FALSE;
    dbus_message_iter_get_basic(&it, &v);
    next();
    return v;
  }
  // An empty array has element type INVALID and reads as an empty string without marking the
  // message bad.
  std::string bytes() {
    Reader arr = enter(DBUS_TYPE_ARRAY);
    if (arr.type() == DBUS_TYPE_INVALID || !arr.expect(DBUS_TYPE_BYTE)) return {};
    const unsigned char* p = nullptr;
    int n = 0;
    dbus_message_iter_get_fixed_array(&arr.it, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  // Collects object paths until the array ends; an empty array gives an empty vector.
  std::vector<std::string> paths() {
    Reader arr = enter(DBUS_TYPE_ARRAY);
    std::vector<std::string> v;
    while (arr.type() == DBUS_TYPE_OBJECT_PATH) v.push_back(arr.str(DBUS_TYPE_OBJECT_PATH));
    return v;
  }
  // Fails when any value read so far had another type than expected.
  Result<> result() const {
    // One check after all the reads of a reply.
    if (*bad) return fail(errors::kVaultUnexpectedReply);
    return {};
  }
};

// One private connection per command, closed when the command is done.
class Bus {
 public:
  Bus() = default;
  // A private connection must be closed before its last reference is dropped.
  ~Bus() {
    if (!conn_) return;
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // An empty address means a private connection to the session bus. Any other address is opened
  // directly and then registered on the bus, which is needed before method calls. On failure the
  // connection is released and a one-line error is returned.
  Result<> connect(const std::string& address) {
    DBusError err;
    dbus_error_init(&err);
    if (address.empty()) {
      conn_ = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    } else {
      conn_ = dbus_connection_open_private(address.c_str(), &err);
      if (conn_ && !dbus_bus_register(conn_, &err)) {
        dbus_connection_close(conn_);
        dbus_connection_unref(conn_);
        conn_ = nullptr;
      }
    }
    if (!conn_) {
      std::string msg = err.message ? err.message : "unknown error";
      dbus_error_free(&err);
      return fail(one_line(errors::vault_no_bus(msg)));
    }
    // Losing the bus then only fails the command, instead of ending the process.
    dbus_connection_set_exit_on_disconnect(conn_, FALSE);
    return {};
  }

  DBusConnection* conn() { return conn_; }

  // Sends one method call to the Secret Service name and blocks for its reply. Error replies come
  // back with `err` set. A missing service maps to the no-service error; any other error becomes a
  // call failure naming the member.
  Result<Msg> call(const std::string& path, const char* iface, const char* member,
                   const std::function<void(Writer&)>& args = nullptr) {
    Msg m(dbus_message_new_method_call(kSecretsName, path.c_str(), iface, member));
    if (!m) return fail(errors::kOutOfMemory);
    if (args) {
      DBusMessageIter it;
      dbus_message_iter_init_append(m.get(), &it);
      Writer w{&it};
      args(w);
    }
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_, m.get(), kCallTimeoutMs, &err);
    if (!reply) {
      std::string name = err.name ? err.name : "";
      std::string msg = err.message ? err.message : "no reply";
      dbus_error_free(&err);
      if (name == DBUS_ERROR_SERVICE_UNKNOWN || name == DBUS_ERROR_NAME_HAS_NO_OWNER)
        return fail(one_line(errors::vault_no_service(msg)));
      return fail(one_line(errors::vault_call_failed(member, msg)));
    }
    return succeed(Msg(reply));
  }

 private:
  DBusConnection* conn_ = nullptr;
};

// The session entry's item: its object path, empty when there is none.
struct Item {
  std::string path;
  bool locked = false;
};

// Usage order: connect(), then open_session() before read(), write() or create(), because these
// use `session_` and `crypto_`. The destructor body runs before `bus_` is destroyed, so Close
// still goes out on a live connection.
class SecretService {
 public:
  ~SecretService() {
    // Closing is a courtesy: the service drops the session with the connection too.
    if (!session_.empty()) (void)bus_.call(session_, kSessionIface, "Close");
  }

  Result<> connect(const std::string& address) { return bus_.connect(address); }

  // Makes fresh DH keys and sends the public value in a variant of bytes. The reply is (variant
  // output, session path). The session path is stored before derive(), so the destructor closes
  // the session even when the key cannot be derived.
  Result<> open_session() {
    crypto_ = DhAesSession::generate();
    if (!crypto_) return fail(errors::kVaultNoKey);
    std::string mine = crypto_->public_key();
    Result<Msg> reply = bus_.call(kSecretsPath, kServiceIface, "OpenSession", [&](Writer& w) {
      w.str(kAlgorithm);
      w.container(DBUS_TYPE_VARIANT, "ay", [&](Writer& v) { v.bytes(mine); });
    });
    if (!reply) return fail(reply);
    Reader r(reply.value.get());
    Reader output = r.enter(DBUS_TYPE_VARIANT);
    std::string theirs = output.bytes();
    std::string session = r.str(DBUS_TYPE_OBJECT_PATH);
    if (Result<> read = r.result(); !read) return read;
    session_ = std::move(session);
    if (!crypto_->derive(theirs)) return fail(errors::kVaultUnusableKey);
    return {};
  }

  // The one item with the session entry's attributes.
  Result<Item> find_item() {
    // SearchItems answers with two path lists: unlocked items first, then locked ones. More than
    // one match in total fails. Example: one locked match gives Item{path, true}; no match gives
    // an Item with an empty path.
    Result<Msg> reply = bus_.call(kSecretsPath, kServiceIface, "SearchItems", [](Writer& w) { w.attributes(); });
    if (!reply) return fail(reply);
    Reader r(reply.value.get());
    std::vector<std::string> unlocked = r.paths();
    std::vector<std::string> locked = r.paths();
    if (Result<> read = r.result(); !read) return fail(read);
    if (unlocked.size() + locked.size() > 1) return fail(errors::kVaultManyItems);
    if (!unlocked.empty()) return succeed(Item{unlocked[0], false});
    if (!locked.empty()) return succeed(Item{locked[0], true});
    return succeed(Item{});
  }

  // Unlocks an item or a collection, through the service's prompt when it asks for one.
  Result<> unlock(const std::string& object) {
    // Unlock answers with the objects now unlocked and a prompt path. If the object is already
    // listed, no prompt is needed; if it is not listed and the prompt is "/", it stays locked.
    Result<Msg> reply = bus_.call(kSecretsPath, kServiceIface, "Unlock", [&](Writer& w) { w.paths({object}); });
    if (!reply) return fail(reply);
    Reader r(reply.value.get());
    std::vector<std::string> done = r.paths();
    std::string prompt = r.str(DBUS_TYPE_OBJECT_PATH);
    if (Result<> read = r.result(); !read) return read;
    if (std::find(done.begin(), done.end(), object) != done.end()) return {};
    if (prompt == kNoObject) return fail(errors::kVaultLocked);
    Result<Msg> completed = run_prompt(prompt, "unlock");
    if (!completed) return fail(completed);
    Reader c(completed.value.get());
    // Skips the dismissed flag; run_prompt already failed on a dismissal.
    c.boolean();
    Reader result = c.enter(DBUS_TYPE_VARIANT);
    // The Completed result holds the unlocked paths only when it is an array. Otherwise `done`
    // keeps the first answer, which lacks the object, so the unlock fails below.
    if (result.type() == DBUS_TYPE_ARRAY) done = result.paths();
    if (Result<> read = c.result(); !read) return read;
    if (std::find(done.begin(), done.end(), object) == done.end()) return fail(errors::kVaultLocked);
    return {};
  }

  Result<std::string> read(const std::string& item) {
    // GetSecret returns the secret struct (oayays) for this session. The session path and the
    // content type in it are not used.
    Result<Msg> reply = bus_.call(item, kItemIface, "GetSecret", [&](Writer& w) { w.path(session_); });
    if (!reply) return fail(reply);
    Reader r(reply.value.get());
    Reader s = r.enter(DBUS_TYPE_STRUCT);
    s.str(DBUS_TYPE_OBJECT_PATH);
    std::string iv = s.bytes();
    std::string value = s.bytes();
    if (Result<> read = r.result(); !read) return fail(read);
    std::optional<std::string> plain = crypto_->decrypt(iv, value);
    if (!plain) return fail(errors::kVaultUndecryptable);
    return succeed(std::move(*plain));
  }

  Result<> write(const std::string& item, const std::string& text) {
    Result<std::pair<std::string, std::string>> sealed = seal(text);
    if (!sealed) return fail(sealed);
    const auto& [iv, value] = sealed.value;
    Result<Msg> reply =
        bus_.call(item, kItemIface, "SetSecret", [&](Writer& w) { w.secret(session_, iv, value); });
    if (!reply) return fail(reply);
    return {};
  }

  Result<> create(const std::string& text) {
    // The "default" alias gives the collection to create the item in; "/" means there is none.
    Result<Msg> alias = bus_.call(kSecretsPath, kServiceIface, "ReadAlias", [](Writer& w) { w.str("default"); });
    if (!alias) return fail(alias);
    Reader a(alias.value.get());
    std::string collection = a.str(DBUS_TYPE_OBJECT_PATH);
    if (Result<> read = a.result(); !read) return read;
    if (collection == kNoObject) return fail(errors::kVaultNoCollection);
    // The collection must be unlocked before CreateItem, or the service refuses or prompts.
    if (Result<> unlocked = unlock(collection); !unlocked) return unlocked;
    Result<std::pair<std::string, std::string>> sealed = seal(text);
    if (!sealed) return fail(sealed);
    const auto& [iv, value] = sealed.value;
    Result<Msg> reply = bus_.call(collection, kCollectionIface, "CreateItem", [&](Writer& w) {
      w.container(DBUS_TYPE_ARRAY, "{sv}", [](Writer& props) {
        props.container(DBUS_TYPE_DICT_ENTRY, nullptr, [](Writer& e) {
          e.str("org.freedesktop.Secret.Item.Label");
          e.container(DBUS_TYPE_VARIANT, "s", [](Writer& v) { v.str("Orvanta session"); });
        });
        props.container(DBUS_TYPE_DICT_ENTRY, nullptr, [](Writer& e) {
          e.str("org.freedesktop.Secret.Item.Attributes");
          e.container(DBUS_TYPE_VARIANT, "a{ss}", [](Writer& v) { v.attributes(); });
        });
      });
      w.secret(session_, iv, value);
      // The replace flag makes an existing item with the same attributes be overwritten rather
      // than duplicated.
      w.boolean(true);  // replace an item with the same attributes
    });
    if (!reply) return fail(reply);
    Reader r(reply.value.get());
    std::string item = r.str(DBUS_TYPE_OBJECT_PATH);
    std::string prompt = r.str(DBUS_TYPE_OBJECT_PATH);
    if (Result<> read = r.result(); !read) return read;
    // An item of "/" with a real prompt means that creation waits on the user. The prompt's result
    // is not read, only whether it completed undismissed.
    if (item == kNoObject && prompt != kNoObject) {
      if (Result<Msg> stored = run_prompt(prompt, "store"); !stored) return fail(stored);
    }
    return {};
  }

  Result<> remove(const std::string& item) {
    // Delete answers with a prompt path, or "/" when it has already deleted the item.
    Result<Msg> reply = bus_.call(item, kItemIface, "Delete");
    if (!reply) return fail(reply);
    Reader r(reply.value.get());
    std::string prompt = r.str(DBUS_TYPE_OBJECT_PATH);
    if (Result<> read = r.result(); !read) return read;
    if (prompt != kNoObject) {
      if (Result<Msg> deleted = run_prompt(prompt, "delete"); !deleted) return fail(deleted);
    }
    return {};
  }

 private:
  // Fails when the session has no derived key yet or encryption fails.
  Result<std::pair<std::string, std::string>> seal(const std::string& text) {
    auto sealed = crypto_->encrypt(text);
    if (!sealed) return fail(errors::kVaultUnencryptable);
    return succeed(std::move(*sealed));
  }

  // Shows the service's prompt and waits for its Completed signal: the signal
  // (dismissed flag, result) when the prompt was not dismissed.
  Result<Msg> run_prompt(const std::string& prompt, const char* what) {
    // The match rule makes the bus route this prompt's Completed signal to this connection; it is
    // added before Prompt is called, so the signal cannot arrive unrouted.
    std::string rule = "type='signal',interface='" + std::string(kPromptIface) + "',member='Completed',path='" +
                       prompt + "'";
    DBusError err;
    dbus_error_init(&err);
    dbus_bus_add_match(bus_.conn(), rule.c_str(), &err);
    if (dbus_error_is_set(&err)) {
      std::string msg = err.message ? err.message : "";
      dbus_error_free(&err);
      return fail(one_line(errors::vault_prompt_unwatched(msg)));
    }
    // The empty string is the window id argument Prompt takes.
    if (Result<Msg> shown = bus_.call(prompt, kPromptIface, "Prompt", [](Writer& w) { w.str(""); }); !shown)
      return shown;
    auto deadline = std::chrono::steady_clock::now() + kPromptTimeout;
    for (;;) {
      // Drains every queued message and drops those that are not this prompt's Completed signal.
      while (DBusMessage* raw = dbus_connection_pop_message(bus_.conn())) {
        Msg m(raw);
        if (dbus_message_is_signal(raw, kPromptIface, "Completed") && dbus_message_get_path(raw) &&
            prompt == dbus_message_get_path(raw)) {
          Reader r(raw);
          // The signal's first argument must be the dismissed flag.
          if (r.type() != DBUS_TYPE_BOOLEAN) return fail(errors::kVaultUnexpectedPromptAnswer);
          if (r.boolean()) return fail(errors::vault_prompt_dismissed(what));
          return succeed(std::move(m));
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Past the deadline the prompt is dismissed and the command fails as timed out.
      if (left.count() <= 0) {
        (void)bus_.call(prompt, kPromptIface, "Dismiss");
        return fail(errors::vault_prompt_timed_out(what));
      }
      // Waits at most one second for I/O per round, so the deadline is checked at least once a
      // second. Example: with nothing arriving, a two-minute prompt takes about 120 rounds. A
      // false return means the connection was lost.
      if (!dbus_connection_read_write(bus_.conn(), static_cast<int>(std::min<long>(left.count(), 1000))))
        return fail(errors::kVaultBusClosed);
    }
  }

  Bus bus_;
  std::unique_ptr<DhAesSession> crypto_;
  std::string session_;
};

// Finds the session entry's item on a connected service, unlocking it when it is locked.
Result<Item> find_unlocked(SecretService& s) {
  Result<Item> item = s.find_item();
  if (!item || item.value.path.empty() || !item.value.locked) return item;
  if (Result<> unlocked = s.unlock(item.value.path); !unlocked) return fail(unlocked);
  return item;
}

Result<json> vault_save(const std::string& address, const std::string& value) {
  // The size limit is checked before any bus traffic.
  if (value.size() > kVaultLimit) return fail(errors::kTooLarge);
  SecretService s;
  if (Result<> connected = s.connect(address); !connected) return fail(connected);
  // The session is opened before the search because the value must be sealed for create() or
  // write().
  if (Result<> opened = s.open_session(); !opened) return fail(opened);
  Result<Item> item = find_unlocked(s);
  if (!item) return fail(item);
  // Creates the item when none exists and otherwise overwrites the value of the one found.
  Result<> stored = item.value.path.empty() ? s.create(value) : s.write(item.value.path, value);
  if (!stored) return fail(stored);
  return succeed(json(nullptr));
}

Result<json> vault_load(const std::string& address) {
  SecretService s;
  if (Result<> connected = s.connect(address); !connected) return fail(connected);
  Result<Item> item = find_unlocked(s);
  if (!item) return fail(item);
  // With no item the result is null, and no encrypted session is opened.
  if (item.value.path.empty()) return succeed(json(nullptr));
  if (Result<> opened = s.open_session(); !opened) return fail(opened);
  Result<std::string> text = s.read(item.value.path);
  if (!text) return fail(text);
  // Only valid UTF-8 is returned: utf8_lossy gives back its input unchanged exactly when it is
  // valid. Example: a stray 0xFF byte would be replaced by U+FFFD, the comparison fails, and so
  // does the load.
  if (utf8_lossy(text.value) != text.value) return fail(errors::kVaultNotUtf8);
  return succeed(json(std::move(text.value)));
}

// No secret crosses the bus here, so no session is opened; with no item the clear still succeeds.
Result<json> vault_clear(const std::string& address) {
  SecretService s;
  if (Result<> connected = s.connect(address); !connected) return fail(connected);
  Result<Item> item = find_unlocked(s);
  if (!item) return fail(item);
  if (!item.value.path.empty()) {
    if (Result<> removed = s.remove(item.value.path); !removed) return fail(removed);
  }
  return succeed(json(nullptr));
}

// Runs one vault command to completion on the calling thread. Running out of
// memory anywhere in it fails the command instead of the process.
void run(const std::function<Result<json>()>& body, const Respond& respond) {
  // Catches only std::bad_alloc; every other exception leaves without calling `respond`.
  Reply r;
  try {
    r = body();
  } catch (const std::bad_alloc&) {
    r = fail(errors::kOutOfMemory);
  }
  respond(std::move(r));
}

}  // namespace

// Registers three commands, each capturing the bus address by value. Each handler blocks until its
// vault operation ends and then calls `respond` once through run(). session_save declares one
// string argument, "value".
void add_vault_commands(CommandTable& table, std::string bus_address) {
  table.add({"session_save", {arg_string("value")}, false,
             [bus_address](const json& args, Respond respond, const Caller&) {
               // The reference into `args` is used only within the synchronous run() call below.
               const std::string& value = args.at("value").get_ref<const std::string&>();
               run([&] { return vault_save(bus_address, value); }, respond);
             }});
  table.add({"session_load", {}, false, [bus_address](const json&, Respond respond, const Caller&) {
               run([&] { return vault_load(bus_address); }, respond);
             }});
  table.add({"session_clear", {}, false, [bus_address](const json&, Respond respond, const Caller&) {
               run([&] { return vault_clear(bus_address); }, respond);
             }});
}

// The Registration-shaped entry point. The configuration is not consulted, and the empty address
// selects the session bus.
void add_vault_commands(CommandTable& table, const Config&) { add_vault_commands(table, std::string()); }

}  // namespace orvanta
