// One webhook request: POST the message, success on any 2xx answer.
#include <curl/curl.h>

#include <array>
#include <memory>
#include <string>

#include "notify/internal.h"
#include "notify/notify.h"

namespace vantro::notify {
namespace {

// The receiver's answer is not needed; it is read and dropped, bounded by
// the attempt's time limit.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<void> PostWebhook(const HttpMessage& m, ca::Store& store) {
  auto root = store.ReadRootCertificate();
  auto c = internal::NewCurl("http,https", internal::TrustBundle(root ? *root : ""));
  if (!c) return Fail(c.error());
  CURL* h = c->get();
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const std::string& line : m.headers) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return Fail("out of memory", ErrorKind::kInternal);
    (void)headers.release();
    headers.reset(next);
  }
  // "Expect: 100-continue" would wait on receivers that do not answer it.
  curl_slist* next = curl_slist_append(headers.get(), "Expect:");
  if (next == nullptr) return Fail("out of memory", ErrorKind::kInternal);
  (void)headers.release();
  headers.reset(next);
  std::array<char, CURL_ERROR_SIZE> error{};
  curl_easy_setopt(h, CURLOPT_URL, m.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, m.body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m.body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "vantro");
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return Fail(internal::CurlFailure(rc, error.data()));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return Fail("the webhook answered HTTP " + std::to_string(status), ErrorKind::kUnavailable);
  }
  return {};
}

}  // namespace vantro::notify
