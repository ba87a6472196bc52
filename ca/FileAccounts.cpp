// Accounts and API tokens in the file store: one record a line, fields
// separated by tabs, each file replaced atomically and kept 0600 (the password
// hashes, token digests and TOTP secrets are in them). auth/ checks names and
// texts before they come here; a field that could break the format is refused
// again here, so a bad caller cannot corrupt the file.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "ca/ca.h"
#include "ca/internal.h"
#include "utils/utils.h"
#include "utils/wiped.h"

namespace vantro::ca::internal {
namespace {

// One writer at a time: a change reads, edits and replaces the whole file.
std::mutex mutex;

bool Clean(std::string_view field) {
  return field.find_first_of("\t\n\r") == std::string_view::npos;
}

std::vector<std::string_view> Split(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const auto tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

bool Number(std::string_view text, int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The file's text; "" while there is none. No root directory: no records.
Result<std::string> ReadText(std::string_view rest, std::string& path) {
  auto p = utils::StorePath(rest);
  if (!p) return Fail(p.error());
  path = *p;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::string();
  return utils::ReadWholeFile(path);
}

Result<void> NeedRoot() {
  auto dir = utils::StorePath(kRootDir);
  if (!dir) return Fail(dir.error());
  struct stat st {};
  if (::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail("no root CA has been created yet", ErrorKind::kNotFound);
  }
  return {};
}

std::string Line(const AccountRecord& a) {
  return a.name + '\t' + a.role + '\t' + a.passwordHash + '\t' + std::to_string(a.created) + '\t' +
         std::to_string(a.lastLogin) + '\t' + a.totpSecret + '\t' + (a.totpConfirmed ? "1" : "0") +
         '\t' + std::to_string(a.totpLastStep) + '\n';
}

std::string Line(const TokenRecord& t) {
  return t.name + '\t' + t.role + '\t' + t.owner + '\t' + t.digest + '\t' +
         std::to_string(t.created) + '\t' + std::to_string(t.expires) + '\t' +
         std::to_string(t.lastUsed) + '\n';
}

bool Parse(std::string_view line, AccountRecord& a) {
  auto f = Split(line);
  if (f.size() != 8 || f[0].empty()) return false;
  a.name = f[0];
  a.role = f[1];
  a.passwordHash = f[2];
  a.totpSecret = f[5];
  a.totpConfirmed = f[6] == "1";
  return Number(f[3], a.created) && Number(f[4], a.lastLogin) && Number(f[7], a.totpLastStep);
}

bool Parse(std::string_view line, TokenRecord& t) {
  auto f = Split(line);
  if (f.size() != 7 || f[0].empty()) return false;
  t.name = f[0];
  t.role = f[1];
  t.owner = f[2];
  t.digest = f[3];
  return Number(f[4], t.created) && Number(f[5], t.expires) && Number(f[6], t.lastUsed);
}

bool Clean(const AccountRecord& a) {
  return !a.name.empty() && Clean(a.name) && Clean(a.role) && Clean(a.passwordHash) &&
         Clean(a.totpSecret);
}

bool Clean(const TokenRecord& t) {
  return !t.name.empty() && Clean(t.name) && Clean(t.role) && Clean(t.owner) && Clean(t.digest);
}

// The records of a file's text, sorted by name; nullopt when a line does
// not parse (the whole file is refused then, never half of it kept).
template <class Record>
std::optional<std::vector<Record>> Decode(std::string_view text) {
  std::vector<Record> records;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    Record r;
    if (!Parse(line, r)) return std::nullopt;
    records.push_back(std::move(r));
  }
  // Stable: should a damaged file name someone twice, the same one of the
  // two is found first on every read and kept in place on every rewrite.
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.name < b.name; });
  return records;
}

template <class Record>
std::string Encode(const std::vector<Record>& records) {
  std::string text;
  for (const auto& r : records) text += Line(r);
  return text;
}

template <class Record>
Result<std::vector<Record>> ReadLocked(std::string_view rest) {
  std::string path;
  auto text = ReadText(rest, path);
  if (!text) return Fail(text.error());
  utils::Wiped wipe{*text};
  auto records = Decode<Record>(*text);
  if (!records) return Fail("malformed record in " + path, ErrorKind::kInternal);
  return std::move(*records);
}

template <class Record>
Result<void> WriteLocked(std::string_view rest, const std::vector<Record>& records) {
  auto path = utils::StorePath(rest);
  if (!path) return Fail(path.error());
  std::string text = Encode(records);
  utils::Wiped wipe{text};
  return utils::WriteFileAtomically(*path, text, 0600, false);
}

template <class Record>
Result<void> Put(std::string_view rest, const Record& record) {
  if (!Clean(record))
    return Fail("record field with a tab or line break", ErrorKind::kInvalidInput);
  std::lock_guard lock(mutex);
  if (auto root = NeedRoot(); !root) return root;
  auto records = ReadLocked<Record>(rest);
  if (!records) return Fail(records.error());
  auto it = std::find_if(records->begin(), records->end(),
                         [&](const Record& r) { return r.name == record.name; });
  if (it != records->end()) {
    *it = record;
  } else {
    records->push_back(record);
  }
  return WriteLocked(rest, *records);
}

template <class Record>
Result<void> Remove(std::string_view rest, std::string_view name) {
  std::lock_guard lock(mutex);
  auto records = ReadLocked<Record>(rest);
  if (!records) return Fail(records.error());
  const auto before = records->size();
  std::erase_if(*records, [&](const Record& r) { return r.name == name; });
  if (records->size() == before) return Fail("not found", ErrorKind::kNotFound);
  return WriteLocked(rest, *records);
}

}  // namespace

std::optional<std::vector<AccountRecord>> DecodeAccounts(std::string_view text) {
  return Decode<AccountRecord>(text);
}
std::string EncodeAccounts(const std::vector<AccountRecord>& accounts) { return Encode(accounts); }
std::optional<std::vector<TokenRecord>> DecodeTokens(std::string_view text) {
  return Decode<TokenRecord>(text);
}
std::string EncodeTokens(const std::vector<TokenRecord>& tokens) { return Encode(tokens); }

Result<std::vector<AccountRecord>> ReadAccountFile() {
  std::lock_guard lock(mutex);
  return ReadLocked<AccountRecord>(kAccountsFile);
}
Result<void> PutAccountFile(const AccountRecord& a) { return Put(kAccountsFile, a); }
Result<void> RemoveAccountFile(std::string_view name) {
  return Remove<AccountRecord>(kAccountsFile, name);
}

Result<std::vector<TokenRecord>> ReadTokenFile() {
  std::lock_guard lock(mutex);
  return ReadLocked<TokenRecord>(kTokensFile);
}
Result<void> PutTokenFile(const TokenRecord& t) { return Put(kTokensFile, t); }
Result<void> RemoveTokenFile(std::string_view name) {
  return Remove<TokenRecord>(kTokensFile, name);
}

}  // namespace vantro::ca::internal
