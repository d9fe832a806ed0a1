#pragma once
// Stop requests from the system (Ctrl+C, a service manager's stop). Between
// taking the single-copy lock and the shell's event loop they are held back,
// so a stop that comes in while the program starts is answered by the shell
// as a normal exit instead of ending the process halfway through.

#include <memory>

namespace orvel::platform {

// Holds stop requests back until the release, whichever thread of the
// process the system hands them to. Called on the main thread before it
// starts threads of its own.
void hold_stop_signals();

// Lets held and later stop requests through to the handling now in place;
// the shell calls it on the main thread once its own handling is set up.
void release_stop_signals();

// Where a shell without an event loop of its own waits: woken by a call from
// any thread, or by a stop request while a StopListener points here.
class WaitPoint {
public:
    // Aborts when the system can't give the means to wait: the shell can't
    // run without them.
    WaitPoint();
    ~WaitPoint();
    WaitPoint(const WaitPoint&) = delete;
    WaitPoint& operator=(const WaitPoint&) = delete;

    // Any thread; a wake that comes before wait() is kept for it.
    void wake();

    // Blocks until a wake or a stop request; true for a stop request.
    bool wait();

private:
    friend class StopListener;
    int m_read = -1;
    int m_write = -1;
};

// While it lives, a stop request wakes `point` instead of ending the process;
// it lets held requests through once it is in place, and gives the handling
// back as it was when it ends. One at a time.
class StopListener {
public:
    explicit StopListener(WaitPoint& point);
    ~StopListener();
    StopListener(const StopListener&) = delete;
    StopListener& operator=(const StopListener&) = delete;

private:
    struct Saved;
    std::unique_ptr<Saved> m_saved;
};

}  // namespace orvel::platform
