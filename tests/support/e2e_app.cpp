// The program as it ships, headless, with the ChatGPT services and the
// OpenAI API at addresses given on the command line (fakes on 127.0.0.1) and
// plain http to them allowed. The shipped program has no such switch: its addresses are fixed.
// With "--wait-divisor N" every wait of the program is N times shorter (half
// an hour of an approval's wait takes 1.8 s at 1000), and the relay and the
// update feed point at a port where nobody listens, since their own waits
// shrink too.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/clock.hpp"

#include "program/app_main.hpp"
#include "program/setup.hpp"
#include "shell/headless/headless_shell.hpp"

namespace {

// The system's time, with every wait divided.
class ShortWaits final : public orvel::Clock {
public:
    explicit ShortWaits(std::int64_t divisor) : m_divisor(divisor) {}
    std::int64_t now_ms() override { return m_system->now_ms(); }
    std::int64_t steady_ms() override { return m_system->steady_ms(); }
    void sleep_ms(std::int64_t ms) override { m_system->sleep_ms(shorter(ms)); }
    orvel::Task<void> wait_ms(std::int64_t ms) override { return m_system->wait_ms(shorter(ms)); }

private:
    // A wait never becomes zero: a polling loop would spin.
    std::int64_t shorter(std::int64_t ms) const { return ms > 0 ? std::max<std::int64_t>(1, ms / m_divisor) : ms; }

    std::shared_ptr<orvel::Clock> m_system = orvel::system_clock();
    std::int64_t m_divisor;
};

}  // namespace

int main(int argc, char** argv) {
    orvel::Endpoints endpoints = orvel::default_endpoints();
    std::shared_ptr<orvel::Clock> clock;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--chatgpt-backend") endpoints.chatgpt_backend = argv[++i];
        else if (arg == "--chatgpt-issuer") endpoints.chatgpt_issuer = argv[++i];
        else if (arg == "--openai-api") endpoints.openai_api = argv[++i];
        else if (arg == "--wait-divisor") {
            clock = std::make_shared<ShortWaits>(std::max(1L, std::atol(argv[++i])));
            endpoints.relay = "http://127.0.0.1:9/bridge";
            endpoints.update_feed = "http://127.0.0.1:9/desktop.json";
        }
    }
    endpoints.allow_loopback_http = true;
    // This program has no window: no command ever reaches it.
    orvel::Program program;
    auto start = orvel::program_start(program, orvel::headless_shell, [endpoints, clock] {
        auto options = orvel::program_setup_options();
        options.endpoints = endpoints;
        options.clock = clock;
        return options;
    });
    return orvel::app_main(start);
}
