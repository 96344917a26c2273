// The shared binding layer (see ov_bind.h).
#define OV_BIND_IMPL
// NumPy's header defines an import helper that we replace with our own.
#pragma GCC diagnostic ignored "-Wunused-function"
#include "runtime/ov_bind.h"

#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

// ---- start-up ---------------------------------------------------------------
// The NumPy array interface, imported by hand so that the accepted ABI can be
// tied to the headers this module was compiled with.
static int ov_import_numpy() {
    PyObject* mod = PyImport_ImportModule("numpy._core._multiarray_umath");
    // Only a missing module falls back to the older 1.x location of the same extension; any other
    // import error is passed on as it is.
    if (mod == nullptr && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        mod = PyImport_ImportModule("numpy.core._multiarray_umath");
    }
    if (mod == nullptr) return -1;
    PyObject* cap = PyObject_GetAttrString(mod, "_ARRAY_API");
    Py_DECREF(mod);
    if (cap == nullptr) return -1;
    // The table is read only from an exact capsule; a subclass or any other object under that name
    // is refused with RuntimeError.
    if (!PyCapsule_CheckExact(cap)) {
        Py_DECREF(cap);
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not a capsule");
        return -1;
    }
    // With a null name, PyCapsule_GetPointer accepts only a capsule created without a name. The
    // capsule reference is dropped right after, and the raw pointer is kept.
    void* api = PyCapsule_GetPointer(cap, nullptr);
    Py_DECREF(cap);
    if (api == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is NULL");
        return -1;
    }
    // The table is installed before the version queries because the API calls below are looked up
    // through it. Each failed check afterwards resets it to null, so it stays set only when every
    // check has passed.
    ov_ARRAY_API = (void**)api;
    unsigned abi = PyArray_GetNDArrayCVersion();
    // Headers older than NumPy 2 describe the 1.x array layout only: a 2.x ABI
    // would be mis-read, so they accept exactly their own ABI.
    bool abi_ok = abi <= 0x2000000u && (NPY_ABI_VERSION >= 0x2000000 ? true : abi == (unsigned)NPY_ABI_VERSION);
    if (!abi_ok) {
        PyErr_Format(PyExc_RuntimeError, "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                     (unsigned)NPY_ABI_VERSION, abi);
        ov_ARRAY_API = nullptr;
        return -1;
    }
    unsigned feat = PyArray_GetNDArrayCFeatureVersion();
    // Feature versions below 16 are refused. The error text shows the reported value in hex.
    if (feat < 16) {
        PyErr_Format(PyExc_RuntimeError, "module needs NumPy C-API feature version 16 (1.23) or later, got 0x%x", feat);
        ov_ARRAY_API = nullptr;
        return -1;
    }
    // Array data is read and written in native order, and the output check below insists on
    // unswapped arrays, so only a little-endian NumPy is accepted.
    if (PyArray_GetEndianness() != NPY_CPU_LITTLE) {
        PyErr_SetString(PyExc_RuntimeError, "NumPy reports a byte order other than little-endian");
        ov_ARRAY_API = nullptr;
        return -1;
    }
    return 0;
}

PyObject* ov_module_init(PyModuleDef* def, ov_type* const* types, size_t ntypes) {
    // PyErr_Print writes the underlying import error to stderr and clears it. The caller then sees
    // only this ImportError.
    if (ov_import_numpy() < 0) {
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
        return nullptr;
    }
    // All types are readied before the module exists, so a failure returns null with no half-built
    // module. A type's own ready hook, when set, replaces PyType_Ready.
    for (size_t i = 0; i < ntypes; ++i) {
        ov_type* t = types[i];
        if ((t->ops.ready ? t->ops.ready(&t->tp) : PyType_Ready(&t->tp)) < 0) return nullptr;
    }
    PyObject* m = PyModule_Create2(def, 1013);
    if (m == nullptr) return nullptr;
    // Each type is added under the part of tp_name after its last dot, so "pkg.mod.Foo" becomes
    // "Foo". PyModule_AddObject takes the reference only on success, which is why it is increfed
    // first and released again on failure.
    for (size_t i = 0; i < ntypes; ++i) {
        const char* full = types[i]->tp.tp_name;
        const char* dot = std::strrchr(full, '.');
        Py_INCREF(&types[i]->tp);
        if (PyModule_AddObject(m, dot ? dot + 1 : full, (PyObject*)&types[i]->tp) < 0) {
            Py_DECREF(&types[i]->tp);
            // Types added before the failure are released with the module.
            Py_DECREF(m);
            return nullptr;
        }
    }
    return m;
}

// ---- wrapper lifecycle ------------------------------------------------------------
static inline const ov_ops& ops_of(PyObject* self) { return reinterpret_cast<ov_type*>(Py_TYPE(self))->ops; }

// The message is chosen by comparing the recorded owner thread with the current one. The return
// value is always -1, so callers can return it directly.
static int busy_error(const ov_object* o) {
    // Code run by the holding call itself (a finalizer, a caller's hook) is
    // told so, rather than blamed on a thread that does not exist.
    PyErr_SetString(PyExc_RuntimeError, o->owner == PyThread_get_thread_ident()
                                            ? "object is in use by a call in progress"
                                            : "object is in use by another thread");
    return -1;
}

// Frees the record and drops the telemetry reference.
static void ov_clear(PyObject* self) {
    // The record pointer is cleared before destroy runs, and the references are dropped last with
    // Py_CLEAR. Any code their release runs therefore finds a wrapper with no record and no
    // context. Calling this a second time does nothing.
    ov_object* o = (ov_object*)self;
    void* st = o->state;
    o->state = nullptr;
    // The context is owned by the capsule in tlm_ref, so the raw pointer is cleared before that
    // capsule can be released.
    o->tlm = nullptr;
    if (st) ops_of(self).destroy(st);
    Py_CLEAR(o->tlm_ref);
    Py_CLEAR(o->tlm_prefix);
}

static PyObject* ov_tp_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self) {
        ov_object* o = (ov_object*)self;
        o->state = nullptr;
        o->tlm_ref = nullptr;
        o->tlm = nullptr;
        o->busy = 0;
        o->owner = 0;
        o->tlm_prefix = nullptr;
        // A new wrapper has no record until tp_init succeeds. Decimation 1 is what a telemetry
        // re-attach falls back to when none was ever set.
        o->tlm_decim = 1;
    }
    return self;
}

