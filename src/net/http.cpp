#include "net/http.hpp"

#include <curl/curl.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#if TINDRELL_CURL_DLOPEN
#include <dlfcn.h>
#endif

namespace tindrell::net {

using base::Error;
using base::Result;

const Error kHttpBodyTooLarge = Error::Sentinel("http: reply too large");

namespace {

// The libcurl calls made here. Where TINDRELL_CURL_DLOPEN is set, libcurl is
// opened on the first request instead of being linked: loading it brings in
// its TLS, Kerberos, LDAP, SSH and RTMP libraries, about 4 MiB resident, which
// a program that never makes a request (the desktop app at start-up) should
// not carry.
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_free) free = nullptr;
};

struct CurlLoad {
  CurlApi api;
  std::string error;  // empty when api is usable
};

CurlLoad loadCurl() {
  CurlLoad l;
  CurlApi& a = l.api;
#if TINDRELL_CURL_DLOPEN
  // Never closed: the library stays for the rest of the process, as a linked one would.
  void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = dlerror();
    l.error = std::string("http: could not load libcurl: ") + (why != nullptr ? why : "unknown error");
    return l;
  }
  bool ok = true;
  auto sym = [&](auto& f, const char* name) {
    f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(dlsym(h, name));
    if (f == nullptr && ok) {
      ok = false;
      l.error = std::string("http: libcurl lacks ") + name;
    }
  };
  sym(a.global_init, "curl_global_init");
  sym(a.easy_init, "curl_easy_init");
  sym(a.easy_cleanup, "curl_easy_cleanup");
  sym(a.easy_setopt, "curl_easy_setopt");
  sym(a.easy_perform, "curl_easy_perform");
  sym(a.easy_getinfo, "curl_easy_getinfo");
  sym(a.easy_strerror, "curl_easy_strerror");
  sym(a.slist_append, "curl_slist_append");
  sym(a.slist_free_all, "curl_slist_free_all");
  sym(a.url, "curl_url");
  sym(a.url_cleanup, "curl_url_cleanup");
  sym(a.url_set, "curl_url_set");
  sym(a.url_get, "curl_url_get");
  sym(a.free, "curl_free");
  if (!ok) return l;
#else
  a.global_init = &::curl_global_init;
  a.easy_init = &::curl_easy_init;
  a.easy_cleanup = &::curl_easy_cleanup;
  a.easy_setopt = &::curl_easy_setopt;
  a.easy_perform = &::curl_easy_perform;
  a.easy_getinfo = &::curl_easy_getinfo;
  a.easy_strerror = &::curl_easy_strerror;
  a.slist_append = &::curl_slist_append;
  a.slist_free_all = &::curl_slist_free_all;
  a.url = &::curl_url;
  a.url_cleanup = &::curl_url_cleanup;
  a.url_set = &::curl_url_set;
  a.url_get = &::curl_url_get;
  a.free = &::curl_free;
#endif
  a.global_init(CURL_GLOBAL_DEFAULT);
  return l;
}

// libcurl, loaded and initialised once; null with *error set when it cannot be.
const CurlApi* curlApi(std::string* error) {
  static const CurlLoad loaded = loadCurl();
  if (!loaded.error.empty()) {
    *error = loaded.error;
    return nullptr;
  }
  return &loaded.api;
}

struct Transfer {
  const base::Context* ctx = nullptr;
  std::size_t limit = 0;
  std::string body;
  bool tooLarge = false;
};

