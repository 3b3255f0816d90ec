// SPDX-License-Identifier: GPL-2.0
// Runs the built zarnctl binary as a child process, with standard input and the two output
// streams on pipes, and scenario files in a fresh directory.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// Programs that run the binary: empty, or an emulator and its arguments (cross builds).
#ifndef ZARNCTL_LAUNCHER
#define ZARNCTL_LAUNCHER
#endif

namespace zarn::ctl::test {

struct Ran {
	int exit = -1;
	std::string out;
	std::string err;
};

// The binary's command line, built before fork so that the child only execs.
struct Argv {
	explicit Argv(const std::vector<std::string> &args) : words{ZARNCTL_LAUNCHER ZARNCTL_BINARY}
	{
		words.insert(words.end(), args.begin(), args.end());
		for (auto &w : words)
			ptrs.push_back(w.data());
		ptrs.push_back(nullptr);
	}
	Argv(const Argv &) = delete;
	Argv &operator=(const Argv &) = delete;
	std::vector<std::string> words;
	std::vector<char *> ptrs; // into words
};

// In the forked child: the three standard streams on these descriptors, the listed ones closed,
// then the binary, with colour left to the binary's own choice.
[[noreturn]] inline void exec_zarnctl(const Argv &argv, int in, int out, int err, std::initializer_list<int> close_fds)
{
	dup2(in, 0);
	dup2(out, 1);
	dup2(err, 2);
	for (int fd : close_fds)
		close(fd);
	unsetenv("NO_COLOR");
	// The test process ignores SIGPIPE (see run_zarnctl); zarnctl gets the default back.
	std::signal(SIGPIPE, SIG_DFL);
	execv(argv.ptrs[0], argv.ptrs.data());
	_exit(127);
}

// in_child: called in the forked child before the binary starts (a seccomp filter it inherits).
inline Ran run_zarnctl(const std::vector<std::string> &args, const std::string &input = "", void (*in_child)() = nullptr)
{
	int in[2], out[2], err[2];
	if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
		ADD_FAILURE() << "pipe failed";
		return {};
	}
	const Argv argv(args);

	const pid_t pid = fork();
	if (pid == 0) {
		if (in_child != nullptr)
			in_child();
		exec_zarnctl(argv, in[0], out[1], err[1], {in[0], in[1], out[0], out[1], err[0], err[1]});
	}
	close(in[0]);
	close(out[1]);
	close(err[1]);
	// The input is small; write it all, then let the child see end of file. A zarnctl that stops
	// reading (at an input limit) and exits leaves the rest unwritten: the write fails with EPIPE
	// instead of killing the test with SIGPIPE.
	std::signal(SIGPIPE, SIG_IGN);
	for (std::size_t done = 0; done < input.size();) {
		const ssize_t n = write(in[1], input.data() + done, input.size() - done);
		if (n <= 0)
			break;
		done += static_cast<std::size_t>(n);
	}
	close(in[1]);

	Ran r;
	pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
	std::string *sinks[2] = {&r.out, &r.err};
	int open_fds = 2;
	while (open_fds > 0) {
		if (poll(fds, 2, -1) < 0 && errno != EINTR)
			break;
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0)
				continue;
			char buf[4096];
			const ssize_t n = read(fds[i].fd, buf, sizeof buf);
			if (n > 0) {
				sinks[i]->append(buf, static_cast<std::size_t>(n));
			} else {
				close(fds[i].fd);
				fds[i].fd = -1;
				open_fds--;
			}
		}
	}
	int status = 0;
	waitpid(pid, &status, 0);
	r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	return r;
}

