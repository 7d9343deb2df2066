// The session vault against a real gnome-keyring-daemon on a private session bus
// (its own dbus-daemon, which starts nothing by itself), and the cryptography of
// the encrypted session against an independent peer.
#include <gtest/gtest.h>

#include <dbus/dbus.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "../services/service_process.h"
#include "lib/bridge.h"
#include "lib/vault.h"
#include "reply_support.h"

using namespace orvanta;
using namespace orvanta::testing;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------
// A private session bus and a keyring on it.

class PrivateBus {
 public:
  // Writes the bus configuration, starts dbus-daemon on it in the foreground, and takes the bus
  // address from the daemon's first line of output. The constructor therefore returns only once
  // the bus is listening, and it fails if no address arrives within 10 seconds.
  PrivateBus() {
    // The services directory exists but is left empty, so the daemon can activate no service. The
    // only owner of org.freedesktop.secrets is then whatever process a test starts itself.
    std::filesystem::create_directory(dir_ / "services");
    // The open policy lets any connection own any name, which both the keyring and
    // FakeSecretService need. It also allows eavesdropping, under which
    // TextNeverCrossesTheBusInClear watches all traffic.
    std::ofstream(dir_ / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << dir_.path() << R"(</listen>
  <servicedir>)" << (dir_ / "services") << R"(</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>
  </policy>
</busconfig>
)";
    // --print-address=1 writes the bus address to file descriptor 1. read_line reads it from
    // there.
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + (dir_ / "bus.conf"), "--nofork", "--nopidfile",
                                 "--print-address=1"},
        Child::Options{{}, {}, dir_ / "bus.log", true});
    address_ = daemon_->read_line(10s);
  }
  const std::string& address() const { return address_; }
  const TempDir& dir() const { return dir_; }

 private:
  // dir_ is declared before daemon_, so it is built first and destroyed last. The daemon is
  // stopped before the directory holding its socket and log goes away.
  TempDir dir_;
  std::unique_ptr<Child> daemon_;
  std::string address_;
};

// Test-side access to the bus: raw calls with a "plain" (unencrypted) session.
class BusClient {
 public:
  // Opens a private connection so the destructor may close it, and sends Hello through
  // dbus_bus_register. Turning off exit-on-disconnect keeps a vanishing daemon from ending the
  // test process.
  explicit BusClient(const std::string& address) {
    DBusError err;
    dbus_error_init(&err);
    conn_ = dbus_connection_open_private(address.c_str(), &err);
    if (!conn_ || !dbus_bus_register(conn_, &err)) throw std::runtime_error("test bus connection failed");
    dbus_connection_set_exit_on_disconnect(conn_, FALSE);
  }
  ~BusClient() {
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
  }
  DBusConnection* conn() { return conn_; }

  // Calls and returns the reply (nullptr on error, with the error's text in `error`).
  DBusMessage* call(const char* dest, const std::string& path, const char* iface, const char* member,
                    const std::function<void(DBusMessageIter*)>& args = nullptr, std::string* error = nullptr) {
    // The args callback appends the call's arguments in order. Without one, the call carries none.
    DBusMessage* m = dbus_message_new_method_call(dest, path.c_str(), iface, member);
    if (args) {
      DBusMessageIter it;
      dbus_message_iter_init_append(m, &it);
      args(&it);
    }
    DBusError err;
    dbus_error_init(&err);
    // Blocks for up to 10000 ms. The caller owns a non-null reply and must unref it.
    DBusMessage* r = dbus_connection_send_with_reply_and_block(conn_, m, 10000, &err);
    dbus_message_unref(m);
    // Error text is written only when the caller passes somewhere to put it. "?" stands in when
    // libdbus gave no message.
    if (!r && error) *error = err.message ? err.message : "?";
    dbus_error_free(&err);
    return r;
  }
  // The same call sent to the Secret Service's name. It throws with the method name and error, so
  // callers never see nullptr.
  DBusMessage* secrets(const std::string& path, const char* iface, const char* member,
                       const std::function<void(DBusMessageIter*)>& args = nullptr) {
    std::string error;
    DBusMessage* r = call("org.freedesktop.secrets", path, iface, member, args, &error);
    if (!r) throw std::runtime_error(std::string(member) + ": " + error);
    return r;
  }

