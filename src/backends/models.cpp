#include "backends/models.hpp"

namespace orvel {

// The callers (the ChatGPT sign-in among them) already start a refresh where
// one belongs; the list itself is not rebuilt yet, so there is nothing to do.
Task<void> refresh_model_list(std::shared_ptr<AppState>) { co_return; }

}  // namespace orvel
