#pragma once
// The model list that the phone chooses from, rebuilt from what each backend
// offers now.

#include <memory>

#include "core/async.hpp"

namespace orvel {

class AppState;

// Rebuilds the model list and the backends' status texts; never fails.
Task<void> refresh_model_list(std::shared_ptr<AppState> state);

}  // namespace orvel
