// Shared binding pieces of the track module (see track_bind.h).
#include "track/track_bind.h"

#include <cstdlib>

void track_free_flat(void* rec) { std::free(rec); }

size_t track_max_out_zero(const void*) { return 0; }

PyObject* track_py_max_out_zero(PyObject* self, PyObject*) {
    if (!ov_guard(self)) return nullptr;
    return PyLong_FromLong(0);
}
