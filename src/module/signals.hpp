#pragma once
// The Python program's own handling of the shutdown signals, as the module's handlers see it.

namespace zuv::module {

// Called with the interpreter lock held, before a service starts: a shutdown signal for which the
// program has a Python handler of its own (the launcher's, say) reaches that handler even while
// services run, so the program hears of the signal that stops them. The interpreter's own Ctrl-C
// handling (KeyboardInterrupt) and the default actions get a signal only while no service runs:
// a service stopped by Ctrl-C returns None, and one stopped by SIGTERM does not take the process.
void note_program_signal_handlers() noexcept;

}  // namespace zuv::module
