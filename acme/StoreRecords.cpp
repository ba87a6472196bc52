// acme's own records go through ca::Store (the file store or a database);
// these forward with the names acme's files use.
#include "acme/internal.h"
#include "ca/ca.h"

namespace vantro::acme::internal {

Result<std::string> ReadRecord(RecordKind kind, std::string_view id) {
  return ca::Files().ReadAcmeRecord(kind, id);
}

Result<void> WriteRecord(RecordKind kind, std::string_view id, std::string_view text) {
  return ca::Files().WriteAcmeRecord(kind, id, text);
}

Result<void> RemoveRecord(RecordKind kind, std::string_view id) {
  return ca::Files().RemoveAcmeRecord(kind, id);
}

std::vector<std::string> ListRecords(RecordKind kind) {
  auto ids = ca::Files().ListAcmeRecords(kind);
  return ids ? std::move(*ids) : std::vector<std::string>();
}

}  // namespace vantro::acme::internal
