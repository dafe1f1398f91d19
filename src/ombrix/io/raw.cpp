// ombrix.io.raw: vendor RAW recordings (a text header, then EVT 2.0, 2.1 or 3.0 words) read
// natively into event arrays. The file side (blocks and read ahead, result memory, the chunk
// and window generators, the busy guard) is the file layer's (filelayer/); what is RAW's own
// is in this unit and the headers it includes: the arguments, the header's format and
// geometry and the adapter that puts the EVT decoders of kernels/evt_full.hpp behind the
// layer's decoder interface (raw_read.hpp), the reader's time access (raw_time.hpp),
// `EvtDecoder` (raw_decoder.hpp), and here the bindings of `read_raw` and `RawReader` and the
// exec step. The writer half of the module lives in raw_write.cpp and is defined at the end
// of the exec step.
//
// Unlike the five core modules, this one releases the interpreter lock around every read and
// decode loop (they touch no Python object). Each reader and decoder object carries a busy
// flag, so a second thread using the same object at the same time gets a RuntimeError instead
// of racing it.
#include "frame/numpy.hpp"

#include <cstdint>
#include <memory>
#include <utility>

#include "filelayer/reader.hpp"
#include "filelayer/reader_class.hpp"
#include "raw_decoder.hpp"
#include "raw_read.hpp"
#include "raw_time.hpp"
#include "raw_write.hpp"