// The result of make decides what happens. -1 (a parse failure) keeps the old record. 0 installs
// rec. Any other value, such as the -2 from ov_made, discards the old record and leaves none, so
// later calls raise "destroyed".
static int ov_tp_init(PyObject* self, PyObject* args, PyObject* kw) {
    ov_object* o = (ov_object*)self;
    if (o->busy) return busy_error(o);
    void* rec = nullptr;
    int rc = ops_of(self).make(args, kw, &rec);
    if (rc == -1) return -1;  // parsing failed: the old record stays
    // make may have run Python code that started a call holding this object. Its new record is
    // destroyed, and the record in use is left alone.
    if (o->busy) {  // the parser ran Python code that started a call on us
        if (rec) ops_of(self).destroy(rec);
        return busy_error(o);
    }
    ov_clear(self);
    o->state = rc == 0 ? rec : nullptr;
    return o->state ? 0 : -1;
}

static void ov_tp_dealloc(PyObject* self) {
    ov_clear(self);
    Py_TYPE(self)->tp_free(self);
}

// The type object is zeroed and given refcount 1, as a static type needs. With only the default
// flags, the type has no GC support and cannot be subclassed.
void ov_type_setup(ov_type* t, const char* name, const char* doc, PyMethodDef* methods,
                   PyGetSetDef* getset, const ov_ops& ops) {
    PyTypeObject* tp = &t->tp;
    std::memset(tp, 0, sizeof *tp);
    Py_SET_REFCNT((PyObject*)tp, 1);
    tp->tp_name = name;
    tp->tp_basicsize = sizeof(ov_object);
    tp->tp_itemsize = 0;
    tp->tp_flags = Py_TPFLAGS_DEFAULT;
    tp->tp_doc = doc;
    tp->tp_methods = methods;
    tp->tp_getset = getset;
    tp->tp_init = ov_tp_init;
    tp->tp_new = ov_tp_new;
    tp->tp_dealloc = ov_tp_dealloc;
    t->ops = ops;
}

// This is the make convention: 0 with a record, or -2 with MemoryError. Using -2 rather than -1
// makes tp_init drop the old record instead of keeping it.
int ov_made(void* rec, const char* create_name, void** out) {
    *out = rec;
    if (rec) return 0;
    PyErr_Format(PyExc_MemoryError, "%s returned NULL", create_name);
    return -2;
}

// Same convention as ov_made, but a null record means the create call refused its parameters,
// reported as the given ValueError.
int ov_made_or_value_error(void* rec, const char* msg, void** out) {
    *out = rec;
    if (rec) return 0;
    PyErr_SetString(PyExc_ValueError, msg);
    return -2;
}

// This fetches the record without marking the object busy. Callers that run Python code after it
// (argument parsing, attribute lookups) call it again before touching the record.
void* ov_guard(PyObject* self) {
    ov_object* o = (ov_object*)self;
    if (o->state == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "destroyed");
        return nullptr;
    }
    if (o->busy) {
        busy_error(o);
        return nullptr;
    }
    return o->state;
}

// On a guard failure the object is not marked and the guard's error stays set. Otherwise busy and
// owner are set until release.
ov_hold::ov_hold(PyObject* self) {
    if (!ov_guard(self)) return;
    o = (ov_object*)self;
    o->busy = 1;
    o->owner = PyThread_get_thread_ident();
}

// The telemetry ring is claimed at most once per hold, and only when a context is attached. A ring
// claimed by another thread fails the call before the core runs.
bool ov_hold::produce() {
    if (ring || !o->tlm) return true;
    if (!ov_tlm_claim(o->tlm)) {
        PyErr_SetString(PyExc_RuntimeError, "telemetry context is in use by another thread");
        return false;
    }
    ring = o->tlm;
    return true;
}

// The ring is unclaimed before busy is cleared. A second call does nothing, since ring and o are
// null after the first.
void ov_hold::release() {
    if (ring) ov_tlm_unclaim(ring);
    ring = nullptr;
    if (o) {
        o->busy = 0;
        o->owner = 0;
    }
    o = nullptr;
}

