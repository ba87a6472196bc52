// The file store: the CA's records as files under CERTS_PATH, in the layout
// ca/internal.h spells out. Every write is atomic (a temporary file renamed
// over the target), keys are 0600 whatever the umask, and an operation that
// made a directory and then fails removes it again.
#include <sys/stat.h>

#include <cerrno>

#include "ca/ca.h"
#include "ca/internal.h"
#include "log/log.h"
#include "utils/utils.h"

namespace vantro::ca {
namespace {

using namespace internal;  // NOLINT: the layout

// ENOTDIR counts as absent too: it comes when a parent component of the path is a plain file, so
// the file asked for cannot exist.
bool Missing(int err) { return err == ENOENT || err == ENOTDIR; }

// An intermediate's CRL is found by the issuer's id, the other two by fixed names. The failure
// after the switch is reached only by a kind outside the three cases.
Result<std::string> CrlPath(const CrlOf& whose) {
  switch (whose.kind()) {
    case CrlOf::Kind::kRoot:
      return utils::StorePath(kRootCrl);
    case CrlOf::Kind::kAcme:
      return utils::StorePath(kAcmeCrl);
    case CrlOf::Kind::kIntermediate:
      return IntermediateFile(whose.id(), "crl.der");
  }
  return Fail("unknown CRL");
}

// Fingerprints the file's metadata, not its contents. An atomic rewrite renames a new file into
// place, so the inode and modification time normally differ even when the size stays the same. 0
// means that stat failed, for whatever reason.
uint64_t Stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  uint64_t h = 1469598103934665603ull;  // FNV-1a over the fields that change
  for (uint64_t v : {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_mtim.tv_sec),
                     static_cast<uint64_t>(st.st_mtim.tv_nsec)}) {
    h = (h ^ v) * 1099511628211ull;
  }
  return h;
}

// The class has no fields: what it knows is on disk, and the methods here resolve their paths anew
// on each call. Larger groups of records are handed to free functions.
class FileStore final : public Store {
 public:
  // A store path that does not resolve, or a stat error other than a missing file, also reads as
  // no root. FindRoot makes the same check but keeps the cause.
  bool HasRoot() override {
    auto path = utils::StorePath(kRootCert);
    struct stat st {};
    return path && ::stat(path->c_str(), &st) == 0;
  }

  Result<void> FindRoot() override {
    auto path = utils::StorePath(kRootCert);
    if (!path) return Fail(path.error());
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return Fail(utils::FileError("stat", *path, errno));
    return {};
  }

  Result<std::string> ReadRootCertificate() override {
    auto path = utils::StorePath(kRootCert);
    if (!path) return Fail(path.error());
    auto text = utils::ReadWholeFile(*path);
    // Only ENOENT becomes kNotFound; other errors pass through as they came from the read.
    if (!text && text.error().errnum() == ENOENT) {
      return Fail("no root CA has been created yet", ErrorKind::kNotFound);
    }
    return text;
  }

  // There is no way to return an error here, so the bare name stands in when the store path does
  // not resolve.
  std::string RootCertificateName() override {
    auto path = utils::StorePath(kRootCert);
    return path ? *path : std::string(kRootCert);
  }

  // A root without a key file gets the plain read error; it is not translated as a missing
  // certificate is in ReadRootCertificate.
  Result<std::string> ReadRootKey() override {
    auto path = utils::StorePath(kRootKey);
    if (!path) return Fail(path.error());
    return utils::ReadWholeFile(*path);
  }

  // Folds the stamps of the certificate, the key and the key reference into one number, so that
  // replacing one of them shows without reading their contents. 0 is returned when a path does not
  // resolve or the certificate cannot be examined.
  uint64_t RootVersion() override {
    auto cert = utils::StorePath(kRootCert);
    auto key = utils::StorePath(kRootKey);
    auto ref = utils::StorePath(kRootKeyRef);
    if (!cert || !key || !ref) return 0;
    // An offline root has no key file: its certificate alone is the version;
    // a root on a token has its key reference instead.
    const uint64_t c = Stamp(*cert), k = Stamp(*key) ^ Stamp(*ref);
    // An absent file stamps 0, so with one of the two key files present k is that file's stamp.
    // With c = 5 and neither present, k is 0 and the result is 155 ^ 1 = 154; with k = 6 it is 155
    // ^ 6 = 157.
    return c == 0 ? 0 : (c * 31) ^ (k == 0 ? 1 : k);
  }

