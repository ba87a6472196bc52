#pragma once
// Every deadline and cap of the engine, in one place. The values are read once,
// at the first use, from the settings below (vantro.conf or the environment);
// unset or unreadable settings keep the defaults. Durations are seconds and
// may have a fraction ("0.5"), which is what the end-to-end tests use to see a
// slow client cut off without waiting for minutes.
//
//   HEAD_TIMEOUT            10   a request head must be complete this long after
//                                its first byte (a new connection: after accept)
//   IDLE_TIMEOUT           120   a kept-alive connection with no request (HTTP/2:
//                                no open stream) is closed after this long
//   TLS_HANDSHAKE_TIMEOUT   10   a TLS handshake must end within this
//   PROGRESS_TIMEOUT        30   a request body or an answer that moves no byte
//                                for this long ends its connection (HTTP/1.x)
//                                or its stream (HTTP/2)
//   MAX_CONNECTIONS       1024   open connections at most; over it, and over
//                                kMaxPerClient from one address, a connection is
//                                accepted and closed at once (lowered to the
//                                descriptor limit less kSpareFds, when that
//                                limit is not tiny)
//
// Worst case under hostile load, with the defaults: a connection costs a thread
// (256 KiB stack reserved, a few KiB touched), a 16 KiB read buffer and, only
// while a large head arrives, up to kMaxHead; the bytes held by large heads
// together are capped by kLargeHeadBudget, so 1024 connections stay within
// about 1024 × 40 KiB + 64 MiB. An HTTP/2 connection buffers at most its 1 MiB
// receive window of request bodies and kMaxHeaderList of header fields per
// stream.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vantro::http {

struct Limits {
  std::chrono::milliseconds head{10'000};
  std::chrono::milliseconds idle{120'000};
  std::chrono::milliseconds handshake{10'000};
  std::chrono::milliseconds progress{30'000};
  size_t maxConnections = 1024;
};

// Connections from one client address (IPv6: the whole address). The usual
// address of a reverse proxy on the same machine, 127.0.0.1 or ::1, carries
// many clients and only counts against MAX_CONNECTIONS.
constexpr size_t kMaxPerClient = 64;
// HTTP/2 header list (names + values + 32 per field, as SETTINGS counts it);
// a stream over it is reset, its connection lives on.
constexpr size_t kMaxHeaderList = 64 * 1024;
// HTTP/2 streams open at once on one connection.
constexpr uint32_t kMaxStreams = 250;
// Bytes that request heads beyond the first 16 KiB may hold, all connections
// together; a head that finds the budget spent is answered 431.
constexpr size_t kLargeHeadBudget = 64u << 20;
// File descriptors kept free of connections (store files, the log, TLS files).
constexpr size_t kSpareFds = 64;

// The limits in force (read once).
[[nodiscard]] const Limits& CurrentLimits();

}  // namespace vantro::http
