// orvane.telemetry: a small telemetry context owner and record reader, so
// objects can be attached to a context and their probes read back.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <climits>
#include <cstdlib>
#include <new>

#include "ov_tlm/ov_tlm_core.h"

namespace {

// Any PyCapsule_GetPointer on the capsule from `_capsule` must pass exactly this name, or it
// fails.
constexpr const char* CAPSULE_NAME = "orvane.telemetry.ov_tlm";
// Upper bound on ring records: 2^24 records of 16 bytes each is 256 MiB of record storage.
constexpr Py_ssize_t MAX_CAPACITY = Py_ssize_t(1) << 24;

// PyType_GenericNew zero-fills the object, so ctx and ring stay null and reading 0 until tel_init
// succeeds; free_context returns them to null.
struct TelemetryObject {
    PyObject_HEAD
    ov_tlm* ctx;
    ov_tlm_ring_t* ring;
    int reading;  // set while read() builds its list
};

// Works on a partly built object: a null ring skips its records, and free(nullptr) does nothing.
// Nulling the pointers makes a later ctx_of report the object as uninitialised.
void free_context(TelemetryObject* t) {
    if (t->ring) std::free(t->ring->records);
    std::free(t->ring);
    std::free(t->ctx);
    t->ring = nullptr;
    t->ctx = nullptr;
}

// An integer argument or attribute value at its full width: *ok is false
// when it lies outside [lo, hi] (no wrapping, no narrowing first).  Returns
// -1 with the exception of a value that is not an integer.
int full_width_int(PyObject* v, long long lo, unsigned long long hi, unsigned long long* out, bool* ok) {
    // Accepts any object with __index__, which may run Python code, so callers re-fetch the
    // context afterwards.
    PyObject* i = PyNumber_Index(v);
    if (!i) return -1;
    int overflow = 0;
    long long s = PyLong_AsLongLongAndOverflow(i, &overflow);
    // A real -1 and a conversion failure both return -1; only a pending error tells them apart.
    if (s == -1 && !overflow && PyErr_Occurred()) {
        Py_DECREF(i);
        return -1;
    }
    *ok = false;
    // Inside long long range, ok needs s >= lo and, for non-negative s, s <= hi. With the negative
    // overflow case, ok stays false.
    if (!overflow) {
        *ok = s >= lo && (s < 0 || (unsigned long long)s <= hi);
        *out = (unsigned long long)s;
    } else if (overflow > 0 && hi > (unsigned long long)LLONG_MAX) {
        // Positive overflow is retried as unsigned only when hi exceeds LLONG_MAX. 2**64 fails
        // here, its error is cleared and ok stays false, so the caller raises ValueError rather
        // than wrapping.
        unsigned long long u = PyLong_AsUnsignedLongLong(i);
        if (u == (unsigned long long)-1 && PyErr_Occurred()) PyErr_Clear();  // beyond 64 bits
        else *ok = u <= hi;
        *out = u;
    }
    Py_DECREF(i);
    return 0;
}

const char CAPACITY_MSG[] = "capacity must be 0 or a power of two up to 2^24";

// Capacity defaults to 4096. 0 passes the power-of-two test (0 & -1 == 0) and makes every emit
// count as dropped. For example, 4096 & 4095 == 0 is accepted and 3000 & 2999 != 0 is refused.
int tel_init(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"capacity", nullptr};
    PyObject* cap_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O", (char**)kwlist, &cap_obj)) return -1;
    unsigned long long cap = 4096;
    bool ok = true;
    // Negative or oversized values set ok false instead of wrapping, so -1 gives ValueError and
    // never a huge capacity.
    if (cap_obj && full_width_int(cap_obj, 0, (unsigned long long)MAX_CAPACITY, &cap, &ok) < 0) return -1;
    if (!ok || (cap & (cap - 1)) != 0) {
        PyErr_SetString(PyExc_ValueError, CAPACITY_MSG);
        return -1;
    }
    TelemetryObject* t = (TelemetryObject*)self;
    // A second __init__ is refused, which leaves the existing context and ring in place.
    if (t->ctx) {
        PyErr_SetString(PyExc_RuntimeError, "Telemetry is already initialised");
        return -1;
    }
    t->ctx = (ov_tlm*)std::calloc(1, sizeof(ov_tlm));
    // The 64-byte alignment puts head, tail and dropped (offsets 64, 128, 192) on separate cache
    // lines. sizeof(ov_tlm_ring_t) is 256, a multiple of 64, as aligned_alloc requires.
    t->ring = (ov_tlm_ring_t*)std::aligned_alloc(64, sizeof(ov_tlm_ring_t));
    ov_tlm_record_t* rec = cap ? (ov_tlm_record_t*)std::calloc((size_t)cap, sizeof(ov_tlm_record_t)) : nullptr;
    // aligned_alloc memory is uninitialised, so records is nulled before free_context. Otherwise
    // free_context would free a garbage pointer. rec is freed here because the ring does not hold
    // it yet.
    if (!t->ctx || !t->ring || (cap && !rec)) {
        std::free(rec);
        if (t->ring) t->ring->records = nullptr;
        free_context(t);
        PyErr_NoMemory();
        return -1;
    }
    // Zeroes producer, head, tail and dropped, so the ring starts empty and unclaimed.
    std::memset(t->ring, 0, sizeof(ov_tlm_ring_t));
    t->ring->records = rec;
    t->ring->capacity = (uint64_t)cap;
    // head & mask picks the slot. A zero mask for capacity 0 is never used, because ov_tlm_emit
    // drops before indexing.
    t->ring->mask = cap ? (uint64_t)cap - 1 : 0;
    t->ctx->ring = t->ring;
    return 0;
}

