// SPDX-License-Identifier: GPL-2.0
// The bus server's protocol loop against a scripted bus, over a record-preserving socket pair
// that stands in for the kernel's character device.
#include "vi2c_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// A bus with one device at 0x64 that answers reads with 0x80 0x01 0x02 ... and records writes;
// its gate frame (C0 0D 01 opens, C0 0D 00 closes) sets gate_open.
class ScriptedBus final : public zarn::host::Backend {
public:
	int transfer(std::span<i2c_msg> msgs) override
	{
		for (i2c_msg &m : msgs) {
			if (m.addr != 0x64)
				return -ENXIO;
			if (m.flags & I2C_M_RD) {
				for (unsigned i = 0; i < m.len; ++i)
					m.buf[i] = static_cast<std::uint8_t>(i == 0 ? 0x80 : i);
			} else {
				writes.emplace_back(m.buf, m.buf + m.len);
				if (m.len == 3 && m.buf[0] == 0xC0 && m.buf[1] == 0x0D)
					gate_open = m.buf[2] != 0;
			}
		}
		return static_cast<int>(msgs.size()) - short_by;
	}
	std::vector<std::vector<std::uint8_t>> writes;
	int short_by = 0;
	bool gate_open = false;
};

// len counts for reads alone; a write takes its length from data, which must fit the record's data
// array.
zarn_vi2c_request request(std::uint32_t seq, std::uint16_t addr, std::uint16_t flags, std::vector<std::uint8_t> data,
			  std::uint16_t len = 0)
{
	zarn_vi2c_request r{};
	r.seq = seq;
	r.addr = addr;
	r.flags = flags;
	r.len = (flags & I2C_M_RD) ? len : static_cast<std::uint16_t>(data.size());
	if (!data.empty()) // memcpy from an empty vector's null data() is undefined
		std::memcpy(r.data, data.data(), data.size());
	return r;
}

TEST(Vi2cAnswer, CarriesOutReadsWritesAndFailures)
{
	ScriptedBus bus;

	const auto w = zarn::vi2c::answer_request(request(7, 0x64, 0, {0xC0, 0x0D, 0x01}), bus);
	EXPECT_EQ(w.seq, 7u);
	EXPECT_EQ(w.result, 0);
	// A write's answer carries no data, so its len stays 0 however many bytes were sent.
	EXPECT_EQ(w.len, 0);
	ASSERT_EQ(bus.writes.size(), 1u);
	EXPECT_EQ(bus.writes[0], (std::vector<std::uint8_t>{0xC0, 0x0D, 0x01}));

	const auto r = zarn::vi2c::answer_request(request(8, 0x64, I2C_M_RD, {}, 3), bus);
	EXPECT_EQ(r.result, 0);
	ASSERT_EQ(r.len, 3);
	EXPECT_EQ(r.data[0], 0x80);
	EXPECT_EQ(r.data[2], 0x02);

	// The tuner behind a closed gate: the bus's errno goes back unchanged, with no data.
	const auto nack = zarn::vi2c::answer_request(request(9, 0x60, I2C_M_RD, {}, 1), bus);
	EXPECT_EQ(nack.result, -ENXIO);
	EXPECT_EQ(nack.len, 0);

	// No payload is needed, since answer_request() checks len before it copies anything.
	auto too_long = request(10, 0x64, 0, {});
	too_long.len = ZARN_VI2C_MAX_LEN + 1;
	EXPECT_EQ(zarn::vi2c::answer_request(too_long, bus).result, -EINVAL);
	EXPECT_EQ(bus.writes.size(), 1u) << "an over-long request must not reach the bus";

	// transfer() now returns 1 - 1 = 0 for a single message, which is neither an errno nor the
	// expected count of 1.
	bus.short_by = 1; // claims success but did nothing
	EXPECT_EQ(zarn::vi2c::answer_request(request(11, 0x64, 0, {0x85}), bus).result, -EIO);
}

