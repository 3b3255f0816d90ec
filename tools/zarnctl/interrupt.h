// SPDX-License-Identifier: GPL-2.0
// The run's interrupt. SIGINT, SIGTERM and SIGHUP set a flag and wake every wait of the run (a
// sleep, an input that is slow to open or read, an output FIFO without a reader) through a pipe
// the handler writes to, so that the run ends within a few milliseconds whatever it waits on. The
// first signal is kept beside the flag; later ones, while the run ends, change nothing, so that
// the clean-up (the JSON document, temporary files) is not lost. Every wait also watches standard
// output: once its reader has gone (`zarnctl ... | head -1`), the run stops as an interrupt,
// named SIGPIPE (the signal itself is ignored, so that a write to it fails instead).
#pragma once

#include "errors.h"

#include <atomic>
#include <cstddef>
#include <string>

namespace zarn::ctl {

std::atomic<bool> &interrupt_flag();
// What raised the flag: a signal number, or stop_record_limit; 0 while none did.
std::atomic<int> &interrupt_signal();
// The run stopped itself because its bus record reached the most a replay reads.
inline constexpr int stop_record_limit = -1;
// The message of a stop that is no signal (set before the flag is raised).
std::string &stop_message();

// Raises the interrupt as the signal `sig` does (the first raise wins).
void raise_interrupt(int sig);
// Installs the handlers of SIGINT, SIGTERM and SIGHUP (main); a read of standard input they cut
// short returns (no SA_RESTART).
void install_signal_handlers();
// Every wait watches `fd` (main: standard output): when its reader has gone, the run stops, as by
// raise_interrupt(SIGPIPE).
void watch_output(int fd);

// Sleeps `ms` milliseconds, or less when the run is interrupted; false when it was.
bool interruptible_sleep_ms(unsigned int ms);
// Waits until `fd` has `events` (poll(2)); false when the run was interrupted first.
bool wait_fd(int fd, short events);

// The failure that ends a run stopped by SIGINT (exit 130), SIGTERM (143), SIGHUP (129), by its
// record's limit (6) or by the reader of its standard output going away (SIGPIPE, 6; without a
// message, but in a replay).
Failure interrupted_failure();

// A file read whole: its text (at most limit + 1 bytes, so that a caller can tell it is larger
// than `limit`), or the errno of the open or read that failed. A FIFO is waited for (its writer,
// its data) in steps that an interrupt ends: interrupted_failure() is thrown then.
struct InputFile {
	std::string text;
	int error = 0;
};
InputFile read_input_file(const std::string &path, std::size_t limit);

// "SIGINT", "SIGTERM", "SIGHUP", "SIGPIPE", "record limit"; the name the JSON document gives a stop.
const char *stop_name(int sig);

} // namespace zarn::ctl