  // Asks the bus daemon whether anyone owns the Secret Service name. A failed call counts as not
  // owned. Keyring polls this until the daemon has registered.
  bool has_secret_service() {
    const char* name = "org.freedesktop.secrets";
    DBusMessage* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                          [&](DBusMessageIter* it) { dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &name); });
    dbus_bool_t owned = FALSE;
    if (r) dbus_message_get_args(r, nullptr, DBUS_TYPE_BOOLEAN, &owned, DBUS_TYPE_INVALID);
    if (r) dbus_message_unref(r);
    return owned;
  }

  // The Secret Service answers "/" when no collection has the alias. The initial "/" also stays if
  // the reply cannot be read. Keyring waits until this is something else.
  std::string default_collection() {
    const char* alias = "default";
    DBusMessage* r = secrets("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                             [&](DBusMessageIter* it) { dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &alias); });
    const char* path = "/";
    dbus_message_get_args(r, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
    std::string out = path;
    dbus_message_unref(r);
    return out;
  }

  // Opens one session with the "plain" algorithm and caches its path in session_, so later calls
  // reuse it. Plain sessions carry secrets unencrypted, which lets the test plant and read raw
  // values.
  std::string plain_session() {
    if (!session_.empty()) return session_;
    const char* algorithm = "plain";
    DBusMessage* r = secrets("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                             [&](DBusMessageIter* it) {
                               dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &algorithm);
                               DBusMessageIter v;
                               const char* empty = "";
                               dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "s", &v);
                               dbus_message_iter_append_basic(&v, DBUS_TYPE_STRING, &empty);
                               dbus_message_iter_close_container(it, &v);
                             });
    // OpenSession answers (variant output, session path). The iterator steps past the first to
    // reach the path.
    DBusMessageIter it;
    dbus_message_iter_init(r, &it);
    dbus_message_iter_next(&it);
    const char* path = nullptr;
    dbus_message_iter_get_basic(&it, &path);
    session_ = path;
    dbus_message_unref(r);
    return session_;
  }

  // Builds a Secret struct in four parts: the session path, empty parameters, the value's bytes,
  // and the content type "text/plain".
  static void append_secret(DBusMessageIter* it, const std::string& session, const std::string& value) {
    DBusMessageIter st, arr;
    dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &st);
    const char* s = session.c_str();
    dbus_message_iter_append_basic(&st, DBUS_TYPE_OBJECT_PATH, &s);
    dbus_message_iter_open_container(&st, DBUS_TYPE_ARRAY, "y", &arr);
    // The parameter array stays empty because a plain session needs no IV.
    dbus_message_iter_close_container(&st, &arr);
    dbus_message_iter_open_container(&st, DBUS_TYPE_ARRAY, "y", &arr);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(value.data());
    dbus_message_iter_append_fixed_array(&arr, DBUS_TYPE_BYTE, &p, static_cast<int>(value.size()));
    dbus_message_iter_close_container(&st, &arr);
    const char* type = "text/plain";
    dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &type);
    dbus_message_iter_close_container(it, &st);
  }

  // Appends an a{ss} dictionary. std::map iterates in key order, so the same attributes always
  // marshal the same way.
  static void append_attributes(DBusMessageIter* it, const std::map<std::string, std::string>& attrs) {
    DBusMessageIter arr, entry;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{ss}", &arr);
    for (const auto& [k, v] : attrs) {
      dbus_message_iter_open_container(&arr, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
      const char* kk = k.c_str();
      const char* vv = v.c_str();
      dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &kk);
      dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &vv);
      dbus_message_iter_close_container(&arr, &entry);
    }
    dbus_message_iter_close_container(it, &arr);
  }

  // An item made behind the vault's back (no replacing), holding `value`.
  void create_item(const std::map<std::string, std::string>& attrs, const std::string& value) {
    // CreateItem takes properties (only Attributes here), a secret and a replace flag. It goes to
    // whatever default_collection resolves to at that moment.
    std::string session = plain_session();
    DBusMessage* r = secrets(default_collection(), "org.freedesktop.Secret.Collection", "CreateItem",
                             [&](DBusMessageIter* it) {
                               DBusMessageIter props, entry, var;
                               dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &props);
                               dbus_message_iter_open_container(&props, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
                               const char* key = "org.freedesktop.Secret.Item.Attributes";
                               dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
                               dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "a{ss}", &var);
                               append_attributes(&var, attrs);
                               dbus_message_iter_close_container(&entry, &var);
                               dbus_message_iter_close_container(&props, &entry);
                               dbus_message_iter_close_container(it, &props);
                               append_secret(it, session, value);
                               dbus_bool_t replace = FALSE;
                               // With replace FALSE, a second item with equal attributes is added
                               // beside the first. MoreThanOneEntryIsAFailure plants duplicates
                               // this way.
                               dbus_message_iter_append_basic(it, DBUS_TYPE_BOOLEAN, &replace);
                             });
    dbus_message_unref(r);
  }

  // The items with the session entry's attributes, unlocked and locked.
  std::vector<std::string> session_items() {
    // SearchItems answers two arrays of paths, unlocked first and locked second. Both are
    // collected into one list.
    DBusMessage* r = secrets("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
                             [&](DBusMessageIter* it) { append_attributes(it, kSessionAttributes); });
    std::vector<std::string> items;
    DBusMessageIter it, arr;
    dbus_message_iter_init(r, &it);
    // k counts the two reply arguments. The increment also moves the iterator from the first array
    // to the second.
    for (int k = 0; k < 2; ++k, dbus_message_iter_next(&it)) {
      dbus_message_iter_recurse(&it, &arr);
      while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_OBJECT_PATH) {
        const char* p = nullptr;
        dbus_message_iter_get_basic(&arr, &p);
        items.push_back(p);
        dbus_message_iter_next(&arr);
      }
    }
    dbus_message_unref(r);
    return items;
  }

  // The stored secret and its content type, read in the clear.
  std::pair<std::string, std::string> secret_of(const std::string& item) {
    // GetSecret answers one Secret struct. Two steps skip its session path and parameters, a
    // recursion reads the value bytes, and one more step reaches the content type.
    std::string session = plain_session();
    DBusMessage* r = secrets(item, "org.freedesktop.Secret.Item", "GetSecret", [&](DBusMessageIter* it) {
      const char* s = session.c_str();
      dbus_message_iter_append_basic(it, DBUS_TYPE_OBJECT_PATH, &s);
    });
    DBusMessageIter it, st, arr;
    dbus_message_iter_init(r, &it);
    dbus_message_iter_recurse(&it, &st);
    dbus_message_iter_next(&st);
    dbus_message_iter_next(&st);
    dbus_message_iter_recurse(&st, &arr);
    const unsigned char* p = nullptr;
    int n = 0;
    // An empty value array has no byte element, so n stays 0 and the value read is empty.
    if (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_BYTE) dbus_message_iter_get_fixed_array(&arr, &p, &n);
    std::string value(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    dbus_message_iter_next(&st);
    const char* type = "";
    dbus_message_iter_get_basic(&st, &type);
    std::string content_type = type;
    dbus_message_unref(r);
    return {value, content_type};
  }

  // Properties.Get answers a variant wrapping a{ss}. The code recurses into the variant, then into
  // the array, and reads each dict entry as key, value.
  std::map<std::string, std::string> attributes_of(const std::string& item) {
    const char* iface = "org.freedesktop.Secret.Item";
    const char* prop = "Attributes";
    DBusMessage* r = secrets(item, "org.freedesktop.DBus.Properties", "Get", [&](DBusMessageIter* it) {
      dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &iface);
      dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &prop);
    });
    std::map<std::string, std::string> out;
    DBusMessageIter it, var, arr, entry;
    dbus_message_iter_init(r, &it);
    dbus_message_iter_recurse(&it, &var);
    dbus_message_iter_recurse(&var, &arr);
    while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_DICT_ENTRY) {
      dbus_message_iter_recurse(&arr, &entry);
      const char *k = nullptr, *v = nullptr;
      dbus_message_iter_get_basic(&entry, &k);
      dbus_message_iter_next(&entry);
      dbus_message_iter_get_basic(&entry, &v);
      out[k] = v;
      dbus_message_iter_next(&arr);
    }
    dbus_message_unref(r);
    return out;
  }

  // Locks one object, here a collection, through Service.Lock. The reply is dropped unread.
  void lock(const std::string& object) {
    dbus_message_unref(secrets("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                               [&](DBusMessageIter* it) {
                                 DBusMessageIter arr;
                                 const char* p = object.c_str();
                                 dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "o", &arr);
                                 dbus_message_iter_append_basic(&arr, DBUS_TYPE_OBJECT_PATH, &p);
                                 dbus_message_iter_close_container(it, &arr);
                               }));
  }

  // Unlocks a collection without a prompt (gnome-keyring's interface for tests and tools).
  void unlock_with_password(const std::string& collection, const std::string& password) {
    // Sends the password as a Secret over the cached plain session, so it crosses the private bus
    // unencrypted.
    std::string session = plain_session();
    dbus_message_unref(secrets("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                               "UnlockWithMasterPassword", [&](DBusMessageIter* it) {
                                 const char* p = collection.c_str();
                                 dbus_message_iter_append_basic(it, DBUS_TYPE_OBJECT_PATH, &p);
                                 append_secret(it, session, password);
                               }));
  }

  // The attributes the tests search by, plant duplicates with, and compare the vault's item
  // against in RoundTrip.
  static inline const std::map<std::string, std::string> kSessionAttributes = {
      {"service", "com.orvanta"}, {"username", "session"}, {"target", "default"}};

 private:
  // Owned by this client; the destructor closes and releases it.
  DBusConnection* conn_ = nullptr;
  // Empty until plain_session first runs, then the cached session path.
  std::string session_;
};

