// ombrix.io.aedat: the frames and IMU samples of AEDAT 4.0 recordings, read (AedatReader.frames,
// AedatReader.imu) and written (AedatWriter.write_frame, AedatWriter.write_imu).
//
// It uses the reader's and the writer's states and steps. The packets are parsed and built by
// kernels/aedat4_frames.hpp. Reading frames or IMU samples does not move the reading of the
// events: each call walks the packets of its stream on its own (through the data table, or
// the reader's rebuilt index, or a walk of the packet headers of its own).
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "aedat/module.hpp"
#include "aedat/reading.hpp"
#include "aedat/writing.hpp"
#include "filelayer/reader.hpp"
#include "kernels/aedat4_frames.hpp"

namespace ombrix::aedat {

namespace {

// An IMU_DTYPE record: t (u8), accelerometer, gyroscope, magnetometer (3 x f4 each),
// temperature (f4), packed.
constexpr std::size_t imu_record_size = 48;

// ---------------------------------------------------------------------------------------------
// Reading

// The stream of `type` ("FRME", "IMUS") that `arg` names by id or name, or the first of that
// type (None). -1 when the file has none and `arg` is None; false with an error when `arg`
// names no stream of that type.
bool typed_stream(const ReaderState& s, PyObject* arg, const char* type, const char* what, std::int64_t& id) {
    id = -1;
    // A bool is refused although Python counts it as an int: without the PyBool_Check, True would
    // pass PyLong_Check and pick the stream with id 1.
    if (arg != Py_None && !PyUnicode_Check(arg) && !(PyLong_Check(arg) && !PyBool_Check(arg))) {
        raise_arg_type("stream", "int or str", arg);
        return false;
    }
    // A null name later tells the matching loop that `arg` is not a str. The pointer from
    // PyUnicode_AsUTF8 belongs to the str object, so it needs no freeing and stays valid while the
    // caller holds `arg`.
    const char* name = nullptr;
    long long number = -1;
    if (PyUnicode_Check(arg) && !(name = PyUnicode_AsUTF8(arg))) {
        return false;
    }
    if (PyLong_Check(arg)) {
        number = PyLong_AsLongLong(arg);
        if (number == -1 && PyErr_Occurred()) {
            PyErr_Clear();  // an id beyond any stream's
            number = -2;
        }
    }
    for (const ae::Stream& st : s.streams) {
        // Three ways to match, by what `arg` is: None takes the first stream of the wanted type, a
        // str compares names, an int compares ids. The search stops at the first match, so where
        // two streams share a name, the earlier one decides the outcome.
        const bool match = arg == Py_None ? st.type == type : name ? st.name == name : st.id == number;
        if (!match) {
            continue;
        }
        // Reached with a wrong type just for a stream named by id or name, as the None case
        // matched on the type itself. A stream that exists but has another type thus gets its own
        // message, apart from the one for a stream that does not exist.
        if (st.type != type) {
            PyErr_Format(PyExc_ValueError, "%S: stream %R is not %s stream (its type is %s)", s.path.get(), arg, what,
                         st.type.c_str());
            return false;
        }
        id = st.id;
        return true;
    }
    if (arg != Py_None) {
        PyErr_Format(PyExc_ValueError, "%S: the file has no stream %R", s.path.get(), arg);
        return false;
    }
    // No stream of the type and none asked for: this is a success with `id` still -1. Both callers
    // test `id >= 0` before they collect packets, so they go on with an empty list and give an
    // empty result.
    return true;
}

// A packet of one stream and its number in file order.
struct Numbered {
    ae::PacketRef ref;
    // Counts the packets of every stream, not just the chosen one, so it is the position in the
    // whole file that error messages give.
    std::uint64_t number;
};

// The packets of stream `id` in file order, whatever the reading of the events has done, but
// those whose table times lie outside [from, until].
bool packets_of(ReaderState& s, std::int64_t id, std::int64_t from, std::int64_t until, std::vector<Numbered>& out) {
    // Headers walked here go into this local list and not into the reader's index, and they are
    // walked again on the next call while the reader has no index.
    std::vector<ae::PacketRef> walked;
    if (!s.indexed && !walk_headers(s, walked)) {
        return false;
    }
    const std::vector<ae::PacketRef>& index = s.indexed ? s.index : walked;
    for (std::size_t i = 0; i < index.size(); ++i) {
        const ae::PacketRef& r = index[i];
        // The time test is a coarse one that saves reading packets. For 100 to 199, a packet
        // spanning 150 to 300 is kept and one spanning 200 to 300 is skipped. A packet without
        // table times is kept whatever the range, so callers must still test each frame or sample
        // after decoding.
        if (r.stream == id && !(r.timed && (r.last < from || r.first > until))) {
            out.push_back(Numbered{index[i], i});
        }
    }
    return true;
}

// The body of frames(): one (t, image) pair a frame.
class Frames final : public GenBody {
public:
    // The generator may outlive the caller's own reference to the reader, so it keeps one in
    // self_. The packet list is moved in and stays fixed: later steps do not look at the index
    // again.
    Frames(const Call& c, std::vector<Numbered> packets, std::int64_t from, std::int64_t until)
        : self_(Ref::borrow(c.arg(0))), packets_(std::move(packets)), from_(from), until_(until) {}

