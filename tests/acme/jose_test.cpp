// base64url, JWK thumbprints and JWS verification against the examples the
// RFCs publish (RFC 7515 appendix A.3, RFC 7638 section 3.1, RFC 8037
// appendix A), so the server is judged by vectors it did not produce.
#include <gtest/gtest.h>

#include "acme/internal.h"

namespace vantro::acme::internal {
namespace {

// Only for literals that hold a valid JSON object: neither the parse result nor the value's kind
// is checked first.
boost::json::object Object(std::string_view json) { return ParseJson(json)->get_object(); }

TEST(AcmeBase64Url, EncodesAndRefusesEverySecondSpelling) {
  // The last pair reaches both characters that differ from standard base64: fb ff splits into the
  // six-bit groups 62, 63 and 60, written "-", "_" and "8".
  const std::pair<std::string, std::string> valid[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& [plain, text] : valid) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Base64UrlEncode(plain), text);
    auto back = Base64UrlDecode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  struct Case {
    const char* text;
    const char* why;
  };
  // "Zh" would decode to "f" just as "Zg" does, because only the four bits left over differ; "Zm9"
  // and "Zm8" are the same pair for "fo". Accepting both would give one value two spellings. A
  // fifth character in "Zm9vY" brings six bits, too few for an octet.
  const Case invalid[] = {
      {"Zg==", "padding"},         {"+_8", "standard alphabet"}, {"/_8", "standard alphabet"},
      {"Zm9vY", "length 1 mod 4"}, {"Zh", "unused bits set"},    {"Zm9", "unused bits set"},
      {"Zm 9v", "white space"},
  };
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(Base64UrlDecode(c.text)) << c.text;
  }
}

TEST(AcmeJwk, ThumbprintsOfThePublishedExamples) {
  auto rsa = Object(
      R"({"kty":"RSA","n":"0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw","e":"AQAB","alg":"RS256","kid":"2011-04-29"})");
  // The thumbprint of an RSA key hashes only e, kty and n. This key also carries alg and kid, so
  // the published value comes out only if both are left out.
  EXPECT_EQ(Thumbprint(rsa).value(), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
  EXPECT_TRUE(KeyFromJwk(rsa).has_value());
  auto ed =
      Object(R"({"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})");
  EXPECT_EQ(Thumbprint(ed).value(), "kPrK_qmxVWaYVA9wwBF6Iuo3vVzz7TxHCTwXBygrS4k");
}

