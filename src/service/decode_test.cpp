/*
 * Runs the JSON decoders and the UTF-8 repair function over tables of inputs and expected results.
 * The read table covers what both bodies share: syntax, name matching, duplicates, null and strict
 * types. The sign table adds the text fields, with their escapes and replacement characters, and
 * the last table feeds raw bytes to the repair function with no JSON around them. A failed decode
 * is an empty optional, so the decoder loops compare presence first and fields only after that.
 * One further test takes nesting to the size of the largest body.
 */
#include "service/decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace oskel::service {
namespace {

// Nested arrays `depth` deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A row of the read table. The body is a std::string so that a row can be put together at run
// time, as the deeply nested one is.
struct ReadCase {
  std::string name;
  std::string body;
  std::optional<readRequest> want;  // nullopt: a decoding failure
};

// The record has no field for "v", so a row about it can show only whether the body was accepted.
// The integer rows sit on both edges of the signed 64-bit range: 9223372036854775807 passes and
// 9223372036854775808, one more, fails the whole body.
TEST(DecodeRules, ReadRequestTable) {
  using R = readRequest;
  // R{} stands for a decoded body that left Consent false, which is a different outcome from
  // nullopt. In "null after true" the first member sets true and the null then leaves it, so
  // R{true} is expected. The raw long s row splits its literal because a hex escape takes in all
  // hex digits that follow, and the "e" of "ent" is one.
  const ReadCase cases[] = {
      // One JSON value, an object or null, white space around it.
      {"empty object", "{}", R{}},
      {"null", "null", R{}},
      {"white space around", " \t\r\n{\"consent\":true}\n ", R{true}},
      {"empty body", "", std::nullopt},
      {"only white space", "  ", std::nullopt},
      {"array", "[]", std::nullopt},
      {"string", "\"x\"", std::nullopt},
      {"number", "1", std::nullopt},
      {"boolean", "true", std::nullopt},
      {"two objects", "{} {}", std::nullopt},
      {"trailing garbage", "{}x", std::nullopt},
      {"unterminated", "{\"consent\":true", std::nullopt},
      {"trailing comma", "{\"consent\":true,}", std::nullopt},
      {"single quotes", "{'consent':true}", std::nullopt},
      {"comment", "/**/{}", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF{}", std::nullopt},
      // Names without regard to case, by Unicode simple case folding; - and _ count.
      {"exact name", "{\"consent\":true}", R{true}},
      {"capitals", "{\"CONSENT\":true}", R{true}},
      {"capital initial", "{\"Consent\":true}", R{true}},
      {"mixed case", "{\"cOnSeNt\":true}", R{true}},
      {"long s escaped", "{\"con\\u017Fent\":true}", R{true}},
      {"long s raw",
       "{\"con\xC5\xBF"
       "ent\":true}",
       R{true}},
      {"underscore", "{\"con_sent\":true}", R{}},
      {"hyphen", "{\"con-sent\":true}", R{}},
      {"name with invalid byte", "{\"consent\xFF\":true}", R{}},
      {"upper-case v", "{\"V\":7}", R{}},
      // A later duplicate wins; null leaves a field unchanged.
      {"duplicate, later wins", "{\"consent\":true,\"consent\":false}", R{}},
      {"duplicate in other case", "{\"consent\":false,\"CONSENT\":true}", R{true}},
      {"null after true", "{\"consent\":true,\"consent\":null}", R{true}},
      {"null consent", "{\"consent\":null}", R{}},
      {"null v", "{\"v\":null}", R{}},
      // Strict types.
      {"consent string", "{\"consent\":\"true\"}", std::nullopt},
      {"consent yes", "{\"consent\":\"yes\"}", std::nullopt},
      {"consent number", "{\"consent\":1}", std::nullopt},
      {"consent array", "{\"consent\":[]}", std::nullopt},
      {"consent object", "{\"consent\":{}}", std::nullopt},
      {"v integer", "{\"v\":1}", R{}},
      {"v minus zero", "{\"v\":-0}", R{}},
      {"v smallest", "{\"v\":-9223372036854775808}", R{}},
      {"v largest", "{\"v\":9223372036854775807}", R{}},
      {"v above int64", "{\"v\":9223372036854775808}", std::nullopt},
      {"v below int64", "{\"v\":-9223372036854775809}", std::nullopt},
      {"v fraction", "{\"v\":1.5}", std::nullopt},
      {"v point zero", "{\"v\":1.0}", std::nullopt},
      {"v exponent", "{\"v\":1e3}", std::nullopt},
      {"v string", "{\"v\":\"1\"}", std::nullopt},
      {"v boolean", "{\"v\":true}", std::nullopt},
      {"v leading zero", "{\"v\":01}", std::nullopt},
      // Unknown members are skipped whatever their well-formed value.
      {"unknown nested", "{\"CONSENT\":false,\"extra\":[1,{\"a\":2}]}", R{}},
      {"unknown before consent", "{\"extra\":[1,{\"a\":2}],\"consent\":true}", R{true}},
      {"consent nested in unknown", "{\"x\":{\"consent\":true}}", R{}},
      {"unknown lone surrogate", "{\"x\":\"\\ud800\",\"consent\":true}", R{true}},
      {"unknown huge exponent", "{\"x\":1e99999999999,\"consent\":true}", R{true}},
      {"unknown huge number", "{\"x\":-1E+400}", R{}},
      {"unknown invalid UTF-8", "{\"x\":\"\xFF\xFE\"}", R{}},
      {"unknown deep", "{\"x\":" + nested(1000) + ",\"consent\":true}", R{true}},
      {"unknown malformed number", "{\"x\":01}", std::nullopt},
      {"unknown empty exponent", "{\"x\":1e}", std::nullopt},
      {"unknown lone minus", "{\"x\":-}", std::nullopt},
      {"unknown bad escape", "{\"x\":\"\\q\"}", std::nullopt},
      {"unknown cut escape", "{\"x\":\"\\ud800\\u\"}", std::nullopt},
      {"unknown raw control", "{\"x\":\"a\x01\"}", std::nullopt},
      {"unknown NaN", "{\"x\":NaN}", std::nullopt},
      {"unknown trailing comma", "{\"x\":[1,]}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decodeReadRequest(c.body);
    // A mismatch ends the test here, because the lines below dereference both optionals and need
    // them to agree on holding a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Both sides are empty at this point, so the row has passed and there is no record to compare.
    if (!got) continue;
    EXPECT_EQ(got->Consent, c.want->Consent);
  }
}

// The first body is 5 bytes of opening text, 2 * 1021 brackets and a closing brace: 5 + 2042 + 1 =
// 2048, the body limit of /v1/sign. The decoder has to accept that depth without running out of
// stack or applying a nesting limit of its own. The second has 2040 opening brackets and none that
// close, so it must come back as an ordinary failure.
TEST(DecodeRules, AnyNestingThatFitsTheLargestBody) {
  // 2048 bytes of nothing but brackets: the deepest value a body can carry.
  EXPECT_TRUE(decodeReadRequest("{\"x\":" + nested(1021) + "}").has_value());
  // Unbalanced nesting is malformed, however deep.
  EXPECT_FALSE(decodeReadRequest("{\"x\":" + std::string(2040, '[') + "}").has_value());
}

// A row of the sign table; as in the read table, an empty `want` means the decoder must reject the
// body.
struct SignCase {
  std::string name;
  std::string body;
  std::optional<signRequest> want;
};

// These rows look at the text fields: how names find them, what a string's escapes turn into, and
// that a value of another type fails the body. "nested digest ignored" has a number under an inner
// "digest", which would be an error at the top level but is skipped inside an unknown member.
TEST(DecodeRules, SignRequestTable) {
  // Builds the expected record from its three texts. A field the body never sets is passed as "",
  // the value it has in a fresh record.
  auto req = [](std::string digest, std::string name, std::string cert) {
    signRequest r;
    // Consent is fixed to true, so a row that uses this helper must also send consent as true in
    // its body.
    r.Consent = true;
    r.Digest = std::move(digest), r.Name = std::move(name), r.CertSHA256 = std::move(cert);
    return r;
  };
  // U+FFFD as its three UTF-8 bytes.
  const std::string fffd = "\xEF\xBF\xBD";
  const SignCase cases[] = {
      {"all fields", R"({"v":2,"consent":true,"digest":"d","name":"n","certSha256":"c"})",
       req("d", "n", "c")},
      {"names in other cases", R"({"CONSENT":true,"DiGeSt":"d","NAME":"n","certsha256":"c"})",
       req("d", "n", "c")},
      {"later duplicate wins", R"({"consent":true,"certSha256":"a","CERTSHA256":"b"})",
       req("", "", "b")},
      {"null text leaves it", R"({"consent":true,"name":"n","name":null})", req("", "n", "")},
      {"nested digest ignored", R"({"consent":true,"digest":"d","x":{"digest":5}})",
       req("d", "", "")},
      {"escapes", R"({"consent":true,"name":"A\u00e9\"\\\/\n"})", req("", "A\xC3\xA9\"\\/\n", "")},
      {"surrogate pair", R"({"consent":true,"name":"\ud83d\ude00"})",
       req("", "\xF0\x9F\x98\x80", "")},
      {"lone high surrogate", R"({"consent":true,"name":"\ud800x"})", req("", fffd + "x", "")},
      {"lone low surrogate", R"({"consent":true,"name":"\udc00"})", req("", fffd, "")},
      {"high surrogate twice", R"({"consent":true,"name":"\ud800\ud83d\ude00"})",
       req("", fffd + "\xF0\x9F\x98\x80", "")},
      {"invalid byte", "{\"consent\":true,\"name\":\"Ann\xFFLee\"}",
       req("", "Ann" + fffd + "Lee", "")},
      {"truncated sequence, one per byte", "{\"consent\":true,\"name\":\"\xE2\x82\"}",
       req("", fffd + fffd, "")},
      {"dotted and dotless i fold to no i",
       R"({"consent":true,"d\u0131gest":"x","D\u0130GEST":"y"})", req("", "", "")},
      {"digest number", R"({"consent":true,"digest":1})", std::nullopt},
      {"name boolean", R"({"consent":true,"name":false})", std::nullopt},
      {"certSha256 array", R"({"consent":true,"certSha256":["a"]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decodeSignRequest(c.body);
    // Ends the test on a mismatch, since the field checks below read through both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    // All four fields are compared, so a value that landed in the wrong field is caught as well.
    EXPECT_EQ(got->Consent, c.want->Consent);
    EXPECT_EQ(got->Digest, c.want->Digest);
    EXPECT_EQ(got->Name, c.want->Name);
    EXPECT_EQ(got->CertSHA256, c.want->CertSHA256);
  }
}

// Well-formed sequences must come back unchanged, and the highest code point, F4 8F BF BF, marks
// the upper edge. One step above it, F4 90 80 80, is invalid as a whole and yields four
// replacements, not one.
TEST(DecodeRules, InvalidUTF8ReadsAsReplacementPerByte) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Overlong forms and encoded surrogates have the outward shape of UTF-8 but are not well formed,
  // so ED A0 80 becomes three U+FFFD. The "lone continuation" input is split in two literals
  // because "b" would otherwise be read as part of the hex escape.
  const struct {
    std::string name, in, want;
  } cases[] = {
      {"ASCII", "abc", "abc"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + fffd + "b"},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"overlong three bytes", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"cut at the end", "a\xF0\x9F\x98", "a" + fffd + fffd + fffd},
      {"FE and FF", "\xFE\xFF", fffd + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replaceInvalidUTF8(c.in), c.want);
  }
}

}  // namespace
}  // namespace oskel::service
