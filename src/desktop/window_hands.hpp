#pragma once
// The hands on the desktop apps' windows: one lock per window that the phone
// and the window's commands drive, one per program.

#include <mutex>

namespace orvel::desktop {

class WindowHands {
public:
    // Held, on a blocking-pool thread, while a Claude Desktop chat is opened,
    // typed into, stopped or renamed: one hand on that window at a time.
    [[nodiscard]] std::unique_lock<std::mutex> hold_claude_desktop() {
        return std::unique_lock<std::mutex>(m_claude_desktop);
    }

    // Held, on a blocking-pool thread, for a whole snapshot of or action on
    // the ChatGPT or Codex window, so the two never overlap.
    [[nodiscard]] std::unique_lock<std::mutex> hold_gpt_window() { return std::unique_lock<std::mutex>(m_gpt_window); }

private:
    std::mutex m_claude_desktop;
    std::mutex m_gpt_window;
};

}  // namespace orvel::desktop
