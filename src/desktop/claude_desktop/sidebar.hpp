#pragma once
// The chats of Claude Desktop's sidebar, and renaming one through its menu.
// Blocking; run on the blocking pool.

#include <string>
#include <string_view>
#include <vector>

#include "desktop/claude_desktop/window.hpp"

namespace orvel {
class ActivityLog;
}

namespace orvel::desktop {

inline constexpr std::string_view k_no_chat_list = "Couldn't see Claude's chat list. Is the sidebar showing?";
inline constexpr std::string_view k_name_not_taken = "Claude Desktop didn't take the new name";

struct SidebarChat {
    std::string title;
    std::string status;

    bool operator==(const SidebarChat&) const = default;
};

// The chats the sidebar shows, in its order; a sidebar still empty after a
// second look is an error. Takes no lock.
Result<std::vector<SidebarChat>> claude_chat_list(const DesktopDriver& driver);

// One rename through the chat's menu, holding the Claude lock; succeeds once
// the sidebar shows the new name (trimmed).
Result<void> rename_claude_chat(const DesktopDriver& driver, WindowHands& hands, std::string chat,
                               std::string new_name);

// A rename for the phone: a failed first attempt that took effect anyway is
// a success; otherwise one more attempt, whose error is the answer.
Result<void> rename_chat_for_phone(const DesktopDriver& driver, WindowHands& hands, ActivityLog& log, std::string chat,
                                  std::string new_name);

}  // namespace orvel::desktop
