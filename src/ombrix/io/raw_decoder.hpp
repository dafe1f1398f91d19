// ombrix.io.raw: EvtDecoder, the resumable decoder of EVT bytes for live streams. Included
// by raw.cpp.
#pragma once

#include "frame/numpy.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "filelayer/guard.hpp"
#include "kernels/evt_full.hpp"
#include "raw_read.hpp"

namespace {

namespace k = ombrix::kernels::raw;
namespace fl = ombrix::filelayer;

using namespace ombrix::frame;  // the frame is the vocabulary of every module
using fl::header_value;
using fl::parse_size;
using fl::raise_os_error;
using fl::sensor_size_argument;
using fl::str;

// ---------------------------------------------------------------------------------------------
// EvtDecoder

struct DecoderState {
    // Held for the length of a decode, because decode_stream works on this state with the
    // interpreter lock released and another Python thread could otherwise enter the same decoder
    // and change `dec` and `carry` under it.
    fl::BusyFlag busy{false};
    k::Decoder dec;
    // Eight bytes hold the longest word of the three formats, the 64-bit one of EVT 2.1; EVT 2.0
    // words take four bytes and EVT 3.0 words two.
    std::uint8_t carry[8] = {};
    // After a successful decode this is less than dec.word_bytes(); only the first `ncarry` bytes
    // of `carry` mean anything.
    std::size_t ncarry = 0;
    Ref format;
};

// The capsule owns the state, so this runs when the last reference to the capsule goes, which may
// be later than the EvtDecoder object if a call still holds one.
void destroy_decoder(PyObject* capsule) {
    delete static_cast<DecoderState*>(PyCapsule_GetPointer(capsule, decoder_capsule));
}

// Returns a pointer borrowed from the capsule and hands the capsule's reference to `keep`. The
// caller must keep `keep` alive as long as it uses the pointer: a second __init__ can replace
// `_state` while a call is running, and that reference is then what holds the old state.
DecoderState* decoder_state(PyObject* self, Ref& keep) {
    Ref cap = Ref::steal(PyObject_GetAttrString(self, "_state"));
    if (!cap || !PyCapsule_IsValid(cap.get(), decoder_capsule)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "EvtDecoder object is not initialised");
        return nullptr;
    }
    auto* s = static_cast<DecoderState*>(PyCapsule_GetPointer(cap.get(), decoder_capsule));
    keep = std::move(cap);
    return s;
}

