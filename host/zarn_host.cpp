// SPDX-License-Identifier: GPL-2.0
// The kernel services the core relies on, for user space.
#include "zarn_host.h"

#include <cerrno>
#include <thread>

namespace zarn::host {
namespace {

// Routes kernel-style transfers to a bus's backend and kernel-style sleeps to a clock. The two
// meet in per-thread pointers: i2c_transfer() notes its adapter's clock, and a later msleep() on
// that thread finds it. The pointers don't own their clocks.
thread_local Clock *bound_clock = nullptr;
thread_local Clock *last_bus_clock = nullptr;

Clock &own_clock()
{
	thread_local VirtualClock clock;
	return clock;
}

} // namespace

// Reaches only the destroying thread's pointers, so a clock must outlive its use by other threads.
Clock::~Clock()
{
	if (bound_clock == this)
		bound_clock = nullptr;
	if (last_bus_clock == this)
		last_bus_clock = nullptr;
}

std::uint64_t RealClock::now_us() const
{
	return static_cast<std::uint64_t>(
		std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count());
}

void RealClock::sleep_ms(unsigned int ms)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

ClockBinding::ClockBinding(Clock &clock) : previous_(bound_clock)
{
	bound_clock = &clock;
}

ClockBinding::~ClockBinding()
{
	// Bringing back the outer binding lets bindings nest; they must end in reverse order.
	bound_clock = previous_;
}

void note_bus_clock(Clock &clock)
{
	last_bus_clock = &clock;
}

Clock &thread_clock()
{
	if (bound_clock != nullptr)
		return *bound_clock;
	if (last_bus_clock != nullptr)
		return *last_bus_clock;
	return own_clock();
}

} // namespace zarn::host

extern "C" int i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	if (adap == nullptr || adap->backend == nullptr)
		return -ENODEV;
	// Rejecting negatives keeps the size_t cast below from wrapping to a huge length.
	if (num < 0 || (num > 0 && msgs == nullptr))
		return -EINVAL;
	// Noted before the transfer, so even a failed one selects this thread's clock.
	if (adap->clock != nullptr)
		zarn::host::note_bus_clock(*adap->clock);
	return adap->backend->transfer(std::span<i2c_msg>(msgs, static_cast<std::size_t>(num)));
}

extern "C" void msleep(unsigned int msecs)
{
	zarn::host::thread_clock().sleep_ms(msecs);
}
