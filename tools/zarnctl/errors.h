// SPDX-License-Identifier: GPL-2.0
// Exit codes of zarnctl and the errors that end a run with one of them.
#pragma once

#include <stdexcept>
#include <string>

namespace zarn::ctl {

// Documented in --help and docs/zarnctl.md; scripts rely on them.
enum class Exit : int {
	Ok = 0,            // done; every command that reports lock found it locked
	NoLock = 1,        // done, but the last lock report (tune, status, monitor, scan) showed no lock
	Usage = 2,         // bad command line, value or script: nothing was sent on the bus
	Bus = 3,           // the bus or a chip failed: open, acknowledge, clear-to-send, firmware
	Scenario = 4,      // the simulator scenario file could not be read, is too large or holds something wrong
	Replay = 5,        // the run differs from the record it replays
	Output = 6,        // standard output or an output file could not be written; a record reached its limit
	Hangup = 129,      // stopped by SIGHUP
	Interrupted = 130, // stopped by SIGINT
	Terminated = 143,  // stopped by SIGTERM
};

inline int code(Exit e)
{
	return static_cast<int>(e);
}

// An error for people: what was wrong, where, and what is accepted or what to check.
class Failure : public std::runtime_error {
public:
	Failure(Exit exit, const std::string &message, const char *stop = nullptr)
	    : std::runtime_error(message), exit_(exit), stop_(stop)
	{
	}
	Exit exit() const { return exit_; }
	// A run that was stopped (a signal, the record's limit) rather than failed: what it measured
	// so far stays in the document, which names the stop ("SIGINT").
	const char *stop() const { return stop_; }

private:
	Exit exit_;
	const char *stop_;
};

struct UsageError : Failure {
	explicit UsageError(const std::string &message) : Failure(Exit::Usage, message) {}
};

struct BusError : Failure {
	explicit BusError(const std::string &message) : Failure(Exit::Bus, message) {}
};

// Standard output or an output file could not be written.
struct OutputError : Failure {
	explicit OutputError(const std::string &message) : Failure(Exit::Output, message) {}
};

struct ScenarioError : Failure {
	explicit ScenarioError(const std::string &message) : Failure(Exit::Scenario, message) {}
};

} // namespace zarn::ctl
