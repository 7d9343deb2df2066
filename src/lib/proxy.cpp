#include "lib/proxy.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>
#include <thread>

#include "lib/errors.h"
#include "lib/rules.h"
#include "lib/text.h"

namespace orvanta {

namespace {

// ---------------------------------------------------------------------------
// Response bodies. A short body with a known length goes straight into one
// string reserved for it; the reservation never exceeds kReserveBound, whatever
// the length claims, so memory only grows with bytes that actually arrive. The
// rest is collected in mmap'd chunks and joined at the end, each chunk unmapped
// as soon as it is copied, so that a large body never needs twice its size in
// memory (no reallocation copies of a growing string).

class MappedChunk {
 public:
  static constexpr std::size_t kSize = 4 << 20;
  MappedChunk() {
    void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
  }
  MappedChunk(MappedChunk&& o) noexcept : data_(std::exchange(o.data_, nullptr)), used_(o.used_) {}
  MappedChunk& operator=(MappedChunk&&) = delete;
  ~MappedChunk() { release(); }
  void release() {
    if (data_) munmap(data_, kSize);
    data_ = nullptr;
  }
  std::size_t room() const { return kSize - used_; }
  void put(const char* p, std::size_t n) {
    std::memcpy(data_ + used_, p, n);
    used_ += n;
  }
  std::string_view view() const { return {data_, used_}; }

 private:
  char* data_ = nullptr;
  std::size_t used_ = 0;
};

class BodyBuffer {
 public:
  void clear() {
    head_ = std::string();
    chunks_.clear();
    size_ = 0;
  }
  static constexpr std::size_t kReserveBound = 1 << 20;
  // Called once the announced length is known, before any byte arrived.
  void expect(std::size_t n) {
    if (size_ == 0) head_.reserve(std::min(n, kReserveBound));
  }
  std::size_t size() const { return size_; }
  void append(const char* p, std::size_t n) {
    size_ += n;
    if (chunks_.empty()) {
      std::size_t take = std::min(n, head_.capacity() - head_.size());
      head_.append(p, take);
      p += take;
      n -= take;
    }
    while (n > 0) {
      if (chunks_.empty() || chunks_.back().room() == 0) chunks_.emplace_back();
      std::size_t take = std::min(n, chunks_.back().room());
      chunks_.back().put(p, take);
      p += take;
      n -= take;
    }
  }
  std::string take() {
    if (chunks_.empty()) {
      size_ = 0;
      return std::move(head_);
    }
    std::string out;
    out.reserve(size_);
    out.append(head_);
    head_ = std::string();
    for (auto& c : chunks_) {
      out.append(c.view());
      c.release();
    }
    chunks_.clear();
    size_ = 0;
    return out;
  }