int ov_u64_arg(PyObject* obj, void* dst) {
    // As an O& converter this returns 1 on success and 0 on failure. Any object with __index__ is
    // accepted. PyLong_AsUnsignedLongLong raises OverflowError for a negative value or one above
    // 2^64-1.
    PyObject* i = PyNumber_Index(obj);
    if (!i) return 0;
    unsigned long long v = PyLong_AsUnsignedLongLong(i);
    Py_DECREF(i);
    if (v == (unsigned long long)-1 && PyErr_Occurred()) return 0;
    *(uint64_t*)dst = (uint64_t)v;
    return 1;
}

int ov_u32_arg(PyObject* obj, void* dst) {
    uint64_t v;
    if (!ov_u64_arg(obj, &v)) return 0;
    // Values above 2^32-1 raise OverflowError instead of being truncated; 2^32 would otherwise
    // become 0.
    if (v > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to a 32-bit count");
        return 0;
    }
    *(uint32_t*)dst = (uint32_t)v;
    return 1;
}

int ov_arg_error(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    // Messages longer than 511 characters are cut off.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    PyErr_SetString(PyExc_ValueError, buf);
    return -1;
}

int ov_iarg_conv(PyObject* obj, void* dst) {
    ov_iarg* a = (ov_iarg*)dst;
    PyObject* i = PyNumber_Index(obj);
    if (!i) return 0;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i, &overflow);
    // A result of -1 with no overflow is either a real -1 or an error, and only PyErr_Occurred can
    // tell them apart.
    if (v == -1 && !overflow && PyErr_Occurred()) {
        Py_DECREF(i);
        return 0;
    }
    // Values beyond the range of long long are reported with the same range message as any other.
    // For example, lo 0, hi 1 and value 2 give "x must be in [0, 1], got 2".
    if (overflow || v < a->lo || v > a->hi) {
        PyErr_Format(PyExc_ValueError, "%s must be in [%lld, %lld], got %S", a->name, a->lo, a->hi, i);
        Py_DECREF(i);
        return 0;
    }
    Py_DECREF(i);
    a->v = v;
    return 1;
}

int ov_uarg_conv(PyObject* obj, void* dst) {
    ov_uarg* a = (ov_uarg*)dst;
    PyObject* i = PyNumber_Index(obj);
    if (!i) return 0;
    const unsigned long long v = PyLong_AsUnsignedLongLong(i);
    // Negative values and values above 2^64-1 both come back as -1 with OverflowError. Only that
    // error is turned into the range message; any other error fails as it is.
    const bool wide = v == (unsigned long long)-1 && PyErr_Occurred();
    if (wide && !PyErr_ExceptionMatches(PyExc_OverflowError)) {
        Py_DECREF(i);
        return 0;
    }
    // Clears the OverflowError turned into the range message below; with no error set this does
    // nothing.
    PyErr_Clear();
    if (wide || v < a->lo || v > a->hi) {
        PyErr_Format(PyExc_ValueError, "%s must be in [%llu, %llu], got %S", a->name, (unsigned long long)a->lo,
                     (unsigned long long)a->hi, i);
        Py_DECREF(i);
        return 0;
    }
    Py_DECREF(i);
    a->v = v;
    return 1;
}

int ov_darg_check(const char* name, double v, double lo, double hi, unsigned flags) {
    // Each flag makes one bound strict. With OV_LO_OPEN and lo 0, v 0 fails and the message shows
    // "(0, ...".
    bool lo_ok = (flags & OV_LO_OPEN) ? v > lo : v >= lo;
    bool hi_ok = (flags & OV_HI_OPEN) ? v < hi : v <= hi;
    if (lo_ok && hi_ok) return 0;  // NaN fails both
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s must be in %c%.9g, %.9g%c, got %.9g", name,
                  (flags & OV_LO_OPEN) ? '(' : '[', lo, hi, (flags & OV_HI_OPEN) ? ')' : ']', v);
    PyErr_SetString(PyExc_ValueError, buf);
    return -1;
}

int ov_darg_conv(PyObject* obj, void* dst) {
    ov_darg* a = (ov_darg*)dst;
    // PyFloat_AsDouble also accepts objects with __float__ or __index__. An int too large for a
    // double raises OverflowError, which is reported below as out of range.
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) {
        // An integer beyond the float range is out of range too, named as any other.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return 0;
        PyErr_Clear();
        char lo[40], hi[40];
        std::snprintf(lo, sizeof lo, "%.9g", a->lo);
        std::snprintf(hi, sizeof hi, "%.9g", a->hi);
        PyErr_Format(PyExc_ValueError, "%s must be in %c%s, %s%c, got %S", a->name, (a->flags & OV_LO_OPEN) ? '(' : '[',
                     lo, hi, (a->flags & OV_HI_OPEN) ? ')' : ']', obj);
        return 0;
    }
    if (ov_darg_check(a->name, v, a->lo, a->hi, a->flags) < 0) return 0;
    a->v = v;
    return 1;
}

