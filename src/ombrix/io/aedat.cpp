// ombrix.io.aedat: iniVation AEDAT 4.0 recordings read and written natively. This unit is the
// module: its doc, its exec step and its spec. The rest lives in aedat/: the compression
// (codecs.hpp), the reader's state and steps (reading.hpp, reading.cpp, and the whole read on
// several threads in reading_threads.cpp), the AedatReader class and read_aedat (reader.cpp),
// the writer's state and steps (writing.hpp, writing.cpp), the AedatWriter class and
// write_aedat (writer.cpp), and the frames and IMU samples (frames_imu.cpp). The FlatBuffers
// are parsed and built by kernels/aedat4.hpp and kernels/aedat4_frames.hpp.
//
// Each reader and writer carries a busy flag, so a second thread using the same object gets a
// RuntimeError.
#include "frame/numpy.hpp"

#include <utility>

#include "aedat/module.hpp"

namespace {

using namespace ombrix::frame;  // the frame is the vocabulary of every module
using namespace ombrix::aedat;

const char module_doc[] =
    "iniVation AEDAT 4.0 recordings, read and written natively.\n"
    "\n"
    "    read_aedat: the events of a file (or of a time range)\n"
    "    AedatReader: a file in chunks or time windows, with seek, header, triggers and counts;\n"
    "        its frames and IMU samples\n"
    "    write_aedat, AedatWriter: events and triggers into a file (the writer: frames and IMU\n"
    "        samples too)\n"
    "    EVENT_DTYPE: the event record type (t <u8, x <u2, y <u2, p u1)\n"
    "    TRIGGER_DTYPE: trigger records (t <u8, id u1, p u1)\n"
    "    IMU_DTYPE: IMU samples (t <u8, accelerometer, gyroscope, magnetometer (3,)<f4,\n"
    "        temperature <f4)\n"
    "\n"
    "Compressed files go through the system's liblz4/libzstd where present, else the lz4 or\n"
    "zstandard package (the extra ombrix-io[aedat]); OMBRIX_SYSTEM_CODECS=0 chooses the packages.\n";

bool exec_aedat(ModuleBuilder& b) {
    b.statement(4);
    if (!b.bind("TRIGGER_DTYPE", record_dtype(b.dict(), {{"t", "<u8"}, {"id", "u1"}, {"p", "u1"}}))) {
        return false;
    }
    b.statement(5);
    if (!b.bind("IMU_DTYPE", record_dtype(b.dict(), {{"t", "<u8"},
                                                     {"accelerometer", "(3,)<f4"},
                                                     {"gyroscope", "(3,)<f4"},
                                                     {"magnetometer", "(3,)<f4"},
                                                     {"temperature", "<f4"}}))) {
        return false;
    }
    if (!b.def(read_aedat_def)) {
        return false;
    }
    b.statement(60);
    {
        Ref init = b.function(reader_init_def);
        Ref close = b.function(reader_close_def);
        Ref enter = b.function(reader_enter_def);
        Ref exit = b.function(reader_exit_def);
        Ref read_all = b.function(reader_read_all_def);
        Ref seek = b.function(reader_seek_def);
        Ref chunks = b.function(reader_chunks_def);
        Ref iter = b.function(reader_iter_def);
        Ref readinto = b.function(reader_readinto_def);
        Ref tell = b.function(reader_tell_def);
        Ref windows = b.function(reader_windows_def);
        Ref frames = b.function(reader_frames_def);
        Ref imu = b.function(reader_imu_def);
        Ref format = b.property(reader_format_def);
        Ref sensor_size = b.property(reader_sensor_size_def);
        Ref header = b.property(reader_header_def);
        Ref closed = b.property(reader_closed_def);
        Ref triggers = b.property(reader_triggers_def);
        Ref counts = b.property(reader_counts_def);
        Ref size = b.property(reader_size_def);
        Ref cls = b.make_class(
            "AedatReader", reader_doc,
            {{"__init__", init.get()}, {"close", close.get()},       {"__enter__", enter.get()},
             {"__exit__", exit.get()}, {"read_all", read_all.get()}, {"seek", seek.get()},
             {"chunks", chunks.get()}, {"__iter__", iter.get()},     {"readinto", readinto.get()},
             {"tell", tell.get()},     {"windows", windows.get()},   {"frames", frames.get()},
             {"imu", imu.get()},       {"format", format.get()},     {"sensor_size", sensor_size.get()},
             {"header", header.get()}, {"closed", closed.get()},     {"triggers", triggers.get()},
             {"counts", counts.get()}, {"size", size.get()}});
        if (!b.bind("AedatReader", std::move(cls))) {
            return false;
        }
    }
    if (!b.def(write_aedat_def)) {
        return false;
    }
    b.statement(220);
    {
        Ref init = b.function(writer_init_def);
        Ref write = b.function(writer_write_def);
        Ref write_frame = b.function(writer_write_frame_def);
        Ref write_imu = b.function(writer_write_imu_def);
        Ref close = b.function(writer_close_def);
        Ref enter = b.function(writer_enter_def);
        Ref exit = b.function(writer_exit_def);
        Ref closed = b.property(writer_closed_def);
        Ref cls = b.make_class("AedatWriter", writer_doc,
                               {{"__init__", init.get()},
                                {"write", write.get()},
                                {"write_frame", write_frame.get()},
                                {"write_imu", write_imu.get()},
                                {"close", close.get()},
                                {"__enter__", enter.get()},
                                {"__exit__", exit.get()},
                                {"closed", closed.get()}});
        if (!b.bind("AedatWriter", std::move(cls))) {
            return false;
        }
    }
    return true;
}

const ModuleSpec spec = {
    .short_name = "aedat",
    .full_name = "ombrix.io.aedat",
    .source_unit = "src/ombrix/io/aedat",
    .doc = module_doc,
    .builtins = {"property"},
    .imports =
        {
            {.line = 1, .module = "typing", .names = {"Any", "Dict", "Generator", "Optional", "Tuple"}},
            {.line = 2, .module = "numpy", .as = "np"},
            {.line = 3, .module = ".streaming", .names = {"EVENT_DTYPE"}},
        },
    .generators = true,
    .exec = exec_aedat,
};

}  // namespace

PyMODINIT_FUNC PyInit_aedat(void) { return ombrix::frame::init_module(spec); }
