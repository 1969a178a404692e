// The C++ side of the nostr-tools cross-check.
//
//   wrap_interop gen OUT.json    writes gift wraps, NIP-44 payloads and signed
//                                events made by our code, for interop.mjs
//   wrap_interop check IN.json   opens and verifies what interop.mjs made
//                                with nostr-tools
//
// Keys are generated per run; they protect nothing.
#include <boost/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "base/context.hpp"
#include "base/hex.hpp"
#include "crypto/crypto.hpp"
#include "nostr/event.hpp"
#include "nostr/identity.hpp"
#include "nostr/wrap.hpp"
#include "proto/proto.hpp"

namespace json = boost::json;
using namespace tindrell;

namespace {

// Changed only in Check and read at the end of CheckFile, which turns them into the exit code.
int g_passed = 0, g_failed = 0;

void Check(bool ok, const std::string& what, const std::string& detail = {}) {
  if (ok) {
    ++g_passed;
    return;
  }
  ++g_failed;
  std::cout << "FAIL " << what << (detail.empty() ? "" : ": " + detail) << "\n";
}

std::string Hex(const crypto::Hash32& h) { return base::HexEncode(h.data(), h.size()); }

// Both directions must give the same key: Gen combines the sender's secret with the recipient's
// public key, CheckFile the recipient's secret with the sender's public key. A failure ends the
// process with 2, because the NIP-44 comparisons cannot run without the key.
crypto::Hash32 ConvKey(const nostr::Identity& me, const std::string& their_pub) {
  auto ck = crypto::Nip44ConversationKey(me.Secret(), *base::HexDecode(their_pub));
  if (!ck.ok()) {
    std::cerr << "conversation key: " << ck.error().Text() << "\n";
    std::exit(2);
  }
  return *ck;
}

// Exits instead of returning an error, so callers can use the identity straight away.
nostr::Identity MustIdentity(base::Result<nostr::Identity> r) {
  if (!r.ok()) {
    std::cerr << "identity: " << r.error().Text() << "\n";
    std::exit(2);
  }
  return *r;
}

// Whole copies of `unit` (never a split character) padded with 'x' to n bytes.
std::string Repeat(std::string_view unit, std::size_t n) {
  // n counts bytes, not characters. The loop never lets s grow beyond n, so the subtraction in the
  // padding step cannot wrap. A two-byte unit with n = 5 gives two copies and one 'x'. The unit
  // must not be empty, or the loop would never end.
  std::string s;
  while (s.size() + unit.size() <= n) s += unit;
  s.append(n - s.size(), 'x');
  return s;
}

// Text cases shared by events and NIP-44: every byte that JSON.stringify
// escapes, the line separators it leaves alone, and non-ASCII.
json::array TextCases() {
  // Built byte by byte because the first character is NUL, which would end a C string at once.
  // With 0x7f added, the text is 33 bytes long.
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  controls += "\x7f";
  // The unit mixes quotes, backslashes, control bytes and characters of two, three and four bytes,
  // so escaping and UTF-8 handling are exercised throughout a text of exactly 40000 bytes.
  const std::string big = Repeat("40 KB \"quoted\" \\ caf\u00e9 \u2028 \U0001F600 \t\n\x01", 40000);
  return json::array{
      "plain text",
      json::string(controls),
      "quote \" backslash \\ slash /",
      "line\u2028separator\u2029paragraph",
      "caf\u00e9 \u65e5\u672c\u8a9e \U0001F600 \u0080 \uffff",
      json::string(big),
  };
}

// Collects wraps, NIP-44 payloads and signed events in one JSON document, all made with the same
// two fresh identities. Any failure returns 2 before the file is opened, so a half-built document
// is never written.
int Gen(const std::string& path) {
  auto sender = std::make_shared<const nostr::Identity>(MustIdentity(nostr::NewIdentity()));
  auto recipient = MustIdentity(nostr::NewIdentity());
  const auto ctx = base::Context::Background();

  json::object out;
  out["sender_pk"] = sender->PublicKey();
  out["recipient_pk"] = recipient.PublicKey();
  // A throwaway key made for this run, so the peer can open the wraps.
  out["recipient_sec"] = recipient.SecretKeyHex();

  // The defaults let a case name only what it tests: without them every row would have to spell
  // out an empty rid, a zero seq and no proof of work.
  struct WrapCase {
    std::string name;
    std::string_view type;
    std::string body;
    std::string rid = {};
    std::int64_t seq = 0;
    int difficulty = 0;
  };
  // The largest body is exactly 32768 bytes: its opening part takes 9, its closing quote and brace
  // take 2, and Repeat fills the remaining 32768 - 11. In the raw string literals the backslashes
  // stay as written, so those bodies hold JSON escapes and not the control bytes themselves.
  const WrapCase cases[] = {
      {"unicode", proto::kTypeSysPing, "{\"text\":\"h\u00e9llo w\u00f6rld \u2014 \u65e5\u672c\u8a9e \U0001F600\"}"},
      {"control escapes", proto::kTypeExecRun, R"({"cmd":"a\u0001b\tc\nd\u001fe\"q\\"})"},
      {"line separators", proto::kTypeSysInfoOK, "{\"text\":\"raw \u2028 and \u2029 and escaped \\u2028\"}",
       "01HZZZZZZZZZZZZZZZZZZZZZZZ"},
      {"stream chunk", proto::kTypeStream, R"({"data":"AAEC"})", "01HZZZZZZZZZZZZZZZZZZZZZZY", 7},
      {"largest body", proto::kTypeFsWrite,
       "{\"data\":\"" + Repeat("x \u00e9\u2028\U0001F600", 32768 - 11) + "\"}"},
      {"proof of work", proto::kTypePairBeacon, R"({"n":1})", "", 0, 12},
  };
  json::array wraps;
  for (const auto& c : cases) {
    auto env = proto::NewEnvelope(c.type);
    env.Body = c.body;
    env.RID = c.rid;
    env.Seq = c.seq;
    // Validate yields a value only when something is wrong, so a true result is the error.
    // Checking here reports a bad case by name before it is wrapped.
    if (auto err = proto::Validate(env)) {
      std::cerr << c.name << ": " << err->Text() << "\n";
      return 2;
    }
    // The envelope's own timestamp is passed as the time, and the same env.TS is stored as "ts"
    // below, so the two can be compared.
    auto wrap = nostr::WrapPoW(ctx, sender, recipient.PublicKey(), 0, env, c.difficulty, base::FromUnixSeconds(env.TS));
    if (!wrap.ok()) {
      std::cerr << c.name << ": " << wrap.error().Text() << "\n";
      return 2;
    }
    json::object w;
    w["name"] = c.name;
    // The wrap is stored as a nested object, but the envelope next to it as a string. A string
    // keeps its exact bytes, which reparsing would not, as different escapes can mean the same
    // text.
    w["wrap"] = json::parse(wrap->ToJSON());
    w["envelope_json"] = *proto::MarshalEnvelope(env);
    w["kind"] = *proto::KindOf(env.Type);
    w["ts"] = env.TS;
    w["difficulty"] = c.difficulty;
    wraps.push_back(std::move(w));
  }
  out["wraps"] = std::move(wraps);

