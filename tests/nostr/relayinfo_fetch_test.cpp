// Reading a relay's information document over the relay client's own HTTP:
// what it asks for, and every way a server's answer can fail it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdio>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "nostr/relay.hpp"
#include "nostr/relayinfo.hpp"
#include "support/process.hpp"

namespace tindrell::nostr {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One HTTP server on 127.0.0.1 (port of the system's choosing) that answers
// every request with `reply` and records the request heads; with `reply`
// empty it reads the request and never answers, until the client leaves.
class Server {
 public:
  // Port 0 lets the system choose, so the real port is read back after the bind. The thread starts
  // last, in the body: the socket is then listening, and mu_ and heads_, which are declared after
  // thread_, already exist.
  explicit Server(std::string reply) : reply_(std::move(reply)), acceptor_(ioc_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Serve(); });
  }
  ~Server() {
    // Set before the poke, so that Serve finds it true when the accept returns and leaves without
    // recording that connection.
    stopping_ = true;
    // Wakes the blocking accept with one last connection.
    boost::system::error_code ec;
    tcp::socket poke(ioc_);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Returns a copy under the lock, so a test may call it while the server thread is still adding
  // heads.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  // Takes one connection at a time. Each socket closes at the end of its turn, which is how a
  // client sees the end of a reply that states no length.
  void Serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket conn(ioc_);
      acceptor_.accept(conn, ec);
      if (ec || stopping_) return;
      std::string head;
      char buf[4096];
      // A request may arrive in pieces, so reading goes on until the blank line that ends the
      // head. On a read error the part received so far is still recorded.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const auto n = conn.read_some(asio::buffer(buf), ec);
        if (ec) break;
        head.append(buf, n);
      }
      {
        std::lock_guard lock(mu_);
        // Recorded before any reply goes out, so a client that has its answer can count on its
        // head being here.
        heads_.push_back(head);
      }
      if (reply_.empty()) {
        conn.read_some(asio::buffer(buf), ec);  // the client closing ends it
      } else {
        asio::write(conn, asio::buffer(reply_), ec);
      }
    }
  }

  // Set before the thread starts and not changed afterwards, so Serve reads it without the lock.
  std::string reply_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
};

std::string Reply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/nostr+json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Sends the body as one chunk: its size in hex, the data, then the zero chunk that ends it. kDoc
// is 53 bytes, so its size line is "35". With no Content-Length, an oversized body can only be
// noticed while it is being read.
std::string Chunked(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

const std::string kDoc = R"({"name":"x","limitation":{"max_message_length":4096}})";

TEST(RelayInfoFetch, WhatTheServerAnswers) {
  // One byte over the limit; paired with the case of exactly kRelayInfoMax bytes, it pins the
  // limit as inclusive.
  const std::string big(kRelayInfoMax + 1, ' ');
  struct Case {
    const char* name;
    std::string reply;
    std::string body;  // expected; empty: an error
    std::string err;   // part of the expected error
  } cases[] = {
      {"a document", Reply("200 OK", kDoc), kDoc, ""},
      {"a chunked document", Chunked(kDoc), kDoc, ""},
      {"exactly the largest document", Reply("200 OK", std::string(kRelayInfoMax, ' ')), std::string(kRelayInfoMax, ' '), ""},
      {"one byte more", Reply("200 OK", big), "", "larger than 64 KiB"},
      {"one byte more, chunked", Chunked(big), "", "larger than 64 KiB"},
      {"not found", Reply("404 Not Found", kDoc), "", "HTTP 404"},
      {"a redirect is not followed", "HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n", "", "HTTP 301"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", "", "relay information: read:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s(c.reply);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
    auto got = FetchRelayInfo(ctx, s.url());
    cancel();
    // An empty body marks a case that must fail, with err as the text to find. For the redirect
    // that is the 301 itself, not whatever following its Location would give.
    if (c.body.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().Text().find(c.err), std::string::npos) << got.error().Text();
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.body);
    }
    // Exactly one request per fetch: a retry would add a second head. Being fatal, the check also
    // guards the index below.
    ASSERT_EQ(s.heads().size(), 1u);
    const auto head = s.heads()[0];
    // A search from position 0 that must match at 0 is a prefix test, so the request line has to
    // come first.
    EXPECT_EQ(head.rfind("GET / HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Accept: application/nostr+json\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Host: 127.0.0.1:"), std::string::npos) << head;
  }
}

