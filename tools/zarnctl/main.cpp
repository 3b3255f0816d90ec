// zarnctl: the command-line front end of the zarn core.
#include "cli.h"
#include "interrupt.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <unistd.h>

namespace {

extern "C" void on_sigint(int)
{
	zarn::ctl::interrupt_flag().store(true);
}

} // namespace

int main(int argc, char **argv)
{
	// The first SIGINT asks the run to stop at its next step; a second one ends the process.
	struct sigaction sa {};
	sa.sa_handler = on_sigint;
	sa.sa_flags = SA_RESETHAND;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGINT, &sa, nullptr);

	zarn::ctl::Env env{std::cin, std::cout, std::cerr};
	env.out_tty = isatty(STDOUT_FILENO) != 0;
	env.err_tty = isatty(STDERR_FILENO) != 0;
	const char *no_color = std::getenv("NO_COLOR");
	env.no_color = no_color != nullptr && *no_color != '\0';
	return zarn::ctl::run_cli(std::vector<std::string>(argv + 1, argv + argc), env);
}
