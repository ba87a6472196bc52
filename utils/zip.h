#pragma once
// A ZIP archive writer (PKWARE APPNOTE) for the download bundle: streamed
// members with data descriptors, raw Deflate at level 5, no time stamps, no
// extra fields, no comments. It writes straight into the caller's byte buffer,
// which holds a complete archive only after Close.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace vantro::utils {

class ZipWriter {
 public:
  // Sizes and offsets from 0xFFFFFFFF on only fit the ZIP64 forms, which this
  // writer does not produce; it refuses instead of writing a corrupt archive.
  static constexpr uint64_t kMaxField = 0xFFFFFFFF;

  // sizeLimit lowers the refusal threshold (tests only; never above kMaxField).
  explicit ZipWriter(std::string& out, uint64_t sizeLimit = kMaxField);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Finishes the open member, if any, and starts a Deflate member named name.
  [[nodiscard]] Result<void> CreateHeader(std::string_view name);
  // Feeds content of the open member.
  [[nodiscard]] Result<void> Write(std::string_view data);
  // Finishes the open member and writes the central directory and the end
  // record. Later calls do nothing.
  [[nodiscard]] Result<void> Close();

 private:
  struct Member {
    std::string name;
    uint16_t flags = 0;
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
  };
  struct Deflater;

  Result<void> FinishMember();
  Result<void> Deflate(std::string_view data, bool finish);
  Result<void> Check(uint64_t value, std::string_view what);

  std::string& out_;
  size_t base_;  // where the archive starts in out_
  uint64_t limit_;
  std::vector<Member> members_;
  std::unique_ptr<Deflater> deflater_;  // set while a member is open
  std::string error_;                   // the first failure; later calls repeat it
  bool closed_ = false;
};

}  // namespace vantro::utils
