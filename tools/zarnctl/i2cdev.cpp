// SPDX-License-Identifier: GPL-2.0
#include "i2cdev.h"

#include "errors.h"
#include "interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace zarn::ctl {

namespace {

class LinuxSyscalls final : public Syscalls {
public:
	int open(const std::string &path) override
	{
		// errno is read straight after the failed call, before another call can overwrite it.
		// ENOENT (2) is returned as -2, which cannot be mistaken for a descriptor.
		const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
		return fd < 0 ? -errno : fd;
	}
	void close(int fd) override { ::close(fd); }
	int functionality(int fd, unsigned long &funcs) override { return ::ioctl(fd, I2C_FUNCS, &funcs) < 0 ? -errno : 0; }
	int rdwr(int fd, i2c_rdwr_ioctl_data &data) override
	{
		const int r = ::ioctl(fd, I2C_RDWR, &data);
		return r < 0 ? -errno : r;
	}
};

// Takes a positive errno. Null for a value not listed lets errno_text() fall back to "errno N".
const char *errno_name(int err)
{
	switch (err) {
	case ENOENT:
		return "ENOENT";
	case EACCES:
		return "EACCES";
	case EPERM:
		return "EPERM";
	case ENXIO:
		return "ENXIO";
	case EREMOTEIO:
		return "EREMOTEIO";
	case ETIMEDOUT:
		return "ETIMEDOUT";
	case EAGAIN:
		return "EAGAIN";
	case EIO:
		return "EIO";
	case ENODEV:
		return "ENODEV";
	case ENOTTY:
		return "ENOTTY";
	case EINVAL:
		return "EINVAL";
	case EOPNOTSUPP:
		return "EOPNOTSUPP";
	case EBUSY:
		return "EBUSY";
	case EINTR:
		return "EINTR";
	case EISDIR:
		return "EISDIR";
	case ESHUTDOWN:
		return "ESHUTDOWN";
	default:
		return nullptr;
	}
}

const char *device_at(std::uint16_t addr)
{
	switch (addr) {
	case 0x64:
		return "the demodulator";
	case 0x60:
		return "the tuner";
	default:
		return "the device";
	}
}

// "/dev/i2c-1" gives "1", for the i2cdetect command in the advice. A path without a dash gives the
// literal "N", which the user has to fill in.
std::string bus_number(const std::string &path)
{
	const auto dash = path.rfind('-');
	return dash == std::string::npos ? std::string("N") : path.substr(dash + 1);
}

std::string open_advice(const std::string &path, int err)
{
	switch (err) {
	case ENOENT:
		return fmt::format("{} does not exist. Check: is the i2c-dev module loaded (sudo modprobe i2c-dev)? Is the "
				   "bus number right (i2cdetect -l lists the buses)?",
				   path);
	case EACCES:
	case EPERM:
		return fmt::format("permission denied opening {}. Check: the group that owns it (ls -l {}; usually 'i2c', "
				   "set by a udev rule) and that your user is in it (then log in again), or run as root.",
				   path, path);
	case EISDIR:
		return fmt::format("{} is a directory, not an I2C bus device; give /dev/i2c-N or the bus number N.", path);
	case ENODEV:
	case ENXIO:
		// rfind() with position 0 tests for a prefix. Outside /dev/i2c- the path itself is the
		// likely mistake; inside it the node exists but no adapter answers.
		if (path.rfind("/dev/i2c-", 0) != 0)
			return fmt::format(
				"{} is not an I2C bus device (opening it gave {}); give /dev/i2c-N or the bus number "
				"N (i2cdetect -l lists the buses).",
				path, errno_text(err));
		return fmt::format("{} has no adapter behind it. Check that the adapter's driver is loaded (i2cdetect -l).",
				   path);
	default:
		return fmt::format("cannot open {}: {}.", path, errno_text(err));
	}
}

std::string first_transfer_advice(const std::string &path, std::uint16_t addr, int err)
{
	const std::string n = bus_number(path);
	switch (err) {
	case ENXIO:
	case EREMOTEIO:
		return fmt::format("nothing acknowledged address 0x{:02X} ({}) on {} ({}). Check: the board is powered and "
				   "out of reset; the SDA/SCL wiring and the pull-ups; the address (i2cdetect -y -r {} lists "
				   "the addresses that answer); the bus number (i2cdetect -l).",
				   addr, device_at(addr), path, errno_text(err), n);
	case ETIMEDOUT:
	case EAGAIN:
		return fmt::format("the bus {} timed out or lost arbitration on the first transfer, to 0x{:02X} ({}). Check: "
				   "SDA or SCL held low (a stuck device, missing pull-ups), another master on the bus.",
				   path, addr, errno_text(err));
	default:
		return fmt::format("the first transfer on {}, to 0x{:02X} ({}), failed: {}. Check the adapter (dmesg) and the "
				   "wiring.",
				   path, addr, device_at(addr), errno_text(err));
	}
}

// Waits up to `ms` for `fd` to be readable, whatever the run's interrupt says.
bool readable_within(int fd, int ms)
{
	using clock = std::chrono::steady_clock;
	const auto end = clock::now() + std::chrono::milliseconds(ms);
	for (;;) {
		pollfd p{fd, POLLIN, 0};
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
		const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
		if (r > 0)
			return true;
		if (r == 0 || (r < 0 && errno != EINTR))
			return false;
	}
}

// Looks whether `ready` holds for a moment (some tens of microseconds) on a machine with more than
// one CPU: a request in a run of them is then taken and answered without the two wake-ups of a
// thread that sleeps at once, which cost more than a short transfer.
template <class Ready>
bool soon(Ready ready)
{
	static const bool several_cpus = std::thread::hardware_concurrency() > 1;
	if (ready())
		return true;
	if (!several_cpus)
		return false;
	using clock = std::chrono::steady_clock;
	const auto end = clock::now() + std::chrono::microseconds(50);
	while (clock::now() < end)
		if (ready())
			return true;
	return false;
}

} // namespace