  const auto ck = ConvKey(*sender, recipient.PublicKey());
  // Written out separately so that a wrong key can be told apart from a wrong cipher step.
  out["nip44_conversation_key"] = Hex(ck);
  json::array nip44;
  json::array texts = TextCases();
  texts.push_back(json::string(Repeat("\u00e9", 65535)));  // the largest we encrypt
  for (const auto& t : texts) {
    const std::string plain(t.as_string());
    auto payload = crypto::Nip44Encrypt(plain, ck);
    if (!payload.ok()) {
      std::cerr << "nip44: " << payload.error().Text() << "\n";
      return 2;
    }
    nip44.push_back(json::object{{"plaintext", plain}, {"payload", *payload}});
  }
  out["nip44"] = std::move(nip44);

  json::array events;
  // The times start at a fixed value and rise by one per event: the six texts get 1700000000 to
  // 1700000005.
  std::int64_t created = 1700000000;
  for (const auto& t : TextCases()) {
    nostr::Event ev;
    ev.kind = 1;
    ev.created_at = created++;
    // The tags need care in serialising too: one value holds a quote, a backslash, a line
    // separator and a control byte, and the last tag is an empty list.
    ev.tags = {{"p", recipient.PublicKey()}, {"t", "tag \" \\ \u2028 \u00e9 \x01"}, {}};
    ev.content = std::string(t.as_string());
    // Signing has to come last, because the id and the signature cover the kind, time, tags and
    // content set above.
    nostr::Sign(ev, sender->Secret());
    // The serialised form is the text that gets hashed into the id. Storing it lets a differing id
    // be traced to the exact bytes.
    events.push_back(json::object{{"event", json::parse(ev.ToJSON())}, {"serialized", nostr::Serialize(ev)}});
  }
  out["events"] = std::move(events);

  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << json::serialize(out);
  if (!f) {
    std::cerr << "cannot write " << path << "\n";
    return 2;
  }
  std::cout << "wrote " << std::size(cases) << " wraps, " << out["nip44"].as_array().size()
            << " NIP-44 payloads, " << out["events"].as_array().size() << " events to " << path << "\n";
  return 0;
}