// The password the keyring daemon is started with under --unlock. LockedCollection tests give it
// back through unlock_with_password.
constexpr const char* kPassword = "PW";

// gnome-keyring-daemon with only its secrets component, in a private home, with
// no display (so that a prompt completes at once as dismissed).
class Keyring {
 public:
  // Builds a private home with its own XDG directories, so the daemon keeps its keyrings in the
  // test directory. It starts only the secrets component there, then polls the bus until the
  // service and its default collection are up.
  explicit Keyring(const PrivateBus& bus) {
    std::string home = bus.dir() / "home";
    // The empty suffix creates the home directory itself.
    for (const char* d : {"", "/data", "/config", "/cache", "/run"}) std::filesystem::create_directories(home + d);
    // The runtime directory is made owner-only (0700), as XDG_RUNTIME_DIR is expected to be.
    std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    const char* path = std::getenv("PATH");
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
        Child::Options{{"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                        "XDG_CONFIG_HOME=" + home + "/config", "XDG_CACHE_HOME=" + home + "/cache",
                        "XDG_RUNTIME_DIR=" + home + "/run", std::string("PATH=") + (path ? path : "/usr/bin:/bin")},
                       kPassword, bus.dir() / "keyring.log", false});
    BusClient client(bus.address());
    // 250 tries at 20 ms apart give at least 5 seconds for the daemon to take its name and answer
    // the "default" alias. Otherwise the constructor throws with the daemon's log.
    for (int i = 0; i < 250; ++i) {
      if (client.has_secret_service() && client.default_collection() != "/") return;
      std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("gnome-keyring-daemon did not come up: " + read_file(bus.dir() / "keyring.log"));
  }