int ov_enum(const char* s, const char* arg, const char* const* words) {
    // words must end with a null pointer. The result is the index of the first exact match.
    for (int i = 0; words[i]; ++i)
        if (std::strcmp(s, words[i]) == 0) return i;
    PyObject* list = PyUnicode_FromString("");
    for (int i = 0; list && words[i]; ++i) {
        // For words {"a", "b"}, the list is built as "a", then "a", "b", giving: mode must be one
        // of "a", "b", got 'c'. If an allocation fails, its MemoryError stays set and -1 is still
        // returned.
        PyObject* next = PyUnicode_FromFormat(i ? "%U, \"%s\"" : "%U\"%s\"", list, words[i]);
        Py_DECREF(list);
        list = next;
    }
    if (list) {
        PyErr_Format(PyExc_ValueError, "%s must be one of %U, got '%s'", arg, list, s);
        Py_DECREF(list);
    }
    return -1;
}

// ---- shared methods ------------------------------------------------------------------
PyObject* ov_m_destroy(PyObject* self, PyObject*) {
    // Destroy is refused while a call holds the object. Otherwise the record is freed, later calls
    // raise "destroyed", and destroying twice is harmless.
    if (((ov_object*)self)->busy) {
        busy_error((ov_object*)self);
        return nullptr;
    }
    ov_clear(self);
    Py_RETURN_NONE;
}

PyObject* ov_m_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

// Leaving a with-block destroys the record. Returning None does not suppress an exception raised
// in the block.
PyObject* ov_m_exit(PyObject* self, PyObject*) { return ov_m_destroy(self, nullptr); }

// This uses only the guard, so the object is not marked busy while reset runs.
PyObject* ov_m_reset(PyObject* self, PyObject*) {
    void* st = ov_guard(self);
    if (!st) return nullptr;
    ops_of(self).reset(st);
    Py_RETURN_NONE;
}

PyObject* ov_m_state_bytes(PyObject* self, PyObject*) {
    void* st = ov_guard(self);
    if (!st) return nullptr;
    return PyLong_FromSize_t(ops_of(self).state_bytes(st));
}

PyObject* ov_m_get_state(PyObject* self, PyObject*) {
    // Held across the allocation of the bytes, which is sized by the record.
    ov_hold h(self);
    if (!h) return nullptr;
    size_t n = ops_of(self).state_bytes(h.state());
    // A size beyond what a bytes object can describe is reported as out of memory.
    if (n > (size_t)PY_SSIZE_T_MAX) return PyErr_NoMemory();
    PyObject* b = PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)n);
    if (!b) return nullptr;
    // The record wrote its own size in state_bytes, and get_state fills exactly the buffer sized
    // from it.
    ops_of(self).get_state(h.state(), (uint8_t*)PyBytes_AS_STRING(b));
    return b;
}

