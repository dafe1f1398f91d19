// ombrix.io._filters: the command line's event filters (index and time range, hot pixels, crop,
// polarity, flips, rotations, decimation) in one pass over a chunk of event records, without
// the interpreter lock. The caller keeps one small state array across the chunks of a file, so
// memory stays that of a chunk whatever the file's length.
#include "frame/numpy.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace {

using namespace ombrix::frame;

// The slots of the state array (uint64).
enum Slot : std::size_t {
    INDEX = 0,      // in/out: the file index of the chunk's first event
    EVENTS_LO = 1,  // events with a file index in [EVENTS_LO, EVENTS_HI) are kept
    EVENTS_HI = 2,
    T_LO = 3,  // events with T_LO <= t (< T_HI when FLAG_T_HI) are kept
    T_HI = 4,
    FLAGS = 5,
    X0 = 6,  // crop: X0 <= x < X1, Y0 <= y < Y1, then shifted to the origin
    Y0 = 7,
    X1 = 8,
    Y1 = 9,
    POLARITY = 10,  // 0: OFF only, 1: ON only, 2: both
    MASK_W = 11,    // hot pixels: the mask's size (0: no mask), in the file's coordinates
    MASK_H = 12,
    WIDTH = 13,  // the size after the crop, which flips and rotations turn within
    HEIGHT = 14,
    ROTATE = 15,    // 0, 90, 180 or 270 degrees clockwise on the picture (y pointing down)
    DECIMATE = 16,  // one event in DECIMATE is kept ...
    PHASE = 17,     // in/out: ... the one at which the count of events that passed is 0 mod it
    SLOTS = 18,
};

enum Flag : std::uint64_t {
    FLAG_T_HI = 1,
    FLAG_CROP = 2,
    FLAG_FLIP_X = 4,
    FLAG_FLIP_Y = 8,
};

bool plain(PyObject* o, int type) noexcept {
    if (!PyArray_CheckExact(o)) {
        return false;
    }
    PyArrayObject* a = as_array(o);
    return PyArray_NDIM(a) == 1 && PyArray_IS_C_CONTIGUOUS(a) && PyArray_TYPE(a) == type && PyArray_ISNOTSWAPPED(a);
}

bool event_records(PyObject* o) noexcept {
    if (!PyArray_CheckExact(o)) {
        return false;
    }
    PyArrayObject* a = as_array(o);
    return PyArray_NDIM(a) == 1 && PyArray_IS_C_CONTIGUOUS(a) && native_record(PyArray_DESCR(a));
}

std::uint64_t load64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

struct Plan {
    std::uint64_t index, events_lo, events_hi, t_lo, t_hi, flags;
    std::uint64_t x0, y0, x1, y1, polarity, mask_w, mask_h, width, height, rotate, decimate, phase;
};

// Where the flips and the rotation take a pixel of the w x h size they turn within.
void turn(const Plan& plan, std::int64_t& x, std::int64_t& y) noexcept {
    const auto w = static_cast<std::int64_t>(plan.width), h = static_cast<std::int64_t>(plan.height);
    if ((plan.flags & FLAG_FLIP_X) != 0) {
        x = w - 1 - x;
    }
    if ((plan.flags & FLAG_FLIP_Y) != 0) {
        y = h - 1 - y;
    }
    const std::int64_t x_in = x, y_in = y;
    if (plan.rotate == 90) {
        x = h - 1 - y_in;
        y = x_in;
    } else if (plan.rotate == 180) {
        x = w - 1 - x_in;
        y = h - 1 - y_in;
    } else if (plan.rotate == 270) {
        x = y_in;
        y = w - 1 - x_in;
    }
}

// The flips and the rotation are affine maps with coefficients of -1, 0 and 1: x' = ox + xx x
// + xy y, y' = oy + yx x + yy y, taken from where they send the origin and the two unit steps.
struct Affine {
    std::int64_t ox, xx, xy, oy, yx, yy;
};

Affine affine_of(const Plan& plan) noexcept {
    std::int64_t x0 = 0, y0 = 0, x1 = 1, y1 = 0, x2 = 0, y2 = 1;
    turn(plan, x0, y0);
    turn(plan, x1, y1);
    turn(plan, x2, y2);
    return {x0, x1 - x0, x2 - x0, y0, y1 - y0, y2 - y0};
}

std::uint32_t load32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Which steps a pass takes: the others are compiled out of its loop.
enum Step : unsigned {
    WINDOW = 1,  // a time range
    PLACE = 2,   // a crop or the size the turns need (x, y checked and moved)
    TURN = 4,    // flips or a rotation
    SIDE = 8,    // one polarity
    MASK = 16,   // hot pixels
    THIN = 32,   // decimation
    STEPS = 64,
};