  // Only path failures are handled here; the loader reads both files and applies the password, and
  // its result is returned unchanged.
  Result<crt::RootCA> LoadRoot(std::string_view password) override {
    auto certFile = utils::StorePath(kRootCert);
    auto keyFile = utils::StorePath(kRootKey);
    if (!certFile) return Fail(certFile.error());
    if (!keyFile) return Fail(keyFile.error());
    return crt::LoadRootCertAndKey(*certFile, *keyFile, password);
  }

  // Tests for the directory, not the certificate, so a directory without a certificate also counts
  // as taken. This is an early answer only: another creation may start after it, and the directory
  // step in CreateRoot settles that race.
  Result<void> CheckRootFree() override {
    auto rootDir = utils::StorePath(kRootDir);
    if (!rootDir) return {};  // the creation itself reports the store's failure
    struct stat st {};
    if (::stat(rootDir->c_str(), &st) == 0) {
      log::Println({"certificate already exists"});
      return Fail("certificate already exists");
    }
    return {};
  }

  // Stores both files or neither: when a write fails, the whole directory goes, so CheckRootFree
  // can pass again and the creation can be retried. A failure of the directory step itself returns
  // before any cleanup, because the directory may hold an existing root.
  Result<void> CreateRoot(std::string_view certPem, std::string_view keyPem) override {
    // The directory is the guard against an existing root and a concurrent
    // creation; nothing is written before it exists.
    if (auto dir = utils::CheckExistsOrCreateDir(kRootDir); !dir) return dir;
    auto certPath = utils::StorePath(kRootCert);
    auto keyPath = utils::StorePath(kRootKey);
    Result<void> written = !certPath  ? Fail(certPath.error())
                           : !keyPath ? Fail(keyPath.error())
                                      : utils::WriteFileAtomically(*certPath, certPem, 0666, true);
    // The key is tried only once the certificate is stored, and written keeps the first failure,
    // so the one cleanup below serves both path errors and both writes.
    if (written) written = utils::WriteFileAtomically(*keyPath, keyPem, 0600, false);
    if (!written) {
      // The result of the removal is dropped so that the caller gets the failure that led to it.
      if (auto rootDir = utils::StorePath(kRootDir)) (void)utils::RemoveAll(*rootDir);
    }
    return written;
  }

  Result<std::optional<std::string>> ReadRootKeyReference() override {
    return ReadRootKeyReferenceFile();
  }
  Result<void> CreateRootOnToken(std::string_view certPem, std::string_view reference) override {
    return CreateRootOnTokenFiles(certPem, reference);
  }
  Result<void> WriteSubCaRequest(std::string_view keyPem, std::string_view csrPem) override {
    return WriteSubCaRequestFiles(keyPem, csrPem);
  }
  // An empty optional means that there is no CSR file. A CSR whose key cannot be read is an error,
  // not an absent request.
  Result<std::optional<StoredPair>> ReadSubCaRequest() override {
    return ReadSubCaRequestFiles();
  }
  // Deletes the CSR before the key, the reverse of the writing order: an interrupted removal
  // leaves at most a lone key, which ReadSubCaRequest reports as no request. Files already gone
  // are no error.
  Result<void> RemoveSubCaRequest() override { return RemoveSubCaRequestFiles(); }
  Result<void> CreateRootWithoutKey(std::string_view certPem) override {
    return CreateRootWithoutKeyFiles(certPem);
  }
  // StoreAsIssuing calls this to undo CreateRootWithoutKey when the issuing CA cannot be added
  // after it.
  Result<void> RemoveNewRoot() override { return RemoveNewRootFiles(); }

  // A missing file gives an empty optional, while a file of zero length gives a present but empty
  // value; callers must tell the two apart.
  Result<std::optional<Bytes>> ReadCrl(CrlOf whose) override {
    auto path = CrlPath(whose);
    if (!path) return Fail(path.error());
    auto text = utils::ReadWholeFile(*path);
    if (!text) {
      if (Missing(text.error().errnum())) return std::optional<Bytes>();
      return Fail(text.error());
    }
    return std::optional<Bytes>(Bytes(text->begin(), text->end()));
  }

