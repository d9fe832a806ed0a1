#pragma once
// The buffers that libcurl keeps for each transfer of the shared HTTP client.
// Every open stream holds them for as long as it lasts, so they are sized for
// what a stream carries, not for the fastest bulk transfer. Nothing here sees
// curl: the benchmark holds plain libcurl transfers to the same sizes.

namespace orvel::http {

// Each read from the network lands here before it is handed on: a streamed
// event is a few hundred bytes, and a large download only takes more reads.
inline constexpr long k_receive_buffer = 4 * 1024;
// A body held in memory is sent through this when it doesn't go out with the
// head (curl sends small ones with it): curl's smallest.
inline constexpr long k_upload_buffer = 16 * 1024;
// A body pulled from a source (a file sent to another PC) goes out through
// curl's largest: fewer trips through the read callback. Held only while the
// body is being sent.
inline constexpr long k_source_upload_buffer = 2 * 1024 * 1024;

}  // namespace orvel::http