PyObject* ov_m_set_state(PyObject* self, PyObject* blob) {
    void* st = ov_guard(self);
    if (!st) return nullptr;
    if (!PyBytes_Check(blob)) {
        PyErr_SetString(PyExc_TypeError, "set_state expects bytes");
        return nullptr;
    }
    size_t len = (size_t)PyBytes_GET_SIZE(blob);
    // The blob must have exactly the length the record reports, before the record's own check sees
    // it.
    if (len != ops_of(self).state_bytes(st)) {
        PyErr_SetString(PyExc_ValueError, "state blob size mismatch");
        return nullptr;
    }
    if (ops_of(self).set_state(st, (const uint8_t*)PyBytes_AS_STRING(blob), len) != 0) {
        PyErr_SetString(PyExc_ValueError, "set_state rejected the blob");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The part of a context that registration writes: the probe table.
namespace {
// This is a full copy of a context's probe slots and count, so a refused registration can be
// rolled back. A null context makes save and restore do nothing.
struct probe_table {
    ov_tlm* ctx = nullptr;
    uint32_t count = 0;
    ov_tlm_probe_t probes[OV_TLM_MAX_PROBES];
    void save(ov_tlm* c) {
        ctx = c;
        if (!c) return;
        count = c->probe_count;
        std::memcpy(probes, c->probes, sizeof probes);
    }
    void restore() const {
        if (!ctx) return;
        std::memcpy(ctx->probes, probes, sizeof probes);
        ctx->probe_count = count;
    }
};
}  // namespace

PyObject* ov_m_set_telemetry(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    // tlm may be None to detach. prefix is a required string; decim is optional, defaults to 1 and
    // must fit in 32 bits.
    static const char* kwlist[] = {"tlm", "prefix", "decim", nullptr};
    PyObject* tlm = nullptr;
    const char* prefix = nullptr;
    // A decimation beyond 32 bits raises instead of wrapping to a small one.
    uint32_t decim = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "Os|O&", (char**)kwlist, &tlm, &prefix, ov_u32_arg, &decim))
        return nullptr;
    ov_tlm* ctx = nullptr;
    PyObject* keep = nullptr;  // the capsule that owns the context
    PyObject* name = nullptr;  // the prefix kept for a later refusal to re-attach with
    if (tlm != Py_None) {
        // This accepts the context capsule itself or any object whose _capsule attribute holds it.
        // PyCapsule_GetPointer refuses a capsule with another name.
        PyObject* cap = PyCapsule_CheckExact(tlm) ? Py_NewRef(tlm) : PyObject_GetAttrString(tlm, "_capsule");
        if (!cap) return nullptr;
        ctx = (ov_tlm*)PyCapsule_GetPointer(cap, "orvane.telemetry.ov_tlm");
        if (!ctx) {
            Py_DECREF(cap);
            return nullptr;
        }
        keep = cap;
        // The prefix is kept as bytes so a later refusal can re-attach under the same names.
        name = PyBytes_FromString(prefix);
        if (!name) {
            Py_DECREF(keep);
            return nullptr;
        }
    }
    // Fetching _capsule (or an allocation) may have run Python code that
    // destroyed this object.
    void* st = ov_guard(self);
    if (!st) {
        Py_XDECREF(keep);
        Py_XDECREF(name);
        return nullptr;
    }
    ov_object* o = (ov_object*)self;
    ov_tlm* old = o->tlm;
    // Registration writes the contexts' probe slots, which a call emitting
    // into the same ring from another thread reads and writes: the new
    // context, and (when attaching) the old one, which a refusal re-attaches
    // to.  A detach registers nothing.
    ov_tlm* other = ctx && old != ctx ? old : nullptr;
    if (!ov_tlm_claim(ctx)) {
        Py_XDECREF(keep);
        Py_XDECREF(name);
        PyErr_SetString(PyExc_RuntimeError, "telemetry context is in use by another thread");
        return nullptr;
    }
    if (!ov_tlm_claim(other)) {
        ov_tlm_unclaim(ctx);
        Py_XDECREF(keep);
        Py_XDECREF(name);
        PyErr_SetString(PyExc_RuntimeError, "telemetry context is in use by another thread");
        return nullptr;
    }
    const ov_ops& ops = ops_of(self);
    // Two snapshots, for the new context and the old one, are allocated only when attaching.
    // Placement new is needed because the memory is raw.
    probe_table* saved = ctx ? (probe_table*)PyMem_RawMalloc(2 * sizeof(probe_table)) : nullptr;
    if (ctx && !saved) {
        ov_tlm_unclaim(other);
        ov_tlm_unclaim(ctx);
        Py_XDECREF(keep);
        Py_XDECREF(name);
        return PyErr_NoMemory();
    }
    if (saved) {
        new (&saved[0]) probe_table();
        new (&saved[1]) probe_table();
        saved[0].save(ctx);
        saved[1].save(other);
    }
    int rc = ops.set_telemetry(st, ctx, prefix, decim);
    bool long_name = false;
    if (rc != 0 && ctx) {
        // A composite object attaches its parts one after another, and a part
        // refused after others registered would leave those behind: the
        // refusal is undone whole.  Against an empty table with decimation
        // 1 only a name that does not fit can still be refused.
        if (decim != 0) {
            // A zeroed context sharing the ring stands in for an empty table. If that also
            // refuses, the prefix is reported as too long. If the allocation fails, the generic
            // message is used.
            ov_tlm* scratch = (ov_tlm*)PyMem_RawCalloc(1, sizeof(ov_tlm));
            if (scratch) {
                scratch->ring = ctx->ring;
                long_name = ops.set_telemetry(st, scratch, prefix, 1) != 0;
            }
            // The attachment as it was: the same names find the same slots.
            ops.set_telemetry(st, old, o->tlm_prefix ? PyBytes_AS_STRING(o->tlm_prefix) : nullptr, o->tlm_decim);
            PyMem_RawFree(scratch);
        }
        // The tables are restored after both the scratch call and the re-attach. This undoes
        // whatever the refused call and the re-attach wrote into either context.
        saved[0].restore();
        saved[1].restore();
    }
    PyMem_RawFree(saved);
    ov_tlm_unclaim(other);
    ov_tlm_unclaim(ctx);
    if (rc != 0) {
        Py_XDECREF(keep);
        Py_XDECREF(name);
        if (long_name)
            PyErr_Format(PyExc_ValueError,
                         "set_telemetry: prefix '%s' is too long: each probe name \"<prefix>.<probe>\" must fit "
                         "in %d characters",
                         prefix, OV_TLM_NAME_LEN - 1);
        else
            PyErr_Format(PyExc_ValueError, "set_telemetry failed (rc=%d)", rc);
        return nullptr;
    }
    // The new references are installed before the old ones are dropped. Any finalizer that
    // releasing the old capsule runs then sees the new attachment complete.
    PyObject* old_ref = o->tlm_ref;
    PyObject* old_name = o->tlm_prefix;
    o->tlm_ref = keep;
    o->tlm = ctx;
    o->tlm_prefix = name;
    o->tlm_decim = decim;
    Py_XDECREF(old_ref);
    Py_XDECREF(old_name);
    Py_RETURN_NONE;
}

// ---- fields ----------------------------------------------------------------------------
PyObject* ov_get_field(PyObject* self, void* closure) {
    // closure names the field's offset and kind within the record. memcpy reads fields at any
    // alignment.
    char* st = (char*)ov_guard(self);
    if (!st) return nullptr;
    const ov_field* f = (const ov_field*)closure;
    char* p = st + f->off;
    switch (f->kind) {
        case OV_F64: { double v; std::memcpy(&v, p, 8); return PyFloat_FromDouble(v); }
        case OV_F32: { float v; std::memcpy(&v, p, 4); return PyFloat_FromDouble(v); }
        case OV_U64: { uint64_t v; std::memcpy(&v, p, 8); return PyLong_FromUnsignedLongLong(v); }
        case OV_I64: { int64_t v; std::memcpy(&v, p, 8); return PyLong_FromLongLong(v); }
        case OV_U32: { uint32_t v; std::memcpy(&v, p, 4); return PyLong_FromUnsignedLong(v); }
        case OV_I32: { int32_t v; std::memcpy(&v, p, 4); return PyLong_FromLong(v); }
        case OV_U8: return PyLong_FromLong(*(uint8_t*)p);
        case OV_BOOL8: return PyBool_FromLong(*(uint8_t*)p != 0);
    }
    // Reached only for a kind not listed in the switch.
    PyErr_SetString(PyExc_SystemError, "bad field kind");
    return nullptr;
}

