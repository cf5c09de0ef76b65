#pragma once

// The front end's way to stop a streamed command it cannot signal (one it started as root
// through pkexec): a line "cancel" on the command's standard input.

#include <future>

namespace larkspur {

// While one lives, standard input is read line by line on a thread of its own, and the first
// line "cancel" (a trailing carriage return allowed) sends the process SIGINT, so that it stops
// exactly as it stops for the signal. Other lines and the end of input change nothing. Standard
// input that is closed or a terminal is not read at all; a line longer than a few kilobytes is
// passed over. What waits on standard input already when one is made is read at once, on the
// caller's thread: a cancel line there is the caller's SIGINT before the command begins.
class CancelOnInput {
public:
    CancelOnInput();
    CancelOnInput(const CancelOnInput&) = delete;
    CancelOnInput& operator=(const CancelOnInput&) = delete;
    // Stops reading (what is unread stays unread) and waits for the reader to let go of
    // standard input.
    ~CancelOnInput();

private:
    int m_stop_read = -1;
    int m_stop_write = -1;
    // The reader runs detached, so that a process that ends from another thread (an abandoned
    // download) leaves no thread behind unjoined; this says when it is done.
    std::future<void> m_reader_done;
};

} // namespace larkspur