namespace {

namespace k = ombrix::kernels::raw;
namespace fl = ombrix::filelayer;

using namespace ombrix::frame;  // the frame is the vocabulary of every module
using fl::header_value;
using fl::parse_size;
using fl::raise_os_error;
using fl::sensor_size_argument;
using fl::str;

// Declared ahead of its definition because read_raw passes it to the file layer, while the table
// itself needs functions that are defined further down. The extern is required: without it a const
// object must be initialised on the spot. Inside the unnamed namespace the name still stays local
// to this unit.
extern const fl::ReaderClass raw_class;

// The numbers given to c.arg() are positions in read_raw_def.params: 0 path, 1 format, 2
// sensor_size, 3 evt21_halves, 4 start, 5 stop, 6 index, 7 threads. Inserting or moving a
// parameter there means renumbering here, and nothing at compile time catches a mismatch.
PyObject* read_raw(Call& c) {
    // The direct path is taken when start, stop and index are all None and threads is one. The
    // first three tests compare with None rather than testing truth, so start=0 counts as a given
    // bound and goes through the index, although it may select the same events as a plain read.
    if (c.arg(4) != Py_None || c.arg(5) != Py_None || c.arg(6) != Py_None || !is_one(c.arg(7))) {
        // A time range, an index or threads: decoded from the file's resume points.
        return index_call("read_raw", {c.arg(0)},
                          {{"start", c.arg(4)},
                           {"stop", c.arg(5)},
                           {"index", c.arg(6)},
                           {"threads", c.arg(7)},
                           {"format", c.arg(1)},
                           {"sensor_size", c.arg(2)},
                           {"evt21_halves", c.arg(3)}})
            .release();
    }
    // Goes through the same open_reader call as the RawReader constructor, so both entry points
    // treat path, format, sensor size and word order alike. The opened reader is a temporary
    // handed straight to read_whole; no Python reader object is made here.
    return fl::read_whole(c.globals, raw_class, open_reader(c.arg(0), c.arg(1), c.arg(2), c.arg(3)));
}

// Pasted between neighbouring string literals in the docs of read_raw and of RawReader's
// constructor, so it has to start at the argument indentation and end with a newline. Each line
// but the last needs its trailing backslash; dropping one ends the macro early.
#define RAW_OPTIONS_DOC                                                                           \
    "    format: 'evt2', 'evt2.1' or 'evt3' (the header tokens EVT2, EVT21, EVT2.1 and EVT3\n"    \
    "        are accepted in any case); overrides the header's `format` and `evt` keys\n"         \
    "    sensor_size: (width, height); overrides the header's geometry\n"                         \
    "    evt21_halves: EVT 2.1 word order. False: one little-endian 64-bit word per event\n"      \
    "        word (GenX320). True: two little-endian 32-bit halves, the upper half first\n"       \
    "        (IMX636). None: the header's evt21_halves key (0 or 1, which write_raw\n"            \
    "        records), else detected from the first 4096 words, each read both ways: a word\n"    \
    "        favours the reading in which it is more plausible (a time-high word with a zero\n"   \
    "        low half or a trigger with zero unused bits most; then an event word with a\n"       \
    "        non-empty mask on the sensor, or an OTHERS word). An order is taken when at least\n" \
    "        16 words favour it and at most a tenth as many the other; otherwise ValueError.\n"

// Used for read_raw alone. RawReader words its index argument and its time ranges separately in
// raw_class, because there the index is kept on the object and reused between calls; a change to
// the range rules has to be made in both texts.
#define RAW_RANGE_DOC                                                                            \
    "    start, stop: only the events with start <= t < stop (us; None: no bound), exactly\n"    \
    "        those of a full read, in its order; decoded from the file's resume points\n"        \
    "        (ombrix.io.index), only the intervals that can hold them\n"                         \
    "    index: a RawIndex or the path of a saved one (checked against the file); None builds\n" \
    "        one in memory when start, stop or threads need it (a state-only pass over the\n"    \
    "        file, a fifth to a tenth of a read), and nothing is written\n"                      \
    "    threads: intervals decoded on this many threads into one array; the result is the\n"    \
    "        same for every count\n"

// Shared by the read_raw doc and the module doc, so the decoding rules are worded once. It
// describes what the decoders do with damaged time words and with what they drop, and the counter
// names in it are those listed in raw_class's counts doc; keep these in step.
#define RAW_RULES_DOC                                                                           \
    "Decoding rules: t is a 64-bit microsecond count that goes on across the wraps of the\n"    \
    "time-high field. A time-high value a small step (at most 1/16 of its range) above the\n"   \
    "last is taken at once; any other value (a jump, a fall; a fall of more than half the\n"    \
    "range is a wrap) waits for the next time-high word: a small step from it confirms it, a\n" \
    "small step from the time base before it sets it aside (counted in glitches), anything\n"   \
    "else takes its place. Events under a waiting jump or wrap get its time, under a waiting\n" \
    "fall they are dropped (dropped_glitch); a confirmed fall counts in time_falls. So one\n"   \
    "corrupted time-high word costs at most the events up to the second time-high word after\n" \
    "it, and the times after that are those of the clean stream. Events before the first\n"     \
    "time-high word, and EVT 3.0 events whose y or vector base is unknown, are dropped and\n"   \
    "counted; reserved, OTHERS and CONTINUED words are skipped and counted; a file that ends\n" \
    "inside a word gives the events of its whole words and counts the partial word.\n"

// With positional = 1 just the path may be given by position; the other parameters are keywords.
// The default of threads has to remain one and those of start, stop and index None, because
// read_raw tests for exactly these values to choose the direct read over the index.
const FuncDef read_raw_def = {
    .name = "read_raw",
    .qualname = "read_raw",
    .params =
        {
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "format", .annotation = "Optional[str]", .value = Default::none()},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
            {.name = "evt21_halves", .annotation = "Optional[bool]", .value = Default::none()},
            {.name = "start", .annotation = "Optional[int]", .value = Default::none()},
            {.name = "stop", .annotation = "Optional[int]", .value = Default::none()},
            {.name = "index", .annotation = "object", .value = Default::none()},
            {.name = "threads", .annotation = "int", .value = Default::integer(1)},
        },
    .returns = "np.ndarray",
    .body = read_raw,
    .doc =
        "Read all events of a RAW recording (EVT 2.0, EVT 2.1 or EVT 3.0).\n"
        "\n"
        "The header ('% key value' lines, optionally ended by '% end') gives the format; the\n"
        "binary words after it are decoded natively, the file read in large blocks with the\n"
        "interpreter lock released. Triggers and counters are available through RawReader.\n"
        "\n" RAW_RULES_DOC
        "\n"
        "Args:\n"
        "    path: the file\n" RAW_OPTIONS_DOC RAW_RANGE_DOC
        "\n"
        "Returns:\n"
        "    Event array (EVENT_DTYPE)\n"
        "\n"
        "Raises:\n"
        "    FileNotFoundError: If the file does not exist\n"
        "    ValueError: If no format is known, the format is unknown, the header has no\n"
        "        binary data start within its first MiB, or the EVT 2.1 word order is neither\n"
        "        given nor clear from the data\n",
    .line = 20,
    .positional = 1,
};

// ---------------------------------------------------------------------------------------------
// RawReader

std::unique_ptr<fl::ReaderCore> open_for_reader(PyObject* const* args) {
    // args begins after self, so args[0] is the path although raw_class.params lists self first:
    // an entry's index here is its place in params minus one. args[4], the index, is left for
    // attach_index, which needs the Python object as well.
    return open_reader(args[0], args[1], args[2], args[3]);
}