 private:
  // Held for the Keyring's lifetime; the daemon ends when the Keyring is destroyed.
  std::unique_ptr<Child> daemon_;
};

// ---------------------------------------------------------------------------

Reply call(const CommandTable& table, const std::string& cmd, const json& args = json::object()) {
  // Dispatches and catches the reply in the callback. This relies on the vault replying before
  // dispatch returns.
  std::optional<Reply> out;
  table.dispatch(cmd, args, [&](Reply r) { out = std::move(r); });
  // The vault answers within the dispatch.
  EXPECT_TRUE(out.has_value());
  // A missing reply has already failed the EXPECT above. The test still gets a Reply to check.
  return out ? std::move(*out) : fail("<no reply>");
}

// A credential-store failure: a one-line description of what failed.
void expect_store_failure(const Reply& r, const std::string& about) {
  // ASSERT here returns only from this helper, and the calling test carries on. A store failure
  // must name its cause and fit on one line.
  ASSERT_EQ(kind_of(r), "error");
  EXPECT_NE(r.error->find(about), std::string::npos) << *r.error;
  EXPECT_EQ(r.error->find('\n'), std::string::npos) << *r.error;
}

class VaultTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: bus, keyring on it, test client, then the table wired
  // to the private bus. They are destroyed in reverse, so the keyring stops before its bus.
  VaultTest() : keyring_(bus_), client_(bus_.address()) { add_vault_commands(table_, bus_.address()); }

  // Each wrapper goes through call, so a command that does not reply at once fails the test.
  Reply save(const std::string& v) { return call(table_, "session_save", {{"value", v}}); }
  Reply load() { return call(table_, "session_load"); }
  Reply clear() { return call(table_, "session_clear"); }

  PrivateBus bus_;
  Keyring keyring_;
  BusClient client_;
  CommandTable table_;
};

const std::string kSession =
    R"({"accessToken":"eyJhbGciOi.J9\u00e9","user":"Zoë Ångström 山田 🙂","workspace":"acme","extension":"1001"})";

}  // namespace

// With no item stored, load and clear both succeed with null. Absence is not an error.
TEST_F(VaultTest, NothingStored) {
  Reply l = load();
  ASSERT_EQ(kind_of(l), "json") << error_of(l);
  EXPECT_TRUE(l.value.is_null());
  Reply c = clear();
  ASSERT_EQ(kind_of(c), "json") << error_of(c);
  EXPECT_TRUE(c.value.is_null());
}

// The text comes back byte for byte, and the store holds exactly that text as
// one "text/plain" item with the entry's attributes in the default collection.
TEST_F(VaultTest, RoundTrip) {
  // A successful save replies null.
  Reply s = save(kSession);
  ASSERT_EQ(kind_of(s), "json") << error_of(s);
  EXPECT_TRUE(s.value.is_null());
  Reply l = load();
  ASSERT_EQ(kind_of(l), "json") << error_of(l);
  EXPECT_EQ(l.value, kSession);

  auto items = client_.session_items();
  ASSERT_EQ(items.size(), 1u);
  // rfind(prefix, 0) == 0 is a starts-with test: the item's path lies under the default
  // collection.
  EXPECT_EQ(items[0].rfind(client_.default_collection() + "/", 0), 0u) << items[0];
  EXPECT_EQ(client_.secret_of(items[0]), std::make_pair(kSession, std::string("text/plain")));
  auto attributes = client_.attributes_of(items[0]);
  attributes.erase("xdg:schema");  // gnome-keyring may add its generic schema name
  EXPECT_EQ(attributes, BusClient::kSessionAttributes);
}

// A second save must overwrite the stored text and leave exactly one item in the store.
TEST_F(VaultTest, SecondSaveReplacesTheFirst) {
  ASSERT_EQ(error_of(save("first")), "");
  ASSERT_EQ(error_of(save("second")), "");
  EXPECT_EQ(load().value, "second");
  EXPECT_EQ(client_.session_items().size(), 1u);
}

// An empty string is stored as a value and loads as "", not as the null of NothingStored.
TEST_F(VaultTest, EmptyTextIsStoredNotAbsent) {
  ASSERT_EQ(error_of(save("")), "");
  Reply l = load();
  ASSERT_EQ(kind_of(l), "json") << error_of(l);
  EXPECT_EQ(l.value, "");
}

