// ombrix.io.text: CSV and other text files of events, read and written natively. This unit
// holds the module's bindings and its load: `read_csv` and `CsvReader` (the reading side, the
// decoder, the open step and the read on threads, is text_read.hpp), `write_csv` and
// `CsvWriter` (text_write.hpp; the arguments both take are text_args.hpp), and the exec step.
//
// The rows are parsed and formatted by the kernels in kernels/csv.hpp; the file side (blocks
// and read ahead, the result memory, the chunk and window generators, the busy guard, the
// temporary-name writer) is the file layer's. Like the raw module, this one releases the
// interpreter lock around every read, parse, format and write loop (they touch no Python
// object), and each reader and writer refuses a second thread while one is using it. A whole
// read of a regular file runs on threads: the file cut at line starts, a parser a piece.
#include "frame/numpy.hpp"

#include <memory>
#include <utility>

#include "filelayer/reader.hpp"
#include "filelayer/reader_class.hpp"
#include "kernels/csv.hpp"
#include "text_args.hpp"
#include "text_read.hpp"
#include "text_write.hpp"

namespace {

namespace k = ombrix::kernels;
namespace kc = ombrix::kernels::csv;
namespace fl = ombrix::filelayer;

using namespace ombrix::frame;  // the frame is the vocabulary of every module
using fl::raise_os_error;
using fl::str;

// ---------------------------------------------------------------------------------------------
// read_csv and CsvReader

#define CSV_OPTIONS_DOC                                                                        \
    "    separator: ',', ' ' or '\\t'; None detects it from the first line (a comma, else a\n" \
    "        tab, else a space). Blanks around a comma-separated field are ignored; with a\n"  \
    "        space or a tab, any run of blanks separates fields.\n"                            \
    "    columns: the names of the file's columns in order, in place of a header row (a\n"     \
    "        first line that is not an event row is then skipped)\n"                           \
    "    sensor_size: (width, height); overrides the header's x@W and y@H\n"                   \
    "    time_unit: 's', 'ms', 'us' or 'ns': t is a decimal number in that unit (rounded to\n" \
    "        whole microseconds); None reads seconds when the first row's t holds a point\n"   \
    "        or an exponent, else integer microseconds\n"

// Kept as a macro of string literals, not a char array, because the compiler joins it to the
// literals around it in three docstrings: read_csv, CsvReader and the module. An edit here changes
// all three, and each line but the last needs its trailing backslash. Worked through the rules it
// states, t = 0.003811000 holds a point, so it is read as seconds and gives 3811 microseconds;
// ties to even turn 0.0000025 s into 2 and 0.0000035 s into 4.
#define CSV_RULES_DOC                                                                         \
    "The first line is a header row naming the columns (t, timestamp or ts; x; y; p,\n"       \
    "polarity or on; any case, quoted or not, in any order; other columns are ignored), or\n" \
    "the first event row, and the columns are then t, x, y, p (any further ones ignored).\n"  \
    "A header of the form t,x@W,y@H,on gives the sensor size (W, H). Lines end with LF or\n"  \
    "CRLF; blank lines are skipped and counted. t is an integer count of microseconds, or\n"  \
    "with a time unit (time_unit=, or seconds when the first row's t holds a point or an\n"   \
    "exponent, as in '0.003811000 96 133 0') a decimal number in it, converted from its\n"    \
    "digits and rounded to the nearest microsecond, ties to even (counts['rounded']); a\n"    \
    "negative time is a bad row. x and y are integers from 0 to 65535; p is 0 or 1, -1 or\n"  \
    "1, or true or false in any case. A bad row raises a ValueError giving its line number\n" \
    "and text.\n"

// Declared ahead because read_csv needs the table, while its initializer stands further down,
// after the functions and docstring it names. Without extern this line would itself define the
// const object and clash with the later definition; the unnamed namespace still keeps the name
// local to this unit.
extern const fl::ReaderClass csv_class;

// Shares open_csv and csv_class with CsvReader, so a change to either shows in both ways of
// reading.
PyObject* read_csv(Call& c) {
    // The indices follow the order of read_csv_def.params: 0 path, 1 separator, 2 columns, 3
    // sensor_size, 4 time_unit. Reordering the parameters there without changing this line would
    // hand an option to the wrong place, and the compiler would not notice, since all five are
    // plain Python objects.
    return fl::read_whole(c.globals, csv_class, open_csv(c.arg(0), c.arg(1), c.arg(2), c.arg(3), c.arg(4)));
}

// With positional = 1 only path may be given by position; the four options must be named. An
// option left out arrives as None, which has a meaning of its own: for separator, detect it from
// the first line; for time_unit, judge by the first row's t.
const FuncDef read_csv_def = {
    .name = "read_csv",
    .qualname = "read_csv",
    .params =
        {
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "separator", .annotation = "Optional[str]", .value = Default::none()},
            {.name = "columns", .annotation = "Optional[Sequence[str]]", .value = Default::none()},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
            {.name = "time_unit", .annotation = "Optional[str]", .value = Default::none()},
        },
    .returns = "np.ndarray",
    .body = read_csv,
    .doc =
        "Read all events of a CSV or other text file of events.\n"
        "\n"
        "The rows are parsed natively, the file read in blocks with the interpreter lock\n"
        "released, on the threads that ombrix.io's rule gives (ombrix.io.set_threads,\n"
        "OMBRIX_NUM_THREADS, else one thread under 64 MiB and up to 8 beyond): the file is\n"
        "then cut at line starts and the pieces parsed apart, the same events and errors\n"
        "for every count. Nothing is returned when a row is bad.\n"
        "\n" CSV_RULES_DOC
        "\n"
        "Args:\n"
        "    path: the file\n" CSV_OPTIONS_DOC
        "\n"
        "Returns:\n"
        "    Event array (EVENT_DTYPE)\n"
        "\n"
        "Raises:\n"
        "    FileNotFoundError: If the file does not exist\n"
        "    ValueError: If the file is empty, its header misses a column, or a row is bad\n",
    .line = 20,
    .positional = 1,
};

