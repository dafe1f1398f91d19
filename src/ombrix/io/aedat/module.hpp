// ombrix.io.aedat: the declarations the module's exec step (aedat.cpp) binds, each defined
// beside its body: the reader's in reader.cpp, the writer's in writer.cpp, the frames' and IMU
// samples' in frames_imu.cpp.
#pragma once

#include "frame/frame.hpp"

namespace ombrix::aedat {

using ombrix::frame::FuncDef;

// The frame's function definition of a read-only property of one `self` parameter.
#define AEDAT_GETTER(var, name_, qual, doc_, ret, body_, line_) \
    const FuncDef var = {.name = name_,                         \
                         .qualname = qual,                      \
                         .params = {{.name = "self"}},          \
                         .returns = ret,                        \
                         .body = body_,                         \
                         .doc = doc_,                           \
                         .line = line_};

extern const FuncDef read_aedat_def;
extern const FuncDef reader_init_def, reader_close_def, reader_enter_def, reader_exit_def, reader_read_all_def,
    reader_seek_def, reader_chunks_def, reader_iter_def, reader_readinto_def, reader_tell_def, reader_windows_def,
    reader_frames_def, reader_imu_def;
extern const FuncDef reader_format_def, reader_sensor_size_def, reader_header_def, reader_closed_def,
    reader_triggers_def, reader_counts_def, reader_size_def;
extern const char reader_doc[];

extern const FuncDef write_aedat_def;
extern const FuncDef writer_init_def, writer_write_def, writer_write_frame_def, writer_write_imu_def, writer_close_def,
    writer_enter_def, writer_exit_def, writer_closed_def;
extern const char writer_doc[];

}  // namespace ombrix::aedat