  Result<void> WriteCrl(CrlOf whose, Span der) override {
    // Only the ACME CRL gets its directory made here, and one that exists already is fine. mkdir
    // makes a single level, so the parent must be there.
    if (whose == CrlOf::kAcme) {
      auto dir = utils::StorePath(kAcmeDir);
      if (!dir) return Fail(dir.error());
      if (::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) {
        return Fail(utils::FileError("mkdir", *dir, errno));
      }
    }
    auto path = CrlPath(whose);
    if (!path) return Fail(path.error());
    // DER may contain zero bytes, so the view takes its length from der rather than from a
    // terminator.
    const std::string_view bytes(reinterpret_cast<const char*>(der.data()), der.size());
    return utils::WriteFileAtomically(*path, bytes, 0666, true);
  }

  // Loose files at the store's top level, such as a waiting sub-CA request, do not appear, because
  // ListEntries keeps directories only.
  Result<std::vector<std::string>> ListCertificates() override {
    auto store = utils::StoreDir();
    if (!store) return Fail(store.error());
    return ListEntries(*store);
  }

  // Works in the order directory, certificate, key, and PairFailure names the part at which it
  // stopped. When the directory step fails nothing is removed, since the directory may belong to
  // an existing certificate.
  std::expected<void, PairFailure> AddCertificate(std::string_view name, std::string_view certPem,
                                                  std::string_view keyPem) override {
    auto fail = [](PairPart part, Error e) {
      return std::unexpected(PairFailure{part, std::move(e)});
    };
    if (auto made = utils::CheckExistsOrCreateDir(name); !made) {
      return fail(PairPart::kEntry, made.error());
    }
    auto dir = utils::StorePath(name);
    if (!dir) return fail(PairPart::kEntry, dir.error());  // cannot happen: it was made
    // The directory was made here: a failure removes it again, so a
    // half-written certificate never blocks a new creation under the same
    // name or breaks the listing.
    auto undo = [&] {
      // A failed removal is only logged: the caller still gets the write error that started the
      // undo.
      if (auto removed = utils::RemoveAll(*dir); !removed) {
        log::Printf("error removing incomplete certificate directory: " + removed.error());
      }
    };
    // The files repeat the entry's name: "web" gives web/web.crt and web/web.key. ReadCertificate
    // and ReadPairFiles build the same names, so the scheme must change in all of them together.
    const std::string base = *dir + "/" + std::string(name);
    if (auto saved = utils::WriteFileAtomically(base + ".crt", certPem, 0666, true); !saved) {
      undo();
      return fail(PairPart::kCertificate, saved.error());
    }
    if (keyPem.empty()) return {};  // a signed request: the key stays with its owner
    if (auto saved = utils::WriteFileAtomically(base + ".key", keyPem, 0600, false); !saved) {
      undo();
      return fail(PairPart::kKey, saved.error());
    }
    return {};
  }

  Result<std::string> ReadCertificate(std::string_view name) override {
    const Error notFound("Certificate not found", ErrorKind::kNotFound);
    // The name comes from the client: one path component, or nothing is
    // read; and only what the listing shows, never the root's own directory.
    if (!utils::IsCertificateEntryName(name)) return Fail(notFound);
    const std::string n(name);
    auto path = utils::StorePath(n + "/" + n + ".crt");
    if (!path) return Fail(path.error());
    auto text = utils::ReadWholeFile(*path);
    // A missing directory, a missing file and a plain file in the directory's place all get the
    // same answer as a refused name.
    if (!text && Missing(text.error().errnum())) return Fail(notFound);
    return text;
  }

  // Both files are read through one opened directory, so a concurrent ReplaceCertificatePair
  // cannot mix an old certificate with a new key. An empty key in the result means that the entry
  // has no key file.
  Result<StoredPair> ReadCertificatePair(std::string_view name) override {
    auto store = utils::StoreDir();
    if (!store) return Fail(store.error());
    return ReadPairFiles(*store, name);
  }

