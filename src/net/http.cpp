/*
 * Performs one blocking HTTP exchange per call on a fresh libcurl handle. A Transfer on the
 * caller's stack links HttpDo to two callbacks, which libcurl runs on this same thread inside
 * curl_easy_perform: onData collects the reply up to the limit, and onProgress polls the context.
 * Their verdict comes back through tooLarge and the result code, which HttpDo turns into an error
 * or a response.
 */
#include "net/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tindrell::net {

using base::Error;
using base::Result;

const Error kHttpBodyTooLarge = Error::Sentinel("http: reply too large");

namespace {

void globalInit() {
  static std::once_flag once;
  // Threads making their first requests together wait here until the one setup is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<HttpResponse> HttpDo(const base::Context& ctx, const HttpRequest& req) {
  if (Error e = ctx.Err()) return e;
  globalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error::New("http: could not start a request");
  CURL* c = curl.get();

  Transfer t;
  t.ctx = &ctx;
  t.limit = std::min(req.maxBody, req.download ? kHttpMaxDownloadCap : kHttpMaxBodyCap);

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [k, v] : req.headers) {
    const std::string line = k + ": " + v;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return Error::New("http: could not build the request headers");
    (void)headers.release();
    // The append returns the head of the list, which after the first header is the pointer already
    // held. Without the release, reset would free the very list it stores.
    headers.reset(next);
  }
  // libcurl would otherwise send "Expect: 100-continue" and wait for it.
  if (req.method == "POST") {
    curl_slist* next = curl_slist_append(headers.get(), "Expect:");
    if (next == nullptr) return Error::New("http: could not build the request headers");
    (void)headers.release();
    headers.reset(next);
  }

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so req.body must stay unchanged until the transfer is over.
    // The explicit size lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    return Error::New("http: unsupported method " + base::Quote(req.method));
  }
  if (!req.basicUser.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, req.basicUser.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.basicPassword.c_str());
  }

  const CURLcode rc = curl_easy_perform(c);
  // Looked at before rc, where a refusal by onData shows up as a mere write error.
  if (t.tooLarge) {
    return Error::WithCause("the reply is larger than " + std::to_string(t.limit / 1024) + " KiB", kHttpBodyTooLarge);
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return ctx.Err();
  if (rc != CURLE_OK) return Error::New(curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{static_cast<int>(status), std::move(t.body)};
}

}  // namespace tindrell::net