    // Each step looks up the reader's state anew and holds it until the step returns. Between two
    // frames the reader is free for other calls, and it may have changed, which is why no pointer
    // to the state is kept in the object.
    PyObject* resume() override {
        Ref keep;
        fl::Held<ReaderState> s(reader_state(self_.get(), true, keep), keep, "AedatReader");
        if (!s) {
            return nullptr;
        }
        // next_ is a member, so the walk goes on where the last step stopped. One step may pass
        // over several packets whose frames lie outside the range before it yields one.
        for (; next_ < packets_.size(); ++next_) {
            const Numbered& pk = packets_[next_];
            Ref hold;
            const std::byte* p;
            std::size_t n;
            if (!packet_content(*s, pk.ref, pk.number, hold, p, n)) {
                return nullptr;
            }
            ae::Frame f;
            const ae::FrameResult r = ae::parse_frame(p, n, f);
            if (r != ae::FrameResult::ok) {
                // ref.offset points at the packet's content, behind its header. The header size is
                // taken off so that the message gives the byte where the packet itself starts.
                const std::uint64_t at = pk.ref.offset - ae::packet_header_size;
                if (r == ae::FrameResult::unknown_format) {
                    // An unknown format has its own message because the FlatBuffer was readable:
                    // the number shown comes from the parsed frame. The other failures go through
                    // raise_packet.
                    PyErr_Format(PyExc_ValueError,
                                 "%S: packet %llu at byte %llu: a frame of format %d, not grey (0), "
                                 "BGR (16) or BGRA (24)",
                                 s->path.get(), static_cast<unsigned long long>(pk.number),
                                 static_cast<unsigned long long>(at), static_cast<int>(f.format));
                } else {
                    raise_packet(*s, pk.number, at,
                                 r == ae::FrameResult::other_type ? "a frame stream's packet is not a frame FlatBuffer"
                                                                  : "the frame FlatBuffer is damaged");
                }
                return nullptr;
            }
            // Both bounds are inclusive: with from_ 100 and until_ 199, a frame at 199 is yielded
            // and one at 200 is passed over. This test settles what the table times left open.
            if (f.t < from_ || f.t > until_) {
                continue;
            }
            const unsigned channels = ae::frame_channels(f.format);
            // Rows come first, so height precedes width. A grey frame is made with two dimensions
            // and the third entry is ignored; a BGR frame of 640 by 480 gives (480, 640, 3).
            npy_intp dims[3] = {f.height, f.width, static_cast<npy_intp>(channels)};
            Ref image = Ref::steal(PyArray_SimpleNew(channels == 1 ? 2 : 3, dims, NPY_UINT8));
            if (!image) {
                return nullptr;
            }
            // Widened before multiplying, so the product is not computed in the narrower type of
            // the frame's fields. The array is created uninitialised, and this copy fills it
            // whole; the yielded image therefore does not point into the packet's content. A frame
            // with no pixels skips the copy.
            const std::size_t bytes = static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height) * channels;
            if (bytes) {
                std::memcpy(PyArray_DATA(as_array(image)), f.pixels, bytes);
            }
            // The return below leaves the loop before its own increment runs. Without this line
            // the next step would yield the same frame again.
            ++next_;
            // The N format takes over the reference that release() gives up, so the image must not
            // be released a second time here.
            return Py_BuildValue("(LN)", static_cast<long long>(f.t), image.release());
        }
        // Null with no Python error set means the frames are used up; the null returns above come
        // with an error set.
        return nullptr;
    }