TEST(Vi2cServe, AnswersEachRecordInOrderUntilEndOfInput)
{
	int sv[2];
	// SOCK_SEQPACKET keeps record boundaries, so one read() returns one whole record, as serve()
	// expects; a byte stream could split or join them.
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
	ScriptedBus bus;
	zarn::vi2c::ServeStats stats;
	int clock_syncs = 0;
	zarn::vi2c::ServeOptions options;
	options.before_message = [&] { ++clock_syncs; };

	zarn::vi2c::ServeResult result;
	// The server thread writes result, stats, bus and clock_syncs without locks, so the test looks
	// at them after join().
	std::thread server([&] { result = zarn::vi2c::serve(sv[1], bus, options, stats); });

	const zarn_vi2c_request reqs[] = {request(1, 0x64, 0, {0x87, 0x01}), request(2, 0x64, I2C_M_RD, {}, 4),
					  request(3, 0x60, 0, {0x42})};
	std::vector<zarn_vi2c_answer> answers;
	// Each answer is read before the next request goes out, which ties every answer to its
	// request.
	for (const auto &req : reqs) {
		ASSERT_EQ(write(sv[0], &req, sizeof req), static_cast<ssize_t>(sizeof req));
		zarn_vi2c_answer ans{};
		ASSERT_EQ(read(sv[0], &ans, sizeof ans), static_cast<ssize_t>(sizeof ans));
		answers.push_back(ans);
	}
	// Closing the sending side makes the server's read() return 0. It has to come before join():
	// with no on_tick, serve() waits in poll() without a timeout and would never return.
	shutdown(sv[0], SHUT_WR);
	server.join();
	close(sv[0]);
	close(sv[1]);

	EXPECT_EQ(result.end, zarn::vi2c::ServeEnd::EndOfInput);
	ASSERT_EQ(answers.size(), 3u);
	EXPECT_EQ(answers[0].seq, 1u);
	EXPECT_EQ(answers[1].seq, 2u);
	EXPECT_EQ(answers[1].len, 4);
	EXPECT_EQ(answers[2].result, -ENXIO);
	EXPECT_EQ(stats.messages, 3u);
	// The failure is the write to 0x60, where no device answers; it counts in messages too.
	EXPECT_EQ(stats.failed, 1u);
	EXPECT_EQ(clock_syncs, 3);
}

// Ticks run while no request comes: here the first one sends the request the loop then answers.
TEST(Vi2cServe, TicksRunWhileWaitingForRequests)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
	ScriptedBus bus;
	zarn::vi2c::ServeStats stats;
	int ticks = 0;
	zarn::vi2c::ServeOptions options;
	options.tick_ms = 1;
	// Runs on the server thread, inside serve(). The request it writes to sv[0] makes sv[1]
	// readable for the poll() that follows the tick.
	options.on_tick = [&] {
		if (ticks++ == 0) {
			const auto req = request(5, 0x64, 0, {0x85});
			ASSERT_EQ(write(sv[0], &req, sizeof req), static_cast<ssize_t>(sizeof req));
		}
	};
	zarn::vi2c::ServeResult result;
	std::thread server([&] { result = zarn::vi2c::serve(sv[1], bus, options, stats); });
	zarn_vi2c_answer ans{};
	// Blocks until the answer arrives. As this thread sends nothing, an answer proves that a tick
	// ran while the server was idle.
	ASSERT_EQ(read(sv[0], &ans, sizeof ans), static_cast<ssize_t>(sizeof ans));
	shutdown(sv[0], SHUT_WR);
	server.join();
	close(sv[0]);
	close(sv[1]);
	EXPECT_EQ(ans.seq, 5u);
	EXPECT_EQ(ans.result, 0);
	// Further ticks may run before the shutdown is seen, so the exact number depends on timing.
	EXPECT_GE(ticks, 1);
	EXPECT_EQ(result.end, zarn::vi2c::ServeEnd::EndOfInput);
}

