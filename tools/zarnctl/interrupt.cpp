// SPDX-License-Identifier: GPL-2.0
#include "interrupt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <csignal>

namespace zarn::ctl {

namespace {

// The pipe the handler writes a byte to; -1 until the handlers are installed (in-process tests
// then poll the flag in short steps).
std::atomic<int> wake_read{-1};
std::atomic<int> wake_write{-1};
// The run's standard output, watched in every wait; -1: none (in-process tests).
std::atomic<int> watched_output{-1};

// The longest a wait sleeps before it looks at the flag again, pipe or no pipe.
constexpr int step_ms = 20;

extern "C" void on_signal(int sig)
{
	const int saved = errno;
	raise_interrupt(sig);
	errno = saved;
}

} // namespace

std::atomic<bool> &interrupt_flag()
{
	static std::atomic<bool> flag{false};
	return flag;
}

std::atomic<int> &interrupt_signal()
{
	static std::atomic<int> signal{0};
	return signal;
}

std::string &stop_message()
{
	static std::string message;
	return message;
}

void raise_interrupt(int sig)
{
	int none = 0;
	if (!interrupt_signal().compare_exchange_strong(none, sig))
		return; // a later signal while the run ends: the first one decides
	interrupt_flag().store(true);
	const int fd = wake_write.load();
	if (fd >= 0) {
		const char byte = 1;
		[[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
	}
}

void install_signal_handlers()
{
	int fds[2];
	if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
		wake_read.store(fds[0]);
		wake_write.store(fds[1]);
	}
	struct sigaction sa {};
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	for (int sig : {SIGINT, SIGTERM, SIGHUP})
		sigaddset(&sa.sa_mask, sig);
	for (int sig : {SIGINT, SIGTERM, SIGHUP})
		sigaction(sig, &sa, nullptr);
}

void watch_output(int fd)
{
	watched_output.store(fd);
}

namespace {

// Polls `fd` (or nothing, -1), the wake pipe and the watched output for at most `ms`; true when
// fd is ready. An output whose reader went away (a pipe's POLLERR, a terminal's POLLHUP) stops
// the run as SIGPIPE would.
bool poll_step(int fd, short events, int ms)
{
	pollfd p[3] = {{fd, events, 0}, {wake_read.load(), POLLIN, 0}, {watched_output.load(), 0, 0}};
	const int r = ::poll(p, 3, ms);
	if (r > 0 && p[2].fd >= 0 && (p[2].revents & (POLLERR | POLLHUP)) != 0)
		raise_interrupt(SIGPIPE);
	return r > 0 && fd >= 0 && p[0].revents != 0;
}

} // namespace

bool interruptible_sleep_ms(unsigned int ms)
{
	using clock = std::chrono::steady_clock;
	const auto end = clock::now() + std::chrono::milliseconds(ms);
	for (;;) {
		if (interrupt_flag().load())
			return false;
		const auto left_us = std::chrono::duration_cast<std::chrono::microseconds>(end - clock::now()).count();
		if (left_us <= 0)
			return true;
		poll_step(-1, 0, static_cast<int>(std::min<long long>((left_us + 999) / 1000, step_ms)));
	}
}

bool wait_fd(int fd, short events)
{
	for (;;) {
		if (interrupt_flag().load())
			return false;
		if (poll_step(fd, events, step_ms))
			return !interrupt_flag().load();
	}
}

const char *stop_name(int sig)
{
	switch (sig) {
	case SIGTERM:
		return "SIGTERM";
	case SIGHUP:
		return "SIGHUP";
	case SIGPIPE:
		return "SIGPIPE";
	case stop_record_limit:
		return "record limit";
	default:
		return "SIGINT";
	}
}

InputFile read_input_file(const std::string &path, std::size_t limit)
{
	InputFile in;
	const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
	if (fd < 0) {
		in.error = errno;
		if (interrupt_flag().load())
			throw interrupted_failure();
		return in;
	}
	struct stat st {};
	const bool plain = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
	char buf[65536];
	while (in.text.size() <= limit) {
		// A FIFO or a terminal: wait until there is something to read (a FIFO's writer has come,
		// written or gone), also before the first read, where a FIFO without a writer reads as ended.
		if (!plain && !wait_fd(fd, POLLIN)) {
			::close(fd);
			throw interrupted_failure();
		}
		const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - in.text.size()));
		if (n > 0) {
			in.text.append(buf, static_cast<std::size_t>(n));
			continue;
		}
		if (n == 0)
			break;
		if (errno == EAGAIN || errno == EINTR)
			continue;
		in.error = errno;
		break;
	}
	::close(fd);
	return in;
}

Failure interrupted_failure()
{
	const int sig = interrupt_signal().load();
	switch (sig) {
	case SIGTERM:
		return {Exit::Terminated, "terminated (SIGTERM)", stop_name(sig)};
	case SIGHUP:
		return {Exit::Hangup, "hung up (SIGHUP)", stop_name(sig)};
	case SIGPIPE: // nothing is said when the reader simply went away; a replay says where the recorded run's did
	case stop_record_limit:
		return {Exit::Output, stop_message(), stop_name(sig)};
	default:
		return {Exit::Interrupted, "interrupted (SIGINT)", stop_name(SIGINT)};
	}
}

} // namespace zarn::ctl
