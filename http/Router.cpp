/*
 * Keeps one process-wide table of path patterns and picks the handler for a request. Handle files
 * a pattern ending in a slash as a subtree and any other as an exact path; ServeRouted redirects
 * to the canonical path where needed and otherwise asks Match. Changes to the table take its lock
 * exclusively, while lookups share it and release it before anything is written or a handler runs.
 */
#include "http/router.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "http/path.h"

namespace vantro::http {
namespace {

struct Table {
  std::shared_mutex mutex;
  std::map<std::string, Handler, std::less<>> exact;
  // Subtree patterns, longest first, so the first prefix match is the most
  // specific one.
  std::vector<std::pair<std::string, Handler>> subtrees;
};

Table& Routes() {
  static Table table;
  return table;
}

// An exact pattern beats every subtree. The result points into the table, so call this with the
// lock held.
const Handler* Match(const Table& t, std::string_view path) {
  if (auto it = t.exact.find(path); it != t.exact.end()) return &it->second;
  for (const auto& [pattern, handler] : t.subtrees) {
    if (path.starts_with(pattern)) return &handler;
  }
  return nullptr;
}

// Whether path + "/" is a subtree pattern (every subtree pattern ends in "/"),
// without building that string for each request.
bool IsSubtreeRoot(const Table& t, std::string_view path) {
  return std::any_of(t.subtrees.begin(), t.subtrees.end(), [&](const auto& s) {
    // For /docs, the pattern /docs/ is one character longer and starts with it; that last
    // character is known to be the slash.
    return s.first.size() == path.size() + 1 && s.first.starts_with(path);
  });
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void Redirect(ResponseWriter& w, const Request& r, const std::string& location) {
  Headers& h = w.Header();
  h.Set("Location", location);
  if (r.method == "GET" || r.method == "HEAD") h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  // The location can carry text from the request, so it is escaped before going into the quoted
  // attribute.
  if (r.method == "GET")
    w.Write("<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

}  // namespace

void Handle(std::string_view pattern, Handler handler) {
  Table& t = Routes();
  std::unique_lock lock(t.mutex);
  if (!pattern.ends_with('/')) {
    t.exact.insert_or_assign(std::string(pattern), std::move(handler));
    return;
  }
  // Registering a subtree again replaces its handler, as insert_or_assign does for exact paths.
  std::erase_if(t.subtrees, [&](const auto& s) { return s.first == pattern; });
  t.subtrees.emplace_back(std::string(pattern), std::move(handler));
  std::stable_sort(t.subtrees.begin(), t.subtrees.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

void ResetRoutes() {
  Table& t = Routes();
  std::unique_lock lock(t.mutex);
  t.exact.clear();
  t.subtrees.clear();
}

void ServeRouted(ResponseWriter& w, Request& r) {
  Table& t = Routes();
  const bool isConnect = r.method == "CONNECT";
  // A CONNECT path is used as sent and skips the cleaning redirect, though not the subtree one.
  std::string p = isConnect ? r.path : CleanPathKeepSlash(r.path);
  const Handler* handler = nullptr;
  {
    std::shared_lock lock(t.mutex);
    // A subtree root named without its slash is sent to the subtree.
    if (!p.ends_with('/') && !t.exact.contains(p) && IsSubtreeRoot(t, p)) {
      std::string location = p + "/";
      if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
      lock.unlock();
      Redirect(w, r, location);
      return;
    }
    if (!isConnect && p != r.path) {
      std::string location = p;
      if (r.hasQuery) location += "?" + r.rawQuery;
      lock.unlock();
      Redirect(w, r, location);
      return;
    }
    handler = Match(t, p);
  }
  // The table is never changed while serving, so the handler outlives the
  // lock.
  if (handler == nullptr) {
    Error(w, "404 page not found", 404);
    return;
  }
  (*handler)(w, r);
}

}  // namespace vantro::http