std::size_t onData(char* p, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // Checked before the append, so body never exceeds the limit. With a limit of 262144 and 250000
  // bytes held, a piece of 16384 is refused; a reply of exactly the limit passes.
  if (t->body.size() + len > t->limit) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->body.append(p, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // Non-zero makes libcurl abort the transfer. On an idle connection it calls this only about once
  // a second, so a cancellation can be noticed that late.
  return t->ctx->Done() ? 1 : 0;
}

struct CurlDeleter {
  const CurlApi* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct SlistDeleter {
  const CurlApi* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};
struct UrlDeleter {
  const CurlApi* api;
  void operator()(CURLU* u) const { api->url_cleanup(u); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// What the redirect rules look at in an address, as libcurl parses it: the
// host checked is the host it will connect to, not a second opinion.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without its brackets
  std::string port;    // the scheme's default when none is written
};

std::optional<UrlParts> parseUrl(const CurlApi& api, const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(api.url(), UrlDeleter{&api});
  if (!u) return std::nullopt;
  // Any scheme parses, so that a refusal can name it.
  if (api.url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart what, unsigned flags, std::string* out) {
    char* v = nullptr;
    if (api.url_get(u.get(), what, &v, flags) != CURLUE_OK || v == nullptr) return false;
    *out = v;
    api.free(v);
    return true;
  };
  UrlParts p;
  if (!part(CURLUPART_SCHEME, 0, &p.scheme)) return std::nullopt;
  (void)part(CURLUPART_HOST, 0, &p.host);  // a file: address has none
  (void)part(CURLUPART_PORT, CURLU_DEFAULT_PORT, &p.port);
  p.scheme = lower(std::move(p.scheme));
  p.host = lower(std::move(p.host));
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  return p;
}

// libcurl answers "localhost" itself with a loopback address, never asking
// a resolver.
bool loopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(host, ec);
  return !ec && a.is_loopback();
}

Error checkRedirect(const CurlApi& api, const std::string& original, const std::string& to) {
  const auto from = parseUrl(api, original);
  const auto next = parseUrl(api, to);
  if (!from || !next) return Error::New("http: refused a redirect to an address that does not parse");
  if (next->scheme == "https") return {};
  if (next->scheme != "http") return Error::New("http: refused a redirect to a " + base::Quote(next->scheme) + " address");
  // Plain http carries a release in the open: only a test server on this
  // computer may use it, and only towards this computer.
  if (from->scheme == "http" && loopbackHost(from->host) && loopbackHost(next->host)) return {};
  return Error::New("http: refused a redirect to plain http at " + base::Quote(next->host) +
                    "; redirects go to https only");
}

bool sameOrigin(const CurlApi& api, const std::string& a, const std::string& b) {
  const auto x = parseUrl(api, a);
  const auto y = parseUrl(api, b);
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request's headers; without those that carry credentials when
// `forAnotherHost`, since a redirect must not hand them to a host the
// caller never named.
Result<Slist> buildHeaders(const CurlApi& api, const HttpRequest& req, bool forAnotherHost) {
  Slist headers(nullptr, SlistDeleter{&api});
  auto add = [&](const std::string& line) {
    curl_slist* next = api.slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& [k, v] : req.headers) {
    const std::string name = lower(k);
    if (forAnotherHost && (name == "authorization" || name == "cookie" || name == "proxy-authorization")) continue;
    if (!add(k + ": " + v)) return Error::New("http: could not build the request headers");
  }
  // libcurl would otherwise send "Expect: 100-continue" and wait for it.
  if (req.method == "POST" && !add("Expect:")) return Error::New("http: could not build the request headers");
  return headers;
}

}  // namespace

Error CheckRedirect(const std::string& original, const std::string& to) {
  std::string loadError;
  const CurlApi* api = curlApi(&loadError);
  if (api == nullptr) return Error::New(loadError);
  return checkRedirect(*api, original, to);
}

Result<HttpResponse> HttpDo(const base::Context& ctx, const HttpRequest& req) {
  if (Error e = ctx.Err()) return e;
  if (req.method != "GET" && req.method != "POST") return Error::New("http: unsupported method " + base::Quote(req.method));
  std::string loadError;
  const CurlApi* api = curlApi(&loadError);
  if (api == nullptr) return Error::New(loadError);
  std::unique_ptr<CURL, CurlDeleter> curl(api->easy_init(), CurlDeleter{api});
  if (!curl) return Error::New("http: could not start a request");
  CURL* c = curl.get();

  Transfer t;
  t.ctx = &ctx;
  t.limit = std::min(req.maxBody, req.download ? kHttpMaxDownloadCap : kHttpMaxBodyCap);

  auto headers = buildHeaders(*api, req, false);
  if (!headers) return headers.error();

  api->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here rather than by libcurl, so that every hop
  // passes the same checks in every build of it.
  api->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api->easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api->easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  api->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(c, CURLOPT_HTTPHEADER, headers->get());
  api->easy_setopt(c, CURLOPT_WRITEFUNCTION, &onData);
  api->easy_setopt(c, CURLOPT_WRITEDATA, &t);
  api->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  api->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
  api->easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (req.method == "POST") {
    api->easy_setopt(c, CURLOPT_POST, 1L);
    api->easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    api->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  if (!req.basicUser.empty()) {
    api->easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    api->easy_setopt(c, CURLOPT_USERNAME, req.basicUser.c_str());
    api->easy_setopt(c, CURLOPT_PASSWORD, req.basicPassword.c_str());
  }

  // One time limit for the whole exchange, every hop included.
  const auto deadline = std::chrono::steady_clock::now() + req.timeout;
  const bool follow = req.maxRedirects > 0 && req.method == "GET";
  std::string url = req.url;
  bool credentialsDropped = false;
  for (int hop = 0;; ++hop) {
    if (Error e = ctx.Err()) return e;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error::New(api->easy_strerror(CURLE_OPERATION_TIMEDOUT));
    api->easy_setopt(c, CURLOPT_URL, url.c_str());
    api->easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    t.body.clear();

    const CURLcode rc = api->easy_perform(c);
    if (t.tooLarge) {
      return Error::WithCause("the reply is larger than " + std::to_string(t.limit / 1024) + " KiB", kHttpBodyTooLarge);
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return ctx.Err();
    if (rc != CURLE_OK) return Error::New(api->easy_strerror(rc));
    long status = 0;
    api->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    if (follow && isRedirect(status)) api->easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    // A redirect without an address stays a reply: the caller names its status.
    if (location == nullptr) return HttpResponse{static_cast<int>(status), std::move(t.body)};
    if (hop == req.maxRedirects) return Error::New("http: more than " + std::to_string(req.maxRedirects) + " redirects");
    std::string next = location;  // libcurl's own until the next request
    if (Error e = checkRedirect(*api, req.url, next)) return e;
    if (!credentialsDropped && !sameOrigin(*api, req.url, next)) {
      credentialsDropped = true;
      auto stripped = buildHeaders(*api, req, true);
      if (!stripped) return stripped.error();
      headers = std::move(stripped);
      api->easy_setopt(c, CURLOPT_HTTPHEADER, headers->get());
      api->easy_setopt(c, CURLOPT_USERNAME, static_cast<char*>(nullptr));
      api->easy_setopt(c, CURLOPT_PASSWORD, static_cast<char*>(nullptr));
      api->easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_NONE);
    }
    url = std::move(next);
  }
}

}  // namespace tindrell::net
