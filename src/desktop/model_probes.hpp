#pragma once
// How the model refresh asks this PC's Claude apps: the chats in Claude
// Desktop's sidebar, and whether the Claude Code program answers.

#include "app/model_registry.hpp"

namespace orvel::desktop {

// Both block; the refresh runs them on the blocking pool.
ClaudeModelProbes claude_model_probes();

}  // namespace orvel::desktop
