// Runs the built zarnctl binary as a child process, with standard input and the two output
// streams on pipes, and scenario files in a fresh directory.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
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

inline Ran run_zarnctl(const std::vector<std::string> &args, const std::string &input = "")
{
	int in[2], out[2], err[2];
	if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
		ADD_FAILURE() << "pipe failed";
		return {};
	}
	std::vector<std::string> argv_s{ZARNCTL_LAUNCHER ZARNCTL_BINARY};
	argv_s.insert(argv_s.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (auto &a : argv_s)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	const pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
			close(fd);
		unsetenv("NO_COLOR");
		execv(argv[0], argv.data());
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	close(err[1]);
	// The input is small; write it all, then let the child see end of file.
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

// A directory of files for one test, removed afterwards.
class Files {
public:
	Files()
	{
		const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
		dir_ = std::filesystem::path(::testing::TempDir()) /
		       ("zarnctl-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" + std::to_string(getpid()));
		std::filesystem::create_directories(dir_);
	}
	~Files() { std::filesystem::remove_all(dir_); }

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

} // namespace zarn::ctl::test
