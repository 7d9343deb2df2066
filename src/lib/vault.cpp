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
#include <stdexcept>
#include <vector>

#include "lib/errors.h"
#include "lib/text.h"

namespace orvanta {

// ---------------------------------------------------------------------------
// The encrypted session's cryptography.

namespace {

constexpr std::size_t kPrimeBytes = 128;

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
  BnPtr p(BN_get_rfc2409_prime_1024(nullptr));
  BnPtr g(BN_new());
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!p || !g || !bld || !BN_set_word(g.get(), 2)) return nullptr;
  if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) ||
      (pub && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub)))
    return nullptr;
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, pub ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS, params.get()) <= 0)
    return nullptr;
  return PkeyPtr(key);
}

}  // namespace

struct DhAesSession::Keys {
  PkeyPtr own;
  std::array<unsigned char, 16> aes{};
  bool ready = false;
  ~Keys() { OPENSSL_cleanse(aes.data(), aes.size()); }
};

DhAesSession::~DhAesSession() = default;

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

std::string DhAesSession::public_key() const {
  BIGNUM* pub = nullptr;
  if (!EVP_PKEY_get_bn_param(keys_->own.get(), OSSL_PKEY_PARAM_PUB_KEY, &pub)) return {};
  BnPtr owned(pub);
  std::string out(kPrimeBytes, '\0');
  BN_bn2binpad(pub, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  return out;
}

bool DhAesSession::derive(std::string_view peer_public) {
  BnPtr pub(BN_bin2bn(reinterpret_cast<const unsigned char*>(peer_public.data()),
                      static_cast<int>(peer_public.size()), nullptr));
  if (!pub) return false;
  PkeyPtr peer = dh_key(pub.get());
  if (!peer) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, keys_->own.get(), nullptr));
  size_t len = 0;
  // The peer's value is checked (1 < y < p - 1) when it is set.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0)
    return false;
  std::string secret(len, '\0');
  bool ok = EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) > 0;
  if (ok) {
    // Unpadded: leading zero bytes of the shared value are dropped here.
    keys_->aes = session_aes_key(std::string_view(secret.data(), len));
    keys_->ready = true;
  }
  OPENSSL_cleanse(secret.data(), secret.size());
  return ok;
}

std::array<unsigned char, 16> session_aes_key(std::string_view shared_secret) {
  std::string ikm(kPrimeBytes - std::min(shared_secret.size(), kPrimeBytes), '\0');
  ikm.append(shared_secret);
  std::array<unsigned char, 16> key{};
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  KdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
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
  out.resize(static_cast<size_t>(n + tail));
  return std::make_pair(std::move(iv), std::move(out));
}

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
constexpr const char* kAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr const char* kNoObject = "/";

constexpr int kCallTimeoutMs = 20000;
// How long an unlock prompt may wait for the user.
constexpr auto kPromptTimeout = std::chrono::minutes(2);

const std::map<std::string, std::string> kAttributes = {
    {"service", "com.orvanta"}, {"username", "session"}, {"target", "default"}};

struct StoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string one_line(std::string s) {
  std::replace_if(s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return s;
}

struct MsgFree {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Msg = std::unique_ptr<DBusMessage, MsgFree>;

// Building and reading message arguments.
struct Writer {
  DBusMessageIter* it;
  void str(const std::string& s) {
    const char* c = s.c_str();
    dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &c);
  }
  void path(const std::string& s) {
    const char* c = s.c_str();
    dbus_message_iter_append_basic(it, DBUS_TYPE_OBJECT_PATH, &c);
  }
  void boolean(bool b) {
    dbus_bool_t v = b;
    dbus_message_iter_append_basic(it, DBUS_TYPE_BOOLEAN, &v);
  }
  void bytes(std::string_view b) {
    DBusMessageIter arr;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "y", &arr);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b.data());
    dbus_message_iter_append_fixed_array(&arr, DBUS_TYPE_BYTE, &p, static_cast<int>(b.size()));
    dbus_message_iter_close_container(it, &arr);
  }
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
    container(DBUS_TYPE_STRUCT, nullptr, [&](Writer& w) {
      w.path(session);
      w.bytes(iv);
      w.bytes(value);
      w.str("text/plain");
    });
  }
};