 private:
  std::string head_;
  std::vector<MappedChunk> chunks_;
  std::size_t size_ = 0;
};

bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char a = line[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != name[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

// A Content-Length value: decimal digits only (no sign, no list, no blanks inside).
std::optional<std::size_t> parse_length(std::string_view v) {
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// The statuses a client follows when they carry a Location.
bool redirect_status(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// "scheme://host[:port]" of an absolute URL, lower-cased, for telling origins apart.
std::string origin_of(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {};
  auto host_end = url.find_first_of("/?#", scheme_end + 3);
  std::string o = url.substr(0, host_end);
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

bool header_named(const std::string& line, std::string_view lower_name) {
  return line.size() > lower_name.size() && line[lower_name.size()] == ':' && iequals_prefix(line, lower_name);
}

// The trusted roots, parsed once into one certificate store that every TLS
// connection shares (libcurl would re-parse an in-memory list per handshake).
X509_STORE* make_store(const std::string& pem) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  STACK_OF(X509_INFO)* infos = bio ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
  if (infos) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509) X509_STORE_add_cert(store, info->x509);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  if (bio) BIO_free(bio);
  ERR_clear_error();
  return store;
}

CURLcode use_store(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// The proxy for a request libcurl would not find by itself: libcurl reads only
// the lower-case http_proxy (a CGI environment may set HTTP_PROXY from a request
// header), but here the environment is the user's own, so HTTP_PROXY counts too.
std::string upper_case_http_proxy(const std::string& url) {
  if (url.compare(0, 7, "http://") != 0) return {};
  const char* lower = std::getenv("http_proxy");
  if (lower && *lower) return {};
  const char* upper = std::getenv("HTTP_PROXY");
  return upper ? upper : "";
}

}  // namespace

// ---------------------------------------------------------------------------
// The client.

struct HttpClient::Impl {
  // The most a response head may take (status line and every header line).
  static constexpr std::size_t kMaxHead = 256 << 10;
  static constexpr int kMaxRedirects = 10;

  struct Transfer {
    Impl* impl = nullptr;
    bool started = false;  // a connection was found and the request is going out
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    HttpRequest req;
    std::function<void(HttpResult)> done;
    BodyBuffer body;
    std::chrono::steady_clock::time_point deadline;
    int redirects = 0;
    // The response being read: its head, and whether it is the final one.
    bool location = false;
    std::optional<std::size_t> content_length;
    std::size_t head_bytes = 0;
    bool head_final = false;
    bool redirecting = false;  // a redirect's head arrived: its body is dropped
    long status_of_redirect = 0;
    long status = 0;
    bool rejected = false;
    bool too_large = false;
    bool broken = false;  // a malformed head, or memory ran out

    void release() {
      if (easy) curl_easy_cleanup(easy);
      if (headers) curl_slist_free_all(headers);
      easy = nullptr;
      headers = nullptr;
    }
    ~Transfer() { release(); }
  };

  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
    if (resolve) curl_slist_free_all(resolve);
    if (store) X509_STORE_free(store);
    if (epfd >= 0) close(epfd);
    if (wakefd >= 0) close(wakefd);
  }

  std::string roots;
  X509_STORE* store = nullptr;
  curl_slist* resolve = nullptr;
  long connect_timeout_ms;
  long request_timeout_ms;

  CURLM* multi = nullptr;
  std::thread worker;
  std::mutex mu;
  std::vector<std::unique_ptr<Transfer>> incoming;  // guarded by mu
  bool stopping = false;                            // guarded by mu
  std::set<Transfer*> active;                       // worker thread only

  // How the API host's connections are used, learnt from the first one: an
  // HTTP/2 connection carries every request, so requests that find it still
  // being set up (or its stream limit not yet known) wait for it instead of
  // each opening a connection of their own; HTTP/1.1 needs a connection per
  // request in flight. Worker thread only.
  enum class Hosts { Unknown, Multiplexed, PerRequest } hosts = Hosts::Unknown;
  bool lift_host_limit = false;
  bool host_limit = true;  // CURLMOPT_MAX_HOST_CONNECTIONS is 1

  static int on_prereq(void* ud, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(ud);
    t->started = true;
    Impl* impl = t->impl;
    if (impl->hosts != Hosts::Unknown) return CURL_PREREQFUNC_OK;
    bool h2 = false;
    curl_tlssessioninfo* tls = nullptr;
    if (curl_easy_getinfo(t->easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls &&
        tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals) {
      const unsigned char* alpn = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(static_cast<SSL*>(tls->internals), &alpn, &len);
      h2 = len == 2 && alpn[0] == 'h' && alpn[1] == '2';
    }
    impl->hosts = h2 ? Hosts::Multiplexed : Hosts::PerRequest;
    impl->lift_host_limit = !h2;  // applied outside libcurl's callbacks (apply_host_mode)
    return CURL_PREREQFUNC_OK;
  }

  // HTTP/1.1, or a first connection that failed: no limit on connections, and
  // the requests that were held back start over to find their own (in
  // parallel, not one after another's failure). Once an HTTP/2 connection is
  // known, one per host again.
  void apply_host_mode() {
    if (hosts == Hosts::Multiplexed && !host_limit) {
      host_limit = true;
      curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
    }
    if (!lift_host_limit) return;
    lift_host_limit = false;
    if (!host_limit) return;
    host_limit = false;
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
    for (Transfer* t : active) {
      if (t->started) continue;
      curl_multi_remove_handle(multi, t->easy);
      // Nor do they wait for a connection that might multiplex.
      curl_easy_setopt(t->easy, CURLOPT_PIPEWAIT, 0L);
      curl_multi_add_handle(multi, t->easy);
    }
  }

  // libcurl's callbacks: nothing may be thrown through libcurl, so every
  // failure in them ends the transfer instead.
  static size_t on_header(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    try {
      return header_line(t, std::string_view(p, size * n));
    } catch (...) {
      t->broken = true;
      return 0;
    }
  }

  static size_t header_line(Transfer* t, std::string_view line) {
    const std::size_t len = line.size();
    if (line.substr(0, 5) == "HTTP/") {
      // A new response (after an interim 1xx): forget the last one.
      t->location = false;
      t->content_length.reset();
      t->head_bytes = len;
      t->redirecting = false;
      t->body.clear();
      return len;
    }
    t->head_bytes += len;
    if (t->head_bytes > kMaxHead) {
      t->broken = true;
      return 0;
    }
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 100 && code < 200) return len;
      if (redirect_status(code) && t->location) {
        // Followed by the client itself once this response is over.
        t->redirecting = true;
        return len;
      }
      t->head_final = true;
      t->status = code;
      if (t->req.only_2xx && (code < 200 || code > 299)) {
        t->rejected = true;
        return 0;  // stop here: the body is not read
      }
      if (t->content_length) {
        if (*t->content_length > t->req.max_body) {
          t->too_large = true;
          return 0;
        }
        t->body.expect(*t->content_length);
      }
      return len;
    }
    if (iequals_prefix(line, "location:")) {
      t->location = !trim(line.substr(9)).empty();
    } else if (iequals_prefix(line, "content-length:")) {
      // One length, in digits only; a repeated or malformed one leaves the
      // body's end unknown, so the response is not used at all.
      std::optional<std::size_t> v = parse_length(trim(line.substr(15)));
      if (!v || t->content_length) {
        t->broken = true;
        return 0;
      }
      t->content_length = v;
    }
    return len;
  }

  static size_t on_body(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::size_t len = size * n;
    if (t->redirecting) return len;  // a redirect's own body is not kept
    if (t->body.size() + len > t->req.max_body) {
      t->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    try {
      t->body.append(p, len);
    } catch (...) {
      t->broken = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }

  // Sets up libcurl's multi handle, the event loop's descriptors and the
  // worker thread; false when the system is out of them.
  bool start(const Config& config);

  std::unique_ptr<Transfer> prepare(HttpRequest req, std::function<void(HttpResult)> done) {
    auto t = std::make_unique<Transfer>();
    t->impl = this;
    t->req = std::move(req);
    t->done = std::move(done);
    long timeout = t->req.timeout_ms > 0 ? t->req.timeout_ms : request_timeout_ms;
    t->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    configure(*t, timeout);
    return t;
  }

  // Sets up the easy handle for t->req; called again for each redirect.
  void configure(Transfer& t, long timeout_ms) {
    t.release();
    CURL* e = t.easy = curl_easy_init();
    if (!e) return;
    const HttpRequest& r = t.req;

    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    // The path goes out as written ("/./" segments included).
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here (finish_or_follow), where the method, the body
    // and the target's scheme are decided; libcurl itself follows none.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_HTTP09_ALLOWED, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(1L, timeout_ms));
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Wait for a connection that may multiplex instead of opening one per request.
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);

    // Only the roots the program holds, from the one shared store: no default
    // CA file or directory.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &use_store);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, store);
    curl_blob blob{roots.data(), roots.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
    std::string proxy = upper_case_http_proxy(r.url);
    if (!proxy.empty()) curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    // A proxy's answer to CONNECT is not the response: keep it out of on_header.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    for (const std::string& h : r.headers) t.headers = curl_slist_append(t.headers, h.c_str());
    // No "Expect: 100-continue" round trip before a body.
    t.headers = curl_slist_append(t.headers, "Expect:");

    if (r.body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (r.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Impl::on_prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  }

  // After a redirect's response: the next request of the chain, as browsers
  // make it. Returns false when the chain ends in a failure instead.
  bool next_hop(Transfer& t) {
    if (++t.redirects > kMaxRedirects) return false;
    char* target = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &target);
    if (!target) return false;
    std::string url = target;
    // Never anything but https: nothing is sent to a cleartext address.
    if (url.size() < 8 || !iequals_prefix(url, "https://")) return false;
    long code = t.status_of_redirect;
    HttpRequest& r = t.req;
    // 303 makes any method a GET; 301 and 302 make a POST a GET. The body goes,
    // and with it the headers that described it.
    if ((code == 303 && r.method != "GET") || ((code == 301 || code == 302) && r.method == "POST")) {
      r.method = "GET";
      r.body.reset();
      std::erase_if(r.headers, [](const std::string& h) {
        return header_named(h, "content-type") || header_named(h, "content-length") ||
               header_named(h, "content-encoding") || header_named(h, "content-language") ||
               header_named(h, "content-location");
      });
    }
    // Credentials stay with the origin they were given for.
    if (origin_of(url) != origin_of(r.url))
      std::erase_if(r.headers, [](const std::string& h) { return header_named(h, "authorization"); });
    r.url = std::move(url);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - std::chrono::steady_clock::now());
    t.location = false;
    t.content_length.reset();
    t.head_bytes = 0;
    t.redirecting = false;
    t.started = false;
    t.body.clear();
    configure(t, static_cast<long>(std::max<long long>(1, left.count())));
    return t.easy != nullptr;
  }

  static HttpResult result_of(Transfer& t, CURLcode code) {
    // The short texts fit a string without allocating; "http {status}" and the
    // body may not, and running out of memory for them counts as "network".
    try {
      if (t.rejected) return fail(errors::http_status(t.status));
      if (t.too_large) return fail(errors::kTooLarge);
      if (code == CURLE_OK && t.head_final && !t.broken) return succeed(HttpResponse{t.status, t.body.take()});
    } catch (...) {
      return fail(errors::kNetwork);
    }
    if (code == CURLE_OPERATION_TIMEDOUT && !t.head_final) return fail(errors::kTimeout);
    return fail(errors::kNetwork);
  }

  static void finish(std::unique_ptr<Transfer> t, CURLcode code) {
    HttpResult res = result_of(*t, code);
    auto done = std::move(t->done);
    t.reset();  // the handle and any partial body go before the reply
    deliver(done, std::move(res));
  }

  // Hands a result to its caller. Whatever the caller throws stays here: the
  // worker thread goes on serving the other requests.
  static void deliver(std::function<void(HttpResult)>& done, HttpResult res) {
    try {
      done(std::move(res));
    } catch (...) {
    }
  }

  static void fail_transfer(std::unique_ptr<Transfer> t) {
    auto done = std::move(t->done);
    t.reset();
    deliver(done, fail(errors::kNetwork));
  }

  // The event loop: curl's socket interface over epoll, so that an event costs
  // work for the transfers of that socket only, not a scan of every transfer.
  int epfd = -1;
  int wakefd = -1;  // eventfd: new requests, or stop
  long timer_ms = -1;  // curl's next timeout, from the timer callback
  std::chrono::steady_clock::time_point timer_at;

  static int on_socket(CURL*, curl_socket_t s, int what, void* ud, void*) {
    auto* impl = static_cast<Impl*>(ud);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(impl->epfd, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.data.fd = s;
    if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
    if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
    if (epoll_ctl(impl->epfd, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT)
      epoll_ctl(impl->epfd, EPOLL_CTL_ADD, s, &ev);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* ud) {
    auto* impl = static_cast<Impl*>(ud);
    impl->timer_ms = timeout_ms;
    if (timeout_ms >= 0) impl->timer_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
  }

  void wake() {
    std::uint64_t one = 1;
    ssize_t n = write(wakefd, &one, sizeof one);
    (void)n;  // the counter only saturates, and then a wake-up is pending anyway
  }

  void take_finished() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &raw);
      CURLcode code = m->data.result;
      curl_multi_remove_handle(multi, m->easy_handle);
      if (code == CURLE_OK && raw->redirecting && !raw->broken) {
        long status = 0;
        curl_easy_getinfo(raw->easy, CURLINFO_RESPONSE_CODE, &status);
        raw->status_of_redirect = status;
        try {
          if (next_hop(*raw) && curl_multi_add_handle(multi, raw->easy) == CURLM_OK) continue;
        } catch (...) {
          // Out of memory for the next request: the chain ends like a failed one.
        }
        code = CURLE_TOO_MANY_REDIRECTS;  // or an unusable target: "network"
      }
      // The first connection could not be made: the requests waiting for it
      // need not wait for each other's failures.
      if (hosts == Hosts::Unknown && !raw->started) lift_host_limit = true;
      active.erase(raw);
      finish(std::unique_ptr<Transfer>(raw), code);
    }
  }

  void run() {
    int running = 0;
    epoll_event events[64];
    for (;;) {
      int wait_ms = 1000;
      if (timer_ms >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timer_at - std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
      }
      int n = epoll_wait(epfd, events, 64, wait_ms);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == wakefd) {
          std::uint64_t count;
          ssize_t r = read(wakefd, &count, sizeof count);
          (void)r;
          std::vector<std::unique_ptr<Transfer>> batch;
          {
            std::lock_guard<std::mutex> lock(mu);
            if (stopping) return stop();
            batch.swap(incoming);
          }
          for (auto& t : batch) {
            try {
              active.insert(t.get());
            } catch (...) {
              fail_transfer(std::move(t));
              continue;
            }
            if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
              active.erase(t.get());
              fail_transfer(std::move(t));
              continue;
            }
            t.release();
          }
          continue;
        }
        int mask = 0;
        if (events[i].events & EPOLLIN) mask |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi, fd, mask, &running);
      }
      if (timer_ms >= 0 && std::chrono::steady_clock::now() >= timer_at) {
        timer_ms = -1;
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      apply_host_mode();
      take_finished();
      apply_host_mode();
    }
  }

