#pragma once
// Every deadline and cap of the engine, in one place. The values come from the
// settings below (vantro.conf or the environment), checked at start by
// config/; unset settings keep the defaults, a bad one refuses the start. Durations are seconds and
// may have a fraction ("0.5"), which is what the end-to-end tests use to see a
// slow client cut off without waiting for minutes.
//
//   HEAD_TIMEOUT            10   a request head must be complete this long after
//                                its first byte (a new connection: after accept);
//                                an HTTP/2 stream's body must begin this long
//                                after its head
//   IDLE_TIMEOUT           120   a kept-alive connection with no request (HTTP/2:
//                                no open stream) is closed after this long
//   TLS_HANDSHAKE_TIMEOUT   10   a TLS handshake must end within this
//   PROGRESS_TIMEOUT        30   a request body or an answer that moves no byte
//                                for this long ends its connection (HTTP/1.x)
//                                or its stream (HTTP/2)
//   MAX_CONNECTIONS       1024   open connections at most (lowered to the
//                                descriptor limit less kSpareFds, when that
//                                limit is not tiny). A newcomer that finds them
//                                all taken shuts down the oldest connection that
//                                has no request in hand (one that sent nothing
//                                first, then a kept-alive one, then one whose
//                                head is still arriving) and takes its place;
//                                when every one is serving a request, and over
//                                kMaxPerClient from one client, a connection is
//                                accepted and closed at once
//
// Worst case under hostile load, with the defaults: a connection costs a thread
// (256 KiB stack reserved, a few KiB touched), a 16 KiB read buffer and, only
// while a large head arrives, up to kMaxHead; the bytes held by large heads
// together are capped by kLargeHeadBudget, so 1024 connections stay within
// about 1024 × 40 KiB + 64 MiB. An HTTP/2 connection buffers at most its 1 MiB
// receive window of request bodies and kMaxHeaderList of header fields per
// stream that has a handler; streams without one (waiting for their body or
// for a handler) hold no thread and together at most kMaxWaitingHeaders per
// connection and kWaitingHeadBudget in all. HTTP/2 stream handlers are at most
// kMaxHandlers threads with their header lists, 1024 × (a few KiB + 64 KiB):
// the streams' heads and handlers add at most about 70 MiB + 32 MiB, and one
// client (kMaxHandlersPerClient, kMaxPerClient × kMaxWaitingHeaders) at most
// about 9 MiB + 32 MiB.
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

// Connections from one client address (IPv6: one /64, which a single host
// commonly holds whole). The usual address of a reverse proxy on the same
// machine, 127.0.0.1 or ::1, carries many clients and only counts against
// MAX_CONNECTIONS.
constexpr size_t kMaxPerClient = 64;
// Connections shut down for room whose threads have not closed them yet (they
// do at once); they still hold descriptors, so fewer than kSpareFds.
constexpr size_t kMaxEvicting = 16;
// HTTP/2 header list (names + values + 32 per field, as SETTINGS counts it);
// a stream over it is reset, its connection lives on.
constexpr size_t kMaxHeaderList = 64 * 1024;
// HTTP/2 streams open at once on one connection.
constexpr uint32_t kMaxStreams = 250;
// HTTP/2 stream handlers (a thread each), all connections together. A stream
// gets one only once its request can be acted on: at the end of its head when
// it has no body, else at the first byte of its body, which must come within
// HEAD_TIMEOUT of the head (the stream is refused then). Streams that find the
// caps below taken wait in order, holding no thread, until their connection's
// or client's handlers finish; one that waits PROGRESS_TIMEOUT is refused
// (REFUSED_STREAM: the client may safely retry it). So a client whose streams
// stall their bodies holds at most kMaxHandlersPerClient handlers (loopback's
// 127.0.0.1 and ::1: kMaxHandlersPerConnection per connection) and leaves the
// rest to others.
constexpr size_t kMaxHandlers = 1024;
// Handlers of one HTTP/2 connection: a browser's page needs far fewer at once,
// and short ones (static files) run one after the other at once.
constexpr size_t kMaxHandlersPerConnection = 32;
// Handlers of one client (as kMaxPerClient counts clients): an eighth.
constexpr size_t kMaxHandlersPerClient = 128;
// Header list bytes (as kMaxHeaderList counts them, plus 1 KiB for the
// stream's record) of the HTTP/2 streams that wait without a handler, on one
// connection and in all; a stream that finds either spent is refused.
constexpr size_t kMaxWaitingHeaders = 512 * 1024;
constexpr size_t kWaitingHeadBudget = 32u << 20;
// Bytes that request heads beyond the first 16 KiB may hold, all connections
// together; a head that finds the budget spent is answered 431.
constexpr size_t kLargeHeadBudget = 64u << 20;
// File descriptors kept free of connections (store files, the log, TLS files).
constexpr size_t kSpareFds = 64;

// The limits in force (read once).
[[nodiscard]] const Limits& CurrentLimits();

}  // namespace vantro::http
