// One attempt at adding a machine with a pairing code: the code and what is
// derived from it, the beacon, the checks on the machine's hello, the
// operator's confirmation and the record built from the machine's
// acknowledgement. Pair (pair.hpp) drives it over the relays; the add-machine
// screen reads AgentPK() and SASDigits() from its own thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "state/store.hpp"
#include "pairing/pairing.hpp"
#include "proto/bodies.hpp"
#include "proto/proto.hpp"

namespace tindrell::enroll {

enum class enrollState {
  enrollAwaitHello = 0,  // a valid hello is recorded without leaving this state
  enrollConfirmed = 1,   // accepted and pair.confirm built; waiting for pair.ack
  enrollPaired = 2,      // the machine acknowledged an accepted pairing
  enrollDeclined = 3,    // refused by the operator or by the machine
};

inline constexpr std::chrono::hours kDefaultCodeTTL{1};

class ClientEnroller {
 public:
  // ttl <= 0 means one hour; an empty clock means the system clock; an empty
  // random source means the system's.
  static base::Result<std::shared_ptr<ClientEnroller>> NewClientEnroller(
      std::string_view client_pk, std::string client_name, std::chrono::nanoseconds ttl = {},
      base::NowFunc now = nullptr, const pairing::RandomSource& rnd = nullptr);

  const pairing::Code& Code() const { return code_; }
  const std::string& PKRendezvous() const { return derived_.PKRendezvous; }
  const std::string& ClientPK() const { return client_pk_; }
  const std::string& ClientName() const { return client_name_; }

  base::WallTime Now() const { return now_(); }
  // True once more than the code's lifetime has passed since creation.
  bool Expired(base::WallTime at) const { return at - started_ > ttl_; }

  std::string AgentPK() const;
  std::string SASDigits() const;
  enrollState State() const;
  bool Done() const;

  base::Result<proto::Envelope> Beacon() const;
  // Checks a hello (author = its seal signer) and records it. Failures are
  // protocol errors; a later valid hello replaces the recorded one until
  // Confirm.
  base::Result<proto::PairHello> OnHello(const proto::Envelope* env, std::string_view author);
  base::Result<proto::Envelope> Confirm(bool accepted, bool skip_sas);
  // The new record when the machine accepted an accepted pairing; nullopt
  // for a declined one.
  base::Result<std::optional<state::PeerRecord>> OnAck(const proto::Envelope* env, std::string_view author);

 private:
  ClientEnroller() = default;

  std::string client_pk_;
  std::string client_name_;
  pairing::Code code_;
  pairing::Derived derived_;
  std::string nonce_c_;

  mutable std::mutex mu_;
  enrollState state_ = enrollState::enrollAwaitHello;
  std::string agent_pk_;
  std::string nonce_d_;
  std::string sas_;
  proto::PairHello hello_;
  base::WallTime started_;
  std::chrono::nanoseconds ttl_{kDefaultCodeTTL};
  base::NowFunc now_;
};

}  // namespace tindrell::enroll
