#pragma once
// The machines and Drive stores over a test state's folder, made as the
// program makes its own: a fixture keeps one of each for its state.

#include <memory>

#include "app/state.hpp"
#include "links/drive_store.hpp"
#include "links/machines.hpp"

namespace orvel::test {

inline std::shared_ptr<MachinesStore> machines_store(const AppState& state) {
    return std::make_shared<MachinesStore>(state.settings_path, state.secrets);
}

inline std::shared_ptr<DriveStore> drive_store(const AppState& state) {
    return std::make_shared<DriveStore>(state.settings_path, state.secrets);
}

}  // namespace orvel::test