    // Shows the reference to the reader to Python's cycle collector, which could not otherwise
    // free a cycle that runs through this generator.
    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(self_.get());
        return 0;
    }

private:
    Ref self_;
    std::vector<Numbered> packets_;
    std::int64_t from_, until_;
    std::size_t next_ = 0;
};

}  // namespace

// The arguments are checked and the packets listed here, before the generator exists; contents are
// read and frames parsed one at a time in Frames::resume. Long recordings therefore need memory
// for the packet list and the current frame, not for all images.
PyObject* reader_frames(Call& c) {
    std::int64_t from, until, id;
    if (!time_range(c.arg(2), c.arg(3), from, until)) {
        return nullptr;
    }
    std::vector<Numbered> packets;
    {
        // The inner block ends the hold on the reader before the generator is made. `packets` is
        // declared outside it because it must survive the block.
        Ref keep;
        fl::Held<ReaderState> s(reader_state(c.arg(0), true, keep), keep, "AedatReader");
        if (!s || !typed_stream(*s, c.arg(1), "FRME", "a frame", id) ||
            (id >= 0 && !packets_of(*s, id, from, until, packets))) {
            return nullptr;
        }
    }
    return make_generator(c, std::make_unique<Frames>(c, std::move(packets), from, until));
}

const FuncDef reader_frames_def = {
    .name = "frames",
    .qualname = "AedatReader.frames",
    .params =
        {
            {.name = "self"},
            {.name = "stream", .annotation = "Optional[int | str]", .value = Default::none()},
            {.name = "start", .annotation = "Optional[int]", .value = Default::none()},
            {.name = "stop", .annotation = "Optional[int]", .value = Default::none()},
        },
    .returns = "Generator[Tuple[int, np.ndarray], None, None]",
    .body = reader_frames,
    .doc =
        "Yield the frames of a frame stream (the first of the file, or the one `stream` names\n"
        "by id or name) as (t, image) pairs, those with start <= t < stop when given: t is the\n"
        "frame's timestamp (us), image a uint8 array of (height, width) for a grey frame, or of\n"
        "(height, width, 3) for BGR and (height, width, 4) for BGRA (the channels in that\n"
        "order). A file without frames yields nothing. The reading of the events does not move.\n"
        "\n"
        "Raises:\n"
        "    ValueError: If a frame packet is damaged, or `stream` is not a frame stream\n",
    .line = 150,
    .positional = 1,
};

// Unlike frames(), this holds the reader for the whole call and gathers all samples before making
// the array, since the array's length is known just after the range test has run on every packet.
PyObject* reader_imu(Call& c) {
    std::int64_t from, until, id;
    if (!time_range(c.arg(2), c.arg(3), from, until)) {
        return nullptr;
    }
    Ref keep;
    fl::Held<ReaderState> s(reader_state(c.arg(0), true, keep), keep, "AedatReader");
    std::vector<Numbered> packets;
    if (!s || !typed_stream(*s, c.arg(1), "IMUS", "an IMU", id) ||
        (id >= 0 && !packets_of(*s, id, from, until, packets))) {
        return nullptr;
    }
    std::vector<ae::Imu> samples;
    std::uint64_t negative = 0;
    for (const Numbered& pk : packets) {
        Ref hold;
        const std::byte* p;
        std::size_t n;
        if (!packet_content(*s, pk.ref, pk.number, hold, p, n)) {
            return nullptr;
        }
        // Kept as an index, not an iterator, because decode_imu appends to the vector and may move
        // its storage.
        const std::size_t before = samples.size();
        ae::Root r;
        // A C++ exception must not travel into the interpreter, so a failed allocation while
        // appending becomes a MemoryError.
        try {
            r = ae::decode_imu(p, n, samples, negative);
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        }
        if (r != ae::Root::ok) {
            raise_packet(*s, pk.number, pk.ref.offset - ae::packet_header_size,
                         r == ae::Root::other_type ? "an IMU stream's packet is not an IMU FlatBuffer"
                                                   : "the IMU FlatBuffer is damaged");
            return nullptr;
        }
        // Tests just the samples this packet added. With 500 kept from earlier packets and 100 new
        // ones, the scan starts at 500, so the work stays proportional to the samples read.
        // Removal keeps the order of the rest.
        samples.erase(std::remove_if(samples.begin() + static_cast<std::ptrdiff_t>(before), samples.end(),
                                     [&](const ae::Imu& m) { return m.t < from || m.t > until; }),
                      samples.end());
        // Lets Ctrl-C stop a long read between packets; the null return passes on the exception
        // that the signal handler raised.
        if (PyErr_CheckSignals() < 0) {
            return nullptr;
        }
    }
    Ref dtype = lookup_global(c.globals, "IMU_DTYPE");
    Ref count = Ref::steal(PyLong_FromSize_t(samples.size()));
    // The array comes uninitialised, so the loop below must write all 48 bytes of each record: 8
    // for t, three vectors of 12, and 4 for the temperature.
    Ref out = dtype && count ? np_call(c.globals, "empty", count.get(), dtype.get()) : Ref();
    if (!out) {
        return nullptr;
    }
    auto* q = static_cast<std::byte*>(PyArray_DATA(as_array(out)));
    for (const ae::Imu& m : samples) {
        k::store_le64(q, static_cast<std::uint64_t>(m.t));
        // Each vector takes 12 bytes, which gives the starts 8, 20 and 32 and leaves 44 for the
        // temperature; the gyroscope's y, for example, is at 24. writer_write_imu reads the same
        // offsets, so a change of IMU_DTYPE must reach both.
        for (unsigned i = 0; i < 3; ++i) {
            ae::store_f32(q + 8 + 4 * i, m.accelerometer[i]);
            ae::store_f32(q + 20 + 4 * i, m.gyroscope[i]);
            ae::store_f32(q + 32 + 4 * i, m.magnetometer[i]);
        }
        ae::store_f32(q + 44, m.temperature);
        q += imu_record_size;
    }
    return out.release();
}