// The index for seeks and time ranges: checked against the file now and kept on the reader;
// without one, the first seek or range builds one.
bool attach_index(PyObject* self, PyObject* const* args) {
    if (args[4] == Py_None) {
        // The attribute is set even when no index was given, so later code can read _index and
        // find None instead of meeting an AttributeError. PyObject_SetAttrString returns 0 on
        // success and -1 with an exception set, hence the comparison.
        return PyObject_SetAttrString(self, "_index", Py_None) == 0;
    }
    // Just the success of the call matters here, and its result is dropped at once. A failed call
    // gives an empty Ref, which becomes false and lets the exception, such as the ValueError for
    // an index that does not match the file, reach the constructor's caller.
    return static_cast<bool>(index_call("_attach", {self, args[4]}));
}

bool index_move(PyObject* self, PyObject* start, PyObject* stop);

// read_all(start=, stop=): the range's intervals decoded straight from the index (None: this
// reader cannot, and takes the steps of index_move).
Ref index_read_range(PyObject* self, PyObject* start, PyObject* stop) {
    // The result is passed on untouched, so a None from _read_range stays distinct from an empty
    // Ref, which stands for an exception.
    return index_call("_read_range", {self, start, stop});
}

// An offset is not enough to resume in the middle of a file: the words there depend on earlier
// ones, for instance the last time-high word or the EVT 3.0 vector base. The decoder state
// therefore travels with the offset, and the two must come from the same resume point.
const FuncDef reader_jump_def = {
    .name = "_jump",
    .qualname = "RawReader._jump",
    .params =
        {
            {.name = "self"},
            {.name = "offset", .annotation = "int"},
            {.name = "state", .annotation = "bytes"},
            {.name = "keep_from", .annotation = "int"},
            {.name = "keep_to", .annotation = "int"},
            {.name = "limit", .annotation = "int"},
            {.name = "counts", .annotation = "Optional[Tuple[int, ...]]", .value = Default::none()},
            {.name = "triggers", .annotation = "Optional[bytes]", .value = Default::none()},
        },
    .returns = "None",
    .body = reader_jump,
    .doc = "Resume at a resume point (where a ranged read_all() decoded by ombrix.io.index ends).\n",
    .line = 136,
};

// A new descriptor of the reader's open file (closed on exec), for ombrix.io.index to decode
// the reader's own file (the one its index was checked against) on other threads.
PyObject* reader_dup_fd(Call& c) {
    // Declared before held so that it is destroyed after it: locals go in reverse order, and the
    // reference in keep must not be dropped while held still uses the reader.
    Ref keep;
    fl::Held<fl::ReaderCore> held(fl::reader_state(c.arg(0), raw_reader, true, keep), keep, raw_reader.cls);
    // No exception is raised here, because a failed hold has already set one, for example the
    // RuntimeError for a reader that is busy in another thread. The same pattern is used in
    // reader_start_state.
    if (!held) {
        return nullptr;
    }
    if (held->src.fd < 0 || !held->src.positioned) {
        Py_RETURN_NONE;  // a stream: no index
    }
    // Duplicating the descriptor, rather than opening the path again, keeps to the same file even
    // if the path has since been renamed or replaced. The duplicate shares its file offset with
    // the original, so a plain read or lseek on it would also move the reader's position; users
    // need reads that name their own offset. The 0 asks for the lowest free descriptor number, and
    // the close-on-exec flag is set in the same step, leaving no gap for a fork in another thread.
    const int fd = ::fcntl(held->src.fd, F_DUPFD_CLOEXEC, 0);
    // fcntl gives -1 and sets errno, for instance when the process has no descriptors left. The
    // exception must be built before another call can overwrite errno.
    if (fd < 0) {
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    return PyLong_FromLong(fd);
}

// Listed under .methods of raw_class, so it is called, while _start_state is listed under
// .properties and is read as an attribute.
const FuncDef reader_dup_fd_def = {
    .name = "_dup_fd",
    .qualname = "RawReader._dup_fd",
    .params = {{.name = "self"}},
    .returns = "Optional[int]",
    .body = reader_dup_fd,
    .doc = "A new descriptor of the file (None for a stream); the caller closes it.\n",
    .line = 137,
};

// (path, data_offset, state, time_offset): where the words start, the decoder's state there and
// the header's t0, the first resume point of the file.
PyObject* reader_start_state(Call& c) {
    Ref keep;
    fl::Held<fl::ReaderCore> held(fl::reader_state(c.arg(0), raw_reader, false, keep), keep, raw_reader.cls);
    if (!held) {
        return nullptr;
    }
    // An unchecked downcast: it holds as long as the reader that open_for_reader returns for this
    // class is a RawState. An opener that returned another kind of core would break this line
    // without a compile error.
    auto& r = static_cast<RawState&>(*held);
    // Copies the state into a new bytes object, so the result stays valid after the reader moves
    // on or is dropped. The length is explicit because the state is binary and may contain zero
    // bytes, at which a C string would end.
    PyObject* state = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(r.start_state),
                                                static_cast<Py_ssize_t>(k::resume_state_bytes));
    if (!state) {
        return nullptr;
    }
    // In the format, O takes a new reference to the path, which the reader keeps owning, while N
    // hands over the reference to state, so there must be no Py_DECREF of it afterwards. K reads
    // an unsigned long long from the variable arguments without any conversion, which is why both
    // numbers are cast to exactly that type.
    return Py_BuildValue("(OKNK)", r.path.get(), static_cast<unsigned long long>(r.data_offset), state,
                         static_cast<unsigned long long>(r.time_offset));
}

