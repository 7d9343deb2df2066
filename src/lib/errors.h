// The error texts native commands fail with. The page receives them as the
// rejection value of its call and matches some literally ("http 404" in the
// recording download, the argument errors in its own checks), so they are
// written here once and nowhere else.
#pragma once

#include <string>

namespace orvanta::errors {

// Refused by the request rules before anything is sent.
inline constexpr const char* kBadPath = "bad path";
inline constexpr const char* kBadWorkspace = "bad workspace";
inline constexpr const char* kBadMethod = "bad method";

// What became of a request that passed the rules.
inline constexpr const char* kTimeout = "timeout";
inline constexpr const char* kNetwork = "network";
inline constexpr const char* kTooLarge = "too large";
// The process could not make its HTTP client (out of resources).
inline constexpr const char* kHttpClient = "http client";
// A refused recording download: "http 404".
inline std::string http_status(long status) { return "http " + std::to_string(status); }

inline constexpr const char* kOutOfMemory = "out of memory";

// The vault: what went wrong with the Secret Service, in one line. The texts
// with a detail carry the bus's own message.
inline std::string vault_no_bus(const std::string& detail) { return "cannot connect to the session bus: " + detail; }
inline std::string vault_no_service(const std::string& detail) {
  return "no Secret Service on the session bus: " + detail;
}
inline std::string vault_call_failed(const std::string& method, const std::string& detail) {
  return "Secret Service " + method + " failed: " + detail;
}
inline std::string vault_prompt_unwatched(const std::string& detail) {
  return "cannot watch the Secret Service prompt: " + detail;
}
// `what` is the prompt's purpose: "unlock", "store" or "delete".
inline std::string vault_prompt_dismissed(const std::string& what) {
  return "the Secret Service " + what + " prompt was dismissed";
}
inline std::string vault_prompt_timed_out(const std::string& what) {
  return "the Secret Service " + what + " prompt got no answer in time";
}
inline constexpr const char* kVaultUnexpectedReply = "unexpected reply from the Secret Service";
inline constexpr const char* kVaultUnexpectedPromptAnswer = "unexpected prompt answer from the Secret Service";
inline constexpr const char* kVaultNoKey = "cannot make a key for the Secret Service session";
inline constexpr const char* kVaultUnusableKey = "the Secret Service offered an unusable session key";
inline constexpr const char* kVaultManyItems = "more than one item in the Secret Service holds the session entry";
inline constexpr const char* kVaultLocked = "the Secret Service keeps the collection locked";
inline constexpr const char* kVaultNoCollection = "the Secret Service has no default collection";
inline constexpr const char* kVaultUndecryptable = "the stored session could not be decrypted";
inline constexpr const char* kVaultUnencryptable = "the session could not be encrypted";
inline constexpr const char* kVaultBusClosed = "the session bus closed during a Secret Service prompt";
inline constexpr const char* kVaultNotUtf8 = "the stored session is not valid UTF-8";

// The bridge: a message that is not {cmd, args}, a command that did not
// answer, a binary reply whose page has gone.
inline constexpr const char* kMalformedMessage = "malformed bridge message";
inline constexpr const char* kNoReply = "command ended without a reply";
inline constexpr const char* kPageGone = "page gone";
inline constexpr const char* kNotOwnOrigin = "not allowed for this origin";

// The desktop commands: a call from no window (a table used without a shell),
// a URL the opener may not open (only https: and mailto:), or one nothing opened.
inline constexpr const char* kNoWindow = "no window";
inline constexpr const char* kUrlOutOfScope = "url not allowed by the opener's scope";
inline constexpr const char* kNoUrlHandler = "no handler opened the url";

// A media command for a connection that is closed or not the calling page's.
inline constexpr const char* kConnectionClosed = "the peer connection is closed";

// Requests to the page's origin that find nothing: bytes of a reply that are
// gone (fetched once already) or never were, a host other than the app's, an
// asset table without the asked file or its index page, a file that does not
// decompress. The web view reports them as load errors.
inline constexpr const char* kNoParkedReply = "no such reply";
inline constexpr const char* kUnknownHost = "unknown host";
inline constexpr const char* kNoAsset = "no such asset";
inline constexpr const char* kAssetUndecodable = "asset failed to decompress";

// A name not in the command table; a dotted name is a desktop service
// operation outside the permission set.
inline std::string unknown_command(const std::string& name) {
  return name.find('.') != std::string::npos ? name + " not allowed by the permission set"
                                             : "command " + name + " not found";
}

// "invalid args `{key}` for command `{name}`: {detail}", where the detail of a
// missing key is "command {name} missing required key {key}".
inline std::string invalid_args(const std::string& key, const std::string& name, const std::string& detail) {
  return "invalid args `" + key + "` for command `" + name + "`: " + detail;
}
inline std::string missing_key(const std::string& key, const std::string& name) {
  return "command " + name + " missing required key " + key;
}
// The detail of a value of the wrong type: "invalid type: a number, expected a string".
inline std::string invalid_type(const std::string& kind, const std::string& expected) {
  return "invalid type: " + kind + ", expected " + expected;
}

// The details of a malformed `api` request record: a field missing or of the
// wrong type, a form field that is not a [name, value] pair of strings.
inline std::string missing_field(const std::string& key) { return "missing field `" + key + "`"; }
inline std::string invalid_field_type(const std::string& key, const std::string& kind, const std::string& expected) {
  return "invalid type for `" + key + "`: " + kind + ", expected " + expected;
}
inline constexpr const char* kInvalidFormField = "invalid form field: expected an array of two strings";

}  // namespace orvanta::errors