// Takes the recipient's part: it loads that secret from the file and opens what was addressed to
// it. An item that does not parse counts as a failure and the loop moves on, so one bad entry does
// not hide the others.
int CheckFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::cerr << "cannot read " << path << " (did the nostr-tools step run?)\n";
    return 2;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  const json::value doc = json::parse(ss.str());
  const auto str = [](const json::value& v) { return std::string(v.as_string()); };

  auto recipient = MustIdentity(nostr::IdentityFromHex(str(doc.at("recipient_sec"))));
  const std::string sender_pk = str(doc.at("sender_pk"));

  for (const auto& wv : doc.at("wraps").as_array()) {
    const std::string name = "wrap " + str(wv.at("name"));
    auto wrap = nostr::EventFromJSON(wv.at("wrap"));
    if (!wrap.ok()) {
      Check(false, name, wrap.error().Text());
      continue;
    }
    // The layers are opened down to the rumor first, apart from the full Unwrap below, so a fault
    // in the layering can be told from a rejected envelope. This also runs for wraps that are
    // expected to be refused, so their layers must still open.
    auto rumor = nostr::UnwrapRumor(recipient.Secret(), *wrap);
    Check(rumor.ok(), name + " layering", rumor.ok() ? "" : rumor.error().Text());
    if (rumor.ok()) {
      Check(rumor->content == str(wv.at("rumor_content")), name + " rumor content");
      Check(rumor->id == str(wv.at("rumor_id")), name + " rumor id", rumor->id);
    }
    auto v = nostr::Unwrap(&recipient, *wrap);
    if (const auto* want_err = wv.as_object().if_contains("expect_error")) {
      // The refusal must carry exactly the expected text. A wrap rejected for another reason is a
      // failure.
      Check(!v.ok() && v.error().Text() == str(*want_err), name + " refused",
            v.ok() ? "<ok>" : v.error().Text());
      continue;
    }
    if (!v.ok()) {
      Check(false, name + " unwrap", v.error().Text());
      continue;
    }
    Check(v->Author == sender_pk, name + " author");
    Check(v->Kind == wv.at("kind").as_int64(), name + " kind");
    Check(base::UnixSeconds(v->CreatedAt) == wv.at("ts").as_int64(), name + " created_at");
    Check(v->WrapID == wrap->id, name + " wrap id");
    Check(v->Envelope.Type == str(wv.at("type")), name + " type");
    Check(v->Envelope.ID == str(wv.at("id")), name + " envelope id");
    // The body is compared as raw text, so a change in escaping counts even if the JSON means the
    // same. The detail is cut to 80 bytes to keep a large body out of the output.
    Check(v->Envelope.Body == str(wv.at("body_json")), name + " body", v->Envelope.Body.substr(0, 80));
  }

  const auto ck = ConvKey(recipient, sender_pk);
  Check(Hex(ck) == str(doc.at("nip44_conversation_key")), "nip44 conversation key");
  for (const auto& nv : doc.at("nip44").as_array()) {
    const std::string plain = str(nv.at("plaintext"));
    auto got = crypto::Nip44Decrypt(str(nv.at("payload")), ck);
    // The label gives the length and not the text, since plaintexts may be very long or hold
    // control bytes.
    Check(got.ok() && *got == plain, "nip44 decrypt of " + std::to_string(plain.size()) + " bytes",
          got.ok() ? "plaintext differs" : got.error().Text());
  }

  for (const auto& ev_v : doc.at("events").as_array()) {
    auto ev = nostr::EventFromJSON(ev_v.at("event"));
    if (!ev.ok()) {
      Check(false, "event parse", ev.error().Text());
      continue;
    }
    const std::string what = "event of " + std::to_string(ev->content.size()) + " bytes";
    Check(nostr::Serialize(*ev) == str(ev_v.at("serialized")), what + " serialisation");
    // The id is computed again from the parsed fields and compared with the one the event carries,
    // so a wrong id is reported separately from a wrong signature.
    Check(nostr::ComputeID(*ev) == ev->id, what + " id");
    const auto err = nostr::CheckSignature(*ev);
    Check(err.ok(), what + " signature", err.ok() ? "" : err.Text());
  }

  std::cout << "wrap_interop check: " << g_passed << " passed, " << g_failed << " failed\n";
  return g_failed == 0 ? 0 : 1;
}

}  // namespace

// Exit codes: 0 for success, 1 when check found mismatches, 2 for wrong usage or when the work
// could not be done.
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "gen") return Gen(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "check") return CheckFile(argv[2]);
  std::cerr << "usage: wrap_interop gen OUT.json | check IN.json\n";
  return 2;
}
