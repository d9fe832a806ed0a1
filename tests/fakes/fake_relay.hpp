#pragma once
// A websocket server of our own on a loopback address, standing in for the
// relay in tests. It runs on its own thread; every call is thread-safe and
// every wait is bounded. Like the relay, it also takes a phone's plain HTTP
// request to "/p/{id}/{path}" and passes it to the newest PC connection as a
// "req" frame, answering from the frames that come back.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvel::test {

// What a client sent when it asked to upgrade.
struct RelayUpgrade {
    std::string target;                          // path and query
    std::map<std::string, std::string> headers;  // names in lower case
};

class FakeRelay {
public:
    struct Options {
        std::string address = "127.0.0.1";  // or "::1"
        std::uint16_t port = 0;             // 0: the system picks one
        bool tls = false;                   // serve wss with a certificate made on the fly
        unsigned refuse_status = 0;         // answer every upgrade with this status instead
        bool stall_upgrade = false;         // read the upgrade request, never answer it
        std::chrono::milliseconds upgrade_delay{0};  // real time before an upgrade is answered
        // After the upgrade, take in raw bytes only (see `raw`): no frame is
        // read, so neither a ping nor a close is ever answered. Plain ws only.
        bool silent = false;
        // SO_RCVBUF of accepted sockets (0 leaves the system's), so that a
        // relay that stops reading holds the sender up soon.
        int receive_buffer = 0;
    };

    FakeRelay();
    explicit FakeRelay(Options options);
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    std::uint16_t port() const;
    // "ws://127.0.0.1:{port}" (or wss, or the IPv6 form).
    std::string url() const;
    // The certificate the TLS server shows (PEM), for clients that trust it.
    std::string certificate_pem() const;

    // Changes how later upgrades are answered (0 accepts them).
    void set_refuse_status(unsigned status);

    // Sends on the newest open connection; dropped when there is none.
    void send_text(std::string text);
    void send_ping(std::string payload);
    void send_close();
    // Stops taking in messages after the one being read, and goes on again;
    // what arrives meanwhile waits in the socket.
    void pause_reading();
    void resume_reading();
    // Drops the newest connection's TCP link without a close frame.
    void drop();

    // Upgrade requests seen so far (accepted or refused), in order.
    std::vector<RelayUpgrade> upgrades();
    // Connections that completed the upgrade, and how many of them ended.
    std::size_t accepted();
    std::size_t ended();
    // Text messages received over all connections, in order.
    std::vector<std::string> texts();
    // How many texts so far equal `text`; copies nothing, for waits on long traffic.
    std::size_t count_text(const std::string& text);
    // Payloads of pongs received, and whether a close frame came with no code.
    std::vector<std::string> pongs();
    // Texts and pongs together, in the order they came; a pong as "pong:" and its payload.
    std::vector<std::string> traffic();
    std::size_t closes_without_code();
    // What a silent relay took in after the upgrade, bytes as they came.
    std::string raw();

    // Waits until `done` holds, up to `limit` of real time; true when it does.
    bool wait_until(const std::function<bool(FakeRelay&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(5));
    bool wait_for_accepted(std::size_t n);
    bool wait_for_ended(std::size_t n);
    bool wait_for_texts(std::size_t n);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace orvel::test