void tel_dealloc(PyObject* self) {
    free_context((TelemetryObject*)self);
    Py_TYPE(self)->tp_free(self);
}

// Every accessor goes through here, so use before a successful __init__ raises RuntimeError
// instead of dereferencing null.
ov_tlm* ctx_of(PyObject* self) {
    ov_tlm* c = ((TelemetryObject*)self)->ctx;
    if (!c) PyErr_SetString(PyExc_RuntimeError, "Telemetry is not initialised");
    return c;
}

// Drops the Telemetry reference that tel_capsule stored as the capsule context.
void capsule_release(PyObject* cap) { Py_XDECREF((PyObject*)PyCapsule_GetContext(cap)); }

// The capsule keeps its Telemetry object, hence the context, alive.
PyObject* tel_capsule(PyObject* self, void*) {
    ov_tlm* c = ctx_of(self);
    if (!c) return nullptr;
    PyObject* cap = PyCapsule_New(c, CAPSULE_NAME, capsule_release);
    if (!cap) return nullptr;
    // The reference is taken before SetContext. On failure it is released by hand, because the
    // capsule's destructor then finds no context to release.
    Py_INCREF(self);
    if (PyCapsule_SetContext(cap, self) < 0) {
        Py_DECREF(self);
        Py_DECREF(cap);
        return nullptr;
    }
    return cap;
}

PyObject* tel_probe_count(PyObject* self, void*) {
    ov_tlm* c = ctx_of(self);
    return c ? PyLong_FromUnsignedLong(c->probe_count) : nullptr;
}

// Relaxed atomic load, because a producer thread may be incrementing dropped at the same time.
PyObject* tel_dropped(PyObject* self, void*) {
    ov_tlm* c = ctx_of(self);
    return c ? PyLong_FromUnsignedLongLong(__atomic_load_n(&c->ring->dropped, __ATOMIC_RELAXED)) : nullptr;
}

PyObject* tel_get_stamp(PyObject* self, void*) {
    ov_tlm* c = ctx_of(self);
    return c ? PyLong_FromUnsignedLongLong(c->stamp) : nullptr;
}

int tel_set_stamp(PyObject* self, PyObject* v, void*) {
    ov_tlm* c = ctx_of(self);
    if (!c) return -1;
    // A null value means deletion, which is refused.
    if (!v) {
        PyErr_SetString(PyExc_TypeError, "cannot delete attribute");
        return -1;
    }
    // The whole 64-bit word, never a value taken modulo 2^64.
    unsigned long long s = 0;
    bool ok = false;
    if (full_width_int(v, 0, ULLONG_MAX, &s, &ok) < 0) return -1;
    if (!ok) {
        PyErr_Format(PyExc_ValueError, "stamp must be in [0, %llu], got %S", ULLONG_MAX, v);
        return -1;
    }
    // Converting the value may have run a caller's __index__.
    c = ctx_of(self);
    if (!c) return -1;
    c->stamp = s;
    return 0;
}