// The kept events of in[0, n) written to out; returns their count and the decimation's phase
// after them. Without branches on the events' values (crops and polarities of noise are
// unpredictable): each event is written at the next free place, which moves on only when the
// event is kept. out may be in: the place written is never past the record being read.
template <unsigned S>
std::size_t run(const Plan& plan, const std::uint8_t* in, std::size_t a, std::size_t b, const std::uint8_t* mask,
                std::uint8_t* out, std::uint64_t& phase_io) noexcept {
    const bool no_t_hi = (plan.flags & FLAG_T_HI) == 0;
    const bool crop = (plan.flags & FLAG_CROP) != 0;
    // Inside the crop (or the size the turns need): x - x0 < limit, wrapping below x0.
    const std::uint64_t x0 = crop ? plan.x0 : 0, y0 = crop ? plan.y0 : 0;
    const std::uint64_t lim_x = plan.width, lim_y = plan.height;
    const Affine m = affine_of(plan);
    const std::uint64_t want = plan.polarity & 1;
    const std::uint64_t decimate = plan.decimate;
    std::uint64_t phase = phase_io;
    std::size_t kept = 0;
    for (std::size_t i = a; i < b; ++i) {
        const std::uint8_t* r = in + 13 * i;
        const std::uint64_t t = load64(r);
        std::uint32_t xy = load32(r + 8);
        const std::uint8_t p = r[12];
        const std::uint64_t x = xy & 0xffffu, y = xy >> 16;
        bool keep = true;
        if constexpr ((S & WINDOW) != 0) {
            keep &= (t >= plan.t_lo) & ((t < plan.t_hi) | no_t_hi);
        }
        if constexpr ((S & SIDE) != 0) {
            keep &= static_cast<std::uint64_t>(p != 0) == want;
        }
        if constexpr ((S & MASK) != 0) {
            const bool on_mask = (x < plan.mask_w) & (y < plan.mask_h);
            const std::size_t at = on_mask ? static_cast<std::size_t>(y * plan.mask_w + x) : 0;
            keep &= !(on_mask & (mask[at] != 0));
        }
        if constexpr ((S & PLACE) != 0) {
            const std::uint64_t xc = x - x0, yc = y - y0;
            keep &= (xc < lim_x) & (yc < lim_y);
            std::uint64_t nx = xc, ny = yc;
            if constexpr ((S & TURN) != 0) {
                const auto sx = static_cast<std::int64_t>(xc), sy = static_cast<std::int64_t>(yc);
                nx = static_cast<std::uint64_t>(m.ox + m.xx * sx + m.xy * sy);
                ny = static_cast<std::uint64_t>(m.oy + m.yx * sx + m.yy * sy);
            }
            xy = static_cast<std::uint32_t>((nx & 0xffffu) | ((ny & 0xffffu) << 16));
        }
        bool take = keep;
        if constexpr ((S & THIN) != 0) {
            take = keep & (phase == 0);
            const std::uint64_t next = phase + 1 == decimate ? 0 : phase + 1;
            phase = keep ? next : phase;
        }
        std::uint8_t* o = out + 13 * kept;
        std::memcpy(o, &t, 8);
        std::memcpy(o + 8, &xy, 4);
        o[12] = p;
        kept += take;
    }
    phase_io = phase;
    return kept;
}

using Pass = std::size_t (*)(const Plan&, const std::uint8_t*, std::size_t, std::size_t, const std::uint8_t*,
                             std::uint8_t*, std::uint64_t&) noexcept;

template <unsigned... S>
constexpr auto pass_table(std::integer_sequence<unsigned, S...>) noexcept {
    return std::array<Pass, sizeof...(S)>{&run<S>...};
}

constexpr auto passes = pass_table(std::make_integer_sequence<unsigned, STEPS>{});

// The kept events of in[0, n): the index range bounds the loop, the pass is chosen by the
// steps the plan takes.
std::size_t filter(const Plan& plan, const std::uint8_t* in, std::size_t n, const std::uint8_t* mask, std::uint8_t* out,
                   std::uint64_t& phase) noexcept {
    std::size_t a = 0, b = n;
    if (plan.events_lo > plan.index) {
        const std::uint64_t skip = plan.events_lo - plan.index;
        a = skip < n ? static_cast<std::size_t>(skip) : n;
    }
    if (plan.events_hi <= plan.index) {
        b = 0;
    } else if (plan.events_hi - plan.index < n) {
        b = static_cast<std::size_t>(plan.events_hi - plan.index);
    }
    if (b <= a) {
        return 0;
    }
    const bool turns = (plan.flags & (FLAG_FLIP_X | FLAG_FLIP_Y)) != 0 || plan.rotate != 0;
    unsigned steps = 0;
    if (plan.t_lo != 0 || (plan.flags & FLAG_T_HI) != 0) {
        steps |= WINDOW;
    }
    if ((plan.flags & FLAG_CROP) != 0 || turns) {
        steps |= PLACE;
    }
    if (turns) {
        steps |= TURN;
    }
    if (plan.polarity != 2) {
        steps |= SIDE;
    }
    if (plan.mask_w != 0) {
        steps |= MASK;
    }
    if (plan.decimate > 1) {
        steps |= THIN;
    }
    return passes[steps](plan, in, a, b, mask, out, phase);
}