  // The entry must exist already; otherwise ReplacePairFiles answers kNotFound. The whole
  // directory is exchanged, so an empty keyPem also drops the old key rather than keeping it.
  Result<void> ReplaceCertificatePair(std::string_view name, std::string_view certPem,
                                      std::string_view keyPem) override {
    auto store = utils::StoreDir();
    if (!store) return Fail(store.error());
    return ReplacePairFiles(*store, name, certPem, keyPem);
  }

  Result<void> RemoveCertificate(std::string_view name) override {
    // Without a configured store the path would start at the file-system root.
    auto path = utils::StorePath(name);
    if (!path) return Fail(path.error());
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
      // ENOENT alone means not found here; ReadCertificate takes ENOTDIR that way as well.
      if (errno == ENOENT) return Fail("Certificate not found", ErrorKind::kNotFound);
      return Fail(utils::FileError("stat", *path, errno));
    }
    return utils::RemoveAll(*path);
  }

  // Deletes the directories that interrupted replacements left under the root's directory. They
  // are matched by prefix alone, whichever process made them, so no replacement may be running
  // during the call. Failed removals are logged, not returned.
  void RemoveReplacementLeftovers() override {
    if (auto store = utils::StoreDir()) RemovePairLeftovers(*store);
  }

  // No record yet gives an empty list, and lines that do not parse are skipped without an error.
  Result<std::vector<NoticeSent>> ReadNoticesSent() override {
    auto store = utils::StoreDir();
    if (!store) return Fail(store.error());
    return ReadNoticesFile(*store);
  }

  // Replaces the whole record, so sent must also hold the earlier notices that are to be kept.
  // Without a root directory nothing is written and the call still succeeds.
  Result<void> WriteNoticesSent(const std::vector<NoticeSent>& sent) override {
    auto store = utils::StoreDir();
    if (!store) return Fail(store.error());
    return WriteNoticesFile(*store, sent);
  }

  bool KeepsAudit() override {
    auto store = utils::StoreDir();
    return store && AuditLogKept(*store);
  }

  // Success does not prove that the line was written: with no store, or no audit log kept, it is
  // dropped silently. KeepsAudit makes the same test for callers that need to know.
  Result<void> AppendAudit(std::string_view line, int64_t rotateAt) override {
    auto store = utils::StoreDir();
    if (!store || !AuditLogKept(*store)) return {};
    return AppendAuditFile(*store, line, rotateAt);
  }

  Result<AuditPage> ReadAuditPage(std::optional<std::string_view> before, size_t count) override {
    // A malformed cursor is the client's mistake whatever the store's state.
    if (auto cursor = CheckAuditCursor(before); !cursor) return Fail(cursor.error());
    auto store = utils::StoreDir();
    if (!store) return Fail(store.error());
    return ReadAuditFiles(*store, before, count);
  }

  // The ACME record methods only resolve the store and pass kind and id on as given.
  Result<std::string> ReadAcmeRecord(AcmeRecordKind kind, std::string_view id) override {
    auto store = utils::StoreDir();
    if (!store) return Fail(store.error());
    return ReadAcmeRecordFile(*store, kind, id);
  }

  Result<void> WriteAcmeRecord(AcmeRecordKind kind, std::string_view id,
                               std::string_view text) override {
    auto store = utils::StoreDir();
    if (!store) return Fail(store.error());
    return WriteAcmeRecordFile(*store, kind, id, text);
  }

  Result<void> RemoveAcmeRecord(AcmeRecordKind kind, std::string_view id) override {
    auto store = utils::StoreDir();
    if (!store) return Fail(store.error());
    return RemoveAcmeRecordFile(*store, kind, id);
  }

  Result<std::vector<std::string>> ListAcmeRecords(AcmeRecordKind kind) override {
    auto store = utils::StoreDir();
    if (!store) return Fail(store.error());
    return ListAcmeRecordFiles(*store, kind);
  }

  Result<std::vector<std::string>> ListIntermediates() override { return FileListIntermediates(); }
  Result<IntermediateRecord> ReadIntermediate(std::string_view id) override {
    return FileReadIntermediate(id);
  }
  Result<void> AddIntermediate(const IntermediateRecord& record) override {
    return FileAddIntermediate(record);
  }
  Result<std::optional<std::string>> ReadCurrentIntermediate() override {
    return FileReadCurrentIntermediate();
  }
  Result<void> SetCurrentIntermediate(std::string_view id) override {
    return FileSetCurrentIntermediate(id);
  }
  Result<void> ReplaceIntermediateWrapped(std::string_view id, std::string_view wrapped) override {
    return FileReplaceIntermediateWrapped(id, wrapped);
  }
  // False does not mean that there is no root: an offline root, or one whose key is on a token,
  // has no key file.
  bool HasRootKey() override {
    auto path = utils::StorePath(kRootKey);
    struct stat st {};
    return path && ::stat(path->c_str(), &st) == 0;
  }
  // Does not ask whether a key file exists, so on a root without one it would create it. The new
  // file changes the key's stamp and with it RootVersion.
  Result<void> ReplaceRootKey(std::string_view keyPem) override {
    auto path = utils::StorePath(kRootKey);
    if (!path) return Fail(path.error());
    return utils::WriteFileAtomically(*path, keyPem, 0600, false);
  }
  Result<void> RemoveRootKey() override { return FileRemoveRootKey(); }
  Result<std::vector<AccountRecord>> ListAccounts() override { return ReadAccountFile(); }
  Result<void> PutAccount(const AccountRecord& a) override { return PutAccountFile(a); }
  Result<void> RemoveAccount(std::string_view name) override { return RemoveAccountFile(name); }
  Result<std::vector<TokenRecord>> ListTokens() override { return ReadTokenFile(); }
  Result<void> PutToken(const TokenRecord& t) override { return PutTokenFile(t); }
  Result<void> RemoveToken(std::string_view name) override { return RemoveTokenFile(name); }
  // EST credentials: ca/FileEstCredentials.cpp.
  Result<void> AddEstCredential(const EstCredential& c) override { return FileAddEstCredential(c); }
  Result<std::vector<EstCredential>> ListEstCredentials() override {
    return FileListEstCredentials();
  }
  Result<EstCredential> ReadEstCredential(std::string_view username) override {
    return FileReadEstCredential(username);
  }
  Result<EstCredential> TakeEstCredentialUse(std::string_view username) override {
    return FileTakeEstCredentialUse(username);
  }
  Result<void> ReturnEstCredentialUse(std::string_view username) override {
    return FileReturnEstCredentialUse(username);
  }
  Result<void> RemoveEstCredential(std::string_view username) override {
    return FileRemoveEstCredential(username);
  }
  Result<std::vector<std::pair<std::string, std::string>>> ReadOtherWrapped() override {
    return FileReadOtherWrapped();
  }
  Result<void> ReplaceOtherWrapped(std::string_view name, std::string_view wrapped) override {
    return FileReplaceOtherWrapped(name, wrapped);
  }
};

}  // namespace