const FuncDef reader_imu_def = {
    .name = "imu",
    .qualname = "AedatReader.imu",
    .params =
        {
            {.name = "self"},
            {.name = "stream", .annotation = "Optional[int | str]", .value = Default::none()},
            {.name = "start", .annotation = "Optional[int]", .value = Default::none()},
            {.name = "stop", .annotation = "Optional[int]", .value = Default::none()},
        },
    .returns = "np.ndarray",
    .body = reader_imu,
    .doc =
        "The samples of an IMU stream (the first of the file, or the one `stream` names by id\n"
        "or name) as one IMU_DTYPE array, those with start <= t < stop when given: t (us), the\n"
        "accelerometer (g), gyroscope (deg/s) and magnetometer (uT) as x, y, z, and the\n"
        "temperature (deg C). Samples with a negative timestamp are dropped. A file without\n"
        "IMU samples gives an empty array. The reading of the events does not move.\n"
        "\n"
        "Raises:\n"
        "    ValueError: If an IMU packet is damaged, or `stream` is not an IMU stream\n",
    .line = 155,
    .positional = 1,
};

// ---------------------------------------------------------------------------------------------
// Writing

// Writes one packet of another stream than the events (a failure fails the writer: part of
// the recording may be in the file).
static bool put_side_packet(WriterState& w, std::int32_t stream, const std::string& content, std::int64_t elements,
                            std::int64_t first, std::int64_t last) {
    // fail_writer runs just when put_packet returns false, and its result becomes this function's.
    // Callers take false as a failure with a Python error set.
    return put_packet(w, stream, reinterpret_cast<const std::byte*>(content.data()), content.size(), elements, first,
                      last) ||
           fail_writer(w);
}