TEST(AcmeJwk, RefusesKeysItCannotTrust) {
  struct Case {
    const char* why;
    const char* jwk;
    const char* type;
  };
  // The type separates keys that are badly written from keys that are refused for what they are.
  // "AAAA" is three octets where a P-256 coordinate needs 32, so it is malformed. The off-curve
  // point has full-width coordinates, x = 0 and y = 1, and fails on the curve equation instead.
  // The P-521 case has short coordinates too but reports badPublicKey, so the curve is judged
  // before their length. "AQAB" is 65537, a modulus of 17 bits.
  const Case cases[] = {
      {"RSA below 2048 bits", R"({"kty":"RSA","n":"AQAB","e":"AQAB"})", "badPublicKey"},
      {"P-521", R"({"kty":"EC","crv":"P-521","x":"AA","y":"AA"})", "badPublicKey"},
      {"point not on the curve",
       R"({"kty":"EC","crv":"P-256","x":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","y":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE"})",
       "badPublicKey"},
      {"short coordinate", R"({"kty":"EC","crv":"P-256","x":"AAAA","y":"AAAA"})", "malformed"},
      {"X25519 is not for signing", R"({"kty":"OKP","crv":"X25519","x":"AAAA"})", "badPublicKey"},
      {"symmetric key", R"({"kty":"oct","k":"AAAA"})", "badPublicKey"},
      {"no kty", R"({"n":"AQAB","e":"AQAB"})", "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto key = KeyFromJwk(Object(c.jwk));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().type, c.type) << key.error().detail;
  }
}

// Builds a message without ParseJws, so VerifyJws is tested alone. The signature covers the
// encoded header and payload joined by a dot, which is why those stay as text while sig is
// decoded; sig must be valid base64url.
JwsMessage Message(std::string alg, std::string prot, std::string payload, std::string sig) {
  JwsMessage m;
  m.alg = std::move(alg);
  m.signingInput = prot + "." + payload;
  m.signature = *Base64UrlDecode(sig);
  return m;
}

TEST(AcmeJws, VerifiesThePublishedSignaturesAndNothingElse) {
  auto ed = KeyFromJwk(
      Object(R"({"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})"));
  auto ec = KeyFromJwk(Object(
      R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})"));
  ASSERT_TRUE(ed && ec);
  JwsMessage edMsg = Message(
      "EdDSA", "eyJhbGciOiJFZERTQSJ9", "RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc",
      "hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4iylGjg5BhVsPt9g7sVvpAr_MuM0KAg");
  JwsMessage ecMsg = Message(
      "ES256", "eyJhbGciOiJFUzI1NiJ9",
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVl"
      "fQ",
      "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q");
  EXPECT_TRUE(VerifyJws(edMsg, ed->get()).has_value());
  EXPECT_TRUE(VerifyJws(ecMsg, ec->get()).has_value());

  JwsMessage tampered = edMsg;
  // One character of the signed text changes and the signature keeps its length, so the failure
  // comes from the verification itself.
  tampered.signingInput.back() = 'h';
  EXPECT_EQ(VerifyJws(tampered, ed->get()).error().type, "unauthorized");
  JwsMessage shortSig = ecMsg;
  // An ES256 signature is r and s at 32 octets each. With 63 it cannot be split, which is an error
  // of form, not a failed verification.
  shortSig.signature.pop_back();
  EXPECT_EQ(VerifyJws(shortSig, ec->get()).error().type, "malformed");
  // The algorithm must be the key's: neither an Ed25519 key for ES256 nor a
  // P-256 key for ES384.
  EXPECT_EQ(VerifyJws(ecMsg, ed->get()).error().type, "badSignatureAlgorithm");
  JwsMessage es384 = ecMsg;
  es384.alg = "ES384";
  EXPECT_EQ(VerifyJws(es384, ec->get()).error().type, "badSignatureAlgorithm");
}

TEST(AcmeJws, ParsesOnlyTheFlattenedFormWithTheRequiredHeader) {
  auto b = [](std::string_view s) { return Base64UrlEncode(s); };
  // Encodes the header and payload into a flattened body. The signature "AAAA" is three zero
  // octets: ParseJws accepts it because it checks form only and leaves verification to VerifyJws.
  auto jws = [&](std::string_view header, std::string_view payload = "{}") {
    return R"({"protected":")" + b(header) + R"(","payload":")" + b(payload) +
           R"(","signature":"AAAA"})";
  };
  const std::string jwk =
      R"("jwk":{"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})";
  auto ok = ParseJws(
      jws(R"({"alg":"EdDSA","nonce":"n","url":"https://x/acme/new-account",)" + jwk + "}"));
  ASSERT_TRUE(ok) << ok.error().detail;
  EXPECT_EQ(ok->url, "https://x/acme/new-account");
  EXPECT_EQ(ok->payload, "{}");
  // Exactly one of the two may be set: jwk brings the key itself, as for a new account, and kid
  // names a known one.
  EXPECT_TRUE(ok->jwk && !ok->kid);

  struct Case {
    const char* why;
    std::string body;
    const char* type;
  };
  // The bodies made by jws each break one rule, so the expected type can be traced to it. A
  // missing nonce has its own type, badNonce, which tells an ACME client to retry with a fresh
  // one. A numeric kid is malformed and not treated as absent. An extension listed in crit must be
  // refused when it is not understood, since ignoring it could change what the signature means.
  const Case cases[] = {
      {"not JSON", "{", "malformed"},
      {"general serialization", R"({"payload":"","signatures":[]})", "malformed"},
      {"no signature", R"({"protected":"e30","payload":""})", "malformed"},
      {"header not base64url", R"({"protected":"e30=","payload":"","signature":""})", "malformed"},
      {"alg none", jws(R"({"alg":"none","nonce":"n","url":"u","kid":"k"})"),
       "badSignatureAlgorithm"},
      {"HMAC", jws(R"({"alg":"HS256","nonce":"n","url":"u","kid":"k"})"), "badSignatureAlgorithm"},
      {"no nonce", jws(R"({"alg":"ES256","url":"u","kid":"k"})"), "badNonce"},
      {"no url", jws(R"({"alg":"ES256","nonce":"n","kid":"k"})"), "malformed"},
      {"both jwk and kid", jws(R"({"alg":"EdDSA","nonce":"n","url":"u","kid":"k",)" + jwk + "}"),
       "malformed"},
      {"neither jwk nor kid", jws(R"({"alg":"ES256","nonce":"n","url":"u"})"), "malformed"},
      {"kid not a string", jws(R"({"alg":"ES256","nonce":"n","url":"u","kid":1})"), "malformed"},
      {"critical extension",
       jws(R"({"alg":"ES256","nonce":"n","url":"u","kid":"k","crit":["b64"]})"), "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = ParseJws(c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().type, c.type) << r.error().detail;
  }
}

TEST(AcmeNonces, EachWorksOnceAndOnlyIfIssued) {
  // Both nonces are outstanding together and are used in reverse order, so issuing b must not
  // displace a, and using b must leave a valid. The second use of b fails because the first one
  // spent it.
  std::string a = IssueNonce(), b = IssueNonce();
  EXPECT_NE(a, b);
  EXPECT_TRUE(ConsumeNonce(b));
  EXPECT_FALSE(ConsumeNonce(b));
  EXPECT_TRUE(ConsumeNonce(a));
  EXPECT_FALSE(ConsumeNonce("never-issued"));
}

}  // namespace
}  // namespace vantro::acme::internal
