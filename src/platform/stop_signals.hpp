#pragma once
// Stop requests from the system (Ctrl+C, a service manager's stop). Between
// taking the single-copy lock and the shell's event loop they are held back,
// so a stop that comes in while the program starts is answered by the shell
// as a normal exit instead of ending the process halfway through.

namespace orvel::platform {

// Holds stop requests back on the calling thread (and threads it starts later).
void hold_stop_signals();

// Lets held and later stop requests through on the calling thread; the shell
// calls it once its own handling is in place.
void release_stop_signals();

}  // namespace orvel::platform