// Exactly kVaultLimit bytes is accepted, and one byte more is rejected with "too large".
TEST_F(VaultTest, SizeLimit) {
  const std::string biggest(kVaultLimit, 'x');
  ASSERT_EQ(error_of(save(biggest)), "");
  EXPECT_EQ(error_of(save(biggest + "y")), "too large");
  // Multi-byte characters count in bytes.
  std::string wide;
  while (wide.size() < kVaultLimit) wide += "\xc3\xa9";
  // wide grows in two-byte steps until it reaches at least kVaultLimit bytes, then gains two more.
  // With a limit of 10, wide is 10 bytes (5 characters) and the save gets 12 bytes. That is over
  // in bytes even though only 6 characters.
  EXPECT_EQ(error_of(save(wide + "\xc3\xa9")), "too large");
  // Rejected saves leave the last accepted value in place.
  EXPECT_EQ(load().value, biggest);
}

// Clear removes the item and replies null. Clearing when nothing is stored also succeeds.
TEST_F(VaultTest, Clear) {
  ASSERT_EQ(error_of(save(kSession)), "");
  Reply c = clear();
  ASSERT_EQ(kind_of(c), "json") << error_of(c);
  EXPECT_TRUE(c.value.is_null());
  EXPECT_TRUE(client_.session_items().empty());
  EXPECT_TRUE(load().value.is_null());
  EXPECT_EQ(error_of(clear()), "");
}

// With no display the keyring's unlock prompt completes at once as dismissed:
// every command fails with a description and nothing changes in the store.
TEST_F(VaultTest, LockedCollectionWithDismissedPrompt) {
  // Something is stored first, so the test can show it survives the failed commands.
  ASSERT_EQ(error_of(save("old")), "");
  std::string collection = client_.default_collection();
  client_.lock(collection);
  expect_store_failure(save("new"), "prompt was dismissed");
  expect_store_failure(load(), "prompt was dismissed");
  expect_store_failure(clear(), "prompt was dismissed");
  // No prompt can be answered without a display, so the keyring's password interface unlocks the
  // collection instead.
  client_.unlock_with_password(collection, kPassword);
  EXPECT_EQ(load().value, "old");
  EXPECT_EQ(client_.session_items().size(), 1u);
}

// A save refused by the locked collection must leave no item behind once the collection is
// unlocked.
TEST_F(VaultTest, LockedCollectionStoresNothingNew) {
  std::string collection = client_.default_collection();
  client_.lock(collection);
  expect_store_failure(save("new"), "prompt was dismissed");
  client_.unlock_with_password(collection, kPassword);
  EXPECT_TRUE(client_.session_items().empty());
  EXPECT_TRUE(load().value.is_null());
}

// Two items with the entry's attributes are planted with replace FALSE. Every command must refuse
// without picking, replacing or deleting either one.
TEST_F(VaultTest, MoreThanOneEntryIsAFailure) {
  client_.create_item(BusClient::kSessionAttributes, "one");
  client_.create_item(BusClient::kSessionAttributes, "two");
  ASSERT_EQ(client_.session_items().size(), 2u);
  expect_store_failure(save("three"), "more than one item");
  expect_store_failure(load(), "more than one item");
  expect_store_failure(clear(), "more than one item");
  EXPECT_EQ(client_.session_items().size(), 2u);
}

TEST_F(VaultTest, StoredTextThatIsNotUtf8IsAFailure) {
  // Bytes 0xff and 0xfe never occur in UTF-8. The plain session lets them be stored exactly.
  client_.create_item(BusClient::kSessionAttributes, "{\"a\":\"\xff\xfe\"}");
  expect_store_failure(load(), "not valid UTF-8");
}

// Watches every message on the bus while the vault saves and loads: the text
// never crosses in clear (the attributes, sent in clear, show the watch works).
TEST_F(VaultTest, TextNeverCrossesTheBusInClear) {
  const std::string marker = "session-text-7f3a9c-" + std::string(40, 'Q');
  std::atomic<bool> stop{false};
  std::promise<void> ready;
  std::string seen;
  // The watch runs on its own connection and thread. BecomeMonitor with no match rules and flags 0
  // makes that connection receive every message on the bus.
  std::thread monitor([&] {
    BusClient watcher(bus_.address());
    DBusMessage* r = watcher.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
                                  "BecomeMonitor", [](DBusMessageIter* it) {
                                    DBusMessageIter arr;
                                    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "s", &arr);
                                    dbus_message_iter_close_container(it, &arr);
                                    dbus_uint32_t flags = 0;
                                    dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &flags);
                                  });
    if (r) dbus_message_unref(r);
    // Signalled even when the monitor request failed, so the main thread never waits forever. A
    // failed request then shows up in the checks at the end.
    ready.set_value();
    // Until the test's signal comes back; bounded against a watch that never
    // got it (the monitor request refused, say).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Reads in 50 ms slices until the Done signal arrives, or until 60 seconds have passed.
    while (!stop && std::chrono::steady_clock::now() < give_up) {
      dbus_connection_read_write(watcher.conn(), 50);
      while (DBusMessage* m = dbus_connection_pop_message(watcher.conn())) {
        char* buf = nullptr;
        int len = 0;
        // The whole message, header and body, is marshalled to bytes. The search therefore covers
        // method names and every argument.
        if (dbus_message_marshal(m, &buf, &len)) {
          seen.append(buf, static_cast<size_t>(len));
          dbus_free(buf);
        }
        // Done is sent only after every save and load has returned, so the vault's traffic has
        // already passed through the bus by then.
        if (dbus_message_is_signal(m, "org.orvanta.Test", "Done")) stop = true;
        dbus_message_unref(m);
      }
    }
  });
  // Saving starts only after the monitor request has been answered.
  ready.get_future().wait();

  // No early return while the watch runs: it is stopped and joined below.
  EXPECT_EQ(error_of(save(marker)), "");
  EXPECT_EQ(load().value, marker);
  // The second save runs while an item already exists, which covers the replace path as well as
  // creation.
  EXPECT_EQ(error_of(save(marker + "2")), "");  // replacing an existing item
  EXPECT_EQ(load().value, marker + "2");

  // Sent from the test's own connection. The monitor sees it like any other message.
  DBusMessage* done = dbus_message_new_signal("/org/orvanta/Test", "org.orvanta.Test", "Done");
  dbus_connection_send(client_.conn(), done, nullptr);
  dbus_connection_flush(client_.conn());
  dbus_message_unref(done);
  // After join, the monitor thread's writes to seen are visible here.
  monitor.join();

  // These finds prove the watch really saw the vault's traffic: the attribute value, the encrypted
  // session's algorithm name, and the three item methods. Without them, the absence check at 690
  // would prove nothing.
  EXPECT_NE(seen.find("com.orvanta"), std::string::npos);
  EXPECT_NE(seen.find("dh-ietf1024-sha256-aes128-cbc-pkcs7"), std::string::npos);
  EXPECT_NE(seen.find("CreateItem"), std::string::npos);
  EXPECT_NE(seen.find("SetSecret"), std::string::npos);
  EXPECT_NE(seen.find("GetSecret"), std::string::npos);
  EXPECT_EQ(seen.find("session-text-7f3a9c"), std::string::npos);
}

