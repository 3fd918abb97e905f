#pragma once
// The signals that end a program run from a terminal: SIGINT (Ctrl-C), SIGTERM (kill), SIGHUP
// (the terminal closed) and SIGQUIT (Ctrl-\, whose default also dumps core). While caught, such
// a signal only marks a stop as pending, so a program that has made things it must remove (its
// temporary directories) ends through its clean-up instead of where it stands: work under way
// asks `stop_pending`, a waiter on the loop reads `stop_wake_fd`.
//
// A hang-up or quit ignored when they are first caught stays ignored: the one who started us
// asked to survive it (nohup ignores SIGHUP, a shell's background job SIGQUIT). SIGINT and
// SIGTERM are caught even then (a background job ignores SIGINT, yet is stopped with it).
//
// A program that must not be ended where it stands at any point blocks the stop signals as its
// first instruction (`block_stop_signals`); a signal that comes before its first scope then
// waits, pending, and the scope takes it.
//
// Main thread only, except `stop_pending` (any thread).

namespace runtime::process {

// Catches the stop signals while it lives. Scopes nest: the outermost one clears the pending
// stop when it begins and gives the signals back the handling they had when it ends, so an
// inner scope (a server's) neither forgets a stop caught before it nor releases the signals
// while the outer work still needs them. The outermost one also unblocks the stop signals in
// the calling thread once they are caught, so a stop signal that came while they were blocked
// is caught now (a hang-up ignored from the start is dropped), and blocks again at its end
// those that were blocked. Raises OSError when its wake-up descriptor cannot be made.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
};

// Blocks the stop signals in the calling thread, and so in the threads it starts and across
// exec. Until a scope unblocks them, a stop signal stays pending, even one that is ignored.
void block_stop_signals() noexcept;

// A start-up that has made nothing it must remove may be ended where it stands, whatever it
// waits on (a pipe nobody writes, a name lookup, a slow file system): from this call on, a stop
// signal caught writes `farewell` (static storage; "" for none) to standard error and ends the
// process with status 0 at once, and one already pending does so now. `defer_stop` goes back
// to marking the stop as pending, before the program makes what its clean-up removes; the end
// of the outermost scope does too.
void end_at_once_on_stop(const char* farewell);
void defer_stop() noexcept;

// The first stop signal caught since the outermost scope began, or 0.
int stop_pending() noexcept;

// A descriptor that turns readable each time a stop signal is caught (an eventfd; reading it
// takes the wake-ups, never the pending stop); -1 before the first scope. It stays open for
// the life of the process: take a duplicate to hand to an owner that closes it.
int stop_wake_fd() noexcept;

// The program has finished its clean-up and is ending: from now on the stop signals are
// ignored, whatever scope is open (none gives them back).
void ignore_stop_signals() noexcept;

// Ends the process once its clean-up is done: the stop signals ignored, the C++ streams and
// stdio flushed (a write that fails changes nothing), the exit finalizers run, then
// `_exit(status)`. What the program still holds (a large result) is freed by the system at
// once; destructors would only delay an end that changes nothing on disk.
[[noreturn]] void exit_now(int status);

}  // namespace runtime::process