// The count is clamped to the table size. strnlen copes with a name that fills all 32 bytes
// without a terminator.
PyObject* tel_probe_names(PyObject* self, PyObject*) {
    ov_tlm* c = ctx_of(self);
    if (!c) return nullptr;
    uint32_t n = c->probe_count < OV_TLM_MAX_PROBES ? c->probe_count : OV_TLM_MAX_PROBES;
    PyObject* list = PyList_New(n);
    for (uint32_t i = 0; list && i < n; ++i) {
        PyObject* s = PyUnicode_FromStringAndSize(c->probes[i].name, strnlen(c->probes[i].name, OV_TLM_NAME_LEN));
        if (!s) {
            // Py_CLEAR releases the partly filled list; its remaining null slots are allowed at
            // deallocation.
            Py_CLEAR(list);
            break;
        }
        PyList_SET_ITEM(list, i, s);
    }
    return list;
}

// Looks up a name by comparing up to 32 bytes. The length test makes any name of 32 or more bytes
// unmatched.
PyObject* tel_probe_id(PyObject* self, PyObject* name) {
    ov_tlm* c = ctx_of(self);
    if (!c) return nullptr;
    const char* s = PyUnicode_AsUTF8(name);
    if (!s) return nullptr;
    uint32_t n = c->probe_count < OV_TLM_MAX_PROBES ? c->probe_count : OV_TLM_MAX_PROBES;
    for (uint32_t i = 0; i < n; ++i)
        if (strncmp(c->probes[i].name, s, OV_TLM_NAME_LEN) == 0 && std::strlen(s) < (size_t)OV_TLM_NAME_LEN)
            return PyLong_FromUnsignedLong(i);
    PyErr_SetObject(PyExc_KeyError, name);
    return nullptr;
}

PyObject* tel_emitted(PyObject* self, PyObject* id) {
    ov_tlm* c = ctx_of(self);
    if (!c) return nullptr;
    // The id is compared at its full width: 2**32 + 1 is no probe, never probe 1.
    unsigned long long i = 0;
    bool ok = false;
    // hi is 63, so negatives and anything beyond the table set ok false. The id is then also
    // checked against the registered count.
    if (full_width_int(id, 0, OV_TLM_MAX_PROBES - 1, &i, &ok) < 0) return nullptr;
    c = ctx_of(self);  // __index__ may have run Python code
    if (!c) return nullptr;
    if (!ok || i >= (c->probe_count < OV_TLM_MAX_PROBES ? c->probe_count : (uint32_t)OV_TLM_MAX_PROBES)) {
        PyErr_SetString(PyExc_IndexError, "no probe with that id");
        return nullptr;
    }
    return PyLong_FromUnsignedLongLong(c->probes[i].emitted);
}

// The acquire load of head pairs with ov_tlm_emit's release store, so the records below head are
// complete. Only this reader writes tail, so it is read plainly. For example, with head=10, tail=4
// and max=3, records 4..6 are returned and tail becomes 7.
PyObject* read_records(ov_tlm_ring_t* r, Py_ssize_t max) {
    uint64_t head = __atomic_load_n(&r->head, __ATOMIC_ACQUIRE);
    uint64_t tail = r->tail;
    uint64_t avail = head - tail;
    if (max >= 0 && (uint64_t)max < avail) avail = (uint64_t)max;
    PyObject* list = PyList_New((Py_ssize_t)avail);
    if (!list) return nullptr;
    for (uint64_t k = 0; k < avail; ++k) {
        const ov_tlm_record_t& rec = r->records[(tail + k) & r->mask];
        PyObject* t = Py_BuildValue("(Kdi)", (unsigned long long)rec.stamp, (double)rec.value, (int)rec.probe);
        if (!t) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, (Py_ssize_t)k, t);
    }
    // The tail moves only after every tuple is built. A failed build leaves the records in the
    // ring, and the producer cannot overwrite slots still being read.
    __atomic_store_n(&r->tail, tail + avail, __ATOMIC_RELEASE);
    return list;
}

