// SPDX-License-Identifier: GPL-2.0
/*
 * Every field of the public records, as one list that C and C++ translation units expand the
 * same way: each side tabulates the size and alignment of each record and the offset and size
 * of each field, and the test compares the tables. The list is the one copy of the records'
 * fields outside zarn_op.h: test_c_layout.cpp checks at build time that, in their order, the
 * listed fields make up each record whole.
 */
#ifndef ZARN_LAYOUT_H
#define ZARN_LAYOUT_H

#define ZARN_LAYOUT_RECORDS(X)                                                                                                 \
	X(zarn_state) X(zarn_tuner_reply) X(zarn_demod_reply) X(zarn_raw_readings) X(zarn_lock_wait) X(zarn_part_info)

#define ZARN_LAYOUT_FIELDS(X)                                                                                                  \
	X(zarn_state, i2c)                                                                                                     \
	X(zarn_state, isInited)                                                                                                \
	X(zarn_state, demod_addr)                                                                                              \
	X(zarn_state, tuner_addr)                                                                                              \
	X(zarn_state, sndBuffer)                                                                                               \
	X(zarn_state, revBuffer)                                                                                               \
	X(zarn_state, tuner_reply)                                                                                             \
	X(zarn_state, demod_reply)                                                                                             \
	X(zarn_state, current_system)                                                                                          \
	X(zarn_state, plp_id)                                                                                                  \
	X(zarn_state, stream)                                                                                                  \
	X(zarn_state, dvbc_symrate)                                                                                            \
	X(zarn_state, dvbt2_profile)                                                                                           \
	X(zarn_state, ts_bus_mode)                                                                                             \
	X(zarn_state, ts_clock_mode)                                                                                           \
	X(zarn_state, last_result)                                                                                             \
	X(zarn_tuner_reply, tunint)                                                                                            \
	X(zarn_tuner_reply, atvint)                                                                                            \
	X(zarn_tuner_reply, dtvint)                                                                                            \
	X(zarn_tuner_reply, err)                                                                                               \
	X(zarn_tuner_reply, cts)                                                                                               \
	X(zarn_demod_reply, ddint)                                                                                             \
	X(zarn_demod_reply, scanint)                                                                                           \
	X(zarn_demod_reply, err)                                                                                               \
	X(zarn_demod_reply, cts)                                                                                               \
	X(zarn_raw_readings, valid)                                                                                            \
	X(zarn_raw_readings, standard)                                                                                         \
	X(zarn_raw_readings, ts_bit_rate)                                                                                      \
	X(zarn_raw_readings, snr)                                                                                              \
	X(zarn_raw_readings, ber_exponent)                                                                                     \
	X(zarn_raw_readings, ber_mantissa)                                                                                     \
	X(zarn_raw_readings, uncor_low)                                                                                        \
	X(zarn_raw_readings, uncor_high)                                                                                       \
	X(zarn_raw_readings, level)                                                                                            \
	X(zarn_lock_wait, delivery_system)                                                                                     \
	X(zarn_lock_wait, req_plp_id)                                                                                          \
	X(zarn_lock_wait, polls_left)                                                                                          \
	X(zarn_lock_wait, sleep_ms)                                                                                            \
	X(zarn_lock_wait, status)                                                                                              \
	X(zarn_lock_wait, outcome)                                                                                             \
	X(zarn_part_info, reply)                                                                                               \
	X(zarn_part_info, revision)                                                                                            \
	X(zarn_part_info, acknowledged)

#ifdef __cplusplus
#define ZARN_LAYOUT_ALIGNOF alignof
#else
#define ZARN_LAYOUT_ALIGNOF _Alignof
#endif

/* One row: a record (offset = its alignment) or one of its fields. */
struct zarn_layout_row {
	/* The bare record name for a record's row, such as "zarn_state", and record and field joined
	   by a dot for a field's row, such as "zarn_state.plp_id". A mismatch between the tables can
	   thus be reported by name. */
	const char *name;
	/* Both numbers are cast to unsigned long by the row macros, so the struct itself is made of
	   the same plain types in C and in C++. */
	unsigned long offset;
	unsigned long size;
};

/* Meant to be passed as X to the record list. The trailing comma lets the rows follow one another
   inside an array initialiser, and "struct" is spelled out because C does not accept the tag
   alone. */
#define ZARN_LAYOUT_RECORD_ROW(rec) {#rec, (unsigned long)ZARN_LAYOUT_ALIGNOF(struct rec), (unsigned long)sizeof(struct rec)},
/* The null pointer is never followed: sizeof looks at the type of the expression and does not
   evaluate it. The including file must already have offsetof and the full record definitions in
   place, as this header includes nothing. A bit-field cannot be listed, because neither offsetof
   nor sizeof accepts one. */
#define ZARN_LAYOUT_FIELD_ROW(rec, field)                                                                                      \
	{#rec "." #field, (unsigned long)offsetof(struct rec, field), (unsigned long)sizeof(((struct rec *)0)->field)},

#endif /* ZARN_LAYOUT_H */
