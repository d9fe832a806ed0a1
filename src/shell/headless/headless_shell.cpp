#include "shell/headless/headless_shell.hpp"

namespace orvel {

HeadlessShell::HeadlessShell(ShellParts parts) : Shell(std::move(parts)) {}

HeadlessShell::~HeadlessShell() = default;

void HeadlessShell::exit(int code) {
    m_exit_code = code;
    m_wait.wake();
}

int HeadlessShell::run() {
    platform::StopListener stops(m_wait);
    run_setup();
    // A stop signal ends the program normally, as the tray's quit item would.
    return m_wait.wait() ? 0 : m_exit_code.load();
}

Result<std::unique_ptr<Shell>> headless_shell(ShellParts parts) {
    return std::unique_ptr<Shell>(std::make_unique<HeadlessShell>(std::move(parts)));
}

}  // namespace orvel