// Drains up to max records (all when max < 0) as (stamp, value, probe) tuples.
// The ring has one consumer: building the tuples can run a finalizer (or let
// another thread in) that reads again, which would hand the same records out
// twice and then move the tail back, so a read started meanwhile is refused.
PyObject* tel_read(PyObject* self, PyObject* args) {
    ov_tlm* c = ctx_of(self);
    if (!c) return nullptr;
    Py_ssize_t max = -1;
    if (!PyArg_ParseTuple(args, "|n", &max)) return nullptr;
    TelemetryObject* t = (TelemetryObject*)self;
    if (t->reading) {
        PyErr_SetString(PyExc_RuntimeError, "Telemetry.read is already in progress");
        return nullptr;
    }
    // The flag is cleared whatever read_records returns, so a failed read does not block later
    // ones.
    t->reading = 1;
    PyObject* res = read_records(c->ring, max);
    t->reading = 0;
    return res;
}

PyMethodDef tel_methods[] = {
    {"probe_names", tel_probe_names, METH_NOARGS, "probe_names() -> list\n\nNames of the registered probes, by id."},
    {"probe_id", tel_probe_id, METH_O, "probe_id(name) -> int\n\nId of the probe of that name (KeyError if none)."},
    {"emitted", tel_emitted, METH_O, "emitted(id) -> int\n\nRecords the probe has written into the ring."},
    {"read", tel_read, METH_VARARGS,
     "read([max]) -> list\n\nDrain up to max records (all by default) as (stamp, value, probe_id) tuples."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef tel_getset[] = {
    {"_capsule", tel_capsule, nullptr, "The context as a capsule named \"orvane.telemetry.ov_tlm\".", nullptr},
    {"probe_count", tel_probe_count, nullptr, "Number of registered probes.", nullptr},
    {"dropped", tel_dropped, nullptr, "Records refused because the ring was full.", nullptr},
    {"stamp", tel_get_stamp, tel_set_stamp, "The stamp word copied into every record.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Zero-initialised here and filled in by PyInit_telemetry before PyType_Ready.
PyTypeObject TelemetryType = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyModuleDef tel_module = {PyModuleDef_HEAD_INIT, "telemetry",
                          "Telemetry context and probe-record reader.\n\n"
                          "Example:\n"
                          "    from orvane import agc, telemetry\n"
                          "    t = telemetry.Telemetry(4096)\n"
                          "    a = agc.AGC(); a.set_telemetry(t, 'rx.agc')\n"
                          "    ...; records = t.read()   # [(stamp, value, probe_id), ...]\n",
                          -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_telemetry(void) {
    TelemetryType.tp_name = "orvane.telemetry.Telemetry";
    TelemetryType.tp_basicsize = sizeof(TelemetryObject);
    TelemetryType.tp_flags = Py_TPFLAGS_DEFAULT;
    TelemetryType.tp_doc =
        "Telemetry(capacity=4096)\n\nOwns a telemetry context with a ring of `capacity` records (0 or a power\n"
        "of two; 0 drops every record). Pass it to set_telemetry() of an object.";
    TelemetryType.tp_new = PyType_GenericNew;
    TelemetryType.tp_init = tel_init;
    TelemetryType.tp_dealloc = tel_dealloc;
    TelemetryType.tp_methods = tel_methods;
    TelemetryType.tp_getset = tel_getset;
    if (PyType_Ready(&TelemetryType) < 0) return nullptr;
    PyObject* m = PyModule_Create(&tel_module);
    if (!m) return nullptr;
    // PyModule_AddObject steals the reference only on success, hence the INCREF first and the
    // DECREF on failure.
    Py_INCREF(&TelemetryType);
    if (PyModule_AddObject(m, "Telemetry", (PyObject*)&TelemetryType) < 0) {
        Py_DECREF(&TelemetryType);
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
