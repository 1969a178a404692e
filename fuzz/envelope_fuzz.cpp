// Feeds arbitrary text to the envelope reader and the body of every message
// type to its record, as the session reads what an agent sends. Whatever is
// accepted must survive being written and read again unchanged: the second
// write equals the first, so a record never drifts between hops.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "proto/bodies.hpp"
#include "proto/errors.hpp"
#include "proto/proto.hpp"

namespace {

using namespace tindrell;

// Equal JSON texts, except that a floating-point number may move by a unit
// in its last place: Boost.JSON 1.81 reads some long decimals (such as
// 122222222222222222222222) a unit off, so a double inside an error's free
// "detail" object can drift by that much at each hop.
bool SameJSON(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    const double x = a.get_double(), y = b.get_double();
    return x == y || std::fabs(x - y) <= std::fabs(x) * 4 * std::numeric_limits<double>::epsilon();
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &p = a.get_array(), &q = b.get_array();
    if (p.size() != q.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (!SameJSON(p[i], q[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto &p = a.get_object(), &q = b.get_object();
    if (p.size() != q.size()) return false;
    for (auto i = p.begin(), j = q.begin(); i != p.end(); ++i, ++j) {
      if (i->key() != j->key() || !SameJSON(i->value(), j->value())) return false;
    }
    return true;
  }
  return a == b;
}

bool SameText(const std::string& a, const std::string& b) {
  if (a == b) return true;
  boost::json::parse_options opt;
  opt.max_depth = proto::json::kMaxDepth + 1;
  boost::system::error_code ea, eb;
  const auto x = boost::json::parse(a, ea, {}, opt), y = boost::json::parse(b, eb, {}, opt);
  return !ea && !eb && SameJSON(x, y);
}

template <class T>
void BodyRoundTrip(const proto::Envelope& env) {
  T first{};
  if (env.DecodeBody(first)) return;
  auto once = proto::json::Marshal(first);
  if (!once) return;  // nothing a JSON text can hold fails to write, but do not insist
  T second{};
  if (proto::json::Unmarshal(*once, second)) std::abort();  // our own output refused
  auto twice = proto::json::Marshal(second);
  if (!twice || !SameText(*once, *twice)) std::abort();
}

// The record a body of this type is read into; unknown types are read as
// one chosen by the input, so every record meets every shape of text.
using BodyCheck = void (*)(const proto::Envelope&);
struct TypedBody {
  std::string_view type;
  BodyCheck check;
};
constexpr TypedBody kBodies[] = {
    {proto::kTypeSysHello, BodyRoundTrip<proto::SysHello>},
    {proto::kTypeSysHelloOK, BodyRoundTrip<proto::SysHelloOK>},
    {proto::kTypeSysPing, BodyRoundTrip<proto::SysPing>},
    {proto::kTypeSysPong, BodyRoundTrip<proto::SysPong>},
    {proto::kTypeSysInfo, BodyRoundTrip<proto::SysInfo>},
    {proto::kTypeSysInfoOK, BodyRoundTrip<proto::SysInfoOK>},
    {proto::kTypeFsStat, BodyRoundTrip<proto::FsStat>},
    {proto::kTypeFsStatOK, BodyRoundTrip<proto::FsStatOK>},
    {proto::kTypeFsRead, BodyRoundTrip<proto::FsRead>},
    {proto::kTypeFsReadOK, BodyRoundTrip<proto::FsReadOK>},
    {proto::kTypeFsWrite, BodyRoundTrip<proto::FsWrite>},
    {proto::kTypeFsWriteOK, BodyRoundTrip<proto::FsWriteOK>},
    {proto::kTypeSvcList, BodyRoundTrip<proto::SvcList>},
    {proto::kTypeSvcListOK, BodyRoundTrip<proto::SvcListOK>},
    {proto::kTypeSvcControl, BodyRoundTrip<proto::SvcControl>},
    {proto::kTypeSvcControlOK, BodyRoundTrip<proto::SvcControlOK>},
    {proto::kTypeAgentConfig, BodyRoundTrip<proto::AgentConfig>},
    {proto::kTypeAgentConfigOK, BodyRoundTrip<proto::AgentConfigOK>},
    {proto::kTypeExecRun, BodyRoundTrip<proto::ExecRequest>},
    {proto::kTypeStream, BodyRoundTrip<proto::StreamChunk>},
    {proto::kTypeExecResult, BodyRoundTrip<proto::ExecResult>},
    {proto::kTypeAck, BodyRoundTrip<proto::Ack>},
    {proto::kTypeExecCancel, BodyRoundTrip<proto::ExecCancel>},
    {proto::kTypePairBeacon, BodyRoundTrip<proto::PairBeacon>},
    {proto::kTypePairHello, BodyRoundTrip<proto::PairHello>},
    {proto::kTypePairConfirm, BodyRoundTrip<proto::PairConfirm>},
    {proto::kTypePairAck, BodyRoundTrip<proto::PairAck>},
    {proto::kTypeRTCOffer, BodyRoundTrip<proto::RTCOffer>},
    {proto::kTypeRTCAnswer, BodyRoundTrip<proto::RTCAnswer>},
    {proto::kTypeRTCClose, BodyRoundTrip<proto::RTCClose>},
    {proto::kTypeError, BodyRoundTrip<proto::Error>},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto env = proto::UnmarshalEnvelope(text);
  if (!env) return 0;

  (void)proto::Validate(*env);
  (void)env->Fresh();
  (void)env->Kind();

  BodyCheck check = nullptr;
  for (const auto& b : kBodies) {
    if (b.type == env->Type) check = b.check;
  }
  if (check == nullptr) check = kBodies[size % std::size(kBodies)].check;
  check(*env);

  // The envelope itself: written, read back, written again to the same text.
  auto once = proto::MarshalEnvelope(*env);
  if (!once) return 0;  // a body that is not JSON text is refused on writing
  auto back = proto::UnmarshalEnvelope(*once);
  if (!back) std::abort();
  if (back->V != env->V || back->ID != env->ID || back->RID != env->RID || back->Type != env->Type ||
      back->TS != env->TS || back->Seq != env->Seq || back->Fin != env->Fin) {
    std::abort();
  }
  auto twice = proto::MarshalEnvelope(*back);
  if (!twice || *twice != *once) std::abort();
  return 0;
}
