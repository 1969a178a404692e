/*
 * Tests the message envelope: how it is created, validated, aged against a clock, and written to
 * and read from JSON, together with the error record that validation and body decoding return. The
 * body is held as raw JSON text inside the envelope, so several checks compare it byte for byte.
 * Many tests start from the valid envelope made by Good() and change one or two fields. Tests that
 * depend on the time use ClockTest, which swaps a shared clock and so must put it back. Validate
 * and DecodeBody return an optional error, where empty means success; calls that yield a value are
 * checked with ok().
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/clock.hpp"
#include "proto/bodies.hpp"
#include "proto/proto.hpp"

using namespace tindrell;
using proto::Envelope;

namespace {

constexpr const char* kULID = "01HZX3K5Q7V9W2Y4A6C8E0G1J3";

// Pins the protocol clock for one test.
class ClockTest : public ::testing::Test {
 protected:
  // The installed function follows this fixture's clock, so a later Set or Advance in a test takes
  // effect at once.
  void SetUp() override { proto::SetClock(clock.Func()); }
  // The clock member is destroyed after the test, so the shared function that reads it must be
  // withdrawn first.
  void TearDown() override { proto::SetClock(nullptr); }
  base::ManualClock clock{base::FromUnixSeconds(1'700'000'000)};
};

// Passes Validate as it stands for a type that needs no rid; Good("exec.result") still needs one.
// The timestamp equals the starting time of ClockTest, so the envelope is fresh there.
Envelope Good(std::string type = "sys.ping") {
  Envelope e;
  e.V = 1;
  e.ID = kULID;
  e.Type = std::move(type);
  e.TS = 1'700'000'000;
  e.Body = "{}";
  return e;
}

TEST_F(ClockTest, NewEnvelopeFillsFieldsAndPassesValidate) {
  // The extra 123 ms separate the two uses of the time: TS keeps whole seconds, while the id keeps
  // milliseconds.
  clock.Set(base::WallTime(std::chrono::milliseconds(1'700'000'000'123)));
  Envelope e = proto::NewEnvelope("sys.info");
  EXPECT_EQ(e.V, 1);
  EXPECT_EQ(e.Type, "sys.info");
  EXPECT_EQ(e.TS, 1'700'000'000);
  EXPECT_EQ(e.Body, "{}");
  EXPECT_TRUE(e.RID.empty());
  EXPECT_EQ(e.Seq, 0);
  EXPECT_FALSE(proto::Validate(e).has_value());

  // The id's first ten characters are the clock's milliseconds.
  ASSERT_TRUE(proto::IsULID(e.ID));
  // Each character adds five bits: the value so far is multiplied by 32 and the character's
  // position in the alphabet is added. After "01" the value is 0 * 32 + 1 = 1. The alphabet holds
  // upper case only, so this relies on NewID writing upper case.
  std::uint64_t ms = 0;
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  for (int i = 0; i < 10; ++i) ms = ms * 32 + alphabet.find(e.ID[i]);
  EXPECT_EQ(ms, 1'700'000'000'123u);
}

TEST_F(ClockTest, NewEnvelopeWithBodyRecord) {
  auto e = proto::NewEnvelope("sys.ping", proto::SysPing{"0011223344556677"});
  ASSERT_TRUE(e.ok()) << e.error().Text();
  EXPECT_EQ(e->Body, R"({"nonce":"0011223344556677"})");
  EXPECT_FALSE(proto::Validate(*e).has_value());
}

TEST(Envelope, IdsAreDistinctUpperCaseULIDs) {
  // Many of these ids can fall in the same millisecond, so they can differ only through the
  // sixteen characters after the time part.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = proto::NewID();
    ASSERT_EQ(id.size(), 26u);
    ASSERT_TRUE(proto::IsULID(id)) << id;
    for (char c : id) ASSERT_FALSE(c >= 'a' && c <= 'z') << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Envelope, IsULID) {
  // 26 characters of five bits make 130 bits, two more than a ULID has. The first character may
  // therefore hold only three bits, 0 to 7: an id of 7 followed by Z's is the largest, and one
  // starting with 8 does not fit. The letters I, L, O and U are not in the alphabet.
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {kULID, true},
      {"01hzx3k5q7v9w2y4a6c8e0g1j3", true},  // lower case is accepted
      {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", true},  // largest value
      {"81HZX3K5Q7V9W2Y4A6C8E0G1J3", false},  // overflows 128 bits
      {"01HZX3K5Q7V9W2Y4A6C8E0G1J", false},   // 25 characters
      {"01HZX3K5Q7V9W2Y4A6C8E0G1J3A", false},
      {"01HZX3K5Q7V9W2Y4A6C8E0G1JU", false},  // U is not Crockford
      {"01HZX3K5Q7V9W2Y4A6C8E0G1JI", false},
      {"01HZX3K5Q7V9W2Y4A6C8E0G1J-", false},
  };
  for (const auto& c : cases) EXPECT_EQ(proto::IsULID(c.id), c.ok) << c.id;
}

TEST(Envelope, KindTable) {
  // The kind follows from the whole type name, not from its prefix or suffix: "ack" is 20104 but
  // "pair.ack" is 20100, and "sys.hello" differs from "sys.hello.ok".
  const std::pair<const char*, int> known[] = {
      {"pair.beacon", 20100}, {"pair.ack", 20100},       {"sys.hello", 20101},   {"agent.update", 20101},
      {"exec.run", 20101},    {"sys.hello.ok", 20102},   {"error", 20102},       {"agent.config.ok", 20102},
      {"stream", 20103},      {"exec.cancel", 20104},    {"ack", 20104},         {"rtc.offer", 20105},
      {"rtc.close", 20105},
  };
  for (const auto& [type, kind] : known) {
    Envelope e = Good(type);
    EXPECT_EQ(e.Kind(), std::optional<int>(kind)) << type;
  }
  EXPECT_FALSE(proto::KindOf("sys.reboot").has_value());
  // Types are matched with their case, although the JSON keys of an envelope are not.
  EXPECT_FALSE(proto::KindOf("SYS.PING").has_value());
  int responses = 0;
  for (auto t : {"sys.hello.ok", "sys.pong", "sys.info.ok", "exec.result", "fs.stat.ok", "fs.read.ok", "fs.write.ok",
                 "svc.list.ok", "svc.control.ok", "agent.config.ok", "error"}) {
    // Each true adds 1, so a total of 11 means that all eleven types were recognised.
    responses += proto::IsResponseType(t);
  }
  EXPECT_EQ(responses, 11);
  EXPECT_FALSE(proto::IsResponseType("stream"));
}

// mutate is a plain function pointer, so the lambdas in the table cannot capture anything.
struct ValidateCase {
  const char* name;
  void (*mutate)(Envelope&);
  proto::ErrorCode code;
  std::string message;
};

TEST(Validate, StepsInOrder) {
  // Several cases break two things at once, and the expected message shows which check runs first.
  // Clearing both id and type must report "missing id", for example. Together they fix the order:
  // version, id, type, ts, seq, rid, body. Moving a check changes which error a sender gets for a
  // message with several faults.
  const ValidateCase cases[] = {
      {"version first, even without id", [](Envelope& e) { e.V = 2; e.ID.clear(); }, proto::kEVersion,
       "unsupported protocol version 2"},
      {"missing id", [](Envelope& e) { e.ID.clear(); e.Type.clear(); }, proto::kEBadRequest, "missing id"},
      {"id starting with 8", [](Envelope& e) { e.ID[0] = '8'; e.Type.clear(); }, proto::kEBadRequest,
       "id is not a ULID"},
      {"missing type", [](Envelope& e) { e.Type.clear(); e.TS = 0; }, proto::kEBadRequest, "missing type"},
      {"unknown type", [](Envelope& e) { e.Type = "sys.reboot"; e.TS = 0; }, proto::kEUnknownMethod,
       "unknown type \"sys.reboot\""},
      {"zero ts", [](Envelope& e) { e.TS = 0; e.Seq = -1; }, proto::kEBadRequest, "missing ts"},
      {"negative ts", [](Envelope& e) { e.TS = -5; }, proto::kEBadRequest, "missing ts"},
      {"negative seq", [](Envelope& e) { e.Seq = -1; e.Body.clear(); }, proto::kEBadRequest, "negative seq"},
      {"exec.result without rid", [](Envelope& e) { e.Type = "exec.result"; e.Body.clear(); }, proto::kEBadRequest,
       "type \"exec.result\" requires rid"},
      {"ack without rid", [](Envelope& e) { e.Type = "ack"; }, proto::kEBadRequest, "type \"ack\" requires rid"},
      {"missing body", [](Envelope& e) { e.Body.clear(); }, proto::kEBadRequest, "missing body"},
      {"array body", [](Envelope& e) { e.Body = "[1,2]"; }, proto::kEBadRequest, "body is not a JSON object"},
      {"broken body", [](Envelope& e) { e.Body = "{\"a\":"; }, proto::kEBadRequest, "body is not a JSON object"},
      {"text body", [](Envelope& e) { e.Body = "\"{}\""; }, proto::kEBadRequest, "body is not a JSON object"},
      {"null body", [](Envelope& e) { e.Body = "null"; }, proto::kEBadRequest, "body is null"},
  };
  for (const auto& c : cases) {
    // A fresh envelope for each case keeps one mutation from leaking into the next.
    Envelope e = Good();
    c.mutate(e);
    auto err = proto::Validate(e);
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->Code, c.code) << c.name;
    EXPECT_EQ(err->Message, c.message) << c.name;
    EXPECT_FALSE(err->Retryable) << c.name;
  }
  // The pointer form accepts null and reports it as an ordinary bad request.
  auto nil = proto::Validate(nullptr);
  ASSERT_TRUE(nil.has_value());
  EXPECT_EQ(nil->Text(), "E_BAD_REQUEST: nil envelope");
}

TEST(Validate, Details) {
  Envelope v2 = Good();
  v2.V = 2;
  auto err = proto::Validate(v2);
  ASSERT_TRUE(err);
  // The values behind the message are also given as separate details, so a caller need not parse
  // the text.
  EXPECT_EQ(err->Detail.at("got"), 2);
  EXPECT_EQ(err->Detail.at("want"), 1);

  Envelope unknown = Good("nope");
  err = proto::Validate(unknown);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Detail.at("type"), "nope");

  Envelope badid = Good();
  badid.ID = "short";
  err = proto::Validate(badid);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Detail.at("id"), "short");

  Envelope arr = Good();
  arr.Body = "[1,2]";
  err = proto::Validate(arr);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->Detail.at("cause").as_string().empty());
  // The cause carries the JSON layer's own message, recognisable by its prefix, while Message
  // keeps the fixed wording.
  EXPECT_TRUE(err->Detail.at("cause").as_string().starts_with("json: "));
}

TEST(Validate, BodySizeLimitAndRid) {
  // {"p":"xxx..."} padded to an exact length.
  auto body_of = [](std::size_t n) { return "{\"p\":\"" + std::string(n - 8, 'x') + "\"}"; };
  Envelope e = Good();
  // The text around the x's takes eight characters, six before and two after, so 32760 x's give
  // exactly 32768 bytes. That size is still allowed; one byte more is refused below.
  e.Body = body_of(32768);
  ASSERT_EQ(e.Body.size(), 32768u);
  EXPECT_FALSE(proto::Validate(e).has_value());

  e.Body = body_of(32769);
  auto err = proto::Validate(e);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "body exceeds 32 KB");
  EXPECT_EQ(err->Detail.at("bytes"), 32769);
  EXPECT_EQ(err->Detail.at("max"), 32768);

  Envelope r = Good("exec.result");
  // Validate requires only that the rid is present: "x" is no ULID and still passes.
  r.RID = "x";
  EXPECT_FALSE(proto::Validate(r).has_value());
  r.Seq = 4;
  EXPECT_FALSE(proto::Validate(r).has_value());
}

TEST_F(ClockTest, FreshnessWindowBothWays) {
  Envelope e = Good();
  const std::int64_t now = 1'700'000'000;
  // Both ends of the window count as fresh: 300 seconds either way passes and 301 does not. The
  // two extreme values check that the difference is worked out without signed overflow, which
  // could make a far-off time look near.
  struct Case {
    std::int64_t ts;
    bool fresh;
  } cases[] = {{now, true},       {now - 300, true}, {now + 300, true}, {now - 301, false},
               {now + 301, false}, {1, false},        {INT64_MAX, false}, {INT64_MIN, false}};
  for (const auto& c : cases) {
    e.TS = c.ts;
    EXPECT_EQ(e.Fresh(), c.fresh) << c.ts;
  }
  e.TS = now - 300;
  EXPECT_EQ(e.Age(), std::chrono::seconds(300));
  // Half a second past the window is no longer fresh.
  clock.Advance(std::chrono::milliseconds(500));
  // The age is now 300.5 seconds. Cutting it to whole seconds before comparing would wrongly keep
  // the envelope fresh.
  EXPECT_FALSE(e.Fresh());
}

TEST(Envelope, MarshalOrderAndOmissions) {
  Envelope e = Good();
  auto text = proto::MarshalEnvelope(e);
  ASSERT_TRUE(text.ok()) << text.error().Text();
  // An empty rid, a zero seq and a false fin are left out, while the body comes last.
  EXPECT_EQ(*text, R"({"v":1,"id":"01HZX3K5Q7V9W2Y4A6C8E0G1J3","type":"sys.ping","ts":1700000000,"body":{}})");

  e.RID = "01HZX3K5Q7V9W2Y4A6C8E0G1J4";
  e.Seq = 3;
  e.Fin = true;
  e.Body = "{ \"b\" : [1, 2.50],\n\"a\":\"\\u00e9\" }";  // kept byte for byte
  text = proto::MarshalEnvelope(e);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\"v\":1,\"id\":\"01HZX3K5Q7V9W2Y4A6C8E0G1J3\",\"rid\":\"01HZX3K5Q7V9W2Y4A6C8E0G1J4\","
                   "\"type\":\"sys.ping\",\"ts\":1700000000,\"seq\":3,\"fin\":true,"
                   "\"body\":{ \"b\" : [1, 2.50],\n\"a\":\"\\u00e9\" }}");

  auto back = proto::UnmarshalEnvelope(*text);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->Body, e.Body);
  EXPECT_EQ(back->RID, e.RID);
  EXPECT_EQ(back->Seq, 3);
  EXPECT_TRUE(back->Fin);
}

TEST(Envelope, MarshalRejectsBodyThatIsNotJSON) {
  Envelope e = Good();
  // A cut-off object, text after the object, and a byte that is not UTF-8. Since the body is
  // copied unchanged, it has to be checked before it becomes part of the message.
  for (const char* bad : {"{", "{\"a\":1}x", "{\"a\":\"\xff\"}"}) {
    e.Body = bad;
    auto text = proto::MarshalEnvelope(e);
    ASSERT_FALSE(text.ok()) << bad;
    EXPECT_TRUE(text.error().Text().starts_with("proto: marshal envelope \"sys.ping\": body is not valid JSON: "));
  }
  // An empty body is no error here: it is written as null. The receiver then holds the text null,
  // which Validate refuses.
  e.Body.clear();
  auto text = proto::MarshalEnvelope(e);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->ends_with(",\"body\":null}"));
}

TEST(Envelope, UnmarshalMatchesKeysWithoutCaseAndIgnoresUnknown) {
  const std::string text =
      "{\"V\":1,\"Id\":\"01HZX3K5Q7V9W2Y4A6C8E0G1J3\",\"TYPE\":\"stream\",\"rId\":\"r1\","
      "\"Ts\":1700000000,\"SEQ\":7,\"extra\":{\"x\":[1,{\"y\":2}]},\"BODY\" : {\"fd\":\"stdout\" , \"data\":\"aGk=\"} }";
  auto e = proto::UnmarshalEnvelope(text);
  ASSERT_TRUE(e.ok()) << e.error().Text();
  EXPECT_EQ(e->V, 1);
  EXPECT_EQ(e->Type, "stream");
  EXPECT_EQ(e->RID, "r1");
  EXPECT_EQ(e->TS, 1'700'000'000);
  EXPECT_EQ(e->Seq, 7);
  // The body runs from its opening to its closing brace: spaces inside stay, and those between the
  // colon and the value or after the body are dropped.
  EXPECT_EQ(e->Body, "{\"fd\":\"stdout\" , \"data\":\"aGk=\"}");

  proto::StreamChunk chunk;
  // Decoding the body is a separate step, and here it also turns the base64 text aGk= into the two
  // bytes "hi".
  EXPECT_FALSE(e->DecodeBody(chunk).has_value());
  EXPECT_EQ(chunk.fd, "stdout");
  EXPECT_EQ(base::AsText(chunk.data), "hi");
}

TEST(Envelope, UnmarshalDuplicateKeys) {
  // An exact match wins over a differently cased key; otherwise the last one.
  auto e = proto::UnmarshalEnvelope(R"({"TYPE":"a","type":"sys.ping","Type":"b","TS":1,"Ts":2,"body":{"n":1}})");
  ASSERT_TRUE(e.ok());
  // "TYPE" is taken first, the exact "type" replaces it, and the later "Type" cannot replace that.
  // For the time no key is spelled exactly "ts", so the last value, 2, stays.
  EXPECT_EQ(e->Type, "sys.ping");
  EXPECT_EQ(e->TS, 2);
  // Escaped key names are names like any other.
  e = proto::UnmarshalEnvelope(R"({"\u0062ody":{"z":true},"t\u0079pe":"ack"})");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->Body, R"({"z":true})");
  EXPECT_EQ(e->Type, "ack");
  // Brackets and quotes inside texts do not end the body early.
  e = proto::UnmarshalEnvelope(" {\"body\" :{\"a\":\"}\\\"]\",\"b\":[{}]}\n, \"type\":\"ack\"} ");
  ASSERT_TRUE(e.ok());
  // The reader has to know when it is inside a string: the } and ] after "a" are text, and the
  // escaped quote does not end that string. The body ends at its matching brace, before the
  // newline and comma.
  EXPECT_EQ(e->Body, R"({"a":"}\"]","b":[{}]})");
  EXPECT_EQ(e->Type, "ack");
  // A null body is held as the text null, which Validate then refuses.
  e = proto::UnmarshalEnvelope(R"({"body":null})");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->Body, "null");
}

TEST(Envelope, UnmarshalErrors) {
  // Covers input that is empty, not an object or cut short, numbers with a fraction or exponent or
  // beyond 64 bits, values of the wrong type, and a second object after the first.
  const char* bad[] = {
      "", "[]", "null", "{\"v\":1", "{\"v\":1.5}", "{\"v\":\"1\"}", "{\"ts\":1e3}",
      "{\"ts\":99999999999999999999}", "{\"fin\":1}", "{\"id\":5}", "{} {}",
  };
  for (const char* text : bad) {
    auto e = proto::UnmarshalEnvelope(text);
    ASSERT_FALSE(e.ok()) << text;
    EXPECT_TRUE(e.error().Text().starts_with("proto: decode envelope: ")) << e.error().Text();
  }
}

TEST(Envelope, InvalidUTF8InTextsBecomesReplacementCharacter) {
  auto e = proto::UnmarshalEnvelope("{\"type\":\"a\xffz\",\"body\":{}}");
  ASSERT_TRUE(e.ok());
  // Only the bad byte is replaced; its neighbours stay and reading still succeeds.
  EXPECT_EQ(e->Type, "a\xEF\xBF\xBDz");
  Envelope out = Good();
  out.RID = "r\xc3";
  auto text = proto::MarshalEnvelope(out);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"rid\":\"r\\ufffd\""), std::string::npos) << *text;
}

TEST(Envelope, SetBodyAndDecodeBodyErrors) {
  Envelope e = Good("fs.read");
  ASSERT_FALSE(e.SetBody(proto::FsRead{"C:\\x", 0, 4096}));
  // An offset of 0 is omitted, and the backslash in the path is escaped.
  EXPECT_EQ(e.Body, R"({"path":"C:\\x","max_bytes":4096})");

  // JSON has no form for NaN, so this object can be built but not written, which forces SetBody to
  // fail.
  boost::json::object nan;
  nan["x"] = std::numeric_limits<double>::quiet_NaN();
  base::Error err = e.SetBody(nan);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("proto: marshal body for \"fs.read\": json: unsupported value")) << err.Text();
  EXPECT_EQ(e.Body, R"({"path":"C:\\x","max_bytes":4096})");  // unchanged on failure

  proto::FsRead target;
  e.Body.clear();
  auto derr = e.DecodeBody(target);
  ASSERT_TRUE(derr);
  EXPECT_EQ(derr->Code, proto::kEBadRequest);
  // An empty body has its own message and no cause, because there was no JSON to decode.
  EXPECT_EQ(derr->Message, "empty body");
  EXPECT_TRUE(derr->Detail.empty());

  for (const char* body : {R"({"path":5})", R"({"offset":1.5})", R"({"max_bytes":"7"})", "[1]", "{"}) {
    e.Body = body;
    derr = e.DecodeBody(target);
    ASSERT_TRUE(derr) << body;
    EXPECT_EQ(derr->Code, proto::kEBadRequest);
    // Wrong types and broken JSON give the same message, which names the envelope's type; only the
    // cause in Detail tells them apart.
    EXPECT_EQ(derr->Message, "body does not match schema for fs.read");
    ASSERT_TRUE(derr->Detail.contains("cause"));
    EXPECT_FALSE(derr->Detail.at("cause").as_string().empty());
  }
}

TEST(Error, TextIsWithDetailAndAsError) {
  proto::Error io(proto::kEIO);
  // Without a message the text is the bare code, with no colon after it.
  EXPECT_EQ(io.Text(), "E_IO");
  EXPECT_EQ(proto::Error(proto::kEDenied, "not allowed").Text(), "E_DENIED: not allowed");
  EXPECT_EQ(proto::ErrorText(nullptr), "<nil proto.Error>");

  proto::Error a(proto::kEBusy, "one", true);
  proto::Error b(proto::kEBusy, "two", false);
  // Two errors match when their codes are equal; the message and the retryable flag play no part.
  // The check against kEExec below shares both with the first error and still does not match.
  EXPECT_TRUE(a.Is(b));
  EXPECT_TRUE(proto::ErrorIs(&a, &b));
  // A null on either side does not match and is not dereferenced.
  EXPECT_FALSE(proto::ErrorIs(&a, nullptr));
  EXPECT_FALSE(proto::ErrorIs(nullptr, &a));
  EXPECT_FALSE(a.Is(proto::Error(proto::kEExec, "one", true)));

  const proto::Error with = io.WithDetail("path", "C:\\x");
  // WithDetail and WithRetryable return changed copies. The error they are called on stays as it
  // was, so a shared error can be extended without affecting its other users.
  EXPECT_TRUE(io.Detail.empty());
  ASSERT_EQ(with.Detail.size(), 1u);
  EXPECT_EQ(with.Detail.at("path"), "C:\\x");
  const proto::Error two = with.WithDetail("n", 2);
  EXPECT_EQ(with.Detail.size(), 1u);
  EXPECT_EQ(two.Detail.size(), 2u);
  EXPECT_TRUE(io.WithRetryable(true).Retryable);
  EXPECT_FALSE(io.Retryable);

  const base::Error wrapped = base::Error::Wrap("nostrx: wrap", proto::AsError(proto::Error(proto::kETimeout, "slow")));
  EXPECT_EQ(wrapped.Text(), "nostrx: wrap: E_TIMEOUT: slow");
  // Is looks through the wrapping and matches by code, so an error without the message "slow" is
  // enough to recognise it.
  EXPECT_TRUE(wrapped.Is(proto::AsError(proto::kETimeout)));
  EXPECT_FALSE(wrapped.Is(proto::AsError(proto::kEIO)));
  // As reaches the original record inside the wrapping, which gives access to its fields instead
  // of only the joined text.
  const auto* rec = wrapped.As<proto::Error>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Message, "slow");
}

TEST(Error, CodeValidity) {
  int valid = 0;
  for (auto c : {"E_VERSION", "E_UNKNOWN_METHOD", "E_BAD_REQUEST", "E_DENIED", "E_TIMEOUT", "E_CANCELLED", "E_BUSY",
                 "E_EXEC", "E_IO", "E_INTERNAL"}) {
    valid += proto::ErrorCode(c).Valid();
  }
  EXPECT_EQ(valid, 10);
  // Codes are case-sensitive, and the spelling with one L is not accepted for E_CANCELLED.
  for (auto c : {"", "e_io", "E_CANCELED", "E_NOPE"}) EXPECT_FALSE(proto::ErrorCode(c).Valid()) << c;
}

TEST(Error, AsErrorBodyRoundTrip) {
  proto::Error e = proto::Error(proto::kEExec, "exit 3").WithDetail("code", 3);
  auto env = proto::NewEnvelope("error", e);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->Body, R"({"code":"E_EXEC","message":"exit 3","retryable":false,"detail":{"code":3}})");
  // An empty detail is left out, whereas an empty message is still written.
  EXPECT_EQ(*proto::json::Marshal(proto::Error(proto::kEIO)), R"({"code":"E_IO","message":"","retryable":false})");

  proto::Error back;
  ASSERT_FALSE(env->DecodeBody(back).has_value());
  EXPECT_EQ(back.Code, proto::kEExec);
  EXPECT_EQ(back.Message, "exit 3");
  // The detail survives the trip as a number, not as text.
  EXPECT_EQ(back.Detail.at("code"), 3);
}

}  // namespace