// No Secret Service on the bus: every command fails with a description; the
// size limit is checked before the store is reached.
TEST(VaultWithoutService, EveryCommandFails) {
  // A bus on which nothing owns org.freedesktop.secrets.
  PrivateBus bus;
  CommandTable table;
  add_vault_commands(table, bus.address());
  for (const char* cmd : {"session_save", "session_load", "session_clear"}) {
    SCOPED_TRACE(cmd);
    expect_store_failure(call(table, cmd, {{"value", kSession}}), "no Secret Service on the session bus");
  }
  // An oversized value fails with "too large" even with no service, so the size check runs before
  // any bus call.
  EXPECT_EQ(error_of(call(table, "session_save", {{"value", std::string(kVaultLimit + 1, 'x')}})), "too large");
}

// A Secret Service that answers each method with arguments of its own making,
// on a thread of its own.
class FakeSecretService {
 public:
  using Shape = std::function<void(const std::string& member, DBusMessageIter* args)>;
  // Takes the Secret Service name with DO_NOT_QUEUE and insists on becoming its primary owner,
  // then answers calls on its own thread.
  FakeSecretService(const std::string& address, Shape shape) : shape_(std::move(shape)) {
    DBusError err;
    dbus_error_init(&err);
    conn_ = dbus_connection_open_private(address.c_str(), &err);
    if (!conn_ || !dbus_bus_register(conn_, &err) ||
        dbus_bus_request_name(conn_, "org.freedesktop.secrets", DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
      throw std::runtime_error("the fake Secret Service could not take its name");
    dbus_connection_set_exit_on_disconnect(conn_, FALSE);
    worker_ = std::thread([this] { serve(); });
  }
  // stop_ is seen by serve within one 100 ms read_write wait. The connection closes only after the
  // worker has joined.
  ~FakeSecretService() {
    stop_ = true;
    worker_.join();
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
  }

 private:
  // Each method call gets a method return whose arguments shape_ appends for that member name.
  // Signals and other messages are dropped. A disconnected connection makes read_write return
  // false and ends the loop.
  void serve() {
    while (!stop_ && dbus_connection_read_write(conn_, 100)) {
      while (DBusMessage* m = dbus_connection_pop_message(conn_)) {
        if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
          DBusMessage* reply = dbus_message_new_method_return(m);
          DBusMessageIter it;
          dbus_message_iter_init_append(reply, &it);
          shape_(dbus_message_get_member(m), &it);
          dbus_connection_send(conn_, reply, nullptr);
          dbus_message_unref(reply);
        }
        dbus_message_unref(m);
      }
    }
  }

  Shape shape_;
  DBusConnection* conn_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

void append_string(DBusMessageIter* it, const char* s) { dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &s); }

void append_paths(DBusMessageIter* it, const std::vector<const char*>& paths) {
  DBusMessageIter arr;
  dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "o", &arr);
  for (const char* p : paths) dbus_message_iter_append_basic(&arr, DBUS_TYPE_OBJECT_PATH, &p);
  dbus_message_iter_close_container(it, &arr);
}

