/*
 * Appends a zip archive to a string, compressing each member as its data arrives. CreateHeader
 * finishes the member before it and opens the next, Write feeds the open one, and Close finishes
 * the last and adds the central directory and end record. CRC and sizes gather in members_ on the
 * way and are written twice, after the member's data and in the directory. The first failure stays
 * in error_ and later calls return it, because bytes already appended are not taken back.
 */
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "utils/utf8.h"
#include "utils/zip.h"

namespace vantro::utils {
namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kDataDescriptorSignature = 0x08074b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndRecordSignature = 0x06054b50;
constexpr uint16_t kVersion20 = 20;  // Deflate and data descriptors need 2.0
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr int kLevel = 5;
// zlib counts in uInt; feed it in pieces well below that.
constexpr size_t kChunk = size_t{1} << 30;

void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

// Low byte first whatever the host's order: 0x04034b50 goes out as 50 4B 03 04.
void Put32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Bit 11 announces a UTF-8 name. It is set only where a reader could get the
// name wrong otherwise: characters outside the printable ASCII range that
// every code page agrees on (up to "}"), and the backslash.
uint16_t FlagsFor(std::string_view name) {
  // Besides leaving the UTF-8 flag off, this return protects the loop below: DecodeAt gives len 0
  // for a bad sequence, and i would never advance.
  if (!utf8::IsValid(name)) return kFlagDataDescriptor;
  bool special = false;
  for (size_t i = 0; i < name.size();) {
    utf8::Decoded d = utf8::DecodeAt(name, i);
    // "a.crt" leaves special false and gives 0x0008; "é.crt" holds U+00E9, above 0x7D, and gives
    // 0x0808.
    special = special || d.cp < 0x20 || d.cp > 0x7D || d.cp == '\\';
    i += d.len;
  }
  return kFlagDataDescriptor | (special ? kFlagUtf8 : 0);
}

}  // namespace

