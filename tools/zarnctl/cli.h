// SPDX-License-Identifier: GPL-2.0
// zarnctl's command line: parses the program's arguments, opens the backend, runs the commands
// and returns the exit code. Everything the outside world gives it comes through Env, so that
// tests can run the whole tool in-process (with a stand-in for the i2c-dev system calls).
#pragma once

#include "i2cdev.h"
#include "zarn_host.h"

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace zarn::ctl {

struct Env {
	std::istream &in;
	std::ostream &out;
	std::ostream &err;
	bool out_tty = false;
	bool err_tty = false;
	bool no_color = false; // NO_COLOR is set
	// Standard input is a regular file: a script there is read and checked whole. Otherwise (a
	// pipe, a terminal) it runs line by line as it arrives.
	bool in_regular_file = false;
	std::function<std::unique_ptr<Syscalls>()> syscalls = linux_syscalls;
	std::function<std::unique_ptr<host::Clock>()> bus_clock = {}; // an interruptible real clock unless given
	// Standard input and output are zarnctl's own (main): a file they are redirected to is one of
	// the run's inputs and outputs, which --record refuses.
	bool std_fds = false;
};

// args: the arguments after the program name.
int run_cli(const std::vector<std::string> &args, Env &env);

} // namespace zarn::ctl