  void stop() {
    for (Transfer* raw : active) {
      curl_multi_remove_handle(multi, raw->easy);
      fail_transfer(std::unique_ptr<Transfer>(raw));
    }
    active.clear();
  }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<HttpClient>> HttpClient::make(const Config& config) {
  // What may throw here is the system running out of memory or threads: that
  // is a client refused, like the other exhausted resources below.
  try {
    std::unique_ptr<HttpClient> client(new HttpClient());
    if (!client->impl_->start(config)) return fail(errors::kHttpClient);
    return succeed(std::move(client));
  } catch (const std::exception&) {
    return fail(errors::kHttpClient);
  }
}

bool HttpClient::Impl::start(const Config& config) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  roots = config.trusted_roots_pem;
  store = make_store(roots);
  for (const std::string& r : config.resolve) resolve = curl_slist_append(resolve, r.c_str());
  connect_timeout_ms = config.connect_timeout_ms;
  request_timeout_ms = config.request_timeout_ms;
  multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  // Let the server's own stream limit govern how many requests share a connection.
  curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, 1000L);
  // One connection per host until the first one shows whether it multiplexes
  // (see on_prereq).
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  epfd = epoll_create1(EPOLL_CLOEXEC);
  wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wakefd;
  // Only exhausted resources (memory, descriptors) get here.
  if (!multi || !store || epfd < 0 || wakefd < 0 || epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev) != 0)
    return false;
  worker = std::thread([this] { run(); });
  return true;
}

