/*
 * Forwards an answer to inner_ while keeping its first status, or 200 when body data comes first.
 */
#include "http/http.h"

namespace vantro::http {

void RecordingWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
  inner_.WriteHeader(status);
}

void RecordingWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  inner_.Write(data);
}

}  // namespace vantro::http