// Here args begins at path, not at self: args[0] is the second entry of csv_class.params and
// args[4] the sixth, so the indices equal those in read_csv although that table is one entry
// longer. The unique_ptr passes ownership of the reader to the caller.
std::unique_ptr<fl::ReaderCore> open_reader(PyObject* const* args) {
    return open_csv(args[0], args[1], args[2], args[3], args[4]);
}

// The first line is a signature written by hand, to be kept in step with csv_class.params and its
// positional count; the star after path marks the options as keyword only.
const char reader_doc[] =
    "CsvReader(path, *, separator=None, columns=None, sensor_size=None, time_unit=None)\n"
    "\n"
    "A CSV or other text file of events, read natively.\n"
    "\n"
    "The file is opened and its first line read at construction; the events come through\n"
    "chunks(n_events), iteration (chunks of 1,000,000), windows(delta_t), readinto(array) or\n"
    "read_all(), which all continue where the previous one stopped. seek(t) and the\n"
    "start/stop of chunks(), windows() and read_all() move it in time; a text file has no\n"
    "index, so they read the file again from its first row and mask the events. The reader is\n"
    "a context manager and closes the file on close(), on leaving the block, or when it is\n"
    "dropped. One thread at a time may use a reader; several readers parse in parallel\n"
    "threads, and read_all() parses the rest of a regular file on several.\n"
    "\n" CSV_RULES_DOC;

// Describes this format to the shared reader layer: fl::define_reader makes the Python class from
// it and fl::read_whole takes it for read_csv. The positional count includes self, so 2 here
// allows just path by position, as 1 does in read_csv_def. Time moves go through fl::rescan
// because rows of varying length give no way to compute where a time lies in the file. Designated
// initializers must stay in the order in which the struct declares its fields.
const fl::ReaderClass csv_class = {
    .params =
        {
            {.name = "self"},
            {.name = "path", .annotation = "str | os.PathLike[str]"},
            {.name = "separator", .annotation = "Optional[str]", .value = Default::none()},
            {.name = "columns", .annotation = "Optional[Sequence[str]]", .value = Default::none()},
            {.name = "sensor_size", .annotation = "Optional[Tuple[int, int]]", .value = Default::none()},
            {.name = "time_unit", .annotation = "Optional[str]", .value = Default::none()},
        },
    .positional = 2,
    .open = open_reader,
    .read_rest = rest_array,
    .time = {.move = fl::rescan<csv_reader>, .range_doc = fl::rescan_range_doc, .seek_doc = fl::rescan_seek_doc},
    .docs =
        {
            .cls = reader_doc,
            .init = "Open a CSV or other text file of events and read its first line.\n"
                    "\n"
                    "Args:\n"
                    "    path: the file\n" CSV_OPTIONS_DOC "\n"
                    "Raises:\n"
                    "    FileNotFoundError: If the file does not exist\n"
                    "    ValueError: If the file is empty or its header misses a column\n",
            .read_all = "The events of the rest of the file, as one array; nothing is returned when a row is\n"
                        "bad. Memory is the result and two read blocks. A regular file is read on the threads\n"
                        "that ombrix.io's rule gives (see read_csv), with the same events and errors for every\n"
                        "count; the pieces' records are then copied into the result, their memory freed as\n"
                        "they go (at the peak, a few MiB a piece beyond the result).\n",
            .errors = "a row is bad",
            .format = "The file format: 'csv'.\n",
            .sensor_size = "(width, height) of the sensor, or None when neither the header (x@W, y@H) nor the call\n"
                           "gives it.\n",
            .header = "The header row as 'columns' (none for a file without one), and 'time_unit' for\n"
                      "decimal times (a new dict).\n",
            .triggers = "External triggers (TRIGGER_DTYPE: t, id, p): text files hold none, so always empty.\n",
            .counts = "What was skipped or rounded so far: blank_lines, truncated_bytes (a last line cut short,\n"
                      "without its line end), rounded (rows whose decimal time had digits below a\n"
                      "microsecond).\n",
        },
};

