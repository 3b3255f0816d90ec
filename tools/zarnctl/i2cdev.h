// SPDX-License-Identifier: GPL-2.0
// A real I2C bus through the Linux i2c-dev interface: /dev/i2c-N, one I2C_RDWR request per
// i2c_transfer() call of the core, with the kernel's return convention (messages done, or a
// negative errno).
//
// The system calls go through a small interface so that tests can stand in for the device.
// Opening checks that the adapter can do plain I2C transfers; failures become BusError messages
// that say what to check (module loaded, permissions, wiring, address, power).
//
// The requests are made on a thread of the bus's own, which the caller waits for. A transfer that
// the adapter holds (a device stretching the clock, a driver that waits without letting signals
// in) does not hold the run: when the run is interrupted (interrupt.h), a transfer still in the
// kernel is given a moment to end, then left to the kernel, and the run goes on to its end.
#pragma once

#include "zarn_host.h"

#include <linux/i2c-dev.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::ctl {

// The calls the backend makes; each returns a negative errno on failure.
class Syscalls {
public:
	virtual ~Syscalls() = default;
	virtual int open(const std::string &path) = 0; // a file descriptor
	virtual void close(int fd) = 0;
	virtual int functionality(int fd, unsigned long &funcs) = 0; // I2C_FUNCS; 0 when done
	virtual int rdwr(int fd, i2c_rdwr_ioctl_data &data) = 0;     // I2C_RDWR; messages done
};

// open(2) and ioctl(2) on the real device.
std::unique_ptr<Syscalls> linux_syscalls();

// "1", "i2c-1" or "/dev/i2c-1" to a device path; UsageError for anything else.
std::string bus_device_path(std::string_view bus_name);

// "ENXIO (No such device or address)".
std::string errno_text(int err);

class I2cDevBus final : public host::Backend {
public:
	// Opens the device and checks the adapter; throws BusError.
	I2cDevBus(std::string path, std::unique_ptr<Syscalls> sys);
	~I2cDevBus() override;
	I2cDevBus(const I2cDevBus &) = delete;
	I2cDevBus &operator=(const I2cDevBus &) = delete;

	int transfer(std::span<i2c_msg> msgs) override;

	const std::string &path() const { return path_; }

	// Set when the bus is taken as unusable: the first transfer was not acknowledged, or the
	// adapter went away. Later transfers then fail at once with the same errno, without touching
	// the bus, so that the core's sequence runs out quickly; the message says what to check.
	const std::optional<std::string> &halted() const { return halted_; }
	// While *flag is set, transfers fail at once with -EINTR (the user interrupted the run).
	void set_interrupt_flag(const std::atomic<bool> *flag) { interrupted_ = flag; }

	// How long a transfer in the kernel when the run is interrupted is waited for.
	static constexpr int in_flight_grace_ms = 50;

private:
	class Requests;

	std::string path_;
	std::shared_ptr<Syscalls> sys_; // shared with a request left to the kernel
	std::unique_ptr<Requests> requests_;
	int fd_ = -1;
	std::size_t transfers_ = 0;
	std::optional<std::string> halted_;
	int halted_errno_ = 0;
	const std::atomic<bool> *interrupted_ = nullptr;
};

} // namespace zarn::ctl