HttpClient::~HttpClient() {
  if (!impl_->worker.joinable()) return;  // never started: nothing was accepted
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake();
  impl_->worker.join();
  std::vector<std::unique_ptr<Impl::Transfer>> left;
  left.swap(impl_->incoming);
  for (auto& t : left) Impl::fail_transfer(std::move(t));
}

void HttpClient::start(HttpRequest request, std::function<void(HttpResult)> done) {
  auto t = impl_->prepare(std::move(request), std::move(done));
  if (!t->easy) {
    // curl_easy_init fails only when memory is exhausted.
    Impl::fail_transfer(std::move(t));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->stopping) {
      impl_->incoming.push_back(std::move(t));
      t = nullptr;
    }
  }
  if (t) {
    Impl::fail_transfer(std::move(t));
    return;
  }
  impl_->wake();
}

Result<HttpClient*> SharedClient::get() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!client_) {
    Result<std::unique_ptr<HttpClient>> made = HttpClient::make(config_);
    if (!made) return fail(made);
    client_ = std::move(made.value);
    created_ = true;
  }
  return succeed(client_.get());
}

bool SharedClient::created() const { return created_; }

// ---------------------------------------------------------------------------
// Helpers of the request.

std::string tenant_origin(const Config& config, const std::string& workspace) {
  return "https://" + workspace + "." + config.service_domain;
}

