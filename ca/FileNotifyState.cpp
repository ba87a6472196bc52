// The expiry notices sent, as one small text file beside the root: one line
// "CHANNEL THRESHOLD AT OBJECT" per notice. The whole file is rewritten
// atomically after a check, so a crash leaves either the old record or the
// new one; at worst a notice is sent a second time, never lost.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "ca/ca.h"
#include "ca/internal.h"
#include "utils/utils.h"

namespace vantro::ca::internal {
namespace {

bool Token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  return true;
}

template <class Int>
bool ParseInt(std::string_view s, Int& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The next space-separated field of line (the last one takes the rest).
std::string_view Next(std::string_view& line, bool last = false) {
  if (last) return std::exchange(line, {});
  const size_t sp = line.find(' ');
  std::string_view field = line.substr(0, sp);
  line = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
  return field;
}

}  // namespace

std::string EncodeNotices(const std::vector<NoticeSent>& sent) {
  std::string out;
  for (const NoticeSent& n : sent) {
    // Keys and channels are the checker's own words; one with a space or a
    // line break would make the line ambiguous, so it is not kept.
    if (!Token(n.channel) || !Token(n.object)) continue;
    out += n.channel + ' ' + std::to_string(n.thresholdDays) + ' ' + std::to_string(n.at) + ' ' +
           n.object + '\n';
  }
  return out;
}

std::vector<NoticeSent> DecodeNotices(std::string_view text) {
  std::vector<NoticeSent> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    NoticeSent n;
    const std::string_view channel = Next(line), threshold = Next(line), at = Next(line);
    const std::string_view object = Next(line, true);
    if (!Token(channel) || !Token(object) || !ParseInt(threshold, n.thresholdDays) ||
        !ParseInt(at, n.at)) {
      continue;
    }
    n.channel = channel;
    n.object = object;
    out.push_back(std::move(n));
  }
  return out;
}

Result<std::vector<NoticeSent>> ReadNoticesFile(const std::string& store) {
  const std::string path = store + "/" + std::string(kNotifyState);
  auto text = utils::ReadWholeFile(path);
  if (!text) {
    if (text.error().errnum() == ENOENT || text.error().errnum() == ENOTDIR) {
      return std::vector<NoticeSent>{};
    }
    return Fail(text.error());
  }
  return DecodeNotices(*text);
}

Result<void> WriteNoticesFile(const std::string& store, const std::vector<NoticeSent>& sent) {
  const std::string dir = store + "/" + std::string(kRootDir);
  struct stat st {};
  // Without a root there is nothing to watch and no place of the CA's own.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return utils::WriteFileAtomically(store + "/" + std::string(kNotifyState), EncodeNotices(sent),
                                    0600, false);
}

}  // namespace vantro::ca::internal
