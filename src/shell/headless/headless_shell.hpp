#pragma once
// The shell on a machine without a display: no window and no tray, but the
// core, the server and every task run as usual. It runs until exit is asked
// for or the process gets SIGINT or SIGTERM (exit code 0).

#include <atomic>

#include "platform/stop_signals.hpp"
#include "shell/shell.hpp"

namespace orvel {

class HeadlessShell final : public Shell {
public:
    explicit HeadlessShell(ShellParts parts);
    ~HeadlessShell() override;

    void unminimize(std::string_view) override {}
    void show(std::string_view) override {}
    void hide(std::string_view) override {}
    void focus(std::string_view) override {}
    Result<void> add_tray(TrayIcon) override { return {}; }
    void emit(std::string_view, const nlohmann::ordered_json&) override {}
    bool listening() const override { return false; }
    void exit(int code) override;
    int run() override;
    bool has_display() const override { return false; }
    // No page runs here; calls come in as a page's would (tests stand in for it).
    using Shell::dispatch_command;

private:
    platform::WaitPoint m_wait;
    std::atomic<int> m_exit_code{0};
};

// A headless shell: where there is no display, and for test programs.
Result<std::unique_ptr<Shell>> headless_shell(ShellParts parts);

}  // namespace orvel