// Replies of another shape than the service's interface gives them fail the
// command with one line, wherever in the reply the difference lies: at its
// start, after values that were read, or inside a nested value.
TEST(VaultWithoutService, RepliesOfAnotherShapeFail) {
  // commands lists only the commands expected to reach the malformed reply for that case.
  struct Case {
    const char* name;
    FakeSecretService::Shape shape;
    std::vector<const char*> commands;
  };
  const std::vector<Case> cases = {
      {"a string for every method",
       [](const std::string&, DBusMessageIter* it) { append_string(it, "x"); },
       {"session_save", "session_load", "session_clear"}},
      {"a search answering one list of two",
       [](const std::string& member, DBusMessageIter* it) {
         // Only the first of the two expected path arrays is sent, so the mismatch lies after a
         // value that was read. Every other method gets an empty return.
         if (member == "SearchItems") append_paths(it, {"/org/freedesktop/secrets/collection/login/1"});
       },
       {"session_load", "session_clear"}},
      {"a session whose key is a string inside its variant",
       [](const std::string& member, DBusMessageIter* it) {
         // Every other method gets an empty return.
         if (member != "OpenSession") return;
         DBusMessageIter v;
         // The variant holds a string where the session's key bytes are expected. The mismatch is
         // inside a nested value.
         dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "s", &v);
         append_string(&v, "key");
         dbus_message_iter_close_container(it, &v);
         const char* session = "/org/freedesktop/secrets/session/1";
         dbus_message_iter_append_basic(it, DBUS_TYPE_OBJECT_PATH, &session);
       },
       {"session_save"}},
  };
  // Each case gets its own bus, fake and table. Nothing carries over, and the fake stops before
  // its bus goes away.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateBus bus;
    FakeSecretService service(bus.address(), c.shape);
    CommandTable table;
    add_vault_commands(table, bus.address());
    for (const char* cmd : c.commands) {
      SCOPED_TRACE(cmd);
      expect_store_failure(call(table, cmd, {{"value", kSession}}), "unexpected reply from the Secret Service");
    }
  }
}

// An address with no socket: every command must report that it cannot connect.
TEST(VaultWithoutService, NoSessionBus) {
  CommandTable table;
  add_vault_commands(table, "unix:path=/nonexistent/orvanta-test-bus");
  for (const char* cmd : {"session_save", "session_load", "session_clear"}) {
    SCOPED_TRACE(cmd);
    expect_store_failure(call(table, cmd, {{"value", "x"}}), "cannot connect to the session bus");
  }
}

// The address is unreachable, yet the errors concern the argument. Argument checking therefore
// comes before any connection attempt.
TEST(VaultArguments, ValueMustBeAString) {
  CommandTable table;
  add_vault_commands(table, "unix:path=/nonexistent/orvanta-test-bus");
  EXPECT_EQ(error_of(call(table, "session_save")),
            "invalid args `value` for command `session_save`: command session_save missing required key value");
  EXPECT_EQ(error_of(call(table, "session_save", {{"value", nullptr}})),
            "invalid args `value` for command `session_save`: invalid type: null, expected a string");
  EXPECT_EQ(error_of(call(table, "session_save", {{"value", {{"a", 1}}}})),
            "invalid args `value` for command `session_save`: invalid type: an object, expected a string");
}

// ---------------------------------------------------------------------------
// The session cryptography.