// A server that takes the request and never answers holds the caller only
// as long as its context.
TEST(RelayInfoFetch, AServerThatNeverAnswersEndsWithTheContext) {
  Server s("");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Waits until the whole request head has been recorded, so the cancel lands while the client is
  // waiting for an answer and not while it connects. cancel is copied by an init capture because
  // lambdas before C++20 cannot capture a structured binding directly.
  std::thread stop([&, cancel = cancel] {
    while (s.heads().empty()) std::this_thread::yield();
    cancel();
  });
  auto got = FetchRelayInfo(ctx, s.url());
  stop.join();
  ASSERT_FALSE(got.ok());
}

TEST(RelayInfoFetch, OnlyHttpAddresses) {
  // The context has no deadline, so each of these has to be refused without waiting on one.
  // WebSocket addresses are refused too; callers convert them with RelayInfoURL first, as the last
  // test does.
  for (const char* url : {"ws://127.0.0.1:1/", "wss://example.com/", "ftp://example.com/", "not a url"}) {
    auto got = FetchRelayInfo(base::Context::Background(), url);
    EXPECT_FALSE(got.ok()) << url;
  }
  // The scheme is acceptable here, so the failure has to come from the connection attempt, and the
  // error has to say so.
  auto refused = FetchRelayInfo(base::Context::Background(), "http://127.0.0.1:1/");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("connect"), std::string::npos) << refused.error().Text();
}

// An https address goes through the relay connection's certificate checks:
// a server whose certificate no authority signed is refused in the TLS
// handshake, before anything is asked of it.
TEST(RelayInfoFetch, AnUntrustedCertificateIsRefused) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from a minute ago until an hour from now, so the dates are not what gets the certificate
  // refused.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject and the certificate's own key signs it, which makes it self-signed. All
  // fields must be set before the signing, which covers them.
  X509_set_issuer_name(cert, name);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  asio::ssl::context tls(asio::ssl::context::tls_server);
  ASSERT_EQ(SSL_CTX_use_certificate(tls.native_handle(), cert), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(tls.native_handle(), key), 1);
  // The TLS context holds its own references to both, so these can be released now.
  X509_free(cert);
  EVP_PKEY_free(key);

  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::atomic<bool> asked = false;
  std::thread server([&] {
    boost::system::error_code ec;
    tcp::socket sock(ioc);
    acceptor.accept(sock, ec);
    if (ec) return;
    asio::ssl::stream<tcp::socket> stream(std::move(sock), tls);
    // A client that rejects the certificate makes this handshake fail, or closes before sending
    // data; asked turns true only if request bytes arrive through the finished handshake.
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    char buf[1024];
    if (stream.read_some(asio::buffer(buf), ec) > 0) asked = true;
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto got = FetchRelayInfo(ctx, "https://127.0.0.1:" + std::to_string(port) + "/");
  cancel();
  // Joined before the assertions: a fatal one returns early, and destroying a joinable thread ends
  // the process. The thread also uses locals of this test by reference.
  server.join();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Text().find("relay information: tls:"), std::string::npos) << got.error().Text();
  EXPECT_FALSE(asked);
}

// The document as the test relay serves it, from the relay's own address.
TEST(RelayInfoFetch, ReadsTheDocumentTheRelayServes) {
  if (auto missing = testsupport::MissingNodePeers("relay"); !missing.empty()) GTEST_SKIP() << missing;
  testsupport::Relay relay;
  // Both options must come back through the parsed document: 4096 as maxMessageLength and --auth
  // as authRequired.
  ASSERT_TRUE(relay.Start(0, {"--info-max-message", "4096", "--auth"})) << relay.Output();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto doc = FetchRelayInfo(ctx, RelayInfoURL(relay.url()));
  cancel();
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  auto info = ParseRelayInfo(*doc);
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->maxMessageLength, 4096);
  EXPECT_TRUE(info->authRequired);
}

}  // namespace
}  // namespace tindrell::nostr