// Messages to addresses other than the demodulator's and the tuner's are foreign; those that come
// while the gate is open (the gate frames themselves opening and closing it) are counted apart
// and reported one by one. A report asked for from a callback comes before the next wait, with the
// counts of the messages answered so far, and serving goes on.
TEST(Vi2cServe, CountsForeignMessagesInsideGateWindows)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
	ScriptedBus bus;
	zarn::vi2c::ServeStats stats;
	std::atomic<bool> report{false};
	std::vector<zarn_vi2c_request> reported_foreign;
	std::vector<zarn::vi2c::ServeStats> reports;
	zarn::vi2c::ServeOptions options;
	options.gate_open = [&] { return bus.gate_open; };
	options.on_foreign_in_gate = [&](const zarn_vi2c_request &req) {
		reported_foreign.push_back(req);
		report.store(true);
	};
	options.report = &report;
	options.on_report = [&](const zarn::vi2c::ServeStats &now) { reports.push_back(now); };

	zarn::vi2c::ServeResult result;
	std::thread server([&] { result = zarn::vi2c::serve(sv[1], bus, options, stats); });
	const zarn_vi2c_request reqs[] = {
		request(1, 0x50, 0, {0x00}),             // foreign, gate closed
		request(2, 0x64, 0, {0xC0, 0x0D, 0x01}), // opens the gate
		request(3, 0x60, 0, {0x14, 0x00}),       // the tuner behind it
		request(4, 0x50, I2C_M_RD, {}, 2),       // foreign, inside
		request(5, 0x64, I2C_M_RD, {}, 1),       // the demodulator, inside
		request(6, 0x51, 0, {0x01, 0x02, 0x03}), // foreign, inside
		request(7, 0x64, 0, {0xC0, 0x0D, 0x00}), // closes the gate
		request(8, 0x50, I2C_M_RD, {}, 1),       // foreign, gate closed
		request(9, 0x60, 0, {0x14, 0x00}),       // the tuner, gate closed
	};
	for (const auto &req : reqs) {
		ASSERT_EQ(write(sv[0], &req, sizeof req), static_cast<ssize_t>(sizeof req));
		zarn_vi2c_answer ans{};
		ASSERT_EQ(read(sv[0], &ans, sizeof ans), static_cast<ssize_t>(sizeof ans));
		EXPECT_EQ(ans.seq, req.seq);
	}
	shutdown(sv[0], SHUT_WR);
	server.join();
	close(sv[0]);
	close(sv[1]);

	EXPECT_EQ(result.end, zarn::vi2c::ServeEnd::EndOfInput);
	EXPECT_EQ(stats.messages, 9u);
	EXPECT_EQ(stats.foreign, 4u);
	EXPECT_EQ(stats.foreign_in_gate, 2u);
	ASSERT_EQ(reported_foreign.size(), 2u);
	EXPECT_EQ(reported_foreign[0].seq, 4u);
	EXPECT_EQ(reported_foreign[1].seq, 6u);
	ASSERT_EQ(reports.size(), 2u);
	EXPECT_EQ(reports[0].messages, 4u);
	EXPECT_EQ(reports[0].foreign, 2u);
	EXPECT_EQ(reports[0].foreign_in_gate, 1u);
	EXPECT_EQ(reports[1].messages, 6u);
	EXPECT_EQ(reports[1].foreign_in_gate, 2u);
	EXPECT_FALSE(report.load());
}

TEST(Vi2cServe, ShortRecordIsAProtocolError)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
	const char half[8] = {};
	// Queued before serve() starts, so it is read at once; the error then ends the loop, and no
	// second thread is needed.
	ASSERT_EQ(write(sv[0], half, sizeof half), 8);
	ScriptedBus bus;
	zarn::vi2c::ServeStats stats;
	const auto result = zarn::vi2c::serve(sv[1], bus, {}, stats);
	close(sv[0]);
	close(sv[1]);
	EXPECT_EQ(result.end, zarn::vi2c::ServeEnd::Error);
	EXPECT_EQ(result.error, EPROTO);
	// The size check comes before answer_request(), so a short record is not counted as a message.
	EXPECT_EQ(stats.messages, 0u);
}

} // namespace