// The properties.

const FuncDef reader_start_state_def = {
    .name = "_start_state",
    .qualname = "RawReader._start_state",
    .params = {{.name = "self"}},
    .returns = "Tuple[str, int, bytes, int]",
    .body = reader_start_state,
    .doc = "(path, data offset, decoder state, time offset): the file's first resume point.\n",
    .line = 146,
};

// The first line is a signature written by hand. It has to follow raw_class's params and its
// positional count, which put all arguments after path behind the star.
const char reader_doc[] =
    "RawReader(path, *, format=None, sensor_size=None, evt21_halves=None, index=None)\n"
    "\n"
    "A RAW recording (EVT 2.0, EVT 2.1 or EVT 3.0), read natively.\n"
    "\n"
    "The file is opened and its header read at construction; the events come through\n"
    "chunks(n_events), iteration (chunks of 1,000,000), windows(delta_t) or read_all(), which\n"
    "all continue where the previous one stopped; seek(t) and the start/stop of chunks() and\n"
    "windows() move it in time. The reader is a context manager and\n"
    "closes the file on close(), on leaving the block, or when it is dropped. One thread at\n"
    "a time may use a reader; several readers decode in parallel threads.\n";

// The table from which the file layer builds RawReader. On construction, open makes the native
// reader from the arguments, then opened runs with the Python object to attach the index; the time
// entries serve seeks and ranges. positional = 2 counts self, so just the path may be given by
// position. The order of params fixes the args positions used in open_for_reader and attach_index.
// Designated initialisers must follow the order in which the struct declares its fields. The
// method and property entries are pointers, so those definitions need static storage.
const fl::ReaderClass raw_class = {
    .params =
        {
            {.name = "self"},
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "format", .annotation = "Optional[str]", .value = Default::none()},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
            {.name = "evt21_halves", .annotation = "Optional[bool]", .value = Default::none()},
            {.name = "index", .annotation = "object", .value = Default::none()},
        },
    .positional = 2,
    .open = open_for_reader,
    .opened = attach_index,
    .time =
        {
            .move = index_move,
            .read_range = index_read_range,
            .range_doc = "With start or stop (us), the reader first moves to the time range [start, stop) of the\n"
                         "file (None: its start, its end) and gives exactly the events of a full read with start\n"
                         "<= t < stop, in its order; it ends at stop (a seek() moves it again). The range is found\n"
                         "from the reader's index (see RawReader).\n",
            .seek_doc = "The reader resumes decoding at the last resume point of its index before t (see\n"
                        "RawReader); counts go on with the words decoded from there, triggers with those at or\n"
                        "after t.\n",
        },
    .docs =
        {
            .cls = reader_doc,
            .init = "Open a RAW recording and read its header.\n"
                    "\n"
                    "Args:\n"
                    "    path: the file\n" RAW_OPTIONS_DOC
                    "    index: a RawIndex or the path of a saved one, for seek() and the start/stop of\n"
                    "        chunks() and windows(); checked against the file now (ValueError when it does\n"
                    "        not match). Without one, the first seek or time range builds one in memory\n"
                    "        (a state-only pass over the file, no records), kept while the reader lives\n"
                    "\n"
                    "Raises:\n"
                    "    FileNotFoundError: If the file does not exist\n"
                    "    ValueError: If no format is known, the format is unknown, the header has no\n"
                    "        binary data start within its first MiB, or the EVT 2.1 word order is neither\n"
                    "        given nor clear from the data\n",
            .format = "The event encoding: 'evt2', 'evt2.1' or 'evt3'.\n",
            .counts = "What was dropped or skipped so far: dropped_before_time_high, dropped_unknown_base,\n"
                      "dropped_glitch (events and triggers), glitches, wraps, time_falls (time-high words),\n"
                      "reserved_words, others_words, continued_words, partial_word.\n",
        },
    .methods = {&reader_jump_def, &reader_dup_fd_def},
    .properties = {&reader_start_state_def},
};