// The one instance is built on the first call, which C++ makes safe across threads, and lives
// until the program ends; callers share it and must not delete it.
Store& Files() {
  static FileStore store;
  return store;
}

// An empty rest gives the ACME directory itself; "a/b" gives that directory followed by "/a/b".
// Nothing is created or looked up on disk.
Result<std::string> AcmeRecordPath(std::string_view rest) {
  std::string p(kAcmeDir);
  if (!rest.empty()) {
    p += '/';
    p += rest;
  }
  return utils::StorePath(p);
}

// The root directory must exist and is not made here: CreateRoot and CheckRootFree take its
// presence as a sign of an existing root, so making it would block a later creation.
Result<void> EnsureAcmeRecordDir(std::string_view sub) {
  auto root = utils::StorePath(kRootDir);
  if (!root) return Fail(root.error());
  struct stat st {};
  if (::stat(root->c_str(), &st) != 0) return Fail("no root CA", ErrorKind::kNotFound);
  std::string path = *root + "/acme";
  // EEXIST counts as success, so repeated or simultaneous calls do no harm. Each mkdir adds one
  // level, which is why the parent comes first and why a sub of "x/y" would need "x" to exist
  // already.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(utils::FileError("mkdir", path, errno));
  }
  if (sub.empty()) return {};
  path += '/';
  path += sub;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(utils::FileError("mkdir", path, errno));
  }
  return {};
}

}  // namespace vantro::ca