namespace {

// HMAC-SHA-256 always gives 32 bytes.
std::string hmac_sha256(const std::string& key, const std::string& data) {
  unsigned char out[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// RFC 5869 with an empty salt and empty info, 16 bytes of output.
std::string hkdf16(const std::string& ikm) {
  // HKDF-Extract with an empty salt is HMAC keyed with 32 zero bytes, the hash length.
  std::string prk = hmac_sha256(std::string(32, '\0'), ikm);
  // With empty info, 16 bytes of HKDF-Expand are the first block, HMAC(PRK, 0x01), cut to 16
  // bytes.
  return hmac_sha256(prk, std::string(1, '\x01')).substr(0, 16);
}

// Turns a derived key into a string so it compares directly with hkdf16's output.
std::string key_string(const std::array<unsigned char, 16>& k) {
  return std::string(reinterpret_cast<const char*>(k.data()), k.size());
}

std::string random_bytes(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// Without pad, the big-endian form drops leading zero bytes. With pad, it is left-filled with
// zeros to that length. A value of 127 significant bytes with pad 128 gets one 0x00 in front.
std::string bn_bytes(const BIGNUM* b, int pad = 0) {
  std::string s(pad ? pad : BN_num_bytes(b), '\0');
  if (pad)
    BN_bn2binpad(b, reinterpret_cast<unsigned char*>(s.data()), pad);
  else
    BN_bn2bin(b, reinterpret_cast<unsigned char*>(s.data()));
  return s;
}

// AES-128-CBC with EVP's default PKCS#7 padding. The output allows one extra block: 5 bytes in
// give 16 out, and 16 bytes in give 32.
std::string aes(bool enc, const std::string& key, const std::string& iv, const std::string& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(in.size() + 16, '\0');
  int n = 0, tail = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                    reinterpret_cast<const unsigned char*>(iv.data()), enc);
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  int ok = EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  // A failed final step, such as bad padding or a partial block on decryption, yields an empty
  // string.
  out.resize(ok ? n + tail : 0);
  return out;
}

}  // namespace

// A non-zero first byte makes the 128-byte secret truly full length. Each shorter secret must key
// the same as itself left-padded with zeros. For example, 100 bytes get 28 zero bytes in front.
TEST(SessionCrypto, KeyIsHkdfOfTheSecretPaddedTo128Bytes) {
  std::string full = random_bytes(128);
  full[0] = '\x5a';
  EXPECT_EQ(key_string(session_aes_key(full)), hkdf16(full));
  for (size_t len : {127u, 126u, 100u}) {
    std::string shorter = random_bytes(len);
    std::string padded = std::string(128 - len, '\0') + shorter;
    EXPECT_EQ(key_string(session_aes_key(shorter)), hkdf16(padded)) << len;
    EXPECT_EQ(session_aes_key(shorter), session_aes_key(padded)) << len;
  }
}

// An exchange with an independent peer (plain BIGNUM arithmetic) whose shared
// value happens to have a leading zero byte, about one exchange in 256.
TEST(SessionCrypto, ExchangeWithAShortSharedSecret) {
  // The 1024-bit prime with generator 2: the group the peer's plain arithmetic uses.
  BIGNUM* p = BN_get_rfc2409_prime_1024(nullptr);
  BIGNUM* g = BN_new();
  BN_set_word(g, 2);
  BN_CTX* bn = BN_CTX_new();
  BIGNUM *b = BN_new(), *peer_pub = BN_new(), *shared = BN_new();
  std::unique_ptr<DhAesSession> ours = DhAesSession::generate();
  ASSERT_TRUE(ours);
  std::string pub = ours->public_key();
  ASSERT_EQ(pub.size(), 128u);
  BIGNUM* our_pub = BN_bin2bn(reinterpret_cast<const unsigned char*>(pub.data()), 128, nullptr);
  int tries = 0;
  // Random 1023-bit exponents are drawn until our_pub^b mod p has fewer than 128 bytes. That
  // happens about once in 256 draws, so 20000 tries are ample.
  for (; tries < 20000; ++tries) {
    BN_rand(b, 1023, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_mod_exp(shared, our_pub, b, p, bn);
    if (BN_num_bytes(shared) < 128) break;
  }
  // The peer's public value, computed only once b is settled.
  BN_mod_exp(peer_pub, g, b, p, bn);
  BN_free(our_pub);
  ASSERT_LT(BN_num_bytes(shared), 128) << "no short shared value in " << tries << " exchanges";
  // Minimal bytes are passed, so the public value may itself be shorter than 128 bytes.
  ASSERT_TRUE(ours->derive(bn_bytes(peer_pub)));
  // The peer keys from the shared value padded to 128 bytes. Agreement in both directions below
  // holds only if our side pads the same way.
  std::string peer_key = hkdf16(bn_bytes(shared, 128));

  const std::string text = "{\"accessToken\":\"t\u00e9\"}";
  std::string iv = random_bytes(16);
  EXPECT_EQ(ours->decrypt(iv, aes(true, peer_key, iv, text)), text);
  auto sealed = ours->encrypt(text);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(aes(false, peer_key, sealed->first, sealed->second), text);

  BN_free(b);
  BN_free(peer_pub);
  BN_free(shared);
  BN_free(g);
  BN_free(p);
  BN_CTX_free(bn);
}

TEST(SessionCrypto, UnusablePeerValuesAndCiphertexts) {
  auto s = DhAesSession::generate();
  ASSERT_TRUE(s);
  BIGNUM* p = BN_get_rfc2409_prime_1024(nullptr);
  BIGNUM* p1 = BN_dup(p);
  BN_sub_word(p1, 1);
  // The values are empty, 1, zero, p-1, p, and 129 bytes of 0xff (above p and too long). derive
  // must refuse each one.
  for (const std::string& bad : {std::string(), std::string("\x01"), std::string(128, '\0'), bn_bytes(p1), bn_bytes(p),
                                 std::string(129, '\xff')}) {
    EXPECT_FALSE(s->derive(bad)) << bad.size();
  }
  BN_free(p1);
  BN_free(p);
  // encrypt without a derived key must fail.
  EXPECT_FALSE(s->encrypt("x")) << "no key yet";

  auto peer = DhAesSession::generate();
  ASSERT_TRUE(s->derive(peer->public_key()));
  ASSERT_TRUE(peer->derive(s->public_key()));
  auto sealed = s->encrypt("hello");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(peer->decrypt(sealed->first, sealed->second), "hello");
  // A 15-byte IV, a ciphertext shortened off a block boundary, and an empty ciphertext must each
  // be refused.
  EXPECT_FALSE(peer->decrypt(sealed->first.substr(1), sealed->second));
  EXPECT_FALSE(peer->decrypt(sealed->first, sealed->second.substr(1)));
  EXPECT_FALSE(peer->decrypt(sealed->first, ""));
  std::string iv = sealed->first;
  // "hello" is 5 bytes plus 11 (0x0b) bytes of padding in a single block. The IV is XORed into
  // that block's plaintext, so its last byte hits the padding byte.
  iv.back() ^= 0x55;  // turns the padding byte 0x0b into 0x5e
  EXPECT_FALSE(peer->decrypt(iv, sealed->second));
}
