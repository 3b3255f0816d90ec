// SPDX-License-Identifier: GPL-2.0
// zarnctl: the command-line front end of the zarn core.
#include "cli.h"
#include "interrupt.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <streambuf>
#include <unistd.h>

namespace {

// Standard output and error as zarnctl writes them: a write that a signal cuts short goes on (the
// run's handlers do not restart system calls, so that a read of standard input returns), and a
// write that fails leaves its errno for the message.
class FdOutBuf final : public std::streambuf {
public:
	explicit FdOutBuf(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }

protected:
	int_type overflow(int_type c) override
	{
		if (sync() != 0)
			return traits_type::eof();
		if (!traits_type::eq_int_type(c, traits_type::eof())) {
			*pptr() = traits_type::to_char_type(c);
			pbump(1);
		}
		return traits_type::not_eof(c);
	}
	int sync() override
	{
		const char *p = pbase();
		while (p < pptr()) {
			const ssize_t n = ::write(fd_, p, static_cast<std::size_t>(pptr() - p));
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				return -1;
			p += n;
		}
		setp(buf_, buf_ + sizeof buf_);
		return 0;
	}

private:
	int fd_;
	char buf_[8192];
};

} // namespace

int main(int argc, char **argv)
{
	// A closed standard stream would be taken by the first file zarnctl opens (the record, a
	// channels file). It is held by /dev/null opened for reading instead: a write to a closed
	// standard output then fails, and is reported, as it should.
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
			const int held = open("/dev/null", O_RDONLY);
			if (held >= 0 && held != fd) {
				dup2(held, fd);
				close(held);
			}
		}
	// SIGINT, SIGTERM and SIGHUP ask the run to stop at once; it ends with its document and exit
	// code (130, 143, 129). A second signal while it ends changes nothing.
	zarn::ctl::install_signal_handlers();
	// A reader that goes away (`zarnctl ... | head -1`) makes a write fail (EPIPE) instead of
	// killing the run, which then ends with exit code 6; a wait sees it at once.
	std::signal(SIGPIPE, SIG_IGN);
	zarn::ctl::watch_output(STDOUT_FILENO);
	// Standard input through a buffer of the stream's own (not stdio's), whose fill a script read
	// line by line can see: it waits for more input only when the buffer is empty.
	std::ios::sync_with_stdio(false);
	FdOutBuf out_buf(STDOUT_FILENO), err_buf(STDERR_FILENO);
	std::cout.rdbuf(&out_buf);
	std::cerr.rdbuf(&err_buf);

	zarn::ctl::Env env{std::cin, std::cout, std::cerr};
	env.std_fds = true;
	env.out_tty = isatty(STDOUT_FILENO) != 0;
	env.err_tty = isatty(STDERR_FILENO) != 0;
	const char *no_color = std::getenv("NO_COLOR");
	env.no_color = no_color != nullptr && *no_color != '\0';
	struct stat in_stat {};
	env.in_regular_file = fstat(STDIN_FILENO, &in_stat) == 0 && S_ISREG(in_stat.st_mode);
	// run_cli() reports its own errors; this is the last word on anything that escaped it.
	int exit = 3;
	try {
		exit = zarn::ctl::run_cli(std::vector<std::string>(argv + 1, argv + argc), env);
	} catch (const std::exception &e) {
		std::cout.flush();
		std::cerr << "zarnctl: error: " << e.what() << '\n';
	}
	std::cout.flush();
	std::cerr.flush();
	// The streams outlive the buffers: they are given back before the buffers go.
	std::cout.rdbuf(nullptr);
	std::cerr.rdbuf(nullptr);
	return exit;
}
