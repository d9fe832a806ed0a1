#pragma once
// A stand-in for the person's browser during the ChatGPT sign-in: "opened"
// with the authorize address, it reads the redirect's state and calls the
// sign-in's listener the way a browser would.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"

namespace orvel::test {

enum class BrowserVisit {
    sign_in,            // comes back with a code and the right state
    wrong_state,        // comes back with a code and another state
    access_denied,      // comes back with error=access_denied
    markup_error,       // comes back with an error value holding HTML markup
    icon_then_sign_in,  // asks for /favicon.ico first, then comes back with a code
    nothing,            // never comes back
};

class StandInBrowser {
public:
    // Calls the listener on `host` ("127.0.0.1" or "::1") at `port`: tests
    // listen on a port of their own, not the one the redirect address names.
    // Port 0 takes the port of the address's "redirect_uri", as a browser
    // sent there would.
    StandInBrowser(BrowserVisit visit, std::uint16_t port, std::string host = "127.0.0.1",
                   std::string code = "the-code");
    ~StandInBrowser();
    StandInBrowser(const StandInBrowser&) = delete;
    StandInBrowser& operator=(const StandInBrowser&) = delete;

    // The opener to hand to the sign-in.
    Result<void> open(const std::string& url);
    // The addresses it was opened with.
    std::vector<std::string> opened();
    // The answers it got, raw, in order; waits (bounded) until `n` have come.
    std::vector<std::string> pages(std::size_t n);

private:
    void visit(std::string url);
    void call(const std::string& target, std::uint16_t port);

    BrowserVisit m_visit;
    std::uint16_t m_port;
    std::string m_host;
    std::string m_code;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_opened;
    std::vector<std::string> m_pages;
    std::vector<std::thread> m_threads;
};

}  // namespace orvel::test