PyObject* decoder_init(Call& c) {
    PyObject* self = c.arg(0);
    k::Format fmt;
    Py_ssize_t len = 0;
    const char* name = PyUnicode_AsUTF8AndSize(c.arg(1), &len);
    if (!name) {
        return nullptr;
    }
    if (!parse_format(std::string_view(name, static_cast<std::size_t>(len)), fmt)) {
        raise_unknown_format("EVT format", c.arg(1));
        return nullptr;
    }
    // A repeated __init__ is refused while a decode is running on the old state. The guard ends
    // with this block; the old state itself is not reset but replaced as a whole below, so its
    // carried bytes, triggers and counts go with it.
    if (PyObject* old = PyObject_GetAttrString(self, "_state")) {
        Ref held = Ref::steal(old);
        if (PyCapsule_IsValid(old, decoder_capsule)) {
            auto* s = static_cast<DecoderState*>(PyCapsule_GetPointer(old, decoder_capsule));
            fl::BusyGuard busy(s->busy, "EvtDecoder");
            if (!busy) {
                return nullptr;
            }
        }
    } else {
        // On a first __init__ the attribute does not exist yet; the lookup error has to be
        // cleared, or the method would return a result with an exception set.
        PyErr_Clear();
    }
    auto* s = new (std::nothrow) DecoderState();
    if (!s) {
        PyErr_NoMemory();
        return nullptr;
    }
    Ref cap = Ref::steal(PyCapsule_New(s, decoder_capsule, destroy_decoder));
    if (!cap) {
        // No capsule took ownership, so the state is freed by hand here. From this point on `cap`
        // owns it, and the later failure return must not delete it again.
        delete s;
        return nullptr;
    }
    s->dec = k::Decoder(fmt, c.arg(2) == Py_True);
    s->format = str(format_name(fmt));
    // The state is filled in completely before it is attached to the object, so a failure leaves
    // the previous `_state` in place.
    if (!s->format || PyObject_SetAttrString(self, "_state", cap.get()) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The order of the parameters is the order of the indices decoder_init reads: 0, 1 and 2. With two
// positional parameters, self and format, evt21_halves can be given by keyword only.
const FuncDef decoder_init_def = {
    .name = "__init__",
    .qualname = "EvtDecoder.__init__",
    .params =
        {
            {.name = "self"},
            {.name = "format", .kind = Kind::Str, .annotation = "str"},
            {.name = "evt21_halves", .kind = Kind::Bool, .annotation = "bool", .value = Default::boolean(false)},
        },
    .body = decoder_init,
    .doc =
        "A decoder of a live EVT byte stream (socket, USB): decode() takes the bytes as they\n"
        "come; the decoder state and a partial word carry over between calls, so every way of\n"
        "cutting a stream gives the same events.\n"
        "\n"
        "Args:\n"
        "    format: 'evt2', 'evt2.1' or 'evt3' (EVT2, EVT21, EVT2.1, EVT3 in any case too)\n"
        "    evt21_halves: EVT 2.1 words as two little-endian 32-bit halves, the upper half\n"
        "        first (IMX636), instead of one little-endian 64-bit word (GenX320)\n"
        "\n"
        "Raises:\n"
        "    ValueError: If the format is unknown\n",
    .line = 160,
    .positional = 2,
};

// Decodes `n` bytes at `p` after the carried partial word into `out`; keeps the new partial
// word. Runs without the interpreter lock.
int decode_stream(DecoderState& s, const std::uint8_t* p, std::size_t n, fl::RecordBuffer& out) noexcept {
    // An exception leaving this noexcept function would end the process, and no Python error can
    // be set without the interpreter lock, so a failed allocation becomes a return code that
    // decoder_decode turns into MemoryError.
    try {
        const std::size_t ws = s.dec.word_bytes();
        const std::size_t mpw = s.dec.max_per_word();
        std::size_t consumed = 0;
        // Completes the carried word first, since its events come before those of the new bytes.
        // With 4-byte words, 3 bytes carried and 10 new ones, one byte fills the word, two whole
        // words follow from `p`, and the last byte is carried.
        if (s.ncarry) {
            std::size_t take = ws - s.ncarry;
            if (take > n) {
                take = n;
            }
            std::memcpy(s.carry + s.ncarry, p, take);
            s.ncarry += take;
            p += take;
            n -= take;
            // The input was too short to fill the word and is wholly in `carry` now: with 8-byte
            // words, 3 carried bytes and 2 new ones make 5, and no event comes out.
            if (s.ncarry < ws) {
                return fl::step_ok;
            }
            if (!out.grow_for(mpw)) {
                return fl::step_no_memory;
            }
            out.n += s.dec.decode(s.carry, 1, out.end(), out.cap - out.n, consumed);
            s.ncarry = 0;
        }
        std::size_t nwords = n / ws;
        // A pass may stop before the last word when the output is full. Making room for one word's
        // largest yield before each pass lets it advance; `consumed` tells how many words it took.
        while (nwords) {
            if (!out.grow_for(mpw)) {
                return fl::step_no_memory;
            }
            // The end and the free room are read anew on each pass, as growing may have moved the
            // buffer.
            out.n += s.dec.decode(p, nwords, out.end(), out.cap - out.n, consumed);
            p += consumed * ws;
            n -= consumed * ws;
            nwords -= consumed;
        }
        // Fewer bytes than a word are left, so they fit.
        std::memcpy(s.carry, p, n);
        s.ncarry = n;
        return fl::step_ok;
    } catch (const std::bad_alloc&) {
        return fl::step_no_memory;
    }
}

PyObject* decoder_decode(Call& c) {
    Ref keep;
    DecoderState* s = decoder_state(c.arg(0), keep);
    if (!s) {
        return nullptr;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(c.arg(1), &view, PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    struct Release {
        Py_buffer* v;
        // Gives the buffer back on every return path; until then the export keeps the memory valid
        // while the lock is released.
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    fl::BusyGuard busy(s->busy, "EvtDecoder");
    if (!busy) {
        return nullptr;
    }
    // Counts new bytes only. One byte can complete a carried EVT 3.0 word although n /
    // word_bytes() is 0; the max_per_word() added below leaves room for it.
    const auto n = static_cast<std::size_t>(view.len);
    fl::RecordBuffer out(k::record_size, true);
    // One event a word for a start; vector formats grow from there.
    if (!out.reserve(n / s->dec.word_bytes() + s->dec.max_per_word())) {
        PyErr_NoMemory();
        return nullptr;
    }
    const int rc = fl::without_lock(
        [&] { return decode_stream(*s, static_cast<const std::uint8_t*>(view.buf), n, out); });
    if (rc != fl::step_ok) {
        PyErr_NoMemory();
        return nullptr;
    }
    return fl::events_array(c.globals, out).release();
}

// `data` has no kind declared; PyObject_GetBuffer raises the TypeError for an unsuitable object.
const FuncDef decoder_decode_def = {
    .name = "decode",
    .qualname = "EvtDecoder.decode",
    .params =
        {
            {.name = "self"},
            {.name = "data", .annotation = "bytes | bytearray | memoryview | np.ndarray"},
        },
    .returns = "np.ndarray",
    .body = decoder_decode,
    .doc =
        "Decode the next bytes of the stream (any bytes-like object, of any length) and return\n"
        "the events of the complete words, with the interpreter lock released. A trailing\n"
        "partial word is kept for the next call.\n"
        "\n"
        "Raises:\n"
        "    TypeError: If data is not a bytes-like object\n",
    .line = 180,
};

PyObject* decoder_format(Call& c) {
    Ref keep;
    DecoderState* s = decoder_state(c.arg(0), keep);
    // Needs no busy check: the string is set before the state is attached and not changed
    // afterwards.
    return s ? Py_NewRef(s->format.get()) : nullptr;
}
// Reading does not clear the list, so each call returns the earlier triggers again.
PyObject* decoder_triggers(Call& c) {
    Ref keep;
    fl::Held<DecoderState> s(decoder_state(c.arg(0), keep), keep, "EvtDecoder");
    return s ? fl::triggers_array(c.globals, s->dec.triggers).release() : nullptr;
}
PyObject* decoder_counts(Call& c) {
    Ref keep;
    fl::Held<DecoderState> s(decoder_state(c.arg(0), keep), keep, "EvtDecoder");
    return s ? counts_dict(s->dec.counts).release() : nullptr;
}
PyObject* decoder_pending(Call& c) {
    Ref keep;
    fl::Held<DecoderState> s(decoder_state(c.arg(0), keep), keep, "EvtDecoder");
    // Copies the bytes, so the result stays as it is when the next decode() changes `carry`; it is
    // empty between whole words.
    return s ? PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s->carry), static_cast<Py_ssize_t>(s->ncarry))
             : nullptr;
}

const FuncDef decoder_format_def = fl::getter(
    "format", "EvtDecoder.format", "The event encoding: 'evt2', 'evt2.1' or 'evt3'.\n", "str", decoder_format, 190);
const FuncDef decoder_triggers_def = fl::getter("triggers", "EvtDecoder.triggers",
                                                "The external triggers decoded so far (TRIGGER_DTYPE: t, id, p).\n",
                                                "np.ndarray", decoder_triggers, 191);
const FuncDef decoder_counts_def = fl::getter(
    "counts", "EvtDecoder.counts",
    "What was dropped or skipped so far (the keys of "
    "RawReader.counts; partial_word stays 0, the partial word is `pending`).\n",
    "Dict[str, int]", decoder_counts, 192);
const FuncDef decoder_pending_def = fl::getter("pending", "EvtDecoder.pending",
                                               "The bytes of the partial word held for the next decode().\n", "bytes",
                                               decoder_pending, 193);

const char decoder_doc[] =
    "EvtDecoder(format, *, evt21_halves=False)\n"
    "\n"
    "A resumable decoder of EVT 2.0, EVT 2.1 or EVT 3.0 bytes, for live streams: decode(data)\n"
    "returns the events of the complete words; the state and a partial word carry over, so\n"
    "every way of cutting a stream gives the same events. One thread at a time may use a\n"
    "decoder.\n";

// ---------------------------------------------------------------------------------------------
}  // namespace