// The binary with standard input and output on the given descriptors (-1: closed), such as a
// file, /dev/full or a script file, and standard error on a pipe, or on `err_fd` when one is given
// (Ran::err then stays empty); Ran::out stays empty.
inline Ran run_zarnctl_on(const std::vector<std::string> &args, int in_fd, int out_fd, int err_fd = -1)
{
	int err[2];
	if (pipe(err) != 0) {
		ADD_FAILURE() << "pipe failed";
		return {};
	}
	const Argv argv(args);
	const pid_t pid = fork();
	if (pid == 0) {
		dup2(err_fd >= 0 ? err_fd : err[1], 2);
		for (const auto &[fd, to] : {std::pair{in_fd, 0}, std::pair{out_fd, 1}}) {
			if (fd < 0)
				close(to);
			else if (fd != to)
				dup2(fd, to);
		}
		close(err[0]);
		close(err[1]);
		unsetenv("NO_COLOR");
		std::signal(SIGPIPE, SIG_DFL);
		execv(argv.ptrs[0], argv.ptrs.data());
		_exit(127);
	}
	close(err[1]);
	Ran r;
	char buf[4096];
	for (;;) {
		const ssize_t n = read(err[0], buf, sizeof buf);
		if (n > 0)
			r.err.append(buf, static_cast<std::size_t>(n));
		else if (n == 0 || errno != EINTR)
			break;
	}
	close(err[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	return r;
}

// A directory of files for one test, removed afterwards.
class Files {
public:
	Files()
	{
		const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
		dir_ = std::filesystem::path(::testing::TempDir()) / ("zarnctl-" + std::string(info->test_suite_name()) + "-" +
								      info->name() + "-" + std::to_string(getpid()));
		std::filesystem::create_directories(dir_);
	}
	~Files() { std::filesystem::remove_all(dir_); }

	std::string path(const std::string &name) const { return (dir_ / name).string(); }
	std::string write(const std::string &name, const std::string &text) const
	{
		const auto path = dir_ / name;
		std::ofstream(path) << text;
		return path.string();
	}

private:
	std::filesystem::path dir_;
};

// The lines of a text, without their ends.
inline std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> out;
	std::size_t at = 0;
	while (at < text.size()) {
		const auto nl = text.find('\n', at);
		out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
		if (nl == std::string::npos)
			break;
		at = nl + 1;
	}
	return out;
}

// A command line: the options, then the arguments.
inline std::vector<std::string> with(std::vector<std::string> options, const std::vector<std::string> &args)
{
	options.insert(options.end(), args.begin(), args.end());
	return options;
}

// A whole file's text ("" when it does not open).
inline std::string read_file(const std::string &path)
{
	std::ifstream in(path);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

#ifdef ZARNCTL_SOURCE_DIR
// A file of the source tree, by its path from the tree's top. Joined as a path rather than by
// string concatenation, which g++ 12 warns about at -O2 for some lengths of the tree's path.
inline std::string source_path(const std::string &relative)
{
	return (std::filesystem::path(ZARNCTL_SOURCE_DIR) / relative).string();
}
#endif

} // namespace zarn::ctl::test

namespace zarn::ctl::test {

// The built binary as a child that a test talks to while it runs: standard input and output on
// pipes, standard error on a terminal (so that progress lines are shown), for scripts fed line by
// line and for signals sent in the middle of a run. Every wait is for output, not for time; the
// poll limit only keeps a broken build from hanging the suite.
class Child {
public:
	explicit Child(const std::vector<std::string> &args)
	{
		int in[2], out[2];
		master_ = posix_openpt(O_RDWR | O_NOCTTY);
		if (pipe(in) != 0 || pipe(out) != 0 || master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
			ADD_FAILURE() << "pipe or terminal failed";
			return;
		}
		const std::string tty = ptsname(master_);
		const Argv argv(args);
		pid_ = fork();
		if (pid_ == 0) {
			const int err = open(tty.c_str(), O_RDWR | O_NOCTTY);
			exec_zarnctl(argv, in[0], out[1], err, {in[0], in[1], out[0], out[1], err, master_});
		}
		close(in[0]);
		close(out[1]);
		in_ = in[1];
		out_ = out[0];
	}
	~Child()
	{
		if (pid_ > 0 && !waited_) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
		for (int fd : {in_, out_, master_})
			if (fd >= 0)
				close(fd);
	}
	Child(const Child &) = delete;
	Child &operator=(const Child &) = delete;

	void write_in(const std::string &text) const
	{
		std::signal(SIGPIPE, SIG_IGN); // a zarnctl that has exited: EPIPE, as in run_zarnctl
		for (std::size_t done = 0; done < text.size();) {
			const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
			if (n <= 0)
				return;
			done += static_cast<std::size_t>(n);
		}
	}
	void close_in()
	{
		close(in_);
		in_ = -1;
	}
	// The reader of standard output goes away (`| head -1`).
	void close_out()
	{
		close(out_);
		out_ = -1;
	}
	// The exit code once the child has ended, within `ms` (128 + signal when killed); -1 when it
	// was still running then, and is killed.
	int exit_within(int ms)
	{
		for (int waited = 0;; waited += 10) {
			int status = 0;
			if (waitpid(pid_, &status, WNOHANG) == pid_) {
				waited_ = true;
				drain(master_, err);
				return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
			}
			if (waited >= ms)
				return -1; // the destructor kills it
			poll(nullptr, 0, 10);
		}
	}
	// Reads until `text` has appeared on standard output (or on the terminal, for stderr).
	bool wait_out(const std::string &text) { return wait(text, out_, out); }
	bool wait_err(const std::string &text) { return wait(text, master_, err); }
	void signal(int sig) const { kill(pid_, sig); }
	// Waits until standard output holds `bytes` unread (a full pipe: the child waits to write).
	bool wait_out_pending(int bytes) const
	{
		for (int polls = 0; polls < 30000; polls++) {
			int pending = 0;
			if (ioctl(out_, FIONREAD, &pending) == 0 && pending >= bytes)
				return true;
			poll(nullptr, 0, 1);
		}
		return false;
	}
	// Waits until the child holds `path` open (a FIFO it waits on).
	bool wait_open(const std::string &path) const
	{
		const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
		for (int polls = 0; polls < 30000; polls++) {
			std::error_code ec;
			for (const auto &e : std::filesystem::directory_iterator(fds, ec)) {
				std::error_code ec2;
				if (std::filesystem::read_symlink(e.path(), ec2) == path)
					return true;
			}
			poll(nullptr, 0, 1);
		}
		return false; // a hang: half a minute and the file was never opened
	}
	// Reads standard output to its end and returns the exit code (128 + signal when killed).
	int finish()
	{
		if (in_ >= 0)
			close_in();
		return finish_keeping_input();
	}
	// The same with standard input left open: the run does not see its end.
	int finish_keeping_input()
	{
		char buf[4096];
		for (;;) {
			const ssize_t n = read(out_, buf, sizeof buf);
			if (n > 0)
				out.append(buf, static_cast<std::size_t>(n));
			else if (n == 0 || errno != EINTR)
				break;
		}
		int status = 0;
		waitpid(pid_, &status, 0);
		waited_ = true;
		drain(master_, err);
		return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	}

	std::string out;
	std::string err;

private:
	static void drain(int fd, std::string &sink)
	{
		pollfd p{fd, POLLIN, 0};
		char buf[4096];
		while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
			const ssize_t n = read(fd, buf, sizeof buf);
			if (n <= 0)
				break;
			sink.append(buf, static_cast<std::size_t>(n));
		}
	}
	static bool wait(const std::string &text, int fd, std::string &sink)
	{
		char buf[4096];
		while (sink.find(text) == std::string::npos) {
			pollfd p{fd, POLLIN, 0};
			if (poll(&p, 1, 30000) <= 0)
				return false; // a hang, not a slow machine: half a minute without a byte
			const ssize_t n = read(fd, buf, sizeof buf);
			if (n <= 0)
				return false;
			sink.append(buf, static_cast<std::size_t>(n));
		}
		return true;
	}

	pid_t pid_ = -1;
	int in_ = -1;
	int out_ = -1;
	int master_ = -1;
	bool waited_ = false;
};

} // namespace zarn::ctl::test