// ---------------------------------------------------------------------------------------------
// The module

const char module_doc[] =
    "CSV and other text files of events, read and written natively.\n"
    "\n"
    "    read_csv: all events of a file\n"
    "    CsvReader: a file in chunks or time windows\n"
    "    write_csv: events to a file\n"
    "    CsvWriter: a file written in batches\n"
    "    EVENT_DTYPE: the event record type (t <u8, x <u2, y <u2, p u1)\n"
    "    TRIGGER_DTYPE: external trigger records (t <u8, id u1, p u1); text files hold none\n"
    "\n" CSV_RULES_DOC;

// Fills the module's namespace when it is loaded. The first bind or definition that fails ends the
// load with false, leaving the names after it unbound. EVENT_DTYPE is not built here, as the
// imports in spec bring it in.
bool exec_text(ModuleBuilder& b) {
    b.statement(4);
    // These fields have to agree with the layout given in module_doc and in the triggers text of
    // csv_class. The < fixes t as little-endian whatever the machine; id and p are single bytes,
    // so byte order does not apply to them.
    if (!b.bind("TRIGGER_DTYPE", record_dtype(b.dict(), {{"t", "<u8"}, {"id", "u1"}, {"p", "u1"}}))) {
        return false;
    }
    if (!b.def(read_csv_def)) {
        return false;
    }
    // The template argument is also the one given to fl::rescan in csv_class, so the two are to be
    // changed together.
    if (!fl::define_reader<csv_reader>(b, csv_class)) {
        return false;
    }
    if (!b.def(write_csv_def)) {
        return false;
    }
    b.statement(220);
    // Each member is held in a named Ref until the function returns, because the table passed to
    // make_class takes bare pointers from get(); a temporary Ref in its place would not outlast
    // its own statement.
    Ref init = b.function(writer_init_def);
    Ref write = b.function(writer_write_def);
    Ref close = b.function(writer_close_def);
    Ref enter = b.function(writer_enter_def);
    Ref exit = b.function(writer_exit_def);
    Ref closed = b.property(writer_closed_def);
    // The keys are the names Python sees: __enter__ and __exit__ are what let a writer stand in a
    // with statement, and closed is a property, read without a call.
    Ref cls = b.make_class("CsvWriter", writer_doc,
                           {{"__init__", init.get()},
                            {"write", write.get()},
                            {"close", close.get()},
                            {"__enter__", enter.get()},
                            {"__exit__", exit.get()},
                            {"closed", closed.get()}});
    // Moving cls hands the reference over to the bind, whose result is also that of the whole
    // load.
    return b.bind("CsvWriter", std::move(cls));
}

// Importing EVENT_DTYPE from .streaming, in place of building an equal one, makes it the same
// object in both modules. The typing names and np are those that the annotation strings above use,
// such as Optional[Tuple[int, int]] and np.ndarray, so a new annotation may need its name added
// here.
const ModuleSpec spec = {
    .short_name = "text",
    .full_name = "ombrix.io.text",
    .source_unit = "src/ombrix/io/text",
    .doc = module_doc,
    .builtins = {"property"},
    .imports =
        {
            {.line = 1, .module = "typing", .names = {"Dict", "Generator", "Optional", "Sequence", "Tuple"}},
            {.line = 2, .module = "numpy", .as = "np"},
            {.line = 3, .module = ".streaming", .names = {"EVENT_DTYPE"}},
        },
    .generators = true,
    .exec = exec_text,
};

}  // namespace

// The import system looks this symbol up by name, PyInit_ followed by the last part of the
// module's name, so it has to change with short_name and full_name. It stands outside the unnamed
// namespace because it must be visible to the loader.
PyMODINIT_FUNC PyInit_text(void) { return ombrix::frame::init_module(spec); }
