// ombrix.io.dat: the vendor's older DAT event files (a `% key value` header, two bytes of event
// type and size, then 8-byte records), read and written natively. The reader is the file
// layer's (filelayer/) over the DAT decoder of kernels/dat.hpp; the writer is the layer's
// temporary-name writer over the DAT encoder. This unit holds the bindings of `read_dat` and
// `DatReader` and the exec step; the reader's decoder, state and open step are dat_read.hpp,
// its time access dat_time.hpp, and the writer, `write_dat` and `DatWriter` dat_write.hpp.
//
// Reads, decodes, encodes and writes run with the interpreter lock released; each reader and
// writer refuses a second thread while one is using it.
#include "frame/numpy.hpp"

#include <memory>

#include "dat_read.hpp"
#include "dat_time.hpp"
#include "dat_write.hpp"
#include "filelayer/reader.hpp"
#include "filelayer/reader_class.hpp"
#include "kernels/dat.hpp"

namespace {

namespace fl = ombrix::filelayer;
namespace kd = ombrix::kernels::dat;

using namespace ombrix::frame;  // the frame is the vocabulary of every module

// Builds the Python extension module for DAT files out of constant tables: function definitions, a
// reader class description and a module spec. Import enters at PyInit_dat, which hands `spec` to
// the frame; exec_dat then binds the trigger dtype, read_dat, the reader class and the writer
// class. read_dat and DatReader share `dat_class` and end in the same open step, open_dat, so
// header checks and the choice of sensor size are the same for both. A whole read goes from
// open_dat straight to the file layer's read_whole, while a reader keeps its state between calls
// and can be moved by dat_move.
PyObject* read_dat(Call& c);

// A macro and not a constant, because the text is joined to neighbouring string literals at
// compile time, here in the docs of read_dat and of the module. A worked wrap: a record at
// 4294967290 followed by one at 5 falls by 4294967285, more than 2^31, so 2^32 is added and the
// second lies 11 us after the first. A fall from 1000 to 900 stays a step of -100.
#define DAT_RULES_DOC                                                                             \
    "Decoding rules: t is a monotonic 64-bit microsecond count: the records' 32-bit time wraps\n" \
    "every 2^32 us, and a time that falls by more than half that range from the one before is\n"  \
    "a wrap-around (a smaller fall is an event out of order, kept in the same epoch). The\n"      \
    "header's T0, where present, is added to every time. Records whose polarity field is\n"       \
    "neither 0 nor 1 are dropped and counted; a file that ends inside a record gives the\n"       \
    "events of its whole records and counts the partial one.\n"

// The order of `params` is a contract with the body, which takes the path as argument 0 and
// sensor_size as argument 1. With `positional` at 1, sensor_size is given by keyword. Its None
// default lets open_dat use the header, and then only if both Width and Height parse.
const FuncDef read_dat_def = {
    .name = "read_dat",
    .qualname = "read_dat",
    .params =
        {
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
        },
    .returns = "np.ndarray",
    .body = read_dat,
    .doc =
        "Read all events of a DAT file.\n"
        "\n"
        "The header ('% key value' lines) gives the layout (Version 2, or 1 for sensors below\n"
        "512x256), the sensor size (Width, Height) and the time offset (T0); then two bytes give\n"
        "the event type (CD events: 0x00 or 0x0c) and size (8).\n"
        "\n" DAT_RULES_DOC
        "\n"
        "Args:\n"
        "    path: the file\n"
        "    sensor_size: (width, height); overrides the header's Width and Height\n"
        "\n"
        "Returns:\n"
        "    Event array (EVENT_DTYPE)\n"
        "\n"
        "Raises:\n"
        "    FileNotFoundError: If the file does not exist\n"
        "    ValueError: If the event type or size is not of CD events, the version is not 1 or 2,\n"
        "        the header's T0 is not a time, or the header has no data start within its first\n"
        "        MiB\n",
    .line = 10,
    .positional = 1,
};

// ---------------------------------------------------------------------------------------------
// DatReader

// ---------------------------------------------------------------------------------------------
const char reader_doc[] =
    "DatReader(path, *, sensor_size=None)\n"
    "\n"
    "A DAT file, read natively.\n"
    "\n"
    "The file is opened and its header read at construction; the events come through\n"
    "chunks(n_events), iteration (chunks of 1,000,000), windows(delta_t) or read_all(), which\n"
    "all continue where the previous one stopped; seek(t) and the start/stop of chunks(),\n"
    "windows() and read_all() move it in time, by bisection over the records' times (which\n"
    "relies on times that do not go back, as these files' writers make them). The reader is\n"
    "a context manager and closes the file on close(), on leaving the block, or when it is\n"
    "dropped. One thread at a time may use a reader.\n";

// A macro for the same reason as DAT_RULES_DOC: it is pasted into the middle of a literal.
#define DAT_SIZE_DOC "    sensor_size: (width, height); overrides the header's Width and Height\n"

// `positional` is 2 here against 1 for read_dat because `self` counts as a parameter. open_reader
// still finds the path at index 0 and sensor_size at index 1, so the arguments it gets start after
// `self`. The 32 KiB in the range text is time_stride times the record size, 4096 * 8 = 32768
// bytes; a change of the stride must be carried over to this text.
const fl::ReaderClass dat_class = {
    .params =
        {
            {.name = "self"},
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
        },
    .positional = 2,
    .open = open_reader,
    .time =
        {
            .move = dat_move,
            .range_doc = "With start or stop (us), the reader first moves to the time range [start, stop) of the\n"
                         "file (None: its start, its end) and gives the events of a full read with start <= t <\n"
                         "stop, in file order; it ends at stop (a seek() moves it again). Both ends are found by\n"
                         "bisection over the records' times, exact whenever the times do not go back but for the\n"
                         "wraps of the 32-bit time, as these files' writers make them: the first one of a reader\n"
                         "reads the time of every record once (for its wraps), then a probe reads 32 KiB.\n",
            .seek_doc = "The record is found by bisection over the records' times, as for the ranges of\n"
                        "read_all(). Counts go on from the records read from there.\n",
        },
    .docs =
        {
            .cls = reader_doc,
            .init = "Open a DAT file and read its header.\n"
                    "\n"
                    "Args:\n"
                    "    path: the file\n" DAT_SIZE_DOC,
            .format = "The file format: 'dat'.\n",
            .triggers = "External triggers: a DAT file of CD events has none (an empty TRIGGER_DTYPE array).\n",
            .counts = "What was counted so far: wraps (of the 32-bit time), dropped_polarity (records whose\n"
                      "polarity is neither 0 nor 1), partial_record.\n",
        },
    .methods = {&reader_sample_def},
};

// Defined below `dat_class`, which it needs, hence the declaration at the top. When opening fails,
// open_dat gives a null pointer with the Python error set, and that null goes on to read_whole.
PyObject* read_dat(Call& c) { return fl::read_whole(c.globals, dat_class, open_dat(c.arg(0), c.arg(1))); }

// The module

const char module_doc[] =
    "The vendor's older DAT event files: a '% key value' header, then 8-byte records.\n"
    "\n"
    "    read_dat: all events of a file\n"
    "    DatReader: a file in chunks or time windows, with its header and counters\n"
    "    write_dat, DatWriter: write events as a DAT file\n"
    "    EVENT_DTYPE: the event record type (t <u8, x <u2, y <u2, p u1)\n"
    "    TRIGGER_DTYPE: external trigger records (t <u8, id u1, p u1)\n"
    "\n" DAT_RULES_DOC;

// Runs the module's setup in order and stops at the first step that fails, returning false.
bool exec_dat(ModuleBuilder& b) {
    b.statement(5);
    // DatState::triggers passes the module's globals and an empty vector to triggers_array, so a
    // file without triggers still gives an array of this dtype.
    if (!b.bind("TRIGGER_DTYPE", record_dtype(b.dict(), {{"t", "<u8"}, {"id", "u1"}, {"p", "u1"}}))) {
        return false;
    }
    if (!b.def(read_dat_def)) {
        return false;
    }
    // The template argument must be the same `dat_reader` that dat_move and reader_sample pass to
    // reader_state when they look up the state behind `self`.
    if (!fl::define_reader<dat_reader>(b, dat_class)) {
        return false;
    }
    if (!b.def(write_dat_def)) {
        return false;
    }
    b.statement(writer_init_def.line);
    // `closed` is made as a property, so Python code reads it without a call; the other members
    // are plain functions.
    Ref closed = b.property(writer_closed_def);
    Ref init = b.function(writer_init_def);
    Ref write = b.function(writer_write_def);
    Ref close = b.function(writer_close_def);
    Ref enter = b.function(writer_enter_def);
    Ref exit = b.function(writer_exit_def);
    // The table holds borrowed pointers; the Refs above own the objects and live until the
    // function returns, so they outlast this call.
    Ref cls = b.make_class(writer_name, writer_doc,
                           {{"__init__", init.get()},
                            {"write", write.get()},
                            {"close", close.get()},
                            {"__enter__", enter.get()},
                            {"__exit__", exit.get()},
                            {"closed", closed.get()}});
    return b.bind(writer_name, std::move(cls));
}

// EVENT_DTYPE is imported from the streaming module beside this one, not built again, so both
// modules use one dtype object; TRIGGER_DTYPE is made in exec_dat.
const ModuleSpec spec = {
    .short_name = "dat",
    .full_name = "ombrix.io.dat",
    .source_unit = "src/ombrix/io/dat",
    .doc = module_doc,
    .builtins = {"property"},
    .imports =
        {
            {.line = 1, .module = "typing", .names = {"Dict", "Generator", "Optional", "Tuple"}},
            {.line = 2, .module = "numpy", .as = "np"},
            {.line = 3, .module = ".streaming", .names = {"EVENT_DTYPE"}},
        },
    .generators = true,
    .exec = exec_dat,
};

}  // namespace

// Stands outside the unnamed namespace because Python looks the function up by its exported name,
// PyInit_ followed by the module's last name part. With internal linkage the import would fail.
PyMODINIT_FUNC PyInit_dat(void) { return ombrix::frame::init_module(spec); }
