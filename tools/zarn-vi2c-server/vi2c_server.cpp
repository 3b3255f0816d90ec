// SPDX-License-Identifier: GPL-2.0
// The bus server's protocol loop.
#include "vi2c_server.h"

#include "zarn_protocol.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <poll.h>
#include <unistd.h>

namespace zarn::vi2c {

zarn_vi2c_answer answer_request(const zarn_vi2c_request &req, host::Backend &bus)
{
	zarn_vi2c_answer ans{};
	ans.seq = req.seq;
	if (req.len > ZARN_VI2C_MAX_LEN) {
		ans.result = -EINVAL;
		return ans;
	}
	const bool is_read = (req.flags & I2C_M_RD) != 0;
	std::uint8_t buf[ZARN_VI2C_MAX_LEN] = {};
	if (!is_read)
		std::memcpy(buf, req.data, req.len);
	i2c_msg msg{};
	msg.addr = req.addr;
	msg.flags = req.flags;
	msg.len = req.len;
	msg.buf = buf;

	const int done = bus.transfer(std::span<i2c_msg>(&msg, 1));
	if (done < 0) {
		ans.result = done;
	} else if (done != 1) {
		// The bus claims success without having done the message.
		ans.result = -EIO;
	} else if (is_read) {
		ans.len = req.len;
		std::memcpy(ans.data, buf, req.len);
	}
	return ans;
}

bool is_frontend_address(std::uint16_t addr)
{
	return addr == protocol::demod_address || addr == protocol::tuner_address;
}

namespace {

using std::chrono::steady_clock;

// Runs the tick when it is due, then waits in poll() for a request until the next one is due
// (without ticks, however long). Returns poll()'s result.
int tick_and_wait(int fd, const ServeOptions &options, std::chrono::milliseconds tick, steady_clock::time_point &next_tick)
{
	int wait_ms = -1;
	if (options.on_tick) {
		const auto now = steady_clock::now();
		if (now >= next_tick) {
			options.on_tick();
			next_tick = now + tick;
		}
		const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_tick - steady_clock::now());
		wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
	}
	pollfd pfd{fd, POLLIN, 0};
	return ::poll(&pfd, 1, wait_ms);
}

// Counts a message that does not come from the frontend, and whether it came inside a gate window.
void note_foreign(const zarn_vi2c_request &req, const ServeOptions &options, ServeStats &stats)
{
	if (is_frontend_address(req.addr))
		return;
	++stats.foreign;
	if (!options.gate_open || !options.gate_open())
		return;
	++stats.foreign_in_gate;
	if (options.on_foreign_in_gate)
		options.on_foreign_in_gate(req);
}

// Writes the answer, again after a signal; an answer the module no longer waits for (ESTALE: its
// request timed out there) is counted and dropped. Returns how serving ends, or nothing to go on.
std::optional<ServeResult> write_answer(int fd, const zarn_vi2c_answer &ans, ServeStats &stats)
{
	ssize_t put;
	do
		put = ::write(fd, &ans, sizeof ans);
	while (put < 0 && errno == EINTR);
	if (put < 0 && errno == ESTALE) {
		++stats.stale;
		return std::nullopt;
	}
	if (put < 0)
		return ServeResult{ServeEnd::Error, errno, "write"};
	if (static_cast<std::size_t>(put) != sizeof ans)
		return ServeResult{ServeEnd::Error, EPROTO, "write"};
	return std::nullopt;
}

} // namespace

ServeResult serve(int fd, host::Backend &bus, const ServeOptions &options, ServeStats &stats)
{
	const auto tick = std::chrono::milliseconds(options.tick_ms > 0 ? options.tick_ms : 100);
	auto next_tick = steady_clock::now() + tick;
	for (;;) {
		if (options.stop != nullptr && options.stop->load())
			return {ServeEnd::Stopped, 0, {}};
		if (options.report != nullptr && options.report->exchange(false) && options.on_report)
			options.on_report(stats);
		const int ready = tick_and_wait(fd, options, tick, next_tick);
		if (ready < 0) {
			if (errno == EINTR)
				continue;
			return {ServeEnd::Error, errno, "poll"};
		}
		if (ready == 0)
			continue;

		zarn_vi2c_request req{};
		const ssize_t got = ::read(fd, &req, sizeof req);
		if (got < 0) {
			if (errno == EINTR)
				continue;
			return {ServeEnd::Error, errno, "read"};
		}
		if (got == 0)
			return {ServeEnd::EndOfInput, 0, {}};
		if (static_cast<std::size_t>(got) != sizeof req)
			return {ServeEnd::Error, EPROTO, "read"};

		if (options.before_message)
			options.before_message();
		note_foreign(req, options, stats);
		const zarn_vi2c_answer ans = answer_request(req, bus);
		++stats.messages;
		if (ans.result != 0)
			++stats.failed;
		if (const std::optional<ServeResult> end = write_answer(fd, ans, stats))
			return *end;
	}
}

} // namespace zarn::vi2c
