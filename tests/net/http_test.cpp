// The HTTP client's redirects against small servers on loopback: how many
// hops it follows, where a hop may go, and what it carries there.
#include "net/http.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "net/socket.hpp"

namespace tindrell::net {
namespace {

// One HTTP/1.1 server on 127.0.0.1 with a port of the system's choosing.
// Each request's head is recorded; `reply` turns the request line's path
// into the whole reply. Every reply closes its connection.
class Server {
 public:
  using Reply = std::function<std::string(const std::string& path)>;

  explicit Server(Reply reply) : reply_(std::move(reply)), life_(base::WithCancel(base::Context::Background())) {
    auto ln = ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln.ok()) << ln.error().Text();
    if (!ln.ok()) return;
    listener_ = *ln;
    thread_ = std::thread([this] { serve(life_.first); });
  }
  ~Server() {
    life_.second();
    if (listener_) listener_->Close();
    if (thread_.joinable()) thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(listener_ ? listener_->Port() : 0); }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void serve(const base::Context& ctx) {
    for (;;) {
      auto conn = listener_->Accept(ctx);
      if (!conn.ok()) return;
      std::string head;
      std::uint8_t buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto r = (*conn)->Read(ctx, buf, sizeof buf);
        if (r.n == 0 || r.err) break;
        head.append(reinterpret_cast<const char*>(buf), r.n);
      }
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
      const auto sp1 = head.find(' ');
      const auto sp2 = head.find(' ', sp1 + 1);
      const std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
      const std::string out = reply_(path);
      (void)(*conn)->Write(ctx, reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
      (void)(*conn)->Close();
    }
  }

