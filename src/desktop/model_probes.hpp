#pragma once
// How the model refresh asks this PC's Claude apps: the chats in Claude
// Desktop's sidebar, and whether the Claude Code program answers.

#include <memory>

#include "core/clock.hpp"
#include "platform/desktop.hpp"
#include "app/model_registry.hpp"

namespace orvel::desktop {

// Both block; the refresh runs them on the blocking pool. Claude Desktop is
// looked for on `desktop`, which must outlive the probes (both are the state's).
ClaudeModelProbes claude_model_probes(const platform::Desktop& desktop, std::shared_ptr<Clock> clock);

}  // namespace orvel::desktop
