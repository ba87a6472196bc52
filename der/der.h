#pragma once
// A small DER writer and strict reader (ITU-T X.690). The reader fails closed:
// no indefinite lengths, no non-minimal lengths or integers, no high tag
// numbers, nothing read past the end of its input. Parsing code reads top to
// bottom like the ASN.1 it implements:
//
//   der::Reader cert(bytes), tbs;
//   if (!cert.ReadElement(der::kSequence, &tbs)) ...
//
// The writer closes every constructed element when its lambda returns:
//
//   w.AddSequence([&](der::Writer& seq) { seq.AddInteger(2); });
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantro::der {

using Bytes = std::vector<uint8_t>;
using Span = std::span<const uint8_t>;

inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kOid = 0x06;
inline constexpr uint8_t kUtf8String = 0x0c;
inline constexpr uint8_t kNumericString = 0x12;
inline constexpr uint8_t kPrintableString = 0x13;
inline constexpr uint8_t kT61String = 0x14;
inline constexpr uint8_t kIA5String = 0x16;
inline constexpr uint8_t kUtcTime = 0x17;
inline constexpr uint8_t kGeneralizedTime = 0x18;
inline constexpr uint8_t kBmpString = 0x1e;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;
// [n] context-specific tags.
constexpr uint8_t ContextConstructed(unsigned n) { return static_cast<uint8_t>(0xa0 | n); }
constexpr uint8_t ContextPrimitive(unsigned n) { return static_cast<uint8_t>(0x80 | n); }

using Oid = std::vector<uint64_t>;  // arcs, e.g. {2, 5, 4, 3}

// "1.2.840.113549.1.1.11"
[[nodiscard]] std::string OidToString(const Oid& oid);

class Reader {
 public:
  Reader() = default;
  explicit Reader(Span data) : data_(data) {}

  [[nodiscard]] bool Empty() const { return data_.empty(); }
  [[nodiscard]] Span Rest() const { return data_; }
  // Tag of the next element, if any bytes remain.
  [[nodiscard]] std::optional<uint8_t> PeekTag() const;

  // Reads one element of the given tag; content (and optionally the whole
  // element with its header) are returned. False on mismatch or malformation,
  // in which case the reader has not advanced.
  bool ReadElement(uint8_t tag, Reader* content, Span* whole = nullptr);
  bool ReadElement(uint8_t tag, Span* content, Span* whole = nullptr);
  // Reads whatever element comes next.
  bool ReadAny(uint8_t* tag, Span* content, Span* whole = nullptr);
  // Reads the element when the next tag matches; *present tells which.
  bool ReadOptional(uint8_t tag, Reader* content, bool* present);

  // INTEGER as minimal big-endian two's complement content bytes.
  bool ReadIntegerBytes(Span* content);
  // INTEGER that fits in int64.
  bool ReadInt64(int64_t* value);
  bool ReadBoolean(bool* value);  // DER: only 00 and ff
  bool ReadNull();
  bool ReadOid(Oid* oid);
  // BIT STRING: the bytes after the unused-bits octet, and that octet.
  bool ReadBitString(Span* bytes, uint8_t* unusedBits);
  bool ReadOctetString(Span* content);
  // UTCTime (YYMMDDHHMMSSZ, years 1950-2049) or GeneralizedTime
  // (YYYYMMDDHHMMSSZ), as seconds since the Unix epoch (UTC).
  bool ReadTime(int64_t* unixSeconds);

  // True when nothing is left.
  [[nodiscard]] bool ExpectEnd() const { return data_.empty(); }

 private:
  Span data_;
};

// Writes into one buffer, as BoringSSL's CBB does: a constructed element's
// children are written in place behind its tag, and its length is filled in
// (moving the content only when the length needs more than one octet) when
// the callback returns. A private key written after one Reserve() of its full
// size therefore exists in exactly one buffer, which one wipe covers.
//
// Input that has no DER form (an OID of fewer than two arcs, a bit string's
// unused-bit count out of range) writes nothing and marks the writer failed;
// ok() and Finish() report it, the children's failures included.
class Writer {
 public:
  Writer() : state_(&own_) {}
  // A copied or moved outermost writer owns its buffer; a child writer
  // (inside a callback) copies as a view of the same buffer.
  Writer(Writer&& other) noexcept;
  Writer& operator=(Writer&& other) noexcept;
  Writer(const Writer& other);
  Writer& operator=(const Writer& other);

  // The whole buffer (for a child writer: the outermost writer's buffer).
  [[nodiscard]] const Bytes& bytes() const { return state_->out; }
  Bytes Take() { return std::move(state_->out); }
  // The buffer, or nothing when any input had no DER form.
  [[nodiscard]] std::optional<Bytes> Finish();
  [[nodiscard]] bool ok() const { return !state_->failed; }
  // Capacity up front, so that writing secrets leaves no reallocated copies.
  void Reserve(size_t n) { state_->out.reserve(n); }

  // Constructed element whose content the callback writes; the shortest
  // definite length is filled in when the callback returns. Any tag works,
  // so this also builds a primitive element from pieces.
  template <class F>
  void AddConstructed(uint8_t tag, F&& fill) {
    const size_t start = Open(tag);
    Writer child(state_);
    fill(child);
    Close(start);
  }
  template <class F>
  void AddSequence(F&& fill) {
    AddConstructed(kSequence, std::forward<F>(fill));
  }

  void AddElement(uint8_t tag, Span content);
  void AddRaw(Span encoded);  // an already encoded element, copied as it is
  // n zero octets appended; the span stays valid until the next write.
  std::span<uint8_t> AddSpace(size_t n);
  void AddInteger(int64_t value);
  // Non-negative integer from its big-endian magnitude (leading zeros allowed
  // in the input); written in the fewest octets, with a 00 octet before a
  // leading octet whose top bit is set.
  void AddUnsignedInteger(Span bigEndianMagnitude);
  void AddBoolean(bool value);  // TRUE is ff
  void AddNull();
  void AddOid(const Oid& oid);
  void AddOctetString(Span content);
  // unusedBits 0-7, 0 for an empty string, and those bits zero (X.690 11.2).
  void AddBitString(Span bytes, uint8_t unusedBits = 0);
  void AddString(uint8_t tag, std::string_view text);
  // UTCTime for UTC years 1950-2049, GeneralizedTime for other years 0-9999.
  // False (and nothing written) for years outside 0-9999.
  [[nodiscard]] bool AddTime(int64_t unixSeconds);
  // SET OF: the complete encodings sorted as X.690 11.6 requires.
  void AddSetOf(std::vector<Bytes> elements);

 private:
  struct State {
    Bytes out;
    bool failed = false;
  };
  explicit Writer(State* shared) : state_(shared) {}
  size_t Open(uint8_t tag);
  void Close(size_t contentStart);

  State own_;
  State* state_;
};

// Calendar helpers (proleptic Gregorian, UTC), valid far beyond 2038 on 32-bit
// machines because they use 64-bit seconds throughout.
struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
};
[[nodiscard]] CivilTime CivilFromUnix(int64_t unixSeconds);
[[nodiscard]] int64_t UnixFromCivil(const CivilTime& t);

}  // namespace vantro::der