bool header_value_ok(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  auto put = [&out](const std::string& s) {
    for (char c : s) {
      auto u = static_cast<unsigned char>(c);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out += c;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[u >> 4];
        out += kHex[u & 15];
      }
    }
  };
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out += '&';
    first = false;
    put(name);
    out += '=';
    put(value);
  }
  return out;
}

// ---------------------------------------------------------------------------
// `api`.

void run_api(SharedClient& shared, const json& req, Respond respond) {
  const std::string& path = req.at("path").get_ref<const std::string&>();
  const std::string& workspace = req.at("workspace").get_ref<const std::string&>();
  const std::string& method = req.at("method").get_ref<const std::string&>();
  if (!rules::path_ok(path)) return respond(fail(errors::kBadPath));
  if (!rules::workspace_ok(workspace)) return respond(fail(errors::kBadWorkspace));
  if (!rules::method_ok(method)) return respond(fail(errors::kBadMethod));

  Result<HttpClient*> client = shared.get();
  if (!client) return respond(fail(client));
  const Config& config = shared.config();

  HttpRequest r;
  r.method = method;
  r.url = config.api_base + path;
  r.timeout_ms = config.request_timeout_ms;
  r.headers.push_back("Origin: " + tenant_origin(config, workspace));
  r.headers.push_back("Accept: application/json");
  auto token = req.find("token");
  if (token != req.end() && token->is_string() && !token->get_ref<const std::string&>().empty()) {
    std::string value = "Bearer " + token->get<std::string>();
    if (!header_value_ok(value)) return respond(fail(errors::kNetwork));
    r.headers.push_back("Authorization: " + value);
  }
  auto form = req.find("form");
  auto body_json = req.find("json");
  if (form != req.end() && form->is_array()) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const json& p : *form) pairs.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
    r.body = form_urlencode(pairs);
    r.headers.push_back("Content-Type: application/x-www-form-urlencoded");
  } else if (body_json != req.end() && body_json->is_string()) {
    r.body = body_json->get<std::string>();
    r.headers.push_back("Content-Type: application/json");
  }

  // Neither stopping at a status nor capping the body, the request ends in a
  // response, "timeout" or "network".
  client.value->start(std::move(r), [respond = std::move(respond)](HttpResult res) {
    if (!res) return respond(fail(res));
    json reply = json::object();
    try {
      reply["status"] = res.value.status;
      reply["body"] = utf8_lossy(res.value.body);
    } catch (...) {
      // Out of memory for the decoded text: the body could not be read in full.
      return respond(fail(errors::kNetwork));
    }
    respond(Reply::ok(std::move(reply)));
  });
}