struct Reader {
  DBusMessageIter it;
  explicit Reader(DBusMessage* m) { dbus_message_iter_init(m, &it); }
  explicit Reader(DBusMessageIter sub) : it(sub) {}
  int type() { return dbus_message_iter_get_arg_type(&it); }
  void expect(int t) {
    if (type() != t) throw StoreError("unexpected reply from the Secret Service");
  }
  void next() { dbus_message_iter_next(&it); }
  Reader enter(int t) {
    expect(t);
    DBusMessageIter sub;
    dbus_message_iter_recurse(&it, &sub);
    next();
    return Reader(sub);
  }
  std::string str(int t = DBUS_TYPE_STRING) {
    expect(t);
    const char* c = nullptr;
    dbus_message_iter_get_basic(&it, &c);
    next();
    return c ? c : "";
  }
  bool boolean() {
    expect(DBUS_TYPE_BOOLEAN);
    dbus_bool_t v = FALSE;
    dbus_message_iter_get_basic(&it, &v);
    next();
    return v;
  }
  std::string bytes() {
    Reader arr = enter(DBUS_TYPE_ARRAY);
    if (arr.type() == DBUS_TYPE_INVALID) return {};
    arr.expect(DBUS_TYPE_BYTE);
    const unsigned char* p = nullptr;
    int n = 0;
    dbus_message_iter_get_fixed_array(&arr.it, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  std::vector<std::string> paths() {
    Reader arr = enter(DBUS_TYPE_ARRAY);
    std::vector<std::string> v;
    while (arr.type() == DBUS_TYPE_OBJECT_PATH) v.push_back(arr.str(DBUS_TYPE_OBJECT_PATH));
    return v;
  }
};

// One private connection per command, closed when the command is done.
class Bus {
 public:
  explicit Bus(const std::string& address) {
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
      throw StoreError(one_line("cannot connect to the session bus: " + msg));
    }
    dbus_connection_set_exit_on_disconnect(conn_, FALSE);
  }
  ~Bus() {
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  DBusConnection* conn() { return conn_; }

  Msg call(const std::string& path, const char* iface, const char* member,
           const std::function<void(Writer&)>& args = nullptr) {
    Msg m(dbus_message_new_method_call(kSecretsName, path.c_str(), iface, member));
    if (!m) throw StoreError(errors::kOutOfMemory);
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
        throw StoreError(one_line("no Secret Service on the session bus: " + msg));
      throw StoreError(one_line(std::string("Secret Service ") + member + " failed: " + msg));
    }
    return Msg(reply);
  }

 private:
  DBusConnection* conn_ = nullptr;
};

class SecretService {
 public:
  explicit SecretService(const std::string& address) : bus_(address) {}
  ~SecretService() {
    if (!session_.empty()) {
      try {
        bus_.call(session_, kSessionIface, "Close");
      } catch (const StoreError&) {
      }
    }
  }

  void open_session() {
    crypto_ = DhAesSession::generate();
    if (!crypto_) throw StoreError("cannot make a key for the Secret Service session");
    std::string mine = crypto_->public_key();
    Msg reply = bus_.call(kSecretsPath, kServiceIface, "OpenSession", [&](Writer& w) {
      w.str(kAlgorithm);
      w.container(DBUS_TYPE_VARIANT, "ay", [&](Writer& v) { v.bytes(mine); });
    });
    Reader r(reply.get());
    Reader output = r.enter(DBUS_TYPE_VARIANT);
    std::string theirs = output.bytes();
    session_ = r.str(DBUS_TYPE_OBJECT_PATH);
    if (!crypto_->derive(theirs)) throw StoreError("the Secret Service offered an unusable session key");
  }