int ov_parse_setter(PyObject* value, const char* fmt, void* dst) {
    // A NULL value means attribute deletion, which is always refused.
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "cannot delete attribute");
        return -1;
    }
    return PyArg_Parse(value, fmt, dst) ? 0 : -1;
}

// An integer for a field of the given kind, at its full width: false with
// ValueError "<name> must be in [lo, hi], got <value>" when it lies outside
// the field's type (the named converters' check).
static bool field_int(PyObject* value, const ov_field* f, unsigned long long* out) {
    // U64 goes through the unsigned converter to keep the full 2^64-1 range. Every other kind
    // starts from the flag range [0, 1], which OV_BOOL8 keeps. Setting 300 on a U8 field fails
    // with "name must be in [0, 255], got 300".
    const char* name = f->name ? f->name : "value";
    if (f->kind == OV_U64) {
        ov_uarg a{name, 0, UINT64_MAX, 0};
        if (!ov_uarg_conv(value, &a)) return false;
        *out = a.v;
        return true;
    }
    ov_iarg a{name, 0, 1, 0};  // a flag
    switch (f->kind) {
        case OV_I64: a.lo = INT64_MIN; a.hi = INT64_MAX; break;
        case OV_U32: a.hi = UINT32_MAX; break;
        case OV_I32: a.lo = INT32_MIN; a.hi = INT32_MAX; break;
        case OV_U8: a.hi = UINT8_MAX; break;
        default: break;
    }
    if (!ov_iarg_conv(value, &a)) return false;
    *out = (unsigned long long)a.v;
    return true;
}

int ov_set_field(PyObject* self, PyObject* value, void* closure) {
    if (!ov_guard(self)) return -1;
    const ov_field* f = (const ov_field*)closure;
    const bool is_float = f->kind == OV_F64 || f->kind == OV_F32;
    double d = 0.0;
    unsigned long long v = 0;
    if (is_float) {
        if (ov_parse_setter(value, "d", &d) < 0) return -1;
    } else {
        // Deleting an integer field is routed through the parser only for its TypeError.
        if (value == nullptr) return ov_parse_setter(value, "K", &v);  // deletion: the parser's TypeError
        if (!field_int(value, f, &v)) return -1;
    }
    // Parsing may have run a caller's __float__ or __index__, which can have
    // destroyed or re-initialised this object: the record is fetched again.
    char* st = (char*)ov_guard(self);
    if (!st) return -1;
    char* p = st + f->off;
    switch (f->kind) {
        case OV_F64: std::memcpy(p, &d, 8); break;
        // A double narrowed to float may lose precision, or become infinite beyond float range.
        case OV_F32: { float x = (float)d; std::memcpy(p, &x, 4); break; }
        case OV_U64: case OV_I64: { uint64_t x = v; std::memcpy(p, &x, 8); break; }
        // A signed value is stored as its low 32 bits. For example, -1 is stored as 0xFFFFFFFF and
        // reads back as -1 under OV_I32.
        case OV_U32: case OV_I32: { uint32_t x = (uint32_t)v; std::memcpy(p, &x, 4); break; }
        // Covers U8 and BOOL8. A boolean field receives only 0 or 1, since its range is [0, 1].
        default: *(uint8_t*)p = (uint8_t)v; break;
    }
    return 0;
}

int ov_setter_failed(const char* operation, int rc) {
    PyErr_Format(PyExc_ValueError, "%s failed (rc=%d)", operation, rc);
    return -1;
}

// ---- arrays -------------------------------------------------------------------------------
static const char OUT_TYPE_MSG[] = "out must be a writable, C-contiguous ndarray of the output dtype";

// Any array-like is turned into a C-contiguous, aligned array of typenum, copying only when
// needed. PyArray_FromAny takes over the descriptor reference. n counts every element whatever the
// shape.
int ov_in_convert(PyObject* obj, int typenum, ov_in* in) {
    PyArray_Descr* d = PyArray_DescrFromType(typenum);
    if (!d) return -1;
    PyObject* a = PyArray_FromAny(obj, d, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr);
    if (!a) return -1;
    Py_XDECREF(in->arr);
    in->arr = (PyArrayObject*)a;
    in->n = PyArray_SIZE(in->arr);
    in->data = PyArray_DATA(in->arr);
    return 0;
}

