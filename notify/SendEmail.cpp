// One mail through libcurl's SMTP: STARTTLS required on smtp:// (unless
// NOTIFY_SMTP_INSECURE=true), TLS from the start on smtps://, the relay's
// certificate verified against the system's roots and this CA's root.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "notify/internal.h"
#include "notify/notify.h"

namespace vantro::notify {
namespace {

struct Reader {
  std::string_view rest;
};

size_t Read(char* buffer, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reader*>(user);
  const size_t len = std::min(size * n, r->rest.size());
  std::memcpy(buffer, r->rest.data(), len);
  r->rest.remove_prefix(len);
  return len;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<void> SendEmail(const Settings& s, std::string_view message, ca::Store& store) {
  auto root = store.ReadRootCertificate();
  auto c = internal::NewCurl("smtp,smtps", internal::TrustBundle(root ? *root : ""));
  if (!c) return Fail(c.error());
  CURL* h = c->get();
  std::unique_ptr<curl_slist, SlistDeleter> rcpt;
  for (const std::string& to : s.emailTo) {
    curl_slist* next = curl_slist_append(rcpt.get(), ("<" + to + ">").c_str());
    if (next == nullptr) return Fail("out of memory", ErrorKind::kInternal);
    (void)rcpt.release();
    rcpt.reset(next);
  }
  const std::string from = "<" + s.emailFrom + ">";
  Reader reader{message};
  std::array<char, CURL_ERROR_SIZE> error{};
  curl_easy_setopt(h, CURLOPT_URL, s.smtpUrl.c_str());
  // smtps:// is TLS from the first byte whatever this says; on smtp:// it
  // makes STARTTLS a requirement, so a relay (or someone in between) that
  // does not offer it gets no password and no mail in clear text.
  curl_easy_setopt(h, CURLOPT_USE_SSL, s.smtpInsecure ? CURLUSESSL_NONE : CURLUSESSL_ALL);
  if (!s.smtpUser.empty()) curl_easy_setopt(h, CURLOPT_USERNAME, s.smtpUser.c_str());
  if (s.smtpPassword) curl_easy_setopt(h, CURLOPT_PASSWORD, s.smtpPassword->c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &Read);
  curl_easy_setopt(h, CURLOPT_READDATA, &reader);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return Fail(internal::CurlFailure(rc, error.data()));
  return {};
}

}  // namespace vantro::notify
