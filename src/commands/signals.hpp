#pragma once

// How main keeps SIGINT, SIGTERM and SIGHUP from ending a streamed command without its closing
// line, or a finished one with another exit status than its own.

#include "core/error.hpp"

#include <functional>

namespace larkspur {

// Holds the three signals back (blocked, pending): first thing in main, before a command is
// known, so that a signal in the first moments waits for the command's guard.
void hold_signals();

// Lets the held signals through with their usual action, for the commands that stream nothing:
// one that came meanwhile ends the process now.
void release_signals();

// Runs a streamed command under the signal guard and lets the held signals through to it. A
// signal that came before anything started is the error ("interrupted by SIGTERM") and the
// command does not run. When this returns the signals are held again, until the process exits:
// the closing line main writes from the error, and the exit status, are the command's.
Result<> run_guarded(const std::function<Result<>()>& command);

} // namespace larkspur