// All checks on the time and the image come before the packet is put, and the writer's frame
// fields change after it. A refused frame thus leaves the writer as it was, and the caller may go
// on with a valid one.
PyObject* writer_write_frame(Call& c) {
    Ref keep;
    fl::Held<WriterState> w(writer_state(c.arg(0), true, keep), keep, "AedatWriter");
    if (!w) {
        return nullptr;
    }
    std::int64_t t;
    if (!to_int64(c.arg(1), t)) {
        return nullptr;
    }
    if (t < 0) {
        PyErr_Format(PyExc_ValueError, "a frame's timestamp must be at least 0, got %S", c.arg(1));
        return nullptr;
    }
    // Equal timestamps pass; just a step back is refused.
    if (t < w->last_frame_t) {
        PyErr_Format(PyExc_ValueError, "frames refused: timestamps decrease (%S after %lld)", c.arg(1),
                     static_cast<long long>(w->last_frame_t));
        return nullptr;
    }
    PyObject* arr = c.arg(2);
    // nd is 0 both for an object that is no array and for a zero-dimensional array. The `!nd` test
    // comes first below, so the array macros are not applied to a foreign object.
    const int nd = PyArray_Check(arr) ? PyArray_NDIM(as_array(arr)) : 0;
    const npy_intp* dims = nd ? PyArray_DIMS(as_array(arr)) : nullptr;
    const npy_intp channels = nd == 2 ? 1 : nd == 3 ? dims[2] : 0;
    if (!nd || PyArray_TYPE(as_array(arr)) != NPY_UINT8 || (channels != 1 && channels != 3 && channels != 4)) {
        PyErr_Format(PyExc_TypeError,
                     "image must be a uint8 array of (height, width) or (height, width, 1, 3 or 4 channels: grey, "
                     "BGR, BGRA), got %R",
                     PyArray_Check(arr) ? reinterpret_cast<PyObject*>(PyArray_DESCR(as_array(arr))) : arr);
        return nullptr;
    }
    // The frame stores its width and height as signed 16-bit numbers, so 32767 is the largest that
    // survives the casts below; 32768 would turn into -32768. Empty images are refused too.
    if (dims[0] < 1 || dims[1] < 1 || dims[0] > 32767 || dims[1] > 32767) {
        PyErr_Format(PyExc_ValueError, "a frame is 1 to 32767 pixels wide and high, got %zd by %zd", dims[1], dims[0]);
        return nullptr;
    }
    // build_frame gets one pointer to packed rows, so a view with gaps, such as image[:, ::2], is
    // copied into contiguous memory here. `plain` must live until build_frame returns, as f.pixels
    // points into it.
    Ref plain = Ref::steal(PyArray_FROMANY(arr, NPY_UINT8, nd, nd, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
    if (!plain) {
        return nullptr;
    }
    ae::Frame f;
    f.t = t;
    // The caller gives one time, so the exposure begins and ends at the frame's timestamp.
    f.exposure_begin = f.exposure_end = t;
    f.format = channels == 1 ? ae::frame_grey : channels == 3 ? ae::frame_bgr : ae::frame_bgra;
    f.source = 1;  // a camera's sensor
    f.width = static_cast<std::int16_t>(dims[1]);
    f.height = static_cast<std::int16_t>(dims[0]);
    f.pixels = static_cast<const std::byte*>(PyArray_DATA(as_array(plain)));
    std::string content;
    try {
        content = ae::build_frame(f);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    // One frame a packet: the element count is 1 and the first and last times are both t.
    if (!put_side_packet(*w, 2, content, 1, t, t)) {
        return nullptr;
    }
    w->last_frame_t = t;
    // Width and height grow separately, so the pair may match no single frame: 640 by 100 followed
    // by 320 by 480 gives 640 by 480.
    w->frame_w = std::max<std::int64_t>(w->frame_w, f.width);
    w->frame_h = std::max<std::int64_t>(w->frame_h, f.height);
    Py_RETURN_NONE;
}

const FuncDef writer_write_frame_def = {
    .name = "write_frame",
    .qualname = "AedatWriter.write_frame",
    .params =
        {
            {.name = "self"},
            {.name = "t", .kind = Kind::Int, .annotation = "int"},
            {.name = "image", .annotation = "np.ndarray"},
        },
    .returns = "None",
    .body = writer_write_frame,
    .doc =
        "Write one frame of the frame stream (id 2, 'frames'; the info node declares it when a\n"
        "frame was written, with the largest width and height written): t its timestamp (us,\n"
        "not below the frame before), image a uint8 array of (height, width) or (height,\n"
        "width, 1) for grey, (height, width, 3) for BGR or (height, width, 4) for BGRA.\n"
        "\n"
        "Raises:\n"
        "    TypeError: If image is not such an array\n"
        "    ValueError: If t is negative or earlier than the frame before\n",
    .line = 232,
};

// Works in two passes: the first checks and unpacks all samples, the second builds and puts the
// packets. Keeping them apart is what lets a bad timestamp refuse the whole call before a byte is
// written.
PyObject* writer_write_imu(Call& c) {
    Ref keep;
    fl::Held<WriterState> w(writer_state(c.arg(0), true, keep), keep, "AedatWriter");
    if (!w) {
        return nullptr;
    }
    PyObject* arr = c.arg(1);
    Ref dtype = lookup_global(c.globals, "IMU_DTYPE");
    if (!dtype) {
        return nullptr;
    }
    if (!PyArray_Check(arr) || PyArray_NDIM(as_array(arr)) != 1 ||
        !PyArray_EquivTypes(PyArray_DESCR(as_array(arr)), reinterpret_cast<PyArray_Descr*>(dtype.get()))) {
        PyErr_Format(PyExc_TypeError, "samples must be a one-dimensional array of IMU_DTYPE, got %R",
                     PyArray_Check(arr) ? reinterpret_cast<PyObject*>(PyArray_DESCR(as_array(arr))) : arr);
        return nullptr;
    }
    // PyArray_FromAny steals a reference to the dtype, hence the new one made for it; `dtype`
    // still owns its own. A strided array is copied, so the loop below can step by the record
    // size.
    Ref plain = Ref::steal(PyArray_FromAny(arr, reinterpret_cast<PyArray_Descr*>(Py_NewRef(dtype.get())), 1, 1,
                                           NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
    if (!plain) {
        return nullptr;
    }
    const std::size_t n = static_cast<std::size_t>(PyArray_DIM(as_array(plain), 0));
    const auto* q = static_cast<const std::byte*>(PyArray_DATA(as_array(plain)));
    std::vector<ae::Imu> samples(n);
    // Starting from the last time written carries the order check across calls. After 1000, the
    // samples 1000, 1005, 1003 are refused at index 2, while the repeated 1000 is accepted.
    std::int64_t prev = w->last_imu_t;
    for (std::size_t i = 0; i < n; ++i, q += imu_record_size) {
        const std::uint64_t t = k::load_le64(q);
        // The unsigned comparison comes first because a value of 2^63 or more would turn negative
        // in the signed cast and be reported as a decrease.
        if (t > static_cast<std::uint64_t>(no_time_limit) || static_cast<std::int64_t>(t) < prev) {
            PyErr_Format(
                PyExc_ValueError, "IMU samples refused: %s (at index %zu); nothing was written",
                t > static_cast<std::uint64_t>(no_time_limit) ? "a timestamp is 2^63 or more" : "timestamps decrease",
                i);
            return nullptr;
        }
        prev = static_cast<std::int64_t>(t);
        ae::Imu& m = samples[i];
        m.t = prev;
        for (unsigned j = 0; j < 3; ++j) {
            m.accelerometer[j] = ae::load_f32(q + 8 + 4 * j);
            m.gyroscope[j] = ae::load_f32(q + 20 + 4 * j);
            m.magnetometer[j] = ae::load_f32(q + 32 + 4 * j);
        }
        m.temperature = ae::load_f32(q + 44);
    }
    // Packets of at most packet_events samples.
    for (std::size_t i = 0; i < n;) {
        // With packet_events 4096, 10000 samples make packets of 4096, 4096 and 1808.
        // packet_events must be at least 1, or `i` would not advance. An empty array skips the
        // loop, writes nothing and leaves any_imu unchanged.
        const std::size_t len = std::min(n - i, w->packet_events);
        std::string content;
        try {
            content = ae::build_imu(samples.data() + i, len);
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        }
        // The order was checked above, so the packet's first and last samples carry its smallest
        // and largest times.
        if (!put_side_packet(*w, 3, content, static_cast<std::int64_t>(len), samples[i].t, samples[i + len - 1].t)) {
            return nullptr;
        }
        w->any_imu = true;
        i += len;
    }
    w->last_imu_t = prev;
    Py_RETURN_NONE;
}

const FuncDef writer_write_imu_def = {
    .name = "write_imu",
    .qualname = "AedatWriter.write_imu",
    .params =
        {
            {.name = "self"},
            {.name = "samples", .annotation = "np.ndarray"},
        },
    .returns = "None",
    .body = writer_write_imu,
    .doc =
        "Write IMU samples (IMU_DTYPE, time non-decreasing from the samples written before) to\n"
        "the IMU stream (id 3, 'imu'; the info node declares it when a sample was written), in\n"
        "packets of at most packet_events samples.\n"
        "\n"
        "Raises:\n"
        "    TypeError: If samples is not an IMU_DTYPE array\n"
        "    ValueError: If a timestamp is 2^63 or more or earlier than the one before (nothing\n"
        "        of the call is written)\n",
    .line = 236,
};

}  // namespace ombrix::aedat
