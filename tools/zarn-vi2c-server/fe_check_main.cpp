// SPDX-License-Identifier: GPL-2.0
// zarn-fe-check (fe_check.h) on the real devices: the frontend's and the I2C bus's descriptors,
// CLOCK_MONOTONIC, and SIGTERM and SIGINT as the stop.
#include "fe_check.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <iostream>
#include <utility>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using zarn::fe::Clock;

volatile std::sig_atomic_t stop_flag = 0;

extern "C" void on_stop_signal(int)
{
	stop_flag = 1;
}

// No SA_RESTART: an ioctl or a sleep under way returns EINTR, and the loop sees the flag.
void install_stop_handlers()
{
	struct sigaction sa {};
	sa.sa_handler = on_stop_signal;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0;
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGINT, &sa, nullptr);
}

// An open file descriptor, closed with its owner.
class Fd {
public:
	Fd() = default;
	explicit Fd(int fd) : fd_(fd) {}
	Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
	Fd &operator=(Fd &&other) noexcept
	{
		if (this != &other) {
			reset();
			fd_ = std::exchange(other.fd_, -1);
		}
		return *this;
	}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	~Fd() { reset(); }

	int get() const { return fd_; }
	explicit operator bool() const { return fd_ >= 0; }

private:
	void reset()
	{
		if (fd_ >= 0)
			::close(fd_);
		fd_ = -1;
	}

	int fd_ = -1;
};

// 0, or the errno of the failed ioctl.
template <class Arg>
int do_ioctl(const Fd &fd, unsigned long request, Arg arg)
{
	return ::ioctl(fd.get(), request, arg) == 0 ? 0 : errno;
}

class DvbFrontend final : public zarn::fe::FrontendFd {
public:
	explicit DvbFrontend(Fd fd) : fd_(std::move(fd)) {}

	int read_status(std::uint32_t &status) override
	{
		fe_status_t s{};
		const int e = do_ioctl(fd_, FE_READ_STATUS, &s);
		status = static_cast<std::uint32_t>(s);
		return e;
	}

	int get_properties(std::span<dtv_property> props) override { return properties(FE_GET_PROPERTY, props); }
	int set_properties(std::span<dtv_property> props) override { return properties(FE_SET_PROPERTY, props); }
	int get_info(dvb_frontend_info &info) override { return do_ioctl(fd_, FE_GET_INFO, &info); }

private:
	int properties(unsigned long request, std::span<dtv_property> props)
	{
		dtv_properties list{};
		list.num = static_cast<std::uint32_t>(props.size());
		list.props = props.data();
		return do_ioctl(fd_, request, &list);
	}

	Fd fd_;
};

class I2cDev final : public zarn::fe::I2cBus {
public:
	explicit I2cDev(Fd fd) : fd_(std::move(fd)) {}

	int read_byte(std::uint16_t address) override
	{
		std::uint8_t byte = 0;
		i2c_msg msg{};
		msg.addr = address;
		msg.flags = I2C_M_RD;
		msg.len = 1;
		msg.buf = &byte;
		i2c_rdwr_ioctl_data data{};
		data.msgs = &msg;
		data.nmsgs = 1;
		return do_ioctl(fd_, I2C_RDWR, &data);
	}

private:
	Fd fd_;
};

class RealHost final : public zarn::fe::Host {
public:
	std::unique_ptr<zarn::fe::FrontendFd> open_frontend(const std::string &path, bool read_write, int &error) override
	{
		Fd fd = open(path, read_write ? O_RDWR : O_RDONLY, error);
		return fd ? std::make_unique<DvbFrontend>(std::move(fd)) : nullptr;
	}

	std::unique_ptr<zarn::fe::I2cBus> open_i2c(const std::string &path, int &error) override
	{
		Fd fd = open(path, O_RDWR, error);
		return fd ? std::make_unique<I2cDev>(std::move(fd)) : nullptr;
	}

	// steady_clock is CLOCK_MONOTONIC, which sleep_until sleeps on.
	Clock::time_point now() override { return Clock::now(); }

	void sleep_until(Clock::time_point t) override
	{
		if (stop_flag)
			return;
		const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
		timespec at{};
		at.tv_sec = static_cast<time_t>(ns / 1000000000);
		at.tv_nsec = static_cast<long>(ns % 1000000000);
		// EINTR ends the sleep early: the caller looks at the flag and the time.
		::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
	}

	bool stop_requested() override { return stop_flag != 0; }

private:
	static Fd open(const std::string &path, int flags, int &error)
	{
		Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
		error = fd ? 0 : errno;
		return fd;
	}
};

} // namespace

int main(int argc, char **argv)
{
	install_stop_handlers();
	RealHost host;
	return zarn::fe::fe_check_main(argc, argv, host, std::cout, std::cerr);
}
