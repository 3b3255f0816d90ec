/*
 * Carries the core's I2C messages to a Linux /dev/i2c-N adapter and turns errno values into advice
 * for the user. The constructor opens the device and asks for the adapter's functions, so a
 * finished bus object holds an open descriptor that reported plain I2C. transfer() then sends
 * requests through the Syscalls object that the bus owns. Failures arrive as negative errno
 * values: opening turns them into BusError, while transfer() returns the number and may leave a
 * message in halted(). A failed first transfer or a vanished adapter latches the bus, and later
 * requests then end without a system call.
 */
#include "i2cdev.h"

#include "errors.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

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

} // namespace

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
		// A constructor that throws does not run its destructor, so each failure after the open
		// has to close the descriptor itself.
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
}

I2cDevBus::~I2cDevBus()
{
	if (fd_ >= 0)
		sys_->close(fd_);
}

int I2cDevBus::transfer(std::span<i2c_msg> msgs)
{
	// Tested before the latch, so an interrupt gives -EINTR on a halted bus too. It latches
	// nothing itself.
	if (interrupted_ != nullptr && interrupted_->load())
		return -EINTR;
	if (halted_)
		return -halted_errno_;
	// An empty request returns before it is counted, so the first-transfer diagnosis stays
	// available and msgs[0] below exists.
	if (msgs.empty())
		return 0;
	// Taken before the count goes up, and a failed transfer counts too. Once the first one has
	// succeeded, a later ENXIO is just returned and the bus stays in use.
	const bool first = transfers_ == 0;
	transfers_++;
	i2c_rdwr_ioctl_data data{msgs.data(), static_cast<__u32>(msgs.size())};
	const int r = sys_->rdwr(fd_, data);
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
