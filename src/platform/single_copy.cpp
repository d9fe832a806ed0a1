/*
 * Polls a named lock until nobody holds it or the polls run out.
 */
#include "platform/single_copy.hpp"

#include <thread>

namespace orvel::platform {

bool wait_for_previous_copy(std::string_view name, int polls, std::chrono::milliseconds pause) {
    for (int i = 0; i < polls; ++i) {
        if (!copy_lock_held(name)) return true;
        std::this_thread::sleep_for(pause);
    }
    // With zero polls the lock is never looked at and the answer is false.
    return false;
}

}  // namespace orvel::platform
