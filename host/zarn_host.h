// SPDX-License-Identifier: GPL-2.0
// Host platform layer: what the kernel gives the core (i2c_transfer and msleep), for user space.
//
// A bus handle (struct i2c_adapter) carries a transfer backend (the chip simulator, or a Linux
// i2c-dev bus) and a clock. msleep() has no bus argument, so the clock it advances is chosen per
// thread: the clock bound with ClockBinding if any, else the clock of the last bus this thread made
// a transfer on, else a virtual clock of the thread's own. Several buses in several threads thus
// each keep their own time.
#pragma once

#include <linux/i2c.h>

#include <chrono>
#include <cstdint>
#include <span>

namespace zarn::host {

class Clock {
public:
	// A clock going away stops being the calling thread's msleep() clock.
	virtual ~Clock();
	virtual std::uint64_t now_us() const = 0;
	virtual void sleep_ms(unsigned int ms) = 0;
};

// Time that moves only when someone sleeps: exact and instant.
class VirtualClock final : public Clock {
public:
	std::uint64_t now_us() const override { return now_us_; }
	void sleep_ms(unsigned int ms) override { now_us_ += std::uint64_t{ms} * 1000; }
	void advance_us(std::uint64_t us) { now_us_ += us; }

private:
	std::uint64_t now_us_ = 0;
};

// Wall-clock time for real hardware: sleeps for real.
class RealClock final : public Clock {
public:
	std::uint64_t now_us() const override;
	void sleep_ms(unsigned int ms) override;

private:
	std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Where transfers go. Returns the kernel's convention: messages done, or a negative errno.
class Backend {
public:
	virtual ~Backend() = default;
	virtual int transfer(std::span<i2c_msg> msgs) = 0;
};

// Binds a clock to the calling thread for its lifetime, so msleep() advances it.
class ClockBinding {
public:
	explicit ClockBinding(Clock &clock);
	~ClockBinding();
	ClockBinding(const ClockBinding &) = delete;
	ClockBinding &operator=(const ClockBinding &) = delete;

private:
	Clock *previous_;
};

// The clock that msleep() on this thread advances.
Clock &thread_clock();

// Called by i2c_transfer(): a thread's sleeps count on the bus it last spoke on.
void note_bus_clock(Clock &clock);

} // namespace zarn::host

// The host's bus handle. The core only passes pointers to it around.
struct i2c_adapter {
	zarn::host::Backend *backend = nullptr;
	zarn::host::Clock *clock = nullptr;
};
