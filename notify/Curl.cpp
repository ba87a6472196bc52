// The one way this module sets up libcurl: protocols, trust and time bounds.
#include <curl/curl.h>

#include <string>

#include "notify/internal.h"

namespace vantro::notify::internal {

Result<CurlPtr> NewCurl(const char* protocols, const std::string& bundle) {
  CurlPtr c(curl_easy_init());
  if (!c) return Fail("libcurl cannot make a handle", ErrorKind::kInternal);
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kAttemptTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system's roots and this CA's own root, so a relay or a receiver
  // with a certificate from this CA is trusted as well as a public one.
  curl_blob blob{const_cast<char*>(bundle.data()), bundle.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  return c;
}

Error CurlFailure(CURLcode code, const char* errorBuffer) {
  std::string text = curl_easy_strerror(code);
  if (errorBuffer != nullptr && *errorBuffer != '\0') text += std::string(": ") + errorBuffer;
  return Error(std::move(text), ErrorKind::kUnavailable);
}

}  // namespace vantro::notify::internal
