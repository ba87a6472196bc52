#pragma once
// utils: configuration loading, file and store primitives, PEM decoding, the
// download bundle.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace vantro::utils {

// ---- Configuration file ----------------------------------------------------

using Definitions = std::map<std::string, std::string>;

// Parses the configuration text into its definition table. Reads nothing but
// the text (never the environment).
[[nodiscard]] Result<Definitions> ParseConfig(std::string_view text);

// Reads the file, parses it, and sets every definition whose name the
// environment does not hold yet. Nothing is set after a failure.
[[nodiscard]] Result<void> LoadConfigFile(const std::string& path);

// Loads "./vantro.conf"; any failure is fatal ("Error loading .env file").
void LoadEnv();

// ---- Files -------------------------------------------------------------------

// Owns a file descriptor and closes it on every way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
};

// The operating system's description of an error number, in lower case
// ("no such file or directory").
[[nodiscard]] std::string ErrnoText(int err);

// "OP PATH: reason", the reason being the OS description in lower case,
// e.g. "open /x/y: no such file or directory".
[[nodiscard]] std::string FileErrorText(std::string_view op, std::string_view path, int err);

// The same text as a failure that carries err (Error::errnum()), so callers
// tell a missing file from a failing one without reading the text.
[[nodiscard]] Error FileError(std::string_view op, std::string_view path, int err);

// Whole-file read. Failures: "open PATH: ..." or "read PATH: ..." (a directory
// opens but fails to read with "is a directory").
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path);

// The same, for the file name relative to an open directory (AT_FDCWD for the
// working directory); failure texts name path.
[[nodiscard]] Result<std::string> ReadWholeFileAt(int dirFd, const std::string& name,
                                                  const std::string& path);

// Writes data to a temporary file in the target's directory, fsyncs it, gives
// it the final mode, and renames it over path: a crash or a full disk never
// leaves a truncated file. With applyUmask the mode is reduced by the process's
// file-creation mask (certificates: 0666); without it the mode is exact (keys:
// 0600). Failures are file error texts ("open PATH: ...", "write PATH: ...").
[[nodiscard]] Result<void> WriteFileAtomically(const std::string& path, std::string_view data,
                                               mode_t mode, bool applyUmask);

// Appends line and a newline to path (created 0600 when missing) in one
// write(2) with O_APPEND, then fsyncs: lines of concurrent writers never
// interleave, and a line is on disk when this returns.
[[nodiscard]] Result<void> AppendLine(const std::string& path, std::string_view line);

// The last maxLines complete lines of a file, oldest first, without their
// newlines, reading no more than about maxBytes from its end (a longer
// stretch gives fewer lines). A missing file has no lines.
[[nodiscard]] Result<std::vector<std::string>> ReadLastLines(const std::string& path,
                                                             size_t maxLines, size_t maxBytes);

// ---- Hex -----------------------------------------------------------------------

// Two digits a byte, lower case (identifiers, serial names) or upper case
// (fingerprints as tools show them).
[[nodiscard]] std::string Hex(std::span<const uint8_t> bytes, bool upper = false);
// The reverse of the lower-case form; nullopt for odd lengths or other characters.
[[nodiscard]] std::optional<std::vector<uint8_t>> FromHex(std::string_view hex);

// ---- base64url -----------------------------------------------------------------

// RFC 4648, section 5, without padding (RFC 7515, section 2).
[[nodiscard]] std::string Base64UrlEncode(std::span<const uint8_t> data);
// Strict: only the URL-safe alphabet, no padding, unused trailing bits zero.
[[nodiscard]] std::optional<std::vector<uint8_t>> Base64UrlDecode(std::string_view text);

// ---- PEM ---------------------------------------------------------------------

// One block of the PEM text form (RFC 7468): its label, any header lines
// (legacy encrypted keys have them) and the decoded bytes.
struct PemBlock {
  std::string type;
  std::map<std::string, std::string> headers;
  std::vector<uint8_t> bytes;
};

// The first valid PEM block of a text, if any.
[[nodiscard]] std::optional<PemBlock> DecodeFirstPEM(std::string_view text);
// The first valid PEM block of text, which is then advanced past it; nullopt
// when no valid block is left. Invalid candidates on the way are skipped.
[[nodiscard]] std::optional<PemBlock> DecodeNextPEM(std::string_view& text);

// ---- Certificate store -------------------------------------------------------

// The value of CERTS_PATH, looked up anew each time. Refuses an empty or unset
// value: paths would otherwise land at the file-system root.
[[nodiscard]] Result<std::string> StoreDir();

// CERTS_PATH + "/" + rest, joined as plain text (no cleaning).
[[nodiscard]] Result<std::string> StorePath(std::string_view rest);

// A certificate directory name is one path component: not empty, not "." or
// "..", and without "/" or NUL.
[[nodiscard]] bool IsValidName(std::string_view name);

// A directory name the listing shows as a certificate: a valid name other
// than the root's directory and ".git".
[[nodiscard]] bool IsCertificateEntryName(std::string_view name);

// Creates STORE/dnsname (mode 0755 less the umask). Fails with "certificate
// already exists", "error creating directory" or "error checking certificate
// directory"; the detail goes to standard output.
[[nodiscard]] Result<void> CheckExistsOrCreateDir(std::string_view dnsname);

// Removes a directory tree (used to undo a creation that failed half-way and
// by the deletion endpoint). Failure: a file error text.
[[nodiscard]] Result<void> RemoveAll(const std::string& path);

// ---- Download bundle (zip) ---------------------------------------------------

class ZipWriter;  // defined in utils/zip.h

[[nodiscard]] Result<void> AddFileToZipWithName(ZipWriter& zipWriter, const std::string& filePath,
                                                std::string_view fileName);

// The finished archive holding domain.crt then domain.key, or the first failure.
[[nodiscard]] Result<std::string> CreateDomainZip(const std::string& certPath,
                                                  const std::string& keyPath,
                                                  std::string_view domain);

// ---- Clients ------------------------------------------------------------------

// The unit that per-client limits count, from a bare address (no port, no
// brackets): an IPv4 address as it is, an IPv6 address as its /64
// ("2001:db8:1:2::/64"); any other text unchanged.
[[nodiscard]] std::string ClientNetwork(std::string_view address);

}  // namespace vantro::utils