// Owns the zlib state of one member. Copying is deleted because two copies would both call
// deflateEnd on the same state.
struct ZipWriter::Deflater {
  z_stream stream{};
  bool ready = false;
  Deflater() {
    // Negative window bits select raw deflate without zlib's own header and checksum, as zip
    // stores the CRC and sizes itself.
    ready = deflateInit2(&stream, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

// base_ is the length out had before, so offsets count from the archive's first byte: after 100
// earlier bytes the first member is still at offset 0.
ZipWriter::ZipWriter(std::string& out, uint64_t sizeLimit)
    : out_(out), base_(out.size()), limit_(std::min(sizeLimit, kMaxField)) {}

ZipWriter::~ZipWriter() = default;

// The limit itself is refused: with limit_ 1000, 999 passes and 1000 fails.
Result<void> ZipWriter::Check(uint64_t value, std::string_view what) {
  if (value < limit_) return {};
  error_ = "zip: " + std::string(what) + " reaches 4 GiB, which needs ZIP64 (not supported)";
  return Fail(error_);
}

Result<void> ZipWriter::CreateHeader(std::string_view name) {
  if (!error_.empty()) return Fail(error_);
  if (closed_) return Fail(error_ = "zip: writer closed");
  // This must come before offset is taken, since it appends the previous member's last bytes and
  // descriptor.
  if (auto r = FinishMember(); !r) return r;
  if (name.size() > 0xFFFF) return Fail(error_ = "zip: member name too long");
  uint64_t offset = out_.size() - base_;
  if (auto r = Check(offset, "archive"); !r) return r;

  // Made before any header byte is appended, so a compressor that fails to start leaves no
  // half-begun member.
  auto deflater = std::make_unique<Deflater>();
  if (!deflater->ready) return Fail(error_ = "zip: cannot start the compressor");

  Member m;
  m.name = std::string(name);
  m.flags = FlagsFor(name);
  m.offset = offset;

  // CRC-32 and sizes are not known yet: they follow the data in the data
  // descriptor (flag bit 3), so the local header carries zeros.
  Put32(out_, kLocalHeaderSignature);
  Put16(out_, kVersion20);
  Put16(out_, m.flags);
  Put16(out_, kMethodDeflate);
  Put16(out_, 0);  // time
  Put16(out_, 0);  // date
  Put32(out_, 0);  // crc-32
  Put32(out_, 0);  // compressed size
  Put32(out_, 0);  // uncompressed size
  Put16(out_, static_cast<uint16_t>(name.size()));
  Put16(out_, 0);  // extra field length
  out_ += name;

  members_.push_back(std::move(m));
  // A set deflater_ means that members_.back() is the open member; Write and FinishMember rely on
  // this.
  deflater_ = std::move(deflater);
  return {};
}

Result<void> ZipWriter::Write(std::string_view data) {
  if (!error_.empty()) return Fail(error_);
  if (!deflater_) return Fail(error_ = "zip: write without an open member");
  Member& m = members_.back();
  // Judged for all of data at once, so a write that would reach the limit compresses nothing.
  if (auto r = Check(m.size + data.size(), m.name); !r) return r;
  while (!data.empty()) {
    std::string_view piece = data.substr(0, kChunk);
    m.crc = static_cast<uint32_t>(crc32(m.crc, reinterpret_cast<const Bytef*>(piece.data()),
                                        static_cast<uInt>(piece.size())));
    m.size += piece.size();
    if (auto r = Deflate(piece, false); !r) return r;
    data.remove_prefix(piece.size());
  }
  return {};
}

Result<void> ZipWriter::Deflate(std::string_view data, bool finish) {
  Member& m = members_.back();
  z_stream& z = deflater_->stream;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  unsigned char buf[16384];
  for (;;) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    int rc = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR is let through: it only means that a round had nothing to do, as can happen
    // after output filled buf exactly.
    if (rc == Z_STREAM_ERROR) return Fail(error_ = "zip: compressor failed");
    size_t produced = sizeof buf - z.avail_out;
    out_.append(reinterpret_cast<const char*>(buf), produced);
    m.compressedSize += produced;
    if (auto r = Check(m.compressedSize, m.name); !r) return r;
    // A full buf may hide pending output, so without finish the loop ends only when the input is
    // used up and buf has room left.
    if (finish ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return {};
  }
}

// Does nothing without an open member, so the first CreateHeader and a Close with no members can
// call it too.
Result<void> ZipWriter::FinishMember() {
  if (!deflater_) return {};
  auto r = Deflate({}, true);
  deflater_.reset();
  if (!r) return r;
  const Member& m = members_.back();
  Put32(out_, kDataDescriptorSignature);
  Put32(out_, m.crc);
  Put32(out_, static_cast<uint32_t>(m.compressedSize));
  Put32(out_, static_cast<uint32_t>(m.size));
  return {};
}

Result<void> ZipWriter::Close() {
  // A repeated Close gives the first one's outcome again and appends no second directory.
  if (closed_) return error_.empty() ? Result<void>{} : Fail(error_);
  closed_ = true;
  if (!error_.empty()) {
    deflater_.reset();
    return Fail(error_);
  }
  if (auto r = FinishMember(); !r) return r;

  uint64_t directoryStart = out_.size() - base_;
  if (auto r = Check(directoryStart, "archive"); !r) return r;
  // The count field has 16 bits and 0xFFFF is the ZIP64 marker, so 65,534 members is the most.
  if (members_.size() >= 0xFFFF) return Fail(error_ = "zip: too many members");
  for (const Member& m : members_) {
    Put32(out_, kCentralHeaderSignature);
    Put16(out_, kVersion20);  // made by: MS-DOS attribute convention, 2.0
    Put16(out_, kVersion20);
    Put16(out_, m.flags);
    Put16(out_, kMethodDeflate);
    Put16(out_, 0);  // time
    Put16(out_, 0);  // date
    Put32(out_, m.crc);
    Put32(out_, static_cast<uint32_t>(m.compressedSize));
    Put32(out_, static_cast<uint32_t>(m.size));
    Put16(out_, static_cast<uint16_t>(m.name.size()));
    Put16(out_, 0);  // extra field length
    Put16(out_, 0);  // comment length
    Put16(out_, 0);  // disk number start
    Put16(out_, 0);  // internal attributes
    Put32(out_, 0);  // external attributes
    Put32(out_, static_cast<uint32_t>(m.offset));
    out_ += m.name;
  }
  // Counts the central headers alone: with base_ 100, directoryStart 500 and out_ now at 700
  // bytes, the size is 100.
  uint64_t directorySize = out_.size() - base_ - directoryStart;
  if (auto r = Check(directorySize, "central directory"); !r) return r;

  auto count = static_cast<uint16_t>(members_.size());
  Put32(out_, kEndRecordSignature);
  Put16(out_, 0);  // this disk
  Put16(out_, 0);  // disk with the central directory
  Put16(out_, count);
  Put16(out_, count);
  Put32(out_, static_cast<uint32_t>(directorySize));
  Put32(out_, static_cast<uint32_t>(directoryStart));
  Put16(out_, 0);  // comment length
  return {};
}

}  // namespace vantro::utils