// The thread that makes the I2C_RDWR requests. It works on a copy of the messages and their
// buffers, kept with everything else it uses in state it shares: a request left to the kernel
// writes its reply there, never into the caller's buffers, long gone by then.
class I2cDevBus::Requests {
public:
	Requests(std::shared_ptr<Syscalls> sys, int fd) : shared_(std::make_shared<Shared>())
	{
		shared_->sys = std::move(sys);
		shared_->fd = fd;
		int fds[2];
		if (::pipe2(fds, O_CLOEXEC) != 0)
			throw BusError(fmt::format("cannot make a pipe for the bus's requests: {}", errno_text(errno)));
		shared_->done_read = fds[0];
		shared_->done_write = fds[1];
		// The run's signals go to the thread that waits, never to this one: it is created with them
		// blocked.
		sigset_t run_signals, before;
		sigemptyset(&run_signals);
		for (int sig : {SIGINT, SIGTERM, SIGHUP})
			sigaddset(&run_signals, sig);
		::pthread_sigmask(SIG_BLOCK, &run_signals, &before);
		try {
			thread_ = std::thread(work, shared_);
		} catch (...) {
			::pthread_sigmask(SIG_SETMASK, &before, nullptr);
			throw;
		}
		::pthread_sigmask(SIG_SETMASK, &before, nullptr);
	}
	~Requests()
	{
		{
			const std::lock_guard lock(shared_->m);
			shared_->quit = true;
		}
		shared_->wake.notify_one();
		if (left_)
			thread_.detach(); // it ends when its request does, or with the process
		else
			thread_.join();
	}
	Requests(const Requests &) = delete;
	Requests &operator=(const Requests &) = delete;

	// The request's result (messages done, or a negative errno); -EINTR when the run was
	// interrupted and the request did not end within the grace.
	int rdwr(std::span<i2c_msg> msgs)
	{
		if (left_)
			return -EINTR;
		Shared &s = *shared_;
		// The thread is idle: it only looks at `pending` until it is set.
		std::size_t bytes = 0;
		for (const i2c_msg &m : msgs)
			bytes += m.len;
		s.bytes.resize(bytes);
		s.msgs.assign(msgs.begin(), msgs.end());
		std::size_t at = 0;
		for (i2c_msg &m : s.msgs) {
			if (m.len > 0)
				std::memcpy(s.bytes.data() + at, m.buf, m.len);
			m.buf = s.bytes.data() + at;
			at += m.len;
		}
		{
			const std::lock_guard lock(s.m);
			s.pending.store(true, std::memory_order_release);
		}
		s.wake.notify_one();
		sent_++;
		if (!soon([&] { return s.done.load(std::memory_order_acquire) == sent_; }) && !wait_fd(s.done_read, POLLIN) &&
		    !readable_within(s.done_read, in_flight_grace_ms)) {
			left_ = true;
			return -EINTR;
		}
		char byte = 0; // written with each request done, just after `done` counts it
		while (::read(s.done_read, &byte, 1) < 0 && errno == EINTR) {
		}
		while (s.done.load(std::memory_order_acquire) != sent_) {
			// Counted before the byte was written, so never waited for: the load orders the reply
			// and the result before they are read.
		}
		for (std::size_t i = 0; i < msgs.size(); i++)
			if ((msgs[i].flags & I2C_M_RD) != 0 && msgs[i].len > 0)
				std::memcpy(msgs[i].buf, s.msgs[i].buf, msgs[i].len);
		return s.result;
	}

private:
	struct Shared {
		std::mutex m;
		std::condition_variable wake;
		std::atomic<bool> pending{false};   // a request waits for the thread (set under m)
		bool quit = false;                  // under m
		std::atomic<std::uint32_t> done{0}; // 32 bits: lock-free on every target; it wraps with sent_
		std::vector<i2c_msg> msgs;
		std::vector<std::uint8_t> bytes; // the messages' buffers
		int result = 0;
		std::shared_ptr<Syscalls> sys;
		int fd = -1;
		int done_read = -1; // a byte for each request done
		int done_write = -1;
		Shared() = default;
		Shared(const Shared &) = delete;
		Shared &operator=(const Shared &) = delete;
		~Shared()
		{
			for (int p : {done_read, done_write})
				if (p >= 0)
					::close(p);
		}
	};

