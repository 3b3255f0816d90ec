// SPDX-License-Identifier: GPL-2.0
// The command channel: attachment, framing, the reply poll, result codes, status-byte decoding,
// property and gate frames.
#include "sim_fixture.h"

#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>

extern "C" {
// These are called with C linkage, so their names must stay unmangled. The sizes and offsets they
// return are compared with C++ sizeof and offsetof in HeaderAgreesBetweenCAndCxx.
std::size_t zarn_c_state_size(void);
std::size_t zarn_c_offset_of_revBuffer(void);
std::size_t zarn_c_offset_of_ts_clock_mode(void);
std::size_t zarn_c_offset_of_last_result(void);
std::size_t zarn_c_raw_readings_size(void);
std::size_t zarn_c_offset_of_raw_level(void);
void zarn_c_attach(struct zarn_state *state, struct i2c_adapter *i2c);
int zarn_c_read_raw(struct zarn_state *state, struct zarn_raw_readings *raw);
int zarn_c_read_standard(struct zarn_state *state, u8 *standard);
int zarn_c_tune_stepped(struct zarn_state *state, struct zarn_lock_wait *wait);
}

namespace zarn::test {
namespace {

using sim::FaultKind;

// Filling the storage with 0xA5 first makes a field that attach skips show up as garbage instead
// of passing as a lucky zero. dvbc_symrate is the one checked here that keeps the fill, so a
// caller cannot count on it being zero after attach.
TEST(Attach, SetsDefaultsAndSendsNothing)
{
	sim::Frontend fe;
	zarn_state state;
	std::memset(&state, 0xA5, sizeof state);
	zarn_op_attach(&state, fe.adapter(), 7, 0x55);

	EXPECT_EQ(state.i2c, fe.adapter());
	EXPECT_FALSE(state.isInited);
	EXPECT_EQ(state.demod_addr, 0x64);
	EXPECT_EQ(state.tuner_addr, 0x60);
	EXPECT_EQ(state.current_system, SYS_UNDEFINED);
	EXPECT_EQ(state.plp_id, 0);
	EXPECT_EQ(state.stream, 0u);
	EXPECT_EQ(state.dvbt2_profile, 0);
	EXPECT_EQ(state.ts_bus_mode, 7) << "stored unchecked";
	EXPECT_EQ(state.ts_clock_mode, 0x55);
	EXPECT_EQ(state.dvbc_symrate, 0xA5A5A5A5u) << "attach leaves the symbol rate as the storage held it";
	EXPECT_EQ(state.last_result, 0);
	// Attach makes no transfer and does not sleep, so it cannot tell whether a chip answers at
	// all.
	EXPECT_EQ(fe.transfer_count(), 0u);
	EXPECT_EQ(fe.stats().sleeps, 0u);
}

// The fields are given values that differ from the defaults between the two calls, so a reset is
// visible. The symbol rate of 6900000 must survive because attach does not write that field.
TEST(Attach, SecondAttachStartsOverButKeepsSymbolRate)
{
	sim::Frontend fe;
	zarn_state state{};
	zarn_op_attach(&state, fe.adapter(), 0, 0);
	state.isInited = true;
	state.plp_id = 9;
	state.current_system = SYS_DVBT2;
	state.dvbc_symrate = 6900000;
	zarn_op_attach(&state, fe.adapter(), 1, 1);
	EXPECT_FALSE(state.isInited);
	EXPECT_EQ(state.plp_id, 0);
	EXPECT_EQ(state.current_system, SYS_UNDEFINED);
	EXPECT_EQ(state.dvbc_symrate, 6900000u);
}

TEST(Attach, HeaderAgreesBetweenCAndCxx)
{
	EXPECT_EQ(zarn_c_state_size(), sizeof(zarn_state));
	EXPECT_EQ(zarn_c_offset_of_revBuffer(), offsetof(zarn_state, revBuffer));
	EXPECT_EQ(zarn_c_offset_of_ts_clock_mode(), offsetof(zarn_state, ts_clock_mode));
	EXPECT_EQ(zarn_c_offset_of_last_result(), offsetof(zarn_state, last_result));
	EXPECT_EQ(zarn_c_raw_readings_size(), sizeof(zarn_raw_readings));
	EXPECT_EQ(zarn_c_offset_of_raw_level(), offsetof(zarn_raw_readings, level));
	sim::Frontend fe;
	zarn_state state{};
	// The C helper takes no mode arguments, so the 2 and 0x81 checked below come from its side of
	// the call. Two different values also show that the two mode fields are not swapped.
	zarn_c_attach(&state, fe.adapter());
	EXPECT_EQ(state.ts_bus_mode, 2);
	EXPECT_EQ(state.ts_clock_mode, 0x81);
	EXPECT_EQ(state.demod_addr, 0x64);

	// The additions called from C fill the records C laid out as C++ reads them, from chips an
	// earlier initialisation left running.
	fe.start_initialised();
	// Only the low part of this byte may reach the caller: 0xF7 goes in, and both raw.standard and
	// the separate standard read below must give 7.
	fe.fixed_air().conditions.standard = 0xF7;
	// The two bytes of the rate differ, so a swapped byte order would show as 0x3412.
	fe.fixed_air().conditions.ts_bit_rate = 0x1234;
	fe.fixed_air().conditions.snr = 0x99;
	fe.fixed_air().conditions.ber_exponent = 3;
	fe.fixed_air().conditions.ber_mantissa = 0x45;
	// The count is reported in two halves: 0x6789 must arrive as uncor_low 0x89 and uncor_high
	// 0x67.
	fe.fixed_air().conditions.uncor = 0x6789;
	fe.fixed_air().level = -60;
	zarn_raw_readings raw{};
	// A leftover failure code is planted here. Finding 0 after the read proves that the operation
	// cleared the old record and did not merely add nothing to it.
	state.last_result = 0x77;
	EXPECT_EQ(zarn_c_read_raw(&state, &raw), 0);
	EXPECT_EQ(raw.valid, ZARN_RAW_STATUS | ZARN_RAW_SNR | ZARN_RAW_BER | ZARN_RAW_UNCOR | ZARN_RAW_LEVEL);
	EXPECT_EQ(raw.standard, 7);
	EXPECT_EQ(raw.ts_bit_rate, 0x1234);
	EXPECT_EQ(raw.snr, 0x99);
	EXPECT_EQ(raw.ber_exponent, 3);
	EXPECT_EQ(raw.ber_mantissa, 0x45);
	EXPECT_EQ(raw.uncor_low, 0x89);
	EXPECT_EQ(raw.uncor_high, 0x67);
	EXPECT_EQ(raw.level, -60);
	EXPECT_EQ(state.last_result, 0);
	u8 standard = 0;
	EXPECT_EQ(zarn_c_read_standard(&state, &standard), 0);
	EXPECT_EQ(standard, 7);

	// The tune in steps run from C, on a demodulator that shows the lock at once.
	fe.fixed_air().conditions.dd_status = 0x04;
	zarn_lock_wait wait{};
	EXPECT_EQ(zarn_c_tune_stepped(&state, &wait), ZARN_LOCK_LOCKED);
	EXPECT_EQ(wait.delivery_system, SYS_DVBT2);
	EXPECT_EQ(wait.req_plp_id, 1);
	// The lock is there at the first look, so 500 polls must still be left when the call returns.
	EXPECT_EQ(wait.polls_left, 500u);
	// 0x1F is the five low fe_status_t flags together: signal, carrier, Viterbi, sync and lock.
	// The cast is needed because an OR of enumerators has no enumerator of its own.
	EXPECT_EQ(wait.status, static_cast<fe_status_t>(0x1F));
	EXPECT_EQ(state.plp_id, 1);
}

// The adapter and the core agree on the layout only if the fields keep their documented order:
// test_c_layout.cpp holds the field list of zarn_layout.h against the records at build time.

class Exchange : public SimFrontEnd {
protected:
	// Sends the restart command (85, 1-byte reply) to the demodulator.
	u8 restart()
	{
		// The frame is taken from state.sndBuffer, so the command byte has to be in place before
		// the call. The arguments are frame length, reply length and whether the tuner is
		// addressed.
		state.sndBuffer[0] = 0x85;
		return zarn_sendCommand(&state, 1, 1, false);
	}
};

// The limit is 64 bytes in each direction and is checked before the bus is touched. The cases with
// 65 on one side only show that either length alone is enough to refuse the command.
TEST_F(Exchange, FrameAndResponseLengthLimits)
{
	struct Case {
		u32 snd, rev;
		bool sent;
	};
	for (const Case c : {Case{64, 64, true}, Case{65, 1, false}, Case{1, 65, false}, Case{65, 65, false}}) {
		fe.reset();
		state.sndBuffer[0] = 0x85;
		const u8 r = zarn_sendCommand(&state, c.snd, c.rev, false);
		if (c.sent) {
			// The 64/64 case only has to get past the length check; what the chip makes of such a
			// frame is not pinned here.
			EXPECT_NE(r, ZARN_TOO_LONG);
			// This is an assertion that stops the test, because the next two lines index the write
			// and the read.
			ASSERT_EQ(transfers().size(), 2u);
			EXPECT_EQ(transfers()[0].bytes.size(), 64u);
			EXPECT_EQ(transfers()[1].bytes.size(), 64u);
		} else {
			EXPECT_EQ(r, ZARN_TOO_LONG) << c.snd << "/" << c.rev;
			EXPECT_EQ(fe.transfer_count(), 0u) << "nothing reaches the bus";
		}
	}
}

TEST_F(Exchange, NoReplyAskedMeansOneWriteAndNothingElse)
{
	// Marker values in the receive buffer and the reply record: a stray read, or a decode of a
	// byte that was not read, would overwrite them.
	state.revBuffer[0] = 0x5A;
	state.demod_reply = {1, 1, 1, 1};
	state.sndBuffer[0] = 0xC0;
	state.sndBuffer[1] = 0x0D;
	state.sndBuffer[2] = 0x00;
	EXPECT_EQ(zarn_sendCommand(&state, 3, 0, false), ZARN_OK);
	EXPECT_EQ(event_lines(), (std::vector<std::string>{"demod W C0 0D 00"}));
	EXPECT_EQ(state.revBuffer[0], 0x5A);
	EXPECT_EQ(state.demod_reply.err, 1) << "reply record untouched";
}

TEST_F(Exchange, FailedWriteReadsNothing)
{
	// Faults are numbered by transfer, starting at 0, so this one hits the command write. The
	// failed write still counts as a transfer, hence the count of 1 below.
	fe.inject(sim::fault_at(FaultKind::WriteNack, 0));
	EXPECT_EQ(restart(), ZARN_FAILED);
	EXPECT_EQ(fe.transfer_count(), 1u);
}

// A zero-length transfer that fails still moved the 0 bytes asked for, so it is not reported.
TEST_F(Exchange, ZeroLengthTransfersAreNotReportedAsFailed)
{
	fe.inject(sim::fault_at(FaultKind::WriteNack, 0));
	// The write moves 0 of 0 bytes, which passes as success despite the fault, and the one-byte
	// poll that follows decides the result.
	EXPECT_EQ(zarn_sendCommand(&state, 0, 1, false), ZARN_OK);
	EXPECT_EQ(event_lines(), (std::vector<std::string>{"demod W ", "demod R 1"})) << "the poll goes on";

	// A zero-length read tests whatever byte 0 already held.
	u8 buffer[1] = {0x80};
	// The current transfer count is the number of the next transfer, so the fault lands on the
	// read made by the next line.
	fe.inject(sim::fault_at(FaultKind::ReadNack, fe.transfer_count()));
	EXPECT_EQ(zarn_pollForResponse(&state, 0, buffer, false), ZARN_OK);
	// With the top bit clear and a read that never changes the byte, the poll runs to its end. The
	// 51 sleeps below all belong to this call, as the one before found 0x80 at its first look.
	buffer[0] = 0x00;
	EXPECT_EQ(zarn_pollForResponse(&state, 0, buffer, false), ZARN_NO_CTS);
	EXPECT_EQ(sleeps().size(), 51u);
}

// Each chip's responses are decoded into that chip's record, through the real exchange.
TEST_F(Exchange, RepliesUpdateOnlyTheirOwnChipsRecord)
{
	state.tuner_reply = {};
	state.demod_reply = {};
	zarn_demod_tuner_i2c_enable(&state, 1); // no reply read: records untouched
	// The number is taken after the gate frame has gone out, so the fault lands on the tuner
	// property write, and the reply to that write carries the error bit.
	fe.inject(sim::fault_at(FaultKind::ErrorBit, fe.transfer_count()));
	EXPECT_EQ(zarn_sendProperty(&state, 0x0711, 3, true), ZARN_FAILED);
	EXPECT_EQ(state.tuner_reply.err, 1);
	EXPECT_EQ(state.tuner_reply.cts, 1);
	EXPECT_EQ(state.demod_reply.cts, 0) << "a tuner response leaves the demodulator's record";
	EXPECT_EQ(restart(), ZARN_OK);
	EXPECT_EQ(state.demod_reply.cts, 1);
	EXPECT_EQ(state.demod_reply.err, 0);
	EXPECT_EQ(state.tuner_reply.err, 1) << "a demodulator response leaves the tuner's record";
}

// A sleep of 20 ms follows each read that lacks clear-to-send, the last one included. With 50 busy
// reads the 51st read succeeds after 50 sleeps; with 51 the poll gives up after 51 reads and 51
// sleeps.
TEST_F(Exchange, ReplyPollTiming)
{
	struct Case {
		unsigned int busy_reads; // reads before clear-to-send
		u8 result;
		std::size_t reads;
		std::size_t sleeps;
	};
	for (const Case c : {Case{0, ZARN_OK, 1, 0}, Case{3, ZARN_OK, 4, 3}, Case{50, ZARN_OK, 51, 50},
			     Case{51, ZARN_NO_CTS, 51, 51}, Case{1000, ZARN_NO_CTS, 51, 51}}) {
		const std::uint64_t one_byte_ns = sim::transfer_time_ns(1, fe.bus_hz); // 85, or a status byte
		fe.reset();
		fe.demod.back_door().settings().busy_reads = c.busy_reads;
		// Only the difference from this time is checked, so the result does not depend on where
		// the clock stands after the reset.
		const std::uint64_t t0 = fe.now_ns();
		EXPECT_EQ(restart(), c.result) << c.busy_reads;
		EXPECT_EQ(fe.stats().reads, c.reads) << c.busy_reads;
		EXPECT_EQ(sleeps(), std::vector<unsigned int>(c.sleeps, 20)) << c.busy_reads;
		// With 3 busy reads this is 3 * 20000000 = 60000000 ns of sleep plus five one-byte
		// transfers: the write and four reads.
		EXPECT_EQ(fe.now_ns() - t0, c.sleeps * 20000000 + (1 + c.reads) * one_byte_ns)
			<< "virtual time is exactly the sleeps and the bus time of the write and the reads";
	}
}

// The record is decoded only once clear-to-send has been seen. After ZARN_NO_CTS it therefore
// still describes an earlier exchange, and a caller must look at the result code before using it.
TEST_F(Exchange, NeverReadyLeavesReplyRecordAlone)
{
	state.demod_reply = {1, 0, 1, 1};
	fe.demod.back_door().settings().answers = false;
	EXPECT_EQ(restart(), ZARN_NO_CTS);
	EXPECT_EQ(fe.stats().reads, 51u);
	EXPECT_EQ(fe.now_ns(), 1020000000u + 52 * sim::transfer_time_ns(1, fe.bus_hz))
		<< "51 sleeps of 20 ms, one write and 51 reads of one byte";
	EXPECT_EQ(state.demod_reply.ddint, 1);
	EXPECT_EQ(state.demod_reply.err, 1);
}

TEST_F(Exchange, FailedReadStopsThePoll)
{
	// The chip would become ready at the 11th read, but the third read fails first. The poll ends
	// there without a further sleep, so only the two sleeps after reads 1 and 2 remain.
	fe.demod.back_door().settings().busy_reads = 10;
	fe.inject(sim::fault_at(FaultKind::ReadNack, 3)); // write, read 1, read 2, read 3
	EXPECT_EQ(restart(), ZARN_READ_FAILED);
	EXPECT_EQ(fe.stats().reads, 3u);
	EXPECT_EQ(sleeps(), (std::vector<unsigned int>{20, 20}));
}

TEST_F(Exchange, ErrorBitKeepsTheResponse)
{
	// This value has to come back in byte 2 of the reply even though the exchange is reported as
	// failed. The first byte, 0xC0, is clear-to-send (bit 7) together with the error bit (bit 6).
	fe.fixed_air().conditions.dd_status = 0x04;
	fe.inject(sim::fault_at(FaultKind::ErrorBit, 0));
	state.sndBuffer[0] = 0x87;
	state.sndBuffer[1] = 0x00;
	EXPECT_EQ(zarn_sendCommand(&state, 2, 8, false), ZARN_FAILED);
	EXPECT_EQ(state.revBuffer[0], 0xC0);
	EXPECT_EQ(state.revBuffer[2], 0x04) << "the reply data stays for callers that ignore the result";
	EXPECT_EQ(state.demod_reply.err, 1);
	EXPECT_EQ(state.demod_reply.cts, 1);
}

TEST_F(Exchange, StatusByteDecoding)
{
	// The reply fields are listed as ddint (bit 0), scanint (bit 1), err (bit 6) and cts (bit 7).
	// The result depends on the error bit alone: 0x41 fails although clear-to-send is missing.
	// 0xBC shows that bits 2 to 5 are ignored.
	struct DemodCase {
		u8 byte, result;
		zarn_demod_reply reply;
	};
	// 0x81 and 0x82 tell ddint (bit 0) from scanint (bit 1).
	for (const DemodCase c : {DemodCase{0xC0, ZARN_FAILED, {0, 0, 1, 1}}, DemodCase{0x80, ZARN_OK, {0, 0, 0, 1}},
				  DemodCase{0xBC, ZARN_OK, {0, 0, 0, 1}}, DemodCase{0x83, ZARN_OK, {1, 1, 0, 1}},
				  DemodCase{0x81, ZARN_OK, {1, 0, 0, 1}}, DemodCase{0x82, ZARN_OK, {0, 1, 0, 1}},
				  DemodCase{0x41, ZARN_FAILED, {1, 0, 1, 0}}, DemodCase{0xFF, ZARN_FAILED, {1, 1, 1, 1}}}) {
		// The value 7 cannot come from decoding a single bit, so finding it afterwards proves that
		// the other chip's record was not written.
		state.tuner_reply = {7, 7, 7, 7, 7};
		EXPECT_EQ(zarn_demod_ResponseStatus(&state, c.byte), c.result);
		// The cast makes a failure message print the byte as a number, since a u8 would be
		// streamed as a character.
		EXPECT_EQ(state.demod_reply.ddint, c.reply.ddint) << int(c.byte);
		EXPECT_EQ(state.demod_reply.scanint, c.reply.scanint) << int(c.byte);
		EXPECT_EQ(state.demod_reply.err, c.reply.err) << int(c.byte);
		EXPECT_EQ(state.demod_reply.cts, c.reply.cts) << int(c.byte);
		EXPECT_EQ(state.tuner_reply.tunint, 7) << "a demodulator reply never changes the tuner's record";
	}
	// The tuner fields are listed as tunint (bit 0), atvint (bit 1), dtvint (bit 2), err (bit 6)
	// and cts (bit 7). For example, 0x85 is 1000 0101, which sets tunint, dtvint and cts; 0xB8
	// shows that bits 3 to 5 are ignored.
	struct TunerCase {
		u8 byte, result;
		zarn_tuner_reply reply;
	};
	for (const TunerCase c : {TunerCase{0x85, ZARN_OK, {1, 0, 1, 0, 1}}, TunerCase{0xB8, ZARN_OK, {0, 0, 0, 0, 1}},
				  TunerCase{0xC2, ZARN_FAILED, {0, 1, 0, 1, 1}}}) {
		state.demod_reply = {7, 7, 7, 7};
		EXPECT_EQ(zarn_tuner_ResponseStatus(&state, c.byte), c.result);
		EXPECT_EQ(state.tuner_reply.tunint, c.reply.tunint) << int(c.byte);
		EXPECT_EQ(state.tuner_reply.atvint, c.reply.atvint) << int(c.byte);
		EXPECT_EQ(state.tuner_reply.dtvint, c.reply.dtvint) << int(c.byte);
		EXPECT_EQ(state.tuner_reply.err, c.reply.err) << int(c.byte);
		EXPECT_EQ(state.tuner_reply.cts, c.reply.cts) << int(c.byte);
		EXPECT_EQ(state.demod_reply.ddint, 7);
	}
}

// A frame is 14 00, then the property and the value, each low byte first. Only the low 16 bits of
// both go out: property 0x1234100A with value 0xABCD02F8 becomes 0A 10 F8 02.
TEST_F(Exchange, PropertyFrames)
{
	struct Case {
		u32 prop, value;
		bool tuner;
		const char *frame;
	};
	// The tuner acknowledges its address only while the gate is open, so the first two cases
	// depend on this call.
	zarn_demod_tuner_i2c_enable(&state, 1);
	for (const Case c :
	     {Case{0x0711, 3, true, "tuner 14 00 11 07 03 00"}, Case{0x0713, 0xFFFF, true, "tuner 14 00 13 07 FF FF"},
	      Case{0x1234100A, 0xABCD02F8, false, "demod 14 00 0A 10 F8 02"}}) {
		fe.clear_trace();
		EXPECT_EQ(zarn_sendProperty(&state, c.prop, c.value, c.tuner), ZARN_OK);
		EXPECT_EQ(write_lines(), std::vector<std::string>{c.frame});
		ASSERT_EQ(transfers().size(), 2u);
		EXPECT_EQ(transfers()[1].bytes.size(), 4u) << "4-byte response";
	}
	// The simulated chips decode the frames on their own, so these two lookups check the byte
	// order a second time, from the receiving end.
	EXPECT_EQ(fe.tuner.state().properties.at(0x0713), 0xFFFF);
	EXPECT_EQ(fe.demod.state().properties.at(0x100A), 0x02F8);
}

TEST_F(Exchange, PropertyErrorDoesNotStopTheNextWrite)
{
	// The fault covers transfer 0 only, which is the first property write. The second property
	// must still go out and succeed, so an earlier failure does not block the channel.
	fe.inject(sim::fault_at(FaultKind::ErrorBit, 0));
	EXPECT_EQ(zarn_sendProperty(&state, 0x1007, 0x2000, false), ZARN_FAILED);
	EXPECT_EQ(zarn_sendProperty(&state, 0x1001, 0x0010, false), ZARN_OK);
	EXPECT_EQ(writes_to(ChipId::Demod).size(), 2u);
}

TEST_F(Exchange, GateFramesAndTheTunerBehindIt)
{
	struct Case {
		u8 onOff;
		const char *frame;
		bool open;
	};
	// The argument is treated as a yes or no: 2 sends 01 just as 1 does. The closing case has to
	// stay last, because the checks after the loop need the gate shut.
	for (const Case c :
	     {Case{1, "demod W C0 0D 01", true}, Case{2, "demod W C0 0D 01", true}, Case{0, "demod W C0 0D 00", false}}) {
		fe.clear_trace();
		EXPECT_EQ(zarn_demod_tuner_i2c_enable(&state, c.onOff), ZARN_OK);
		EXPECT_EQ(event_lines(), std::vector<std::string>{c.frame}) << "one 3-byte write, no read";
		EXPECT_EQ(fe.demod.live().gate_open, c.open);
	}
	// Closed gate: the tuner's address is not acknowledged.
	EXPECT_EQ(zarn_sendProperty(&state, 0x0711, 3, true), ZARN_FAILED);
	// The bus itself reported an error for the transfer, so the ZARN_FAILED above comes from the
	// missing acknowledgement and not from an error bit in a reply.
	EXPECT_LT(fe.trace().back().result, 0);
	EXPECT_TRUE(fe.tuner.state().properties.empty());
}

TEST_F(Exchange, GateWriteFailureIsReported)
{
	// The gate command reads no reply, so the write's own result is the only sign of trouble. The
	// chip never took the frame, and the gate stays closed.
	fe.inject(sim::fault_at(FaultKind::WriteNack, 0));
	EXPECT_EQ(zarn_demod_tuner_i2c_enable(&state, 1), ZARN_FAILED);
	EXPECT_FALSE(fe.demod.live().gate_open);
}

// ---------------------------------------------------------------------------------------------
// last_result: the command channel records the first failure where it happens; a healthy
// exchange records nothing. (The exported operations clear it at their start; the fault sweep
// checks that on every operation.)

TEST_F(Exchange, LastResultRecordsEachFailureWhereItHappens)
{
	firmware_struct too_long_line{};
	too_long_line.firmware_len = 17;
	const u8 record[8] = {};
	// The arrangement and the step are stored as callables because each case runs twice. Fault
	// numbers count from the last fe.reset(), so arrange has to be called again after each reset.
	struct Case {
		const char *what;
		std::function<void()> arrange;
		std::function<u8()> run;
		u8 recorded;
	};
	const Case cases[] = {
		{"healthy exchange", [] {}, [&] { return restart(); }, ZARN_OK},
		{"frame too long", [] {}, [&] { return zarn_sendCommand(&state, 65, 1, false); }, ZARN_TOO_LONG},
		{"response too long", [] {}, [&] { return zarn_sendCommand(&state, 1, 65, false); }, ZARN_TOO_LONG},
		{"write not acknowledged", [&] { fe.inject(sim::fault_at(FaultKind::WriteNack, 0)); },
		 [&] { return restart(); }, ZARN_FAILED},
		{"read not acknowledged", [&] { fe.inject(sim::fault_at(FaultKind::ReadNack, 1)); }, [&] { return restart(); },
		 ZARN_READ_FAILED},
		{"never clear-to-send", [&] { fe.demod.back_door().settings().answers = false; }, [&] { return restart(); },
		 ZARN_NO_CTS},
		{"error bit", [&] { fe.inject(sim::fault_at(FaultKind::ErrorBit, 1)); }, [&] { return restart(); },
		 ZARN_FAILED},
		{"one read without clear-to-send, then the reply", [&] { fe.inject(sim::fault_at(FaultKind::NoCts, 1)); },
		 [&] { return restart(); }, ZARN_OK},
		{"no reply asked for: the chip's error bit is never read",
		 [&] { fe.inject(sim::fault_at(FaultKind::ErrorBit, 0)); },
		 [&] { return zarn_demod_tuner_i2c_enable(&state, 0); }, ZARN_OK},
		{"gate frame not acknowledged", [&] { fe.inject(sim::fault_at(FaultKind::WriteNack, 0)); },
		 [&] { return zarn_demod_tuner_i2c_enable(&state, 1); }, ZARN_FAILED},
		{"firmware line longer than its table", [] {},
		 [&] { return zarn_demod_downloadFW_16(&state, &too_long_line, 1, false); }, ZARN_TOO_LONG},
		{"record size 0", [] {}, [&] { return zarn_demod_downloadFW(&state, record, 8, 0); }, ZARN_TOO_LONG},
		{"direct reply poll without clear-to-send",
		 [&] {
			 // The tuner is muted but its gate is opened through the back door. With the gate shut
			 // the read would go unacknowledged and end as ZARN_READ_FAILED instead of
			 // ZARN_NO_CTS.
			 fe.tuner.back_door().settings().answers = false;
			 fe.demod.back_door().live().gate_open = true;
		 },
		 [&] {
			 u8 status = 0;
			 // The poll is called without zarn_sendCommand around it, which shows that the poll
			 // records its own failure.
			 return zarn_pollForResponse(&state, 1, &status, true);
		 },
		 ZARN_NO_CTS},
	};
	for (const Case &c : cases) {
		fe.reset();
		// An earlier case may have left a chip mute, so both are made to answer again before this
		// case is arranged.
		fe.demod.back_door().settings().answers = true;
		fe.tuner.back_door().settings().answers = true;
		c.arrange();
		// The command channel never clears this field itself, so the test has to do it before
		// looking for a fresh record.
		state.last_result = ZARN_OK;
		const u8 r = c.run();
		EXPECT_EQ(state.last_result, c.recorded) << c.what;
		EXPECT_EQ(r, c.recorded) << c.what << ": the step's own code is the one recorded";

		// The first failure stays; neither a later failure nor a healthy exchange changes it.
		fe.reset();
		c.arrange();
		// The value stands for a failure recorded earlier; the second run must leave it alone
		// whether the step succeeds or fails.
		state.last_result = 0x42;
		c.run();
		EXPECT_EQ(state.last_result, 0x42) << c.what;
	}
	// The last case of the table leaves the tuner mute, so both chips are restored once more.
	fe.demod.back_door().settings().answers = true;
	fe.tuner.back_door().settings().answers = true;
}

// The wake-up check counts a status byte with clear-to-send as awake, error bit or not: the error
// bit the poll saw is no failure there and is not recorded (nor does it wipe an earlier record).
TEST_F(Exchange, LastResultInTheWakeUpCheck)
{
	// The returned code and the recorded one are kept apart because they differ: the wake-up check
	// returns ZARN_FAILED for both kinds of failure, while last_result tells a failed read from a
	// chip that never became ready.
	struct Case {
		const char *what;
		std::function<void()> arrange;
		u8 returned, recorded;
	};
	const Case cases[] = {
		{"awake", [] {}, ZARN_OK, ZARN_OK},
		{"awake with the error bit", [&] { fe.inject(sim::fault_at(FaultKind::ErrorBit, 0)); }, ZARN_OK, ZARN_OK},
		{"status read not acknowledged", [&] { fe.inject(sim::fault_at(FaultKind::ReadNack, 0)); }, ZARN_FAILED,
		 ZARN_READ_FAILED},
		{"never clear-to-send", [&] { fe.tuner.back_door().settings().answers = false; }, ZARN_FAILED, ZARN_NO_CTS},
	};
	for (const Case &c : cases) {
		// Each case runs with a clean record and with one already holding a failure. With
		// ZARN_READ_FAILED planted, the case that never gets clear-to-send must still show
		// ZARN_READ_FAILED, not ZARN_NO_CTS.
		for (const u8 before : {ZARN_OK, ZARN_READ_FAILED}) {
			fe.reset();
			fe.tuner.back_door().settings().answers = true;
			// Opening the gate this way makes no transfer, so transfer 0 is the wake-up check's
			// own status read and the faults numbered 0 hit it.
			fe.demod.back_door().live().gate_open = true;
			c.arrange();
			state.last_result = before;
			EXPECT_EQ(zarn_tuner_wakeUp(&state), c.returned) << c.what;
			EXPECT_EQ(state.last_result, before != ZARN_OK ? before : c.recorded)
				<< c.what << ", recorded before: " << int(before);
		}
	}
	fe.tuner.back_door().settings().answers = true;
}

// After a tune command, running out of polls in the tuner's wait is no failure; a poll that fails is.
TEST_F(Exchange, LastResultInTheTunerWait)
{
	// A tuner that runs its firmware (a tune command needs it), gate open.
	fe.tracing = false;
	// Initialisation and the gate frame run untraced, so the sleeps compared below are those of
	// the tune alone.
	zarn_drv_init(&state);
	zarn_demod_tuner_i2c_enable(&state, 1);
	fe.tracing = true;
	// With no value set, the tunint flag never appears. The first phase of the wait then uses up
	// its four sleeps of 50 ms, and the tune still returns ZARN_OK.
	fe.tuner.back_door().flag_timing().tunint_after_polls = std::nullopt;
	state.last_result = ZARN_OK;
	EXPECT_EQ(zarn_tuner_tuneFreq(&state, 474000000), ZARN_OK);
	EXPECT_EQ(sleeps(), std::vector<unsigned int>(4, 50)) << "the wait ran out";
	EXPECT_EQ(state.last_result, ZARN_OK);

	// Now tunint is there at once and dtvint never comes, which takes the wait into its second
	// phase: three sleeps of 10 ms.
	fe.tuner.back_door().flag_timing().tunint_after_polls = 0;
	fe.tuner.back_door().flag_timing().dtvint_after_polls = std::nullopt;
	// The trace still holds the four 50 ms sleeps of the first tune, which would spoil the
	// comparison below.
	fe.clear_trace();
	EXPECT_EQ(zarn_tuner_tuneFreq(&state, 474000000), ZARN_OK);
	EXPECT_EQ(sleeps(), std::vector<unsigned int>(3, 10)) << "the second phase ran out";
	EXPECT_EQ(state.last_result, ZARN_OK);

	fe.tuner.back_door().flag_timing().dtvint_after_polls = 0;
	// The offset of 2 skips the tune command and its reply, which are the next two transfers.
	fe.inject(sim::fault_at(FaultKind::ErrorBit, fe.transfer_count() + 2)); // the first flag poll
	// The returned code is left unchecked here; what counts is that the failed poll is recorded,
	// unlike the two waits above that merely ran out.
	zarn_tuner_tuneFreq(&state, 474000000);
	EXPECT_EQ(state.last_result, ZARN_FAILED);
}

} // namespace
} // namespace zarn::test
