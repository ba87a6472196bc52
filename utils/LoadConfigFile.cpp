#include <cstdlib>
#include <set>
#include <string>

#include "utils/utils.h"

extern char** environ;

namespace vantro::utils {
namespace {

// The names the environment holds right now: each entry's text before its
// first "=".
std::set<std::string, std::less<>> EnvironmentNames() {
  std::set<std::string, std::less<>> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    names.emplace(text.substr(0, text.find('=')));
  }
  return names;
}

}  // namespace

Result<void> LoadConfigFile(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return Fail(text.error());
  auto definitions = ParseConfig(*text);
  if (!definitions) return Fail(definitions.error());

  // Taken once, before setting anything: the environment wins over the file,
  // even where it holds an empty value.
  auto present = EnvironmentNames();
  for (const auto& [name, value] : *definitions) {
    if (present.contains(name)) continue;
    // Definitions the environment cannot hold are dropped silently.
    if (name.empty() || value.find('\0') != std::string::npos) continue;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  return {};
}

}  // namespace vantro::utils
