/* What the parts of the extension share: the module's state and the helpers every part uses.
 * Each module object has its own state (multi-phase initialisation): the types, the io base and
 * the exception the types raise live there, never in static variables. */
#ifndef KN_PYTHON_MODULE_H
#define KN_PYTHON_MODULE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <KN_Tool.h>

#include <stdint.h>

typedef struct KnState {
    PyObject *stream_type;           /* kn_tool.Stream */
    PyObject *writer_type;           /* kn_tool.Writer, or NULL without a writer in the library */
    PyObject *raw_io_base;           /* _io._RawIOBase, the base of both */
    PyObject *unsupported_operation; /* io.UnsupportedOperation */
    /* What the types build on, read from _io._RawIOBase at import: where an instance's own
     * fields begin behind the base's layout (whose size the limited API does not show), and the
     * base's slots that the types' own call on. From Python 3.12 on _io's types are heap types,
     * whose deallocator gives back the instance's reference to its type and whose traversal
     * visits it (base_is_heap_type); before, each subtype does both itself. */
    Py_ssize_t data_offset;
    destructor base_dealloc;
    traverseproc base_traverse;
    inquiry base_clear;
    int base_is_heap_type;
} KnState;

/* The state of the module that made type (one of the module's own types). */
static inline KnState *kn_state_of_type(PyTypeObject *type) {
    return (KnState *)PyType_GetModuleState(type);
}

/* Where an instance of one of the module's types keeps its own fields. */
static inline void *kn_data_of(PyObject *self) {
    return (char *)self + kn_state_of_type(Py_TYPE(self))->data_offset;
}

/* The type that shape describes, on _io._RawIOBase, bound to the module, and added to it under its
 * short name; a new reference in *type. 0, or -1 with an error set. */
int kn_add_io_type(PyObject *module, PyType_Spec *shape, PyObject **type);

/* The deallocator, traversal and clearing of the io types: release(self) lets go of what the
 * instance holds, with the object untracked. */
void kn_io_dealloc(PyObject *self, void (*release)(PyObject *self));
int kn_io_traverse(PyObject *self, visitproc visit, void *arg);
int kn_io_clear(PyObject *self);

/* Names, converters and errors (_kn_tool.c). */
PyObject *kn_encoded_name(PyObject *name);
/* *path, the path-like's str or bytes, and *encoded, its bytes without a NUL (new references);
 * 0, or -1 with an error set and nothing to release. */
int kn_take_path(PyObject *arg, PyObject **path, PyObject **encoded);
/* A name from the library as the caller spoke (spoken, a str or bytes): a new reference. */
PyObject *kn_spoken_name(const char *name, PyObject *spoken);
/* A new string of the library decoded as kn_spoken_name does and released; for NULL, OSError of
 * errno naming name (or none). */
PyObject *kn_take_string(char *string, PyObject *spoken, PyObject *name);
int kn_as_int64(PyObject *value, int64_t *result);
PyObject *kn_raise_errno(int error, PyObject *name);
PyObject *kn_raise_text(int error, const char *text, PyObject *name);
int kn_check_open(int closed);

/* The Stream type (stream.c), which adds itself to the module, and a new Stream over files
 * (taken over: closed on failure) named by the tuple names. */
int kn_add_stream_type(PyObject *module);
PyObject *kn_stream_new(KnState *state, FILES *files, PyObject *names);

/* The Writer type and the module's create() and first_name() (writer.c). */
int kn_add_writer_type(PyObject *module);

#endif
