#pragma once
// utils: configuration loading, file and store primitives, the download bundle.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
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

// "OP PATH: reason", the reason being the OS description in lower case,
// e.g. "open /x/y: no such file or directory".
[[nodiscard]] std::string FileErrorText(std::string_view op, std::string_view path, int err);

// Whole-file read. Failures: "open PATH: ..." or "read PATH: ..." (a directory
// opens but fails to read with "is a directory").
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path);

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

// ---- Certificate store -------------------------------------------------------

// The value of CERTS_PATH, looked up anew each time. Refuses an empty or unset
// value: paths would otherwise land at the file-system root.
[[nodiscard]] Result<std::string> StoreDir();

// CERTS_PATH + "/" + rest, joined as plain text (no cleaning).
[[nodiscard]] Result<std::string> StorePath(std::string_view rest);

// A certificate directory name is one path component: not empty, not "." or
// "..", and without "/" or NUL.
[[nodiscard]] bool IsValidName(std::string_view name);

// Names of the store's subdirectories that hold certificates (every directory
// but "root" and ".git"), in byte order.
[[nodiscard]] Result<std::vector<std::string>> CertificateDirectories(const std::string& store);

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

}  // namespace vantro::utils