// The module

const char module_doc[] =
    "Vendor RAW recordings: EVT 2.0, EVT 2.1 and EVT 3.0 event streams.\n"
    "\n"
    "A RAW file is a text header of '% key value' lines followed by binary event words.\n"
    "The decoders are native, exact and need no vendor library; they release the\n"
    "interpreter lock while they read and decode, so several files decode in parallel\n"
    "threads.\n"
    "\n"
    "    read_raw: all events of a file\n"
    "    RawReader: a file in chunks or time windows, with its header, triggers and counters\n"
    "    EvtDecoder: a live byte stream, decoded as it comes\n"
    "    EVENT_DTYPE: the event record type (t <u8, x <u2, y <u2, p u1)\n"
    "    TRIGGER_DTYPE: external trigger records (t <u8, id u1, p u1)\n"
    "\n" RAW_RULES_DOC;

// Fills the module at import, in the order of the calls: the trigger dtype, read_raw, RawReader,
// EvtDecoder, then the writer half. Each failure returns false at once with the Python exception
// left in place, so the import fails rather than giving a half-filled module. EVENT_DTYPE is not
// made here; it comes from the imports listed in spec.
bool exec_raw(ModuleBuilder& b) {
    b.statement(4);
    // The fields take 8 + 1 + 1 = 10 bytes per trigger, with the time little-endian on every
    // platform. The same layout is written out in module_doc, so the two change together.
    if (!b.bind("TRIGGER_DTYPE", record_dtype(b.dict(), {{"t", "<u8"}, {"id", "u1"}, {"p", "u1"}}))) {
        return false;
    }
    if (!b.def(read_raw_def)) {
        return false;
    }
    // raw_reader is the same object through which reader_dup_fd and reader_start_state find a
    // reader's native state, so the class defined here and those lookups must keep naming the same
    // one.
    if (!fl::define_reader<raw_reader>(b, raw_class)) {
        return false;
    }
    b.statement(160);
    {
        // EvtDecoder is put together by hand because it takes a byte stream and has no file for
        // the file layer to manage. The Refs own the functions and properties, and get() lends
        // them to make_class, so they must live until that call is done; the enclosing block then
        // drops them before the writer is defined.
        Ref init = b.function(decoder_init_def);
        Ref decode = b.function(decoder_decode_def);
        Ref format = b.property(decoder_format_def);
        Ref triggers = b.property(decoder_triggers_def);
        Ref counts = b.property(decoder_counts_def);
        Ref pending = b.property(decoder_pending_def);
        Ref cls = b.make_class("EvtDecoder", decoder_doc,
                               {{"__init__", init.get()},
                                {"decode", decode.get()},
                                {"format", format.get()},
                                {"triggers", triggers.get()},
                                {"counts", counts.get()},
                                {"pending", pending.get()}});
        // The move hands this reference to bind, so cls must not be used after this line.
        if (!b.bind("EvtDecoder", std::move(cls))) {
            return false;
        }
    }
    b.statement(200);
    // The writer comes last, and its result is the result of the whole step.
    return ombrix::raw::define_writer(b);
}

// The relative import .streaming is resolved against the package part of full_name, so it means
// ombrix.io.streaming; changing full_name would move that import too. The object has static
// storage, so the address given to init_module stays valid for the life of the process.
const ModuleSpec spec = {
    .short_name = "raw",
    .full_name = "ombrix.io.raw",
    .source_unit = "src/ombrix/io/raw",
    .doc = module_doc,
    .builtins = {"property"},
    .imports =
        {
            {.line = 1, .module = "typing", .names = {"Dict", "Generator", "Optional", "Tuple"}},
            {.line = 2, .module = "numpy", .as = "np"},
            {.line = 3, .module = ".streaming", .names = {"EVENT_DTYPE"}},
        },
    .generators = true,
    .exec = exec_raw,
};

}  // namespace

// Python finds this function by name: PyInit_ followed by the last part of the module's name, here
// raw. It therefore stands outside the unnamed namespace, which would hide the symbol from the
// loader, and a renamed module needs a renamed function.
PyMODINIT_FUNC PyInit_raw(void) { return ombrix::frame::init_module(spec); }
