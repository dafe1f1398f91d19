// ombrix.io kernels: EVT 2.0, EVT 2.1 and EVT 3.0 encoders.
//
// Pure C++ over bytes: no Python, no NumPy. Events come in as 13-byte packed little-endian
// records (t u64 @0, x u16 @8, y u16 @10, p u8 @12), triggers as 10-byte records (t u64 @0,
// id u8 @8, p u8 @9); words go out little-endian (EVT 2.1 either as one 64-bit word or as two
// 32-bit halves, the upper half first) into a `Sink`, which either grows or drains to a file.
//
// The stream an encoder writes decodes to its events in one fixed order: time first, then,
// within one timestamp, triggers before events, triggers in their input order, and events by
// row (y), then polarity (OFF before ON), then column (x). That order is what lets EVT 3.0 send
// a row's pixels as vectors and EVT 2.1 as 32-pixel groups. The events of the greatest time
// seen so far (and the triggers from that time on) wait in the encoder until a later time
// arrives or `finish` is called, so every way of cutting the input into calls gives the same
// bytes.
//
// Time: every format carries a time-high field (28 bits of t >> 6 in EVT 2.x, 12 bits of
// t >> 12 in EVT 3.0) that a decoder reads as a wrap when it falls by more than half its range.
// Time-high words therefore advance by at most a quarter of that range at a time: a long gap
// is sent as a run of time-high words, each step of which any decoder reads as the right
// advance, and each word of the run but the last is sent twice, so that a decoder which checks
// time-high words against the next one (ours does) confirms every step of the run.
//
// The time origin: an encoder made `relative` (the RAW writer's) takes as origin T0 the first
// time it writes rounded down to a multiple of the wrap period (2^34 us in EVT 2.x, 2^24 us in
// EVT 3.0) and writes times from it: the words are those a camera would have sent, and the
// origin (0 for times within the first period) goes into the file header. An absolute
// encoder's origin is 0. Either way, a time more than `max_gap` after the time before it (for
// an absolute encoder, the first time after 0) is refused, so the words written for a gap are
//
// The encoder (evt/encoder.hpp) keeps the order, the waiting group and the time-high runs; the
// words of each format are written by evt/encode2.hpp, evt/encode21.hpp and evt/encode3.hpp,
// on the time fields of evt/time_base.hpp.
#pragma once

#include "evt/encoder.hpp"