int ov_out_check(PyObject* obj, int typenum, ov_out* out) {
    // An absent or None out leaves out empty, and the result is then allocated.
    if (obj == nullptr || obj == Py_None) return 0;
    if (!PyArray_Check(obj)) goto bad;
    {
        PyArrayObject* a = (PyArrayObject*)obj;
        // No conversion is attempted, because results are written straight into this memory. The
        // dtype must match exactly, and the array must be contiguous, writable, aligned and in
        // native order.
        if (PyArray_TYPE(a) != typenum || !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISWRITEABLE(a) ||
            !PyArray_ISALIGNED(a) || !PyArray_ISNOTSWAPPED(a))
            goto bad;
        Py_INCREF(obj);
        Py_XDECREF(out->arr);
        out->arr = a;
        out->n = PyArray_SIZE(a);
        out->data = PyArray_DATA(a);
        return 0;
    }
bad:
    PyErr_SetString(PyExc_TypeError, OUT_TYPE_MSG);
    return -1;
}

int ov_in_unalias(ov_in* in, const ov_out* out, bool same_ok) {
    if (!out->arr || !in->arr) return 0;
    const char* a0 = (const char*)in->data;
    const char* a1 = a0 + PyArray_NBYTES(in->arr);
    const char* b0 = (const char*)out->data;
    const char* b1 = b0 + PyArray_NBYTES(out->arr);
    // The two ranges are half-open byte spans, and empty arrays never overlap. With input at [100,
    // 200) and out at [150, 250), the input is copied.
    if (a0 >= b1 || b0 >= a1 || a0 == a1 || b0 == b1) return 0;
    // Only a per-element call (family A) may run in place, and only when both spans coincide
    // exactly.
    if (same_ok && a0 == b0 && a1 == b1) return 0;  // the very same buffer: in place
    PyObject* copy = PyArray_NewCopy(in->arr, NPY_CORDER);
    if (!copy) return -1;
    // The converted array may be the last owner of the caller's buffer and of
    // objects with finalizers: it is kept until the input is released.
    Py_XDECREF(in->orig);
    in->orig = in->arr;
    in->arr = (PyArrayObject*)copy;
    in->data = PyArray_DATA(in->arr);
    return 0;
}

PyArrayObject* ov_new_array(int typenum, npy_intp n) {
    return (PyArrayObject*)PyArray_SimpleNew(1, &n, typenum);
}

PyArrayObject* ov_new_zeros(int typenum, npy_intp n) {
    return (PyArrayObject*)PyArray_ZEROS(1, &n, typenum, 0);
}

// Reports the input's length and the least length the core accepts.
PyObject* ov_short_input(npy_intp have, size_t need) {
    PyErr_Format(PyExc_ValueError, "input has %zd samples, need >= %zu", have, need);
    return nullptr;
}

PyObject* ov_result_view(ov_out* out, PyArrayObject* alloc, int typenum, npy_intp k) {
    // With out given, the result is a view of its first k elements, kept alive through its base.
    // alloc is null in that case.
    if (out->arr) {
        Py_XDECREF(alloc);
        PyArray_Descr* d = PyArray_DescrFromType(typenum);
        if (!d) return nullptr;
        PyObject* v = PyArray_NewFromDescr(&PyArray_Type, d, 1, &k, nullptr, out->data,
                                           NPY_ARRAY_CARRAY, nullptr);
        if (!v) return nullptr;
        Py_INCREF(out->arr);
        if (PyArray_SetBaseObject((PyArrayObject*)v, (PyObject*)out->arr) < 0) {
            Py_DECREF(v);
            return nullptr;
        }
        return v;
    }
    if (PyArray_SIZE(alloc) != k) {
        PyArray_Dims dims = {&k, 1};
        // The result is shrunk in place to k elements. On success PyArray_Resize returns a new
        // reference to None, which is dropped here.
        PyObject* r = PyArray_Resize(alloc, &dims, 0, NPY_CORDER);
        if (!r) {
            Py_DECREF(alloc);
            return nullptr;
        }
        Py_DECREF(r);
    }
    return (PyObject*)alloc;
}

// A reference released when the scope ends, after any ov_hold declared later.
namespace {
struct owned_array {
    // Declared before the hold, so the result is released only after the hold has ended.
    PyArrayObject* p = nullptr;
    ~owned_array() { Py_XDECREF(p); }
    PyArrayObject* take() {
        PyArrayObject* r = p;
        p = nullptr;
        return r;
    }
};
}  // namespace

