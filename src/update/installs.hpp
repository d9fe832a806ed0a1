#pragma once
// The update installs of the program: one at a time, whoever starts one (the
// update loop or the window).

#include <mutex>

namespace orvel {

class UpdateInstalls {
public:
    // Held by an install from start to end, and while a finished download is
    // put in place, so an install never reads a file a second download writes.
    [[nodiscard]] std::unique_lock<std::mutex> hold() { return std::unique_lock<std::mutex>(m_lock); }

private:
    std::mutex m_lock;
};

}  // namespace orvel