	static void work(std::shared_ptr<Shared> s)
	{
		for (;;) {
			soon([&] { return s->pending.load(std::memory_order_acquire); });
			{
				std::unique_lock lock(s->m);
				s->wake.wait(lock, [&] { return s->pending.load() || s->quit; });
				if (s->quit)
					return; // (a request not yet made when its run was left is not made)
			}
			i2c_rdwr_ioctl_data data{s->msgs.data(), static_cast<__u32>(s->msgs.size())};
			s->result = s->sys->rdwr(s->fd, data);
			s->pending.store(false, std::memory_order_relaxed);
			s->done.fetch_add(1, std::memory_order_release);
			const char byte = 1;
			while (::write(s->done_write, &byte, 1) < 0 && errno == EINTR) {
			}
		}
	}

	std::shared_ptr<Shared> shared_;
	std::thread thread_;
	std::uint32_t sent_ = 0; // requests handed to the thread (compared for equality only)
	bool left_ = false;      // a request was left to the kernel
};

std::unique_ptr<Syscalls> linux_syscalls()
{
	return std::make_unique<LinuxSyscalls>();
}

std::string errno_text(int err)
{
	const char *name = errno_name(err);
	// The temporary string behind c_str() lives until this whole expression ends, so the pointer
	// holds for the call. Kept in a variable for a later statement, it would dangle.
	return fmt::format("{} ({})", name != nullptr ? name : fmt::format("errno {}", err).c_str(), std::strerror(err));
}

std::string bus_device_path(std::string_view bus_name)
{
	// One to six digits and nothing else: "" and "1234567" are refused, as are signs and spaces.
	auto digits = [](std::string_view s) {
		return !s.empty() && s.size() <= 6 && s.find_first_not_of("0123456789") == std::string_view::npos;
	};
	if (digits(bus_name))
		return fmt::format("/dev/i2c-{}", bus_name);
	if (bus_name.rfind("i2c-", 0) == 0 && digits(bus_name.substr(4)))
		return fmt::format("/dev/{}", bus_name);
	// A path is not examined here; the constructor's open and I2C_FUNCS request decide whether it
	// is an adapter.
	if (!bus_name.empty() && (bus_name[0] == '/' || bus_name[0] == '.'))
		return std::string(bus_name);
	throw UsageError(fmt::format("bad bus '{}': give the bus number (1), its name (i2c-1) or its device path "
				     "(/dev/i2c-1)",
				     bus_name));
}

I2cDevBus::I2cDevBus(std::string path, std::unique_ptr<Syscalls> sys) : path_(std::move(path)), sys_(std::move(sys))
{
	const int fd = sys_->open(path_);
	if (fd < 0)
		throw BusError(open_advice(path_, -fd));
	fd_ = fd;
	unsigned long funcs = 0;
	const int r = sys_->functionality(fd_, funcs);
	if (r < 0) {
		sys_->close(fd_);
		fd_ = -1;
		throw BusError(fmt::format("{} is not an I2C adapter device: asking it for its functions (I2C_FUNCS) gave {}. "
					   "Give /dev/i2c-N (i2cdetect -l lists the buses).",
					   path_, errno_text(-r)));
	}
	if ((funcs & I2C_FUNC_I2C) == 0) {
		sys_->close(fd_);
		fd_ = -1;
		throw BusError(fmt::format("the adapter of {} cannot make plain I2C transfers (I2C_RDWR): it may be an "
					   "SMBus-only controller. The front end needs a bus that can write and read frames "
					   "of up to 64 bytes.",
					   path_));
	}
	try {
		requests_ = std::make_unique<Requests>(sys_, fd_);
	} catch (...) {
		sys_->close(fd_);
		fd_ = -1;
		throw;
	}
}

// A request left to the kernel keeps the device open until it ends (the kernel holds the file for
// it); closing the descriptor here does not cut it short.
I2cDevBus::~I2cDevBus()
{
	requests_.reset();
	if (fd_ >= 0)
		sys_->close(fd_);
}

int I2cDevBus::transfer(std::span<i2c_msg> msgs)
{
	if (interrupted_ != nullptr && interrupted_->load())
		return -EINTR;
	if (halted_)
		return -halted_errno_;
	if (msgs.empty())
		return 0;
	const bool first = transfers_ == 0;
	transfers_++;
	const int r = requests_->rdwr(msgs);
	if (r >= 0)
		return r;
	const int err = -r;
	if (first) {
		halted_ = first_transfer_advice(path_, msgs[0].addr, err);
		halted_errno_ = err;
	} else if (err == ENODEV || err == ESHUTDOWN) {
		halted_ = fmt::format("the adapter of {} went away ({}). Check dmesg and the adapter's driver.", path_,
				      errno_text(err));
		halted_errno_ = err;
	}
	return r;
}

} // namespace zarn::ctl