  // The one item with the session entry's attributes, or "" when there is none.
  std::string find_item(bool* locked) {
    Msg reply = bus_.call(kSecretsPath, kServiceIface, "SearchItems", [](Writer& w) { w.attributes(); });
    Reader r(reply.get());
    std::vector<std::string> unlocked = r.paths();
    std::vector<std::string> locked_items = r.paths();
    if (unlocked.size() + locked_items.size() > 1)
      throw StoreError("more than one item in the Secret Service holds the session entry");
    if (!unlocked.empty()) {
      *locked = false;
      return unlocked[0];
    }
    if (!locked_items.empty()) {
      *locked = true;
      return locked_items[0];
    }
    return "";
  }

  // Unlocks an item or a collection, through the service's prompt when it asks for one.
  void unlock(const std::string& object) {
    Msg reply = bus_.call(kSecretsPath, kServiceIface, "Unlock", [&](Writer& w) { w.paths({object}); });
    Reader r(reply.get());
    std::vector<std::string> done = r.paths();
    std::string prompt = r.str(DBUS_TYPE_OBJECT_PATH);
    if (std::find(done.begin(), done.end(), object) != done.end()) return;
    if (prompt == kNoObject) throw StoreError("the Secret Service keeps the collection locked");
    Msg completed = run_prompt(prompt, "unlock");
    Reader c(completed.get());
    c.boolean();
    Reader result = c.enter(DBUS_TYPE_VARIANT);
    if (result.type() == DBUS_TYPE_ARRAY) done = result.paths();
    if (std::find(done.begin(), done.end(), object) == done.end())
      throw StoreError("the Secret Service keeps the collection locked");
  }

  std::string read(const std::string& item) {
    Msg reply = bus_.call(item, kItemIface, "GetSecret", [&](Writer& w) { w.path(session_); });
    Reader r(reply.get());
    Reader s = r.enter(DBUS_TYPE_STRUCT);
    s.str(DBUS_TYPE_OBJECT_PATH);
    std::string iv = s.bytes();
    std::string value = s.bytes();
    auto plain = crypto_->decrypt(iv, value);
    if (!plain) throw StoreError("the stored session could not be decrypted");
    return std::move(*plain);
  }

  void write(const std::string& item, const std::string& text) {
    auto [iv, value] = seal(text);
    bus_.call(item, kItemIface, "SetSecret", [&](Writer& w) { w.secret(session_, iv, value); });
  }

  void create(const std::string& text) {
    Msg alias = bus_.call(kSecretsPath, kServiceIface, "ReadAlias", [](Writer& w) { w.str("default"); });
    std::string collection = Reader(alias.get()).str(DBUS_TYPE_OBJECT_PATH);
    if (collection == kNoObject) throw StoreError("the Secret Service has no default collection");
    unlock(collection);
    auto [iv, value] = seal(text);
    Msg reply = bus_.call(collection, kCollectionIface, "CreateItem", [&](Writer& w) {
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
      w.boolean(true);  // replace an item with the same attributes
    });
    Reader r(reply.get());
    std::string item = r.str(DBUS_TYPE_OBJECT_PATH);
    std::string prompt = r.str(DBUS_TYPE_OBJECT_PATH);
    if (item == kNoObject && prompt != kNoObject) run_prompt(prompt, "store");
  }

  void remove(const std::string& item) {
    Msg reply = bus_.call(item, kItemIface, "Delete");
    std::string prompt = Reader(reply.get()).str(DBUS_TYPE_OBJECT_PATH);
    if (prompt != kNoObject) run_prompt(prompt, "delete");
  }

 private:
  std::pair<std::string, std::string> seal(const std::string& text) {
    auto sealed = crypto_->encrypt(text);
    if (!sealed) throw StoreError("the session could not be encrypted");
    return std::move(*sealed);
  }

