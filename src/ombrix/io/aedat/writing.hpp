// ombrix.io.aedat: the writer's state and its steps, shared by the module's parts (writing.cpp
// holds the steps, writer.cpp the AedatWriter class and write_aedat, frames_imu.cpp the frames
// and IMU samples). The file is written under a temporary name by the file layer's TempFile;
// a writer's batch of events is cut into packets built (and compressed) on several threads.
#pragma once

#include "frame/numpy.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "aedat/codecs.hpp"
#include "filelayer/guard.hpp"
#include "filelayer/tempfile.hpp"
#include "kernels/aedat4.hpp"

namespace ombrix::aedat {

namespace fl = ombrix::filelayer;

extern const char writer_capsule[];

// Room for the largest sizes in the info node: it is written at open with the sizes known
// then, padded to a fixed length, and written again in place at close.
constexpr std::size_t info_room = 256;

struct WriterState {
    fl::BusyFlag busy{false};
    bool closed = false;
    bool failed = false;
    fl::TempFile file;
    bool durable = true;  // fsync= of the call
    Ref path;
    ae::Compression compression = ae::Compression::lz4;
    bool native = false;                   // the system library compresses
    ByteBuffer scratch;                    // its output for the trigger packets and the table
    Ref compress;                          // lz4.frame.compress or ZstdCompressor().compress
    Ref zstd_class;                        // zstandard.ZstdCompressor, for the encoding threads' own
    std::int64_t width = -1, height = -1;  // given, or -1: from the events
    std::int64_t seen_w = 0, seen_h = 0;
    std::string source = "ombrix";
    std::size_t packet_events = 0;
    std::int64_t packet_duration = 0;
    std::size_t header_len = 0;
    std::uint64_t at = 0;  // the file's length so far
    std::int64_t last_t = std::numeric_limits<std::int64_t>::min();
    std::int64_t last_trigger_t = std::numeric_limits<std::int64_t>::min();
    std::int64_t last_frame_t = std::numeric_limits<std::int64_t>::min();
    std::int64_t last_imu_t = std::numeric_limits<std::int64_t>::min();
    std::int64_t frame_w = 0, frame_h = 0;  // the largest frame written (0: none)
    bool any_imu = false;
    std::vector<std::byte> held;  // events of the packet being filled (13-byte records)
    std::vector<ae::PacketRef> table;
    std::string out;  // bytes waiting for the file

    void discard() noexcept { file.discard(); }
};

// The state behind `self` (`keep` holds its capsule): ValueError when there is none, or when
// `need_open` and the writer is closed or failed.
WriterState* writer_state(PyObject* self, bool need_open, Ref& keep);

// Opens the temporary file beside `path` and writes the provisional header: the capsule of a
// new WriterState.
Ref open_writer(PyObject* path, PyObject* size, PyObject* compression, PyObject* packet_events,
                PyObject* packet_duration, PyObject* source, PyObject* fsync);
// Checks and writes one batch of events and triggers (None or an array); a refused batch
// changes nothing.
bool write_batch(WriterState& w, PyObject* events, PyObject* triggers);
// Appends one packet of `content` for `stream` to the output, with its table entry.
bool put_packet(WriterState& w, std::int32_t stream, const std::byte* content, std::size_t n, std::int64_t elements,
                std::int64_t first, std::int64_t last);
// Fails the writer: its file goes (part of a recording may be in it), and with `err` the
// OSError of the write that failed is set. Returns false.
bool fail_writer(WriterState& w, int err = 0);
// Writes the rest, the data table and the final header, closes and renames the file.
bool commit(WriterState& w);

}  // namespace ombrix::aedat
