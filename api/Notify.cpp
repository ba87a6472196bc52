// /api/notify (GET): the notice settings, read-only and without secrets, and
// what the channels did lately. /api/notify/test (POST): a test notice to
// every configured channel, answering each channel's outcome.
#include "notify/notify.h"

#include <string>

#include "api/api.h"
#include "api/json.h"

namespace vantro::api {
namespace {

// Answers both routes with JSON that is built whole before SendJson sends it, since the
// Content-Length header needs the finished body's size. NotifySettings reports the current
// settings and status, while NotifyTest runs notify::SendTest and reports its results. Both pass
// outcomes through WriteOutcome, so recent notices and test results have the same shape.
void SendJson(http::ResponseWriter& w, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  w.Write(body);
}

void WriteOutcome(json::Writer& out, const notify::Outcome& o) {
  out.BeginObject();
  out.Key("channel").String(o.channel);
  out.Key("ok").Bool(o.ok);
  out.Key("error").String(o.error);
  out.Key("what").String(o.what);
  out.Key("at");
  // The key is already written, so a value must follow: a time of 0, or one that Time refuses,
  // becomes null.
  if (o.at == 0 || !out.Time(o.at)) out.Null();
  out.EndObject();
}

// Writes into the object the caller has open. Both keys appear in either case, with null for a
// channel that is not configured.
void WriteChannels(json::Writer& out, const notify::Settings& s) {
  out.Key("webhook");
  if (s.Webhook()) {
    out.BeginObject();
    out.Key("url").String(notify::RedactedUrl(s.webhookUrl));
    out.Key("format").String(notify::FormatName(s.webhookFormat));
    out.EndObject();
  } else {
    out.Null();
  }
  out.Key("email");
  if (s.Email()) {
    out.BeginObject();
    out.Key("url").String(notify::RedactedUrl(s.smtpUrl));
    out.Key("insecure").Bool(s.smtpInsecure);
    out.Key("user").String(s.smtpUser);
    // Tells only whether a password is set, not its text.
    out.Key("password").Bool(s.smtpPassword != nullptr);
    out.Key("from").String(s.emailFrom);
    out.Key("to").BeginArray();
    for (const std::string& to : s.emailTo) out.String(to);
    out.EndArray();
    out.EndObject();
  } else {
    out.Null();
  }
}

}  // namespace

void NotifySettings(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return http::Error(w, "Method not allowed", 405);
  const notify::Settings& s = notify::Current();
  // Taken once, so checks, lastCheck and recent below come from the same call.
  const notify::Status status = notify::CurrentStatus();
  json::Writer out;
  out.BeginObject();
  out.Key("configured").Bool(s.Webhook() || s.Email());
  out.Key("interval").Int(s.interval.count());
  out.Key("days").BeginArray();
  for (int d : s.days) out.Int(d);
  out.EndArray();
  WriteChannels(out, s);
  out.Key("link").String(s.link);
  out.Key("checks").Uint(status.checks);
  out.Key("lastCheck");
  if (status.lastCheck == 0 || !out.Time(status.lastCheck)) out.Null();
  out.Key("recent").BeginArray();
  for (const notify::Outcome& o : status.recent) WriteOutcome(out, o);
  out.EndArray();
  out.EndObject();
  SendJson(w, out.str());
}

void NotifyTest(http::ResponseWriter& answer, http::Request& r) {
  if (r.method != "POST") return http::Error(answer, "Method not allowed", 405);
  // Made after the method check, so a 405 goes out through the plain writer and every later answer
  // through this one.
  AuditedWriter w(answer, r, "notify.test");
  auto outcomes = notify::SendTest();
  // An error here replaces the whole list; a channel whose outcome has ok false is still listed in
  // a 200 answer.
  if (!outcomes) return ErrorAnswer(w, outcomes.error());
  json::Writer out;
  out.BeginObject();
  out.Key("outcomes").BeginArray();
  for (const notify::Outcome& o : *outcomes) WriteOutcome(out, o);
  out.EndArray();
  out.EndObject();
  SendJson(w, out.str());
}

}  // namespace vantro::api
