// The answer rules both protocols share: the head freezes when the status goes
// out, the first bytes are held back (so a short answer gets its length and a
// sniffed type, and a handler may still change its mind), the server's own
// headers are added, and no byte goes beyond a declared Content-Length or into
// the answer to a HEAD request. The sink only frames what it is given.
#include <charconv>

#include "http/engine.h"
#include "http/sniff.h"

namespace vantro::http::engine {
namespace {

// Answers of up to this many bytes go out in one piece with a known length.
constexpr size_t kHoldBack = 2048;

bool BodyAllowed(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// The Content-Length a handler set, when it is a plain decimal number; any
// other value is removed from the headers, so the answer is framed otherwise.
std::optional<uint64_t> DeclaredLength(Headers& h) {
  std::optional<std::string> cl = h.Get("Content-Length");
  if (!cl) return std::nullopt;
  std::optional<uint64_t> v = ParseLength(*cl);
  if (!v) h.Del("Content-Length");
  return v;
}

// What the server adds to a handler's answer once the first bytes go out:
// Date, a sniffed Content-Type and, when the handler has finished within the
// held-back bytes, Content-Length.
void CompleteHeaders(Headers& h, int status, std::string_view method, std::string_view held,
                     bool finished) {
  const bool bodyAllowed = BodyAllowed(status);
  if (!bodyAllowed) {
    h.Del("Transfer-Encoding");
    h.Del("Content-Length");
    if (status == 304) h.Del("Content-Type");
  } else if (!held.empty() && !h.Has("Content-Type") && !h.Has("Content-Encoding")) {
    h.Set("Content-Type", SniffContentType(held.substr(0, 512)));
  }
  if (finished && bodyAllowed && !h.Has("Content-Length") && !(method == "HEAD" && held.empty())) {
    h.Set("Content-Length", std::to_string(held.size()));
  }
  if (!h.Has("Date")) h.Set("Date", HttpDate());
}

}  // namespace

std::optional<uint64_t> ParseLength(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

void AnswerWriter::WriteHeader(int status) {
  if (frozen_) return;
  status_ = status;
  frozen_ = true;
  scratch_ = headers_;
}

void AnswerWriter::Write(std::string_view data) {
  if (!frozen_) WriteHeader(200);
  if (!BodyAllowed(status_) || data.empty()) return;
  if (declared_) {
    // Bytes beyond a declared Content-Length would corrupt the framing.
    uint64_t room = *declared_ - std::min(*declared_, written_);
    if (data.size() > room) data = data.substr(0, room);
    if (data.empty()) return;
  }
  written_ += data.size();
  if (started_) {
    if (sendBody_) sink_.Body(data);
    return;
  }
  if (held_.size() + data.size() <= kHoldBack) {
    held_.append(data);
    return;
  }
  // Only the first bytes are held (for sniffing); the rest goes out with the
  // head from where the handler keeps it, without a copy.
  size_t take = std::min(data.size(), kHoldBack - std::min(kHoldBack, held_.size()) + 1);
  held_.append(data.substr(0, take));
  Start(false, data.substr(take));
}

void AnswerWriter::Finish() {
  if (!frozen_) WriteHeader(200);
  if (!started_) {
    Start(true, {});
  } else {
    sink_.End();
  }
}

bool AnswerWriter::EndedShort() const { return sendBody_ && declared_ && written_ < *declared_; }

void AnswerWriter::Start(bool finished, std::string_view rest) {
  started_ = true;
  headers_.Del("Transfer-Encoding");
  CompleteHeaders(headers_, status_, method_, held_, finished);
  sendBody_ = BodyAllowed(status_) && method_ != "HEAD";
  declared_ = DeclaredLength(headers_);
  if (!sendBody_) {
    held_.clear();
    rest = {};
  } else if (declared_) {
    if (held_.size() > *declared_) held_.resize(*declared_);
    rest = rest.substr(0, std::min<uint64_t>(rest.size(), *declared_ - held_.size()));
  }
  AnswerHead head{status_, headers_, declared_, sendBody_, finished, held_, rest};
  sink_.Start(head);
  held_.clear();
  held_.shrink_to_fit();
}

}  // namespace vantro::http::engine
