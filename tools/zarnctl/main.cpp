// zarnctl: the command-line front end of the zarn core.
#include "cli.h"
#include "interrupt.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <unistd.h>

namespace {

extern "C" void on_signal(int signal)
{
	zarn::ctl::interrupt_signal().store(signal);
	zarn::ctl::interrupt_flag().store(true);
}

} // namespace

int main(int argc, char **argv)
{
	// The first SIGINT or SIGTERM asks the run to stop at its next step (a read of standard input
	// returns: no SA_RESTART); a second one of the same kind ends the process.
	struct sigaction sa {};
	sa.sa_handler = on_signal;
	sa.sa_flags = SA_RESETHAND;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);

	zarn::ctl::Env env{std::cin, std::cout, std::cerr};
	env.out_tty = isatty(STDOUT_FILENO) != 0;
	env.err_tty = isatty(STDERR_FILENO) != 0;
	const char *no_color = std::getenv("NO_COLOR");
	env.no_color = no_color != nullptr && *no_color != '\0';
	struct stat in_stat {};
	env.in_regular_file = fstat(STDIN_FILENO, &in_stat) == 0 && S_ISREG(in_stat.st_mode);
	// run_cli() reports its own errors; this is the last word on anything that escaped it.
	try {
		return zarn::ctl::run_cli(std::vector<std::string>(argv + 1, argv + argc), env);
	} catch (const std::exception &e) {
		std::cout.flush();
		std::cerr << "zarnctl: error: " << e.what() << '\n';
		return 3;
	}
}