void add_proxy_commands(CommandTable& table, std::shared_ptr<SharedClient> client) {
  table.add({"api", {{"req", check_api_request}}, true,
             [client](const json& args, Respond respond, const Caller&) {
               run_api(*client, args.at("req"), std::move(respond));
             }});
  table.add({"recording", {arg_string("workspace"), arg_string("token"), arg_string("path")}, true,
             [client](const json& args, Respond respond, const Caller&) {
               run_recording(*client, args.at("workspace").get<std::string>(), args.at("token").get<std::string>(),
                             args.at("path").get<std::string>(), std::move(respond));
             }});
}

// ---------------------------------------------------------------------------
// Argument check of `api`, run by the bridge before the command.

namespace {
Result<> nullable_string(const json& req, const char* key) {
  auto it = req.find(key);
  if (it == req.end() || it->is_null() || it->is_string()) return {};
  return fail(errors::invalid_field_type(key, json_kind(*it), "a string or null"));
}
}  // namespace

Result<> check_api_request(const json& req) {
  if (!req.is_object()) return fail(errors::invalid_type(json_kind(req), "a request record"));
  for (const char* key : {"method", "path", "workspace"}) {
    auto it = req.find(key);
    if (it == req.end()) return fail(errors::missing_field(key));
    if (!it->is_string()) return fail(errors::invalid_field_type(key, json_kind(*it), "a string"));
  }
  for (const char* key : {"token", "json"}) {
    if (Result<> checked = nullable_string(req, key); !checked) return checked;
  }
  auto form = req.find("form");
  if (form != req.end() && !form->is_null()) {
    if (!form->is_array()) return fail(errors::invalid_field_type("form", json_kind(*form), "an array or null"));
    for (const json& pair : *form) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return fail(errors::kInvalidFormField);
    }
  }
  return {};
}

void add_proxy_commands(CommandTable& table, const Config& config) {
  add_proxy_commands(table, std::make_shared<SharedClient>(config));
}

}  // namespace orvanta