PyObject* filter_into(Call& c) {
    PyObject* out = c.arg(0);
    PyObject* events = c.arg(1);
    PyObject* state = c.arg(2);
    PyObject* mask = c.arg(3);
    if (!event_records(events)) {
        PyErr_SetString(PyExc_TypeError,
                        "filter_into: events must be a C-contiguous one-dimensional array of EVENT_DTYPE");
        return nullptr;
    }
    const auto n = static_cast<std::size_t>(PyArray_DIM(as_array(events), 0));
    if (!takes_records(out, n)) {
        PyErr_SetString(PyExc_TypeError,
                        "filter_into: out must be a writeable C-contiguous EVENT_DTYPE array of the events' length");
        return nullptr;
    }
    if (!plain(state, NPY_UINT64) || PyArray_DIM(as_array(state), 0) != SLOTS ||
        !PyArray_ISWRITEABLE(as_array(state))) {
        PyErr_Format(PyExc_TypeError, "filter_into: state must be a writeable uint64 array of %d slots",
                     static_cast<int>(SLOTS));
        return nullptr;
    }
    if (!plain(mask, NPY_UINT8)) {
        PyErr_SetString(PyExc_TypeError, "filter_into: mask must be a C-contiguous uint8 array");
        return nullptr;
    }
    auto* s = static_cast<std::uint64_t*>(PyArray_DATA(as_array(state)));
    Plan plan{};
    std::memcpy(&plan, s, sizeof plan);
    static_assert(sizeof(Plan) == SLOTS * sizeof(std::uint64_t));
    const auto mask_len = static_cast<std::uint64_t>(PyArray_DIM(as_array(mask), 0));
    if (plan.mask_w != 0 &&
        (plan.mask_h == 0 || plan.mask_h > std::numeric_limits<std::uint64_t>::max() / plan.mask_w ||
         plan.mask_w * plan.mask_h != mask_len)) {
        PyErr_SetString(PyExc_ValueError, "filter_into: the mask's length is not its width times its height");
        return nullptr;
    }
    if (plan.decimate == 0 || plan.polarity > 2 ||
        (plan.rotate != 0 && plan.rotate != 90 && plan.rotate != 180 && plan.rotate != 270)) {
        PyErr_SetString(PyExc_ValueError, "filter_into: a state slot holds a value out of its range");
        return nullptr;
    }
    if (plan.phase >= plan.decimate) {
        plan.phase %= plan.decimate;
    }
    const auto* in = static_cast<const std::uint8_t*>(PyArray_DATA(as_array(events)));
    auto* dst = static_cast<std::uint8_t*>(PyArray_DATA(as_array(out)));
    const auto* bits = static_cast<const std::uint8_t*>(PyArray_DATA(as_array(mask)));
    std::size_t kept;
    std::uint64_t phase = plan.phase;
    // `events` and `out` may be the same array: each record is read before it is written,
    // and no record is written past the one being read.
    Py_BEGIN_ALLOW_THREADS kept = filter(plan, in, n, bits, dst, phase);
    Py_END_ALLOW_THREADS s[INDEX] = plan.index + n;
    s[PHASE] = phase;
    return PyLong_FromSize_t(kept);
}

const FuncDef filter_into_def = {
    .name = "filter_into",
    .qualname = "filter_into",
    .params =
        {
            {.name = "out", .annotation = "np.ndarray"},
            {.name = "events", .annotation = "np.ndarray"},
            {.name = "state", .annotation = "np.ndarray"},
            {.name = "mask", .annotation = "np.ndarray"},
        },
    .returns = "int",
    .body = filter_into,
    .doc =
        "Writes the events of `events` (EVENT_DTYPE) that pass the filters described by `state`\n"
        "to the start of `out` (an event array of the same length, which may be `events`\n"
        "itself), in their order, and returns their count. `state` is a uint64 array of 18\n"
        "slots kept across the chunks of a file: the index of the chunk's first event in the\n"
        "file, the index range and the time range kept, flags (an end time, a crop, flips in\n"
        "x and y), the crop's corners, the polarity kept (0, 1 or 2 for both), the size of the\n"
        "hot-pixel `mask` (uint8, 1 for a pixel to drop; 0 for none), the size after the crop,\n"
        "a clockwise rotation (0, 90, 180, 270), the decimation N and its phase. The index and\n"
        "the phase are moved on for the next chunk. Filters run in that order; flips and\n"
        "rotations drop events outside the size they turn within.\n",
    .line = 10,
};

const char module_doc[] = "The command line's event filters, one pass over a chunk.\n";

bool exec_filters(ModuleBuilder& b) { return b.def(filter_into_def); }

const ModuleSpec spec = {
    .short_name = "_filters",
    .full_name = "ombrix.io._filters",
    .source_unit = "src/ombrix/io/_filters",
    .doc = module_doc,
    .imports =
        {
            {.line = 1, .module = "numpy", .as = "np"},
        },
    .exec = exec_filters,
};

}  // namespace

PyMODINIT_FUNC PyInit__filters(void) { return ombrix::frame::init_module(spec); }
