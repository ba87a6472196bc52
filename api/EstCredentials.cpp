// /api/est/credentials: the enrollment credentials devices use with EST.
//   GET  lists them, without any secret.
//   POST {"label", "names": [..], "profile", "uses"} makes one and answers
//        {"username", "password"}: the password exists only in this answer.
// /api/est/credentials/delete: POST {"username"} removes one.
// Both changes are audited ("est.credential", "est.credential.delete").
#include <boost/json/object.hpp>

#include "api/api.h"
#include "api/internal.h"
#include "api/json.h"
#include "ca/ca.h"
#include "utils/wiped.h"

namespace vantro::api {
namespace {

// Manages enrollment credentials over HTTP as JSON, with ca::Files() as the store behind every
// action. EstCredentials picks List or Create by method, and EstCredentialsDelete removes one
// credential. Create and delete first wrap the answer in an AuditedWriter, so refusals of a bad
// body also pass through it, while List and the 405 answers use the plain writer.
constexpr size_t kMaxBody = 64 * 1024;

// kInvalidInput is the kind that ErrorAnswer turns into status 400.
Error Invalid(std::string text) { return Error(std::move(text), ErrorKind::kInvalidInput); }

// Checks JSON types and stops at the first mismatch. For the optional fields null counts as
// absent, so the defaults of EstCredentialRequest stay; names must be an array, though an empty
// one passes here.
Result<ca::EstCredentialRequest> Decode(const boost::json::object& o) {
  ca::EstCredentialRequest request;
  if (const auto* label = o.if_contains("label"); label != nullptr && !label->is_null()) {
    if (!label->is_string()) return Fail(Invalid("label must be a string"));
    request.label = label->get_string();
  }
  const auto* names = o.if_contains("names");
  if (names == nullptr || !names->is_array()) {
    return Fail(Invalid("names must list the names the device may enroll"));
  }
  for (const auto& n : names->get_array()) {
    if (!n.is_string()) return Fail(Invalid("names must list the names the device may enroll"));
    request.names.emplace_back(n.get_string());
  }
  if (const auto* profile = o.if_contains("profile"); profile != nullptr && !profile->is_null()) {
    if (!profile->is_string()) return Fail(Invalid("profile must be a string"));
    request.profile = profile->get_string();
  }
  if (const auto* uses = o.if_contains("uses"); uses != nullptr && !uses->is_null()) {
    // Boost.JSON holds 5 as an int64 but 5.0 as a double, so 5.0 is refused, as is "5". The range
    // is not compared here.
    if (!uses->is_int64()) return Fail(Invalid("uses must be a whole number from 1 to 1000000"));
    request.uses = uses->get_int64();
  }
  return request;
}

void List(http::ResponseWriter& w) {
  auto all = ca::Files().ListEstCredentials();
  // The store is read in full before any output, so a failure can still set its own status.
  if (!all) return ErrorAnswer(w, all.error());
  json::Writer out;
  out.BeginArray();
  for (const auto& c : *all) {
    out.BeginObject();
    out.Key("username").String(c.username);
    out.Key("label").String(c.label);
    out.Key("names").BeginArray();
    for (const auto& n : c.names) out.String(n);
    out.EndArray();
    out.Key("profile").String(c.profile);
    out.Key("uses").Int(c.uses);
    out.Key("created");
    // The key is already written and needs a value: when Time reports false, null keeps the object
    // valid JSON.
    if (!out.Time(c.created)) out.Null();
    out.EndObject();
  }
  out.EndArray();
  w.Header().Set("Content-Type", "application/json");
  w.Write(out.str());
}

void Create(http::ResponseWriter& answer, http::Request& r) {
  AuditedWriter w(answer, r, "est.credential");
  auto body = internal::ReadJsonObject(r, kMaxBody);
  if (!body) return ErrorAnswer(w, body.error());
  auto request = Decode(*body);
  if (!request) return ErrorAnswer(w, request.error());
  auto made = ca::CreateEstCredential(ca::Files(), *request);
  if (!made) return ErrorAnswer(w, made.error());
  utils::Wiped wipe{made->password};
  // Set only once the credential exists; earlier failures leave the name unset.
  w.name = made->record.username;
  json::Writer out;
  out.BeginObject();
  out.Key("username").String(made->record.username);
  out.Key("password").String(made->password);
  out.EndObject();
  std::string text = out.Take();
  // Declared after text and so destroyed before it, while the string it refers to still exists.
  // The JSON holds a second copy of the password, which the first Wiped does not cover.
  utils::Wiped wipeText{text};
  w.Header().Set("Content-Type", "application/json");
  w.Write(text);
}

}  // namespace

void EstCredentials(http::ResponseWriter& w, http::Request& r) {
  // HEAD takes the same path as GET, body included.
  if (r.method == "GET" || r.method == "HEAD") return List(w);
  if (r.method == "POST") return Create(w, r);
  http::Error(w, "Method not allowed", 405);
}

void EstCredentialsDelete(http::ResponseWriter& answer, http::Request& r) {
  if (r.method != "POST") return http::Error(answer, "Method not allowed", 405);
  AuditedWriter w(answer, r, "est.credential.delete");
  auto body = internal::ReadJsonObject(r, kMaxBody);
  if (!body) return ErrorAnswer(w, body.error());
  const auto* username = body->if_contains("username");
  if (username == nullptr || !username->is_string()) {
    return ErrorAnswer(w, Invalid("username must name an enrollment credential"));
  }
  // Set before the removal, so a failed attempt also carries the name that was asked for.
  w.name = std::string(username->get_string());
  if (auto removed = ca::Files().RemoveEstCredential(w.name); !removed) {
    return ErrorAnswer(w, removed.error());
  }
  w.Header().Set("Content-Type", "application/json");
  w.Write(R"({"status":"success","message":"Enrollment credential deleted"})");
}

}  // namespace vantro::api
