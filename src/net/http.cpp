#include "net/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <string>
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
  if (t->body.size() + len > t->limit) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->body.append(p, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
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

}  // namespace

Result<HttpResponse> HttpDo(const base::Context& ctx, const HttpRequest& req) {
  if (Error e = ctx.Err()) return e;
  std::string loadError;
  const CurlApi* api = curlApi(&loadError);
  if (api == nullptr) return Error::New(loadError);
  std::unique_ptr<CURL, CurlDeleter> curl(api->easy_init(), CurlDeleter{api});
  if (!curl) return Error::New("http: could not start a request");
  CURL* c = curl.get();

  Transfer t;
  t.ctx = &ctx;
  t.limit = std::min(req.maxBody, req.download ? kHttpMaxDownloadCap : kHttpMaxBodyCap);

  std::unique_ptr<curl_slist, SlistDeleter> headers(nullptr, SlistDeleter{api});
  for (const auto& [k, v] : req.headers) {
    const std::string line = k + ": " + v;
    curl_slist* next = api->slist_append(headers.get(), line.c_str());
    if (next == nullptr) return Error::New("http: could not build the request headers");
    (void)headers.release();
    headers.reset(next);
  }
  // libcurl would otherwise send "Expect: 100-continue" and wait for it.
  if (req.method == "POST") {
    curl_slist* next = api->slist_append(headers.get(), "Expect:");
    if (next == nullptr) return Error::New("http: could not build the request headers");
    (void)headers.release();
    headers.reset(next);
  }

  api->easy_setopt(c, CURLOPT_URL, req.url.c_str());
  api->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api->easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api->easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  api->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  api->easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  api->easy_setopt(c, CURLOPT_WRITEFUNCTION, &onData);
  api->easy_setopt(c, CURLOPT_WRITEDATA, &t);
  api->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  api->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
  api->easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (req.method == "POST") {
    api->easy_setopt(c, CURLOPT_POST, 1L);
    api->easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    api->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    return Error::New("http: unsupported method " + base::Quote(req.method));
  }
  if (!req.basicUser.empty()) {
    api->easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    api->easy_setopt(c, CURLOPT_USERNAME, req.basicUser.c_str());
    api->easy_setopt(c, CURLOPT_PASSWORD, req.basicPassword.c_str());
  }

  const CURLcode rc = api->easy_perform(c);
  if (t.tooLarge) {
    return Error::WithCause("the reply is larger than " + std::to_string(t.limit / 1024) + " KiB", kHttpBodyTooLarge);
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return ctx.Err();
  if (rc != CURLE_OK) return Error::New(api->easy_strerror(rc));
  long status = 0;
  api->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{static_cast<int>(status), std::move(t.body)};
}

}  // namespace tindrell::net
