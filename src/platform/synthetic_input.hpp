#pragma once
// Mouse and keyboard input made up by the program, as if a person gave it.

#include <cstdint>

#include "core/result.hpp"

namespace orvel::platform {

// Letters are the keys that type them in the current keyboard layout.
enum class Key { alt, control, escape, enter, letter_a, letter_n, letter_v };

// One wheel notch in the system's units.
inline constexpr std::int32_t k_wheel_delta = 120;

class SyntheticInput {
public:
    virtual ~SyntheticInput() = default;
    virtual Result<void> move_cursor(std::int32_t x, std::int32_t y) = 0;
    // The left button down and up, sent as one input at the cursor.
    virtual Result<void> left_click() = 0;
    // Positive turns away from the user (content toward its top).
    virtual Result<void> wheel(std::int32_t delta) = 0;
    virtual Result<void> key_down(Key key) = 0;
    virtual Result<void> key_up(Key key) = 0;
};

}  // namespace orvel::platform
