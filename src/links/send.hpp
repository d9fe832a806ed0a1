#pragma once
// Sending files to the person's other PCs: which of them answer now, and
// one file at a time streamed into the other PC's inbox, with the window
// told how far each file has got.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/result.hpp"
#include "http/client.hpp"
#include "links/deps.hpp"

namespace orvel {

namespace platform { class FileReader; }

// The largest file sent through the one-shot route of an older PC: its
// Base64 body stays within that PC's 64 MiB body limit.
inline constexpr std::uint64_t k_fallback_send_limit = 41'943'040;
// The one-shot route's request as a whole.
inline constexpr auto k_fallback_timeout = std::chrono::seconds(300);
// One probe of `linked_pcs`, the whole exchange.
inline constexpr auto k_hello_timeout = std::chrono::seconds(3);
// The most read from the file for one piece of the body.
inline constexpr std::size_t k_upload_piece = 1024 * 1024;
// Pieces read from the file in one trip to the blocking pool: the trip
// costs more than reading a piece.
inline constexpr std::size_t k_pieces_per_read = 4;
// The least time between two "peer-progress" events of one file.
inline constexpr std::int64_t k_progress_gap_ms = 300;

// The device id this PC presents to the PCs it sends files to: one of its
// own (from its PC id), so the other PC's Devices lists each PC apart and
// unlinking one there blocks only that one. Within the 64 characters a
// device id may have.
inline constexpr std::size_t k_peer_device_id_limit = 64;
std::string peer_device_id(std::string_view pc_id);

struct LinkedPc {
    std::string name;
    bool online = false;
};
// {name, online} in that order.
nlohmann::ordered_json linked_pc_json(const LinkedPc& pc);

// Every known machine in file order, each probed at its greeting at the same
// time; online when it answered 2xx within 3 s. Never fails.
Task<std::vector<LinkedPc>> linked_pcs(LinksDeps deps);

// A size for the log: "1.5 GB" from 1024 MiB up, else whole MB rounded half
// to even, at least 1 for any non-empty file.
std::string size_text(std::uint64_t bytes);

// The body of one file being sent, read from the open file in pieces of at
// most 1 MiB (up to `k_pieces_per_read` at a time) and never past the size
// announced for it (a file that grows meanwhile is sent as it was). Tells the
// window with "peer-progress" {file, sent, size, to} at most every 300 ms and
// when all is handed over.
class UploadBody final : public http::BodySource {
public:
    UploadBody(std::shared_ptr<Clock> clock, std::shared_ptr<const WindowEvents> events, std::string to,
               std::string file, std::uint64_t size, std::unique_ptr<platform::FileReader> reader);

    std::optional<std::uint64_t> length() const override { return m_size; }
    Task<Result<std::optional<std::string>>> next() override;

    std::uint64_t sent() const { return m_sent; }

private:
    // Fills `m_read_ahead` from the file; leaves it empty at the end.
    Task<Result<void>> read_ahead();

    std::shared_ptr<Clock> m_clock;
    std::shared_ptr<const WindowEvents> m_events;
    std::string m_to;
    std::string m_file;
    std::uint64_t m_size;
    std::uint64_t m_sent = 0;
    std::uint64_t m_read = 0;
    std::deque<std::string> m_read_ahead;  // read and not yet handed over
    std::int64_t m_last_event_ms;
    std::shared_ptr<platform::FileReader> m_reader;
};

// Sends one file to the machine of that name (trimmed, ASCII case folded),
// streamed, or in one JSON body to a PC without the streamed route (404 or
// 405) when it is at most 40 MiB. The success or failure text is the
// person's; the only log line says that sending began.
Task<Result<std::string>> send_file_to_machine(LinksDeps deps, std::string name, std::string path, bool print);

// Each path in turn, without printing; one text per path, whatever happened.
Task<std::vector<std::string>> send_files(LinksDeps deps, std::string name, std::vector<std::string> paths);

}  // namespace orvel
