// The envelope that carries every message between this client and an agent,
// its ids, the kind table, validation and the freshness rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "proto/errors.hpp"
#include "proto/json.hpp"

namespace tindrell::proto {

inline constexpr std::int64_t kProtocolVersion = 1;
inline constexpr std::size_t kMaxBodyBytes = 32768;
inline constexpr std::chrono::seconds kFreshWindow{300};

// Relay event kinds the message types are carried under.
inline constexpr int kKindPairing = 20100;
inline constexpr int kKindRequest = 20101;
inline constexpr int kKindResponse = 20102;
inline constexpr int kKindStream = 20103;
inline constexpr int kKindControl = 20104;
inline constexpr int kKindSignal = 20105;

// Message types.
inline constexpr std::string_view kTypePairBeacon = "pair.beacon";
inline constexpr std::string_view kTypePairHello = "pair.hello";
inline constexpr std::string_view kTypePairConfirm = "pair.confirm";
inline constexpr std::string_view kTypePairAck = "pair.ack";
inline constexpr std::string_view kTypeSysHello = "sys.hello";
inline constexpr std::string_view kTypeSysPing = "sys.ping";
inline constexpr std::string_view kTypeSysInfo = "sys.info";
inline constexpr std::string_view kTypeExecRun = "exec.run";
inline constexpr std::string_view kTypeFsStat = "fs.stat";
inline constexpr std::string_view kTypeFsRead = "fs.read";
inline constexpr std::string_view kTypeFsWrite = "fs.write";
inline constexpr std::string_view kTypeSvcList = "svc.list";
inline constexpr std::string_view kTypeSvcControl = "svc.control";
inline constexpr std::string_view kTypeAgentConfig = "agent.config";
inline constexpr std::string_view kTypeAgentRestart = "agent.restart";
inline constexpr std::string_view kTypeAgentUpdate = "agent.update";
inline constexpr std::string_view kTypeSysHelloOK = "sys.hello.ok";
inline constexpr std::string_view kTypeSysPong = "sys.pong";
inline constexpr std::string_view kTypeSysInfoOK = "sys.info.ok";
inline constexpr std::string_view kTypeExecResult = "exec.result";
inline constexpr std::string_view kTypeFsStatOK = "fs.stat.ok";
inline constexpr std::string_view kTypeFsReadOK = "fs.read.ok";
inline constexpr std::string_view kTypeFsWriteOK = "fs.write.ok";
inline constexpr std::string_view kTypeSvcListOK = "svc.list.ok";
inline constexpr std::string_view kTypeSvcControlOK = "svc.control.ok";
inline constexpr std::string_view kTypeAgentConfigOK = "agent.config.ok";
inline constexpr std::string_view kTypeError = "error";
inline constexpr std::string_view kTypeStream = "stream";
inline constexpr std::string_view kTypeExecCancel = "exec.cancel";
inline constexpr std::string_view kTypeAck = "ack";
inline constexpr std::string_view kTypeRTCOffer = "rtc.offer";
inline constexpr std::string_view kTypeRTCAnswer = "rtc.answer";
inline constexpr std::string_view kTypeRTCClose = "rtc.close";

// The relay event kind of a message type; nullopt for an unknown type.
std::optional<int> KindOf(std::string_view type);
// Types that must carry the id of the request they belong to.
bool RequiresRID(std::string_view type);
// The answers a plain request accepts: the eleven response-kind types.
bool IsResponseType(std::string_view type);

// ---- protocol clock ----------------------------------------------------------

// Replaces the clock behind NewID, NewEnvelope, Age and Fresh; an empty
// function restores the system clock. Safe to call from any thread.
void SetClock(base::NowFunc now);
base::WallTime Now();

// ---- ids ---------------------------------------------------------------------

// A new ULID: 48 bits of protocol-clock milliseconds and 80 random bits,
// 26 upper-case Crockford base-32 characters. A failing random source is an
// unrecoverable fault and ends the program.
std::string NewID();
// 26 Crockford base-32 characters (either case) whose first is at most '7'.
bool IsULID(std::string_view id);

// ---- envelope ------------------------------------------------------------------

struct Envelope {
  std::int64_t V = 0;
  std::string ID;
  std::string RID;   // omitted when empty
  std::string Type;
  std::int64_t TS = 0;
  std::int64_t Seq = 0;  // omitted when 0
  bool Fin = false;      // omitted when false
  std::string Body;      // the exact JSON text of the body (normally an object)

  // Replaces Body with the JSON form of `value` (a body record, an object or
  // a value). Fails with "proto: marshal body for <type quoted>: <cause>".
  template <class T>
  base::Error SetBody(const T& value) {
    auto text = json::Marshal(value);
    if (!text.ok()) return MarshalFailure(Type, text.error());
    Body = std::move(*text);
    return {};
  }

  // Reads Body into `target`. Returns an E_BAD_REQUEST record: "empty body",
  // or "body does not match schema for <type>" with detail `cause`.
  template <class T>
  std::optional<Error> DecodeBody(T& target) const {
    if (Body.empty()) return Error(kEBadRequest, "empty body");
    if (auto cause = json::Unmarshal(Body, target)) return SchemaMismatch(*cause);
    return std::nullopt;
  }

  std::optional<int> Kind() const { return KindOf(Type); }
  // |now - TS| on the protocol clock, saturating for absurd timestamps.
  std::chrono::nanoseconds Age() const;
  // Age() at most 300 s, either side of now.
  bool Fresh() const;

  static base::Error MarshalFailure(std::string_view type, const base::Error& cause);

 private:
  Error SchemaMismatch(const std::string& cause) const;
};

// A new envelope: V 1, a fresh ID, TS = protocol-clock seconds, Body "{}".
Envelope NewEnvelope(std::string_view type);
// The same with Body = JSON of `body`.
template <class T>
base::Result<Envelope> NewEnvelope(std::string_view type, const T& body) {
  Envelope env = NewEnvelope(type);
  if (auto err = env.SetBody(body)) return err;
  return env;
}

// The checks applied before an envelope is sealed, in order; the first
// failure is returned (never retryable), nullopt when the envelope is sound.
// A null pointer stands for "no envelope".
std::optional<Error> Validate(const Envelope* env);
inline std::optional<Error> Validate(const Envelope& env) { return Validate(&env); }

// Wire form. Keys in order v, id, rid, type, ts, seq, fin, body, with rid, seq
// and fin left out at their zero values; the body is spliced in verbatim and
// must be valid JSON (an empty body is written as null).
base::Result<std::string> MarshalEnvelope(const Envelope& env);
// Reads the wire form: keys matched without regard to case, unknown keys
// ignored, the body kept as the exact text of its value.
base::Result<Envelope> UnmarshalEnvelope(std::string_view text);

}  // namespace tindrell::proto
