#pragma once
// A media app's websocket, faked on 127.0.0.1: it takes the upgrade on any
// path (recording the path and query), greets with a "status" message as the
// real app does, and then sends what the test tells it to: text events,
// binary preview frames, a close frame, or a dropped connection mid-run.
// Frames are written by hand, not by the library our client uses, so a shared
// misreading can't hide. It reads and drops what the client sends and never
// answers pings. It runs on its own thread; every wait is bounded.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvel::test {

class FakeComfyUI {
public:
    FakeComfyUI();
    ~FakeComfyUI();
    FakeComfyUI(const FakeComfyUI&) = delete;
    FakeComfyUI& operator=(const FakeComfyUI&) = delete;

    std::uint16_t port() const;

    // Waits until `n` connections have been upgraded / have ended.
    bool wait_connected(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
    bool wait_ended(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
    std::size_t connected() const;
    // The upgrade targets (path and query) seen, in order.
    std::vector<std::string> targets() const;

    // On the newest open connection; each comes back once its bytes are
    // written (false when no connection is open).
    bool send_text(const std::string& text);
    bool send_binary(const std::string& bytes);
    // A close frame, then the end of the connection.
    bool send_close();
    // The connection ends without a close frame, as when the app dies.
    bool drop();

    // A preview frame as the app sends it: the number 1, then `format`
    // (2 for PNG), both 4 bytes big-endian, then the picture.
    static std::string preview_frame(std::uint32_t format, const std::string& picture);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace orvel::test
