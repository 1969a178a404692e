// The C++ side of the backup cross-check with Node's own crypto and
// nostr-tools' NIP-49:
//
//   backup_interop gen CPP.json    a backup written by our export, with what
//                                  it must hold, for backup_interop.mjs
//   backup_interop check NODE.json imports every file and key the Node side
//                                  wrote and compares what comes out
//
// Prints "N passed, N failed" and exits non-zero on any failure.
#include <boost/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "state/backup.hpp"
#include "nostr/identity.hpp"

namespace json = boost::json;
using namespace tindrell;

namespace {

// Check alone changes these two counters; main turns a nonzero `failed` into exit code 1.
int passed = 0;
int failed = 0;

// A mismatch is printed and counted, not thrown, so the checks after it still run.
void Check(bool ok, const std::string& what, const std::string& detail = "") {
  if (ok) {
    ++passed;
    return;
  }
  ++failed;
  std::cout << "FAIL " << what << (detail.empty() ? "" : ": " + detail) << "\n";
}

state::PeerRecord Machine(const std::string& pk, const std::string& name, const std::string& at) {
  state::PeerRecord r;
  r.schema = 1;
  r.peer_pubkey = pk;
  r.name = name;
  r.role = "agent";
  r.paired_at = at;
  r.proto_version = 1;
  r.capabilities = {"exec.run", "proxy"};
  r.last_seen = at;
  r.tags = {"lab"};
  r.availability = "always";
  return r;
}

// schema, role, proto_version and last_seen are left out, so the expected data says nothing about
// them. Both arrays start empty, so a record without capabilities yields [] and not null.
json::object PeerJSON(const state::PeerRecord& r) {
  json::array caps, tags;
  for (const auto& c : r.capabilities) caps.emplace_back(c);
  for (const auto& t : r.tags) tags.emplace_back(t);
  return json::object{{"peer_pubkey", r.peer_pubkey}, {"name", r.name}, {"paired_at", r.paired_at},
                      {"capabilities", caps}, {"tags", tags}, {"availability", r.availability}};
}

int Gen(const std::string& path) {
  auto id = nostr::NewIdentity();
  if (!id) return 1;
  // The third announced no capabilities: still a list in the file.
  state::PeerRecord quiet = Machine(std::string(64, 'c'), "quiet box", "2026-01-03T00:00:00Z");
  quiet.capabilities.clear();
  // The second name has letters and a dash outside ASCII, so a wrong text encoding on either side
  // shows up as a changed name.
  const std::vector<state::PeerRecord> peers = {
      Machine(std::string(64, 'a'), "build box", "2026-01-01T00:00:00Z"),
      Machine(std::string(64, 'b'), "nás — ünïcode", "2026-01-02T00:00:00Z"),
      quiet,
  };
  const std::map<std::string, std::string> settings = {{"clientName", "Desk"}, {"machineListSync", "false"}};
  // The trailing space belongs to the passphrase: a side that trims it would use a different one.
  const std::string pass = "horse battery ";
  auto doc = state::ExportBundleWithSettings(*id, &peers, {"wss://relay.example.com"}, settings, pass);
  if (!doc) {
    std::cerr << doc.error().Text() << "\n";
    return 1;
  }
  // And an account without machines: its list is [] as well.
  const std::vector<state::PeerRecord> none;
  // A pointer to an empty list, not a null pointer. Identity and passphrase are the same as above,
  // so the one nsec and passphrase in the output serve both backups.
  auto empty = state::ExportBundleWithSettings(*id, &none, {}, {}, pass);
  if (!empty) {
    std::cerr << empty.error().Text() << "\n";
    return 1;
  }
  json::array jp;
  for (const auto& r : peers) jp.emplace_back(PeerJSON(r));
  json::object s;
  for (const auto& [k, v] : settings) s[k] = v;
  // The expected values come from what went into the export, not from reading the backup back, so
  // a field the export lost still shows as a difference.
  json::object out{{"backup", *doc}, {"backup_without_machines", *empty}, {"passphrase", pass}, {"nsec", *id->Nsec()}, {"peers", jp},
                   {"settings", s}, {"relays", json::array{"wss://relay.example.com"}}};
  std::ofstream(path) << json::serialize(out);
  return 0;
}

std::string Str(const json::value& v) { return std::string(v.as_string()); }

void Expect(const json::object& c, const std::string& what) {
  const std::string input = Str(c.at("input"));
  const std::string pass = Str(c.at("passphrase"));
  auto r = state::Import(input, pass);
  if (!r) {
    Check(false, what, r.error().Text());
    return;
  }
  // Secrets are compared through their public keys. Testing `want` first keeps a secret_hex that
  // gives no identity from being dereferenced; the check then fails.
  auto want = nostr::IdentityFromHex(Str(c.at("secret_hex")));
  Check(want && r->Identity->PublicKey() == want->PublicKey(), what + ": key");
  const auto& peers = c.at("peers").as_array();
  Check(r->Peers.size() == peers.size(), what + ": machine count");
  // Stops at the shorter list: with 3 machines expected and 2 imported, the count check fails and
  // indexes 0 and 1 are still compared. Entries are matched by index, so order matters.
  for (std::size_t i = 0; i < peers.size() && i < r->Peers.size(); ++i) {
    const auto& p = peers[i].as_object();
    Check(r->Peers[i].peer_pubkey == Str(p.at("peer_pubkey")) && r->Peers[i].name == Str(p.at("name")) &&
              r->Peers[i].paired_at == Str(p.at("paired_at")),
          what + ": machine " + std::to_string(i));
  }
  // Whole maps are compared, so an extra setting fails just as a missing or changed one does.
  std::map<std::string, std::string> settings;
  for (const auto& [k, v] : c.at("settings").as_object()) settings[std::string(k)] = Str(v);
  Check(r->Settings == settings, what + ": settings");
  // The same input with a wrong passphrase is refused, where one is needed.
  if (!pass.empty()) Check(!state::Import(input, pass + "x").ok(), what + ": wrong passphrase refused");
}

int CheckNode(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  const json::value doc = json::parse(ss.str());
  for (const auto& c : doc.at("cases").as_array()) {
    const auto& o = c.as_object();
    Expect(o, Str(o.at("what")));
  }
  // Zero means the cases were run, not that they passed; main judges that by `failed`.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: backup_interop gen CPP.json | check NODE.json\n";
    return 2;
  }
  const std::string mode = argv[1];
  // Stays 2 for a mode that is neither gen nor check, the same code as for a wrong argument count.
  int rc = 2;
  if (mode == "gen") rc = Gen(argv[2]);
  if (mode == "check") rc = CheckNode(argv[2]);
  if (rc != 0) return rc;
  if (mode == "check") {
    std::printf("backup interop (C++ side): %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
  }
  return 0;
}