// The part of a block method after its input is in hand: hold, size check
// against `out`, unalias copy, result allocation, core call, then the input's
// release and the result.  `in` is null for read-outs, which have no input
// array and take n from their `count` argument.
static PyObject* ov_block_finish(PyObject* self, ov_in* in, size_t n, ov_out& out, const ov_block& b) {
    owned_array alloc;
    size_t k, bits = 0;
    {
        ov_hold h(self);
        if (!h) return nullptr;
        void* st = h.state();
        // min_in and accept are optional hooks. accept sets its own error when it refuses the
        // input.
        if (in && b.min_in && n < b.min_in(st)) return ov_short_input(in->n, b.min_in(st));
        if (in && b.accept && !b.accept(st, in->data, n, b.op)) return nullptr;
        // Without `out`, a read-out's count beyond what the core can fill would
        // only size an allocation that the result is then cut back from.
        if (!in && !out.arr && n > b.max_out(st)) n = b.max_out(st);
        size_t need;
        // Family A is element by element, so out must match the input length exactly.
        if (b.family == OV_FAM_A) {
            need = n;
            if (out.arr && (size_t)out.n != n) {
                PyErr_Format(PyExc_ValueError, "out length %zd != input length %zd", out.n, (Py_ssize_t)n);
                return nullptr;
            }
        } else if (b.family == OV_FAM_B || b.family == OV_FAM_B0) {
            size_t m = b.max_out(st);
            // For family B, need is max(n, max_out): n = 10 with max_out 64 gives 64, and an out
            // of 50 elements is refused. Other families size need from max_out_n.
            need = n > m ? n : m;
        } else {
            need = b.max_out_n(st, n);
        }
        if (b.family != OV_FAM_A && out.arr && (size_t)out.n < need) {
            PyErr_Format(PyExc_ValueError, "out has %zu elements, need >= %zu", (size_t)out.n, need);
            return nullptr;
        }
        // The copy is made before the core runs, so outputs written into out cannot overwrite
        // inputs not yet read.
        if (in && ov_in_unalias(in, &out, b.family == OV_FAM_A) < 0) return nullptr;
        size_t cap = need;
        void* dst;
        if (out.arr) {
            dst = out.data;
            // A given out passes its whole length as the capacity, which may exceed need.
            cap = (size_t)out.n;
        } else {
            if (need > (size_t)NPY_MAX_INTP) return PyErr_NoMemory();
            alloc.p = b.zero_fill ? ov_new_zeros(b.out_type, (npy_intp)need) : ov_new_array(b.out_type, (npy_intp)need);
            if (!alloc.p) return nullptr;
            dst = PyArray_DATA(alloc.p);
        }
        // Nothing below runs Python code before the core has returned.
        st = h.state();
        // The ring is claimed last, so a refusal leaves nothing else to undo.
        if (!h.produce()) return nullptr;
        const void* src = in ? in->data : nullptr;
        // Without the interpreter lock, other threads can run, but the busy flag keeps their calls
        // away from this record.
        if (b.nogil) {
            ov_nogil g;
            k = b.run(st, src, n, dst, cap);
        } else {
            k = b.run(st, src, n, dst, cap);
        }
        // The block size for the error message is read while the record is still held.
        if (k == 0 && b.family == OV_FAM_BPP) bits = b.block_bits(st);
    }
    // The record is not used again: the input's release may run finalizers.
    if (in) in->release();
    // A family A call returns the whole array whatever k is.
    if (b.family == OV_FAM_A) {
        if (out.arr) return Py_NewRef((PyObject*)out.arr);
        return (PyObject*)alloc.take();
    }
    if (k == 0 && b.family == OV_FAM_BPP) {
        PyErr_Format(PyExc_ValueError, "%s: length %zd is not a whole number of blocks of block_bits = %zu", b.op,
                     (Py_ssize_t)n, bits);
        return nullptr;
    }
    // For B0, no output at all means None instead of an empty array.
    if (k == 0 && b.family == OV_FAM_B0) Py_RETURN_NONE;
    return ov_result_view(&out, alloc.take(), b.out_type, (npy_intp)k);
}

PyObject* ov_block_run(PyObject* self, PyObject* x, PyObject* outobj, const ov_block& b) {
    // Converting x may run Python code (and release the interpreter lock):
    // nothing of the record is fetched before it.
    ov_in in;
    // A failed conversion returns before the hold, so the record is untouched.
    if (ov_in_convert(x, b.in_type, &in) < 0) return nullptr;
    ov_out out;
    if (ov_out_check(outobj, b.out_type, &out) < 0) return nullptr;
    return ov_block_finish(self, &in, (size_t)in.n, out, b);
}

PyObject* ov_readout_call(PyObject* self, PyObject* args, PyObject* kw, const ov_block& b) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"count", "out", nullptr};
    // count defaults to 1, and a negative count is treated as 0.
    Py_ssize_t count = 1;
    PyObject* outobj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|nO", (char**)kwlist, &count, &outobj)) return nullptr;
    ov_out out;
    if (ov_out_check(outobj, b.out_type, &out) < 0) return nullptr;
    // There is no input array, so count takes the place of n.
    return ov_block_finish(self, nullptr, count > 0 ? (size_t)count : 0, out, b);
}

PyObject* ov_block_call(PyObject* self, PyObject* args, PyObject* kw, const ov_block& b) {
    // An early guard fails a destroyed or busy object before its arguments are parsed;
    // ov_block_finish checks again under the hold.
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"x", "out", nullptr};
    PyObject* x = nullptr;
    PyObject* out = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", (char**)kwlist, &x, &out)) return nullptr;
    return ov_block_run(self, x, out, b);
}

// The capacity the core needs for one call, given that object's current state.
PyObject* ov_max_out_call(PyObject* self, const ov_block& b) {
    void* st = ov_guard(self);
    if (!st) return nullptr;
    return PyLong_FromSize_t(b.max_out(st));
}

PyObject* ov_max_out_n_call(PyObject* self, PyObject* args, const ov_block& b) {
    if (!ov_guard(self)) return nullptr;
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "n", &n)) return nullptr;
    // A caller's __index__ may have destroyed or re-initialised this object.
    void* st = ov_guard(self);
    if (!st) return nullptr;
    // A negative length is treated as 0.
    if (n < 0) n = 0;
    return PyLong_FromSize_t(b.max_out_n(st, (size_t)n));
}
