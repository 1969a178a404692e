// One of the two processes of the shared-state tests: it changes the state
// directory through the same calls the app and tindrell-cli make, as fast as
// it can, while its twin does the same. Every failed call is printed; the
// exit code is 0 only when every call succeeded and every check held.
//
//   state_hammer mixed DIR PROC   the plan's mixed changes as process PROC (0 or 1)
//   state_hammer import DIR       imports kImports accounts one after another
//   state_hammer touch DIR        records answers of whatever machines are stored
//                                 until the importer is done
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "activity/activity.hpp"
#include "appmodel/approvals/approvals.hpp"
#include "base/utf8path.hpp"
#include "state/accountimport.hpp"
#include "state/settings.hpp"
#include "state/store.hpp"
#include "nostr/identity.hpp"
#include "platform/fs.hpp"
#include "tunnel/forwards.hpp"
#include "plan.hpp"

using namespace tindrell;

namespace {

int failures = 0;

void Fail(const std::string& what) {
  ++failures;
  std::fprintf(stderr, "state_hammer: %s\n", what.c_str());
}

bool Exists(const std::string& dir, const std::string& name) {
  std::error_code ec;
  return std::filesystem::exists(base::PathFromUtf8(state::JoinPath(dir, name)), ec);
}

// Both processes start their work together, or the first could be done
// before the second has started.
void Meet(const std::string& dir, int proc) {
  if (base::Error e = platform::WriteFilePrivate(state::JoinPath(dir, "ready-" + std::to_string(proc)), "")) {
    Fail("ready file: " + e.Text());
    return;
  }
  while (!Exists(dir, "ready-" + std::to_string(1 - proc))) std::this_thread::yield();
}

state::PeerRecord Machine(const std::string& key, const std::string& name) {
  state::PeerRecord r;
  r.peer_pubkey = key;
  r.name = name;
  r.role = "agent";
  return r;
}

int Mixed(const std::string& dir, int proc) {
  auto store = state::OpenStore(dir);
  if (!store) {
    Fail("open: " + store.error().Text());
    return 1;
  }
  // Opened once and kept, as the app keeps them for the whole run.
  auto forwards = tunnel::newForwardStore(dir);
  auto pins = tunnel::newPortPins(dir);
  app::approvalInbox inbox;
  inbox.load(dir);
  activity::Log log(dir, nullptr, hammer::kActivityRotateBytes);

  Meet(dir, proc);
  for (int i = 0; i < hammer::kOpsPerProcess; ++i) {
    const std::string at = "p" + std::to_string(proc) + " op " + std::to_string(i) + ": ";
    switch (hammer::OpAt(i)) {
      case hammer::Op::AddMachine:
        if (base::Error e = (*store)->AddPeer(Machine(hammer::MachineKey(proc, i), "m" + std::to_string(i)))) {
          Fail(at + "add machine: " + e.Text());
        }
        break;
      case hammer::Op::TouchMachine:
        // The machine the previous op added.
        if (base::Error e = (*store)->TouchPeer(hammer::MachineKey(proc, i - 1), hammer::TouchTime(proc, i))) {
          Fail(at + "touch: " + e.Text());
        }
        break;
      case hammer::Op::Setting:
        if (base::Error e = state::updateClientSettings(
                dir, [&](state::Settings& s) {
                  s[hammer::SettingKey(proc, i)] = std::to_string(i);
                  return base::Error();
                })) {
          Fail(at + "setting: " + e.Text());
        }
        break;
      case hammer::Op::Forward: {
        tunnel::customForward f{hammer::ForwardName(i), 20000 + i, "127.0.0.1", 22};
        if (std::string why = forwards->add(hammer::ForwardMachine(proc, i), f); !why.empty()) {
          Fail(at + "forward: " + why);
        }
        break;
      }
      case hammer::Op::PortPin:
        if (std::string why = pins->set(hammer::PinMachine(proc), hammer::PinName(i), hammer::PinPort(proc, i));
            !why.empty()) {
          Fail(at + "port pin: " + why);
        }
        break;
      case hammer::Op::Refusal: {
        enroll::PendingApproval a;
        a.Hello.device_pk = hammer::RefusedKey(proc, i);
        if (base::Error e = inbox.finish(false, a)) Fail(at + "refusal: " + e.Text());
        break;
      }
      case hammer::Op::Activity: {
        activity::Entry e;
        e.action = std::string(activity::action::kRun);
        e.detail = hammer::ActivityDetail(proc, i);
        e.result = "exit 0";
        if (base::Error err = log.Append(e)) Fail(at + "activity: " + err.Text());
        break;
      }
    }
  }
  return failures == 0 ? 0 : 1;
}

// After each import the directory must hold the new key with exactly its
// machines: the toucher never adds one, so any other account's machine is
// an old list written back over the new one.
void CheckAccount(state::Store& store, const std::string& key, const std::string& when) {
  auto id = store.Identity();
  if (!id) {
    Fail(when + ": identity: " + id.error().Text());
    return;
  }
  if (id->PublicKey() != key) Fail(when + ": the key is " + id->PublicKey() + ", not the one imported");
  auto peers = store.Peers();
  if (!peers) {
    Fail(when + ": machines: " + peers.error().Text());
    return;
  }
  int own = 0;
  for (const auto& r : *peers) {
    if (r.name.rfind(hammer::ImportedName(key, 0).substr(0, 20), 0) == 0) {
      ++own;
    } else {
      Fail(when + ": machine " + r.name + " of another account is stored beside " + key.substr(0, 12));
    }
  }
  if (own != hammer::kMachinesPerImport) {
    Fail(when + ": " + std::to_string(own) + " of the " + std::to_string(hammer::kMachinesPerImport) +
         " imported machines are stored");
  }
}

int Import(const std::string& dir) {
  auto store = state::OpenStore(dir);
  if (!store) {
    Fail("open: " + store.error().Text());
    return 1;
  }
  Meet(dir, 0);
  for (int k = 0; k < hammer::kImports; ++k) {
    auto id = nostr::NewIdentity();
    if (!id) {
      Fail("new identity: " + id.error().Text());
      break;
    }
    state::ImportResult result;
    result.Identity = std::make_shared<const nostr::Identity>(*id);
    for (int j = 0; j < hammer::kMachinesPerImport; ++j) {
      state::PeerRecord r = Machine(hammer::ImportedKey(k, j), hammer::ImportedName(id->PublicKey(), j));
      r.schema = 1;
      r.proto_version = 1;
      r.paired_at = "2026-01-01T00:00:0" + std::to_string(j) + "Z";
      r.last_seen = r.paired_at;
      result.Peers.push_back(std::move(r));
    }
    const std::string when = "import " + std::to_string(k);
    if (base::Error e = state::applyImport(**store, result, state::ImportScope::Everything)) {
      Fail(when + ": " + e.Text());
      continue;
    }
    CheckAccount(**store, id->PublicKey(), when);
  }
  if (base::Error e = platform::WriteFilePrivate(state::JoinPath(dir, "imports-done"), "")) Fail("done: " + e.Text());
  return failures == 0 ? 0 : 1;
}

int Touch(const std::string& dir) {
  auto store = state::OpenStore(dir);
  if (!store) {
    Fail("open: " + store.error().Text());
    return 1;
  }
  Meet(dir, 1);
  int n = 0;
  while (!Exists(dir, "imports-done")) {
    auto peers = (*store)->Peers();
    if (!peers) {
      Fail("machines: " + peers.error().Text());
      continue;
    }
    if (peers->empty()) continue;
    const auto& r = (*peers)[static_cast<std::size_t>(n) % peers->size()];
    // A machine that left with its account meanwhile is not found: that is
    // the store refusing to write back the old list, as it must.
    base::Error e = n % 2 == 0 ? (*store)->TouchPeer(r.peer_pubkey, hammer::TouchTime(1, n))
                               : (*store)->RememberAvailability(r.peer_pubkey, n % 4 == 1 ? "always" : "signed-in");
    if (e && !e.Is(state::kNotFound)) Fail("touch: " + e.Text());
    ++n;
  }
  std::printf("state_hammer: %d answers recorded\n", n);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "mixed" && argc == 4) return Mixed(argv[2], std::atoi(argv[3]));
  if (mode == "import" && argc == 3) return Import(argv[2]);
  if (mode == "touch" && argc == 3) return Touch(argv[2]);
  std::fprintf(stderr, "usage: state_hammer mixed DIR PROC | import DIR | touch DIR\n");
  return 2;
}