  // Shows the service's prompt and waits for its Completed signal. Returns the
  // signal (dismissed flag, result) when the prompt was not dismissed.
  Msg run_prompt(const std::string& prompt, const char* what) {
    std::string rule = "type='signal',interface='" + std::string(kPromptIface) + "',member='Completed',path='" +
                       prompt + "'";
    DBusError err;
    dbus_error_init(&err);
    dbus_bus_add_match(bus_.conn(), rule.c_str(), &err);
    if (dbus_error_is_set(&err)) {
      std::string msg = err.message ? err.message : "";
      dbus_error_free(&err);
      throw StoreError(one_line("cannot watch the Secret Service prompt: " + msg));
    }
    bus_.call(prompt, kPromptIface, "Prompt", [](Writer& w) { w.str(""); });
    auto deadline = std::chrono::steady_clock::now() + kPromptTimeout;
    for (;;) {
      while (DBusMessage* raw = dbus_connection_pop_message(bus_.conn())) {
        Msg m(raw);
        if (dbus_message_is_signal(raw, kPromptIface, "Completed") && dbus_message_get_path(raw) &&
            prompt == dbus_message_get_path(raw)) {
          Reader r(raw);
          if (r.type() != DBUS_TYPE_BOOLEAN) throw StoreError("unexpected prompt answer from the Secret Service");
          if (r.boolean()) throw StoreError(std::string("the Secret Service ") + what + " prompt was dismissed");
          return m;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        try {
          bus_.call(prompt, kPromptIface, "Dismiss");
        } catch (const StoreError&) {
        }
        throw StoreError(std::string("the Secret Service ") + what + " prompt got no answer in time");
      }
      if (!dbus_connection_read_write(bus_.conn(), static_cast<int>(std::min<long>(left.count(), 1000))))
        throw StoreError("the session bus closed during a Secret Service prompt");
    }
  }

  Bus bus_;
  std::unique_ptr<DhAesSession> crypto_;
  std::string session_;
};

Reply vault_save(const std::string& address, const std::string& value) {
  if (value.size() > kVaultLimit) return fail(errors::kTooLarge);
  SecretService s(address);
  s.open_session();
  bool locked = false;
  std::string item = s.find_item(&locked);
  if (item.empty()) {
    s.create(value);
  } else {
    if (locked) s.unlock(item);
    s.write(item, value);
  }
  return Reply::ok(nullptr);
}

Reply vault_load(const std::string& address) {
  SecretService s(address);
  bool locked = false;
  std::string item = s.find_item(&locked);
  if (item.empty()) return Reply::ok(nullptr);
  if (locked) s.unlock(item);
  s.open_session();
  std::string text = s.read(item);
  if (utf8_lossy(text) != text) return fail("the stored session is not valid UTF-8");
  return Reply::ok(std::move(text));
}

Reply vault_clear(const std::string& address) {
  SecretService s(address);
  bool locked = false;
  std::string item = s.find_item(&locked);
  if (item.empty()) return Reply::ok(nullptr);
  if (locked) s.unlock(item);
  s.remove(item);
  return Reply::ok(nullptr);
}

// Runs one vault command to completion on the calling thread.
void run(const std::function<Reply()>& body, const Respond& respond) {
  Reply r;
  try {
    r = body();
  } catch (const StoreError& e) {
    r = fail(e.what());
  } catch (const std::bad_alloc&) {
    r = fail(errors::kOutOfMemory);
  }
  respond(std::move(r));
}

}  // namespace

void add_vault_commands(CommandTable& table, std::string bus_address) {
  table.add({"session_save", {arg_string("value")}, false,
             [bus_address](const json& args, Respond respond, const Caller&) {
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

void add_vault_commands(CommandTable& table, const Config&) { add_vault_commands(table, std::string()); }

}  // namespace orvanta