  Reply reply_;
  std::shared_ptr<TCPListener> listener_;
  std::pair<base::Context, base::CancelFunc> life_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
};

std::string Redirect(const std::string& to, int status = 302) {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + to +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}
std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

HttpRequest Get(const std::string& url, int maxRedirects = 5) {
  HttpRequest req;
  req.url = url;
  req.maxRedirects = maxRedirects;
  req.timeout = std::chrono::seconds(20);
  return req;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Outcome(const base::Result<HttpResponse>& r) {
  if (!r.ok()) return "error: " + r.error().Text();
  return std::to_string(r->status) + " " + r->body;
}

// "/hop/N" sends the client on to "/hop/N-1" (on `next`'s address, or this
// server's own); "/hop/0" is the file.
Server::Reply Hops(const std::function<std::string()>& next) {
  return [next](const std::string& path) {
    if (path.rfind("/hop/", 0) != 0) return std::string("HTTP/1.1 404 No\r\nContent-Length: 0\r\n\r\n");
    const int n = std::stoi(path.substr(5));
    if (n == 0) return Ok("the file");
    return Redirect(next() + "/hop/" + std::to_string(n - 1));
  };
}

TEST(HttpRedirect, FollowsAsManyHopsAsAllowedAndFailsOnOneMore) {
  Server other(Hops([] { return std::string(); }));
  // Every hop changes port: the release host and its download host.
  std::string otherBase = other.base();
  Server first(Hops([&] { return otherBase; }));
  struct Case {
    std::string path;
    int maxRedirects;
    std::string want;
  };
  const Case cases[] = {
      {"/hop/1", 5, "200 the file"},
      {"/hop/5", 5, "200 the file"},
      {"/hop/6", 5, "error: http: more than 5 redirects"},
      {"/hop/1", 1, "200 the file"},
      {"/hop/2", 1, "error: http: more than 1 redirects"},
      // No redirects asked for: the redirect is the answer.
      {"/hop/1", 0, "302 "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(HttpDo(base::Context::Background(), Get(first.base() + c.path, c.maxRedirects))), c.want)
        << c.path << " with " << c.maxRedirects;
  }
  // A relative Location stays on its server.
  Server relative([](const std::string& path) { return path == "/a" ? Redirect("/b", 307) : Ok("at " + path); });
  EXPECT_EQ(Outcome(HttpDo(base::Context::Background(), Get(relative.base() + "/a"))), "200 at /b");
  // A POST is never sent on.
  HttpRequest post = Get(relative.base() + "/a");
  post.method = "POST";
  post.body = "x";
  EXPECT_EQ(Outcome(HttpDo(base::Context::Background(), post)), "307 ");
}

TEST(HttpRedirect, AHopGoesToHttpsOrBetweenLoopbackAddressesOnly) {
  Server target([](const std::string&) { return Ok("reached"); });
  struct Case {
    std::string location;
    std::string want;
  };
  const Case cases[] = {
      {target.base() + "/x", "200 reached"},
      {"ftp://127.0.0.1:21/release.exe", "error: http: refused a redirect to a \"ftp\" address"},
      {"file:///etc/passwd", "error: http: refused a redirect to a \"file\" address"},
      {"gopher://127.0.0.1/", "error: http: refused a redirect to a \"gopher\" address"},
      {"http://192.0.2.1/release.exe",
       "error: http: refused a redirect to plain http at \"192.0.2.1\"; redirects go to https only"},
      {"http://127.0.0.1@download.invalid/release.exe",
       "error: http: refused a redirect to plain http at \"download.invalid\"; redirects go to https only"},
  };
  for (const auto& c : cases) {
    Server redirect([&](const std::string&) { return Redirect(c.location); });
    EXPECT_EQ(Outcome(HttpDo(base::Context::Background(), Get(redirect.base() + "/"))), c.want) << c.location;
  }
  EXPECT_EQ(target.heads().size(), 1u) << "only the allowed hop may reach the target";
}

TEST(HttpRedirect, TheRuleForEveryPairOfAddresses) {
  struct Case {
    const char* from;
    const char* to;
    const char* refusal;  // empty: followed
  };
  const Case cases[] = {
      {"https://github.com/r", "https://objects.example.com/f?sig=1", ""},
      {"http://127.0.0.1:8080/r", "https://objects.example.com/f", ""},
      {"http://127.0.0.1:8080/r", "http://127.0.0.1:9090/f", ""},
      {"http://localhost:8080/r", "http://127.0.0.1:9090/f", ""},
      {"http://127.0.0.1:8080/r", "http://localhost:9090/f", ""},
      {"http://[::1]:8080/r", "http://[::1]:9090/f", ""},
      {"http://127.0.0.1/r", "HTTP://127.0.0.2/f", ""},
      {"https://github.com/r", "http://objects.example.com/f",
       "http: refused a redirect to plain http at \"objects.example.com\"; redirects go to https only"},
      {"https://127.0.0.1/r", "http://127.0.0.1/f",
       "http: refused a redirect to plain http at \"127.0.0.1\"; redirects go to https only"},
      {"http://mirror.example.com/r", "http://127.0.0.1/f",
       "http: refused a redirect to plain http at \"127.0.0.1\"; redirects go to https only"},
      {"http://127.0.0.1/r", "http://mirror.example.com/f",
       "http: refused a redirect to plain http at \"mirror.example.com\"; redirects go to https only"},
      {"http://127.0.0.1/r", "http://127.0.0.1.example.com/f",
       "http: refused a redirect to plain http at \"127.0.0.1.example.com\"; redirects go to https only"},
      {"http://127.0.0.1/r", "http://[::ffff:192.0.2.1]/f",
       "http: refused a redirect to plain http at \"::ffff:192.0.2.1\"; redirects go to https only"},
      {"https://github.com/r", "ftp://github.com/f", "http: refused a redirect to a \"ftp\" address"},
      {"https://github.com/r", "javascript://x/%0aalert(1)", "http: refused a redirect to a \"javascript\" address"},
      {"https://github.com/r", "data:text/plain,hi", "http: refused a redirect to an address that does not parse"},
      {"https://github.com/r", "not an address", "http: refused a redirect to an address that does not parse"},
  };
  for (const auto& c : cases) {
    const base::Error e = CheckRedirect(c.from, c.to);
    EXPECT_EQ(e ? e.Text() : "", c.refusal) << c.from << " -> " << c.to;
  }
}

TEST(HttpRedirect, CredentialsStayWithTheHostTheyWereMeantFor) {
  Server other([](const std::string&) { return Ok("other"); });
  const std::string otherBase = other.base();
  Server first([&](const std::string& path) {
    if (path == "/same") return Redirect("/elsewhere");
    if (path == "/elsewhere") return Redirect(otherBase + "/end");
    return Ok("?");
  });
  HttpRequest req = Get(first.base() + "/same");
  req.basicUser = "user";
  req.basicPassword = "secret";
  req.headers = {{"authorization", "Bearer token"}, {"Cookie", "c=1"}, {"Accept", "application/json"}};
  // Basic credentials are the Authorization header; both at once is not a
  // real request, so check each on its own.
  HttpRequest basic = req;
  basic.headers = {{"Accept", "application/json"}};
  HttpRequest bearer = req;
  bearer.basicUser.clear();
  for (const HttpRequest* r : {&basic, &bearer}) {
    const std::size_t before = first.heads().size();
    const std::size_t otherBefore = other.heads().size();
    ASSERT_EQ(Outcome(HttpDo(base::Context::Background(), *r)), "200 other");
    const auto heads = first.heads();
    ASSERT_EQ(heads.size(), before + 2);
    for (std::size_t i = before; i < heads.size(); ++i) {
      EXPECT_NE(Lower(heads[i]).find("\r\nauthorization: "), std::string::npos) << "same host keeps it:\n" << heads[i];
    }
    const auto there = other.heads();
    ASSERT_EQ(there.size(), otherBefore + 1);
    const std::string head = Lower(there.back());
    EXPECT_EQ(head.find("authorization"), std::string::npos) << head;
    EXPECT_EQ(head.find("cookie"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\naccept: application/json"), std::string::npos) << head;
  }
}

}  // namespace
}  // namespace tindrell::net
