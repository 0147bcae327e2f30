/* kn_tool._kn_tool: the CPython face of the KN_Tool library. The package (kn_tool/__init__.py)
 * puts Python's conventions around what is here; this part holds the module (its state, made
 * in multi-phase initialisation), opening, discovery, the set check and the version. The Stream
 * type is in stream.c, the handle it reads through in handle.c.
 *
 * Built on the limited API by default (KN_PYTHON_LIMITED_API, one binary for every Python from
 * 3.11 on); the types' own fields therefore sit behind the base type's instance layout, whose
 * size is read at import instead of from a private struct. */
#include "handle.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

/* ---- Helpers every part shares -------------------------------------------------------------- */

/* Answers the name as the file system's bytes, a new reference, or NULL with an error set. */
PyObject *kn_encoded_name(PyObject *name) {
    PyObject *path = PyOS_FSPath(name);
    PyObject *encoded;
    if (path == NULL)
        return NULL;
    if (PyBytes_Check(path))
        return path;
    encoded = PyUnicode_EncodeFSDefault(path);
    Py_DECREF(path);
    return encoded;
}

/* A name the library returned, as str when the caller spoke str, else as bytes. */
static PyObject *decoded_name(const char *name, int as_str) {
    if (as_str)
        return PyUnicode_DecodeFSDefault(name);
    return PyBytes_FromString(name);
}

PyObject *kn_spoken_name(const char *name, PyObject *spoken) {
    return decoded_name(name, PyUnicode_Check(spoken));
}

PyObject *kn_take_string(char *string, PyObject *spoken, PyObject *name) {
    PyObject *result;
    if (string == NULL)
        return kn_raise_errno(errno, name);
    result = kn_spoken_name(string, spoken);
    KNCallStdFree(string);
    return result;
}

/* Reads an int64 from an integer-like object (which may run its __index__); 0, or -1 with an
 * error set. */
int kn_as_int64(PyObject *value, int64_t *result) {
    PyObject *index = PyNumber_Index(value);
    long long converted;
    if (index == NULL)
        return -1;
    converted = PyLong_AsLongLong(index);
    Py_DECREF(index);
    if (converted == -1 && PyErr_Occurred())
        return -1;
    *result = (int64_t)converted;
    return 0;
}

/* Raises OSError (the errno's subclass) naming the file. Always answers NULL. */
PyObject *kn_raise_errno(int error, PyObject *name) {
    errno = error;
    if (name != NULL)
        return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    return PyErr_SetFromErrno(PyExc_OSError);
}

/* Raises OSError(error, text, name), which picks the subclass as errno does. */
PyObject *kn_raise_text(int error, const char *text, PyObject *name) {
    PyObject *exception =
        PyObject_CallFunction(PyExc_OSError, "isO", error, text, name != NULL ? name : Py_None);
    if (exception != NULL) {
        PyErr_SetObject((PyObject *)Py_TYPE(exception), exception);
        Py_DECREF(exception);
    }
    return NULL;
}

int kn_check_open(int closed) {
    if (closed) {
        PyErr_SetString(PyExc_ValueError, "I/O operation on closed stream.");
        return -1;
    }
    return 0;
}

/* Whether an encoded name holds a NUL, which would cut it short for the library. */
static int has_nul(PyObject *bytes) {
    if ((Py_ssize_t)strlen(PyBytes_AsString(bytes)) == PyBytes_Size(bytes))
        return 0;
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return 1;
}

int kn_take_path(PyObject *arg, PyObject **path, PyObject **encoded) {
    *encoded = NULL;
    *path = PyOS_FSPath(arg);
    if (*path == NULL)
        return -1;
    *encoded = kn_encoded_name(*path);
    if (*encoded != NULL && !has_nul(*encoded))
        return 0;
    Py_CLEAR(*path);
    Py_CLEAR(*encoded);
    return -1;
}

/* The names of a set for the library: *names becomes a tuple of the names as str or bytes (the
 * path-like ones converted), *encoded a tuple of their bytes and *paths the array of those bytes'
 * pointers (released with free). 0, or -1 with an error set and nothing left to release. */
static int take_names(PyObject *sequence, PyObject **names, PyObject **encoded,
                      const char ***paths) {
    PyObject *given = PySequence_Tuple(sequence);
    Py_ssize_t count, i;
    *names = *encoded = NULL;
    *paths = NULL;
    if (given == NULL)
        return -1;
    count = PyTuple_Size(given);
    if (count < 1 || count > INT32_MAX) {
        PyErr_SetString(PyExc_ValueError, count < 1 ? "no segment names" : "too many segments");
        Py_DECREF(given);
        return -1;
    }
    *names = PyTuple_New(count);
    *encoded = PyTuple_New(count);
    *paths = malloc(sizeof(char *) * (size_t)count);
    if (*paths == NULL)
        PyErr_NoMemory();
    for (i = 0; *names != NULL && *encoded != NULL && *paths != NULL && i < count; ++i) {
        PyObject *name = PyOS_FSPath(PyTuple_GetItem(given, i)), *bytes;
        if (name == NULL)
            break;
        PyTuple_SetItem(*names, i, name);
        bytes = kn_encoded_name(name);
        if (bytes == NULL)
            break;
        PyTuple_SetItem(*encoded, i, bytes);
        (*paths)[i] = PyBytes_AsString(bytes);
        if (has_nul(bytes))
            break;
    }
    Py_DECREF(given);
    if (i == count)
        return 0;
    Py_CLEAR(*names);
    Py_CLEAR(*encoded);
    free(*paths);
    *paths = NULL;
    return -1;
}

/* ---- Opening -------------------------------------------------------------------------------- */

/* The library names the segment an open failed on; EMFILE says how to raise the limit. */
static PyObject *raise_open_failure(int failure, int32_t failed, PyObject *names) {
    PyObject *name = failed >= 0 ? PyTuple_GetItem(names, failed) : NULL;
    struct rlimit limit;
    if (failure == EMFILE && getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        char text[200];
        snprintf(text, sizeof text,
                 "%zd segments need as many open files, beside those open, but the limit is %llu;"
                 " raise it with resource.setrlimit(resource.RLIMIT_NOFILE, ...)",
                 PyTuple_Size(names), (unsigned long long)limit.rlim_cur);
        return kn_raise_text(EMFILE, text, name);
    }
    if (failure == ESPIPE)
        return kn_raise_text(ESPIPE, "neither a regular file nor a block device", name);
    return kn_raise_errno(failure, name);
}

PyDoc_STRVAR(open_names_doc,
             "open_names($module, names, /)\n--\n\n"
             "Open the names (str, bytes or path-like objects), in order, as one stream.");

static PyObject *module_open_names(PyObject *module, PyObject *arg) {
    PyObject *names, *encoded, *result = NULL;
    const char **paths;
    FILES *files;
    int32_t failed = -1;
    int failure = 0;
    if (take_names(arg, &names, &encoded, &paths) != 0)
        return NULL;
    Py_BEGIN_ALLOW_THREADS
    files = KNFileStreamOpen2(paths, (int32_t)PyTuple_Size(names), "rbe", &failed);
    if (files == NULL)
        failure = errno;
    Py_END_ALLOW_THREADS
    if (files == NULL)
        raise_open_failure(failure, failed, names);
    else
        result = kn_stream_new(PyModule_GetState(module), files, names);
    free(paths);
    Py_DECREF(encoded);
    Py_DECREF(names);
    return result;
}

/* ---- Discovery and the set check ------------------------------------------------------------ */

/* The library names the path whose look-up failed: the first name, or a later part's, which
 * the error names, saying so. */
static void raise_discovery_failure(int error, const char *first, char *failed, PyObject *path) {
    PyObject *later = NULL;
    char text[160];
    if (failed != NULL && strcmp(failed, first) != 0)
        later =
            PyUnicode_Check(path) ? PyUnicode_DecodeFSDefault(failed) : PyBytes_FromString(failed);
    KNCallStdFree(failed);
    if (later == NULL) {
        PyErr_Clear();
        kn_raise_errno(error, path);
        return;
    }
    snprintf(text, sizeof text, "%s (looking up a later part of the set)", strerror(error));
    kn_raise_text(error, text, later);
    Py_DECREF(later);
}

/* The list of the names found, decoded as the caller spoke; the names are released. */
static PyObject *found_list(char **found, int32_t count, int as_str) {
    PyObject *list = PyList_New(count);
    int32_t i;
    for (i = 0; list != NULL && i < count; ++i) {
        PyObject *name = decoded_name(found[i], as_str);
        if (name == NULL)
            Py_CLEAR(list);
        else
            PyList_SetItem(list, i, name);
    }
    for (i = 0; i < count; ++i)
        KNCallStdFree(found[i]);
    KNCallStdFree(found);
    return list;
}

PyDoc_STRVAR(find_segments_doc,
             "find_segments($module, path, /)\n--\n\n"
             "The names of the segment set that path begins, in order, path first: str\n"
             "names for a str path, bytes for bytes. Raises OSError when path names nothing,\n"
             "or, naming that part with a strerror that says so, when the status of a later\n"
             "part cannot be read (EIO, or EACCES through a link).");

static PyObject *module_find_segments(PyObject *module, PyObject *arg) {
    PyObject *path, *encoded, *list = NULL;
    char **found = NULL, *failed = NULL;
    int32_t count = 0;
    int failure = 0;
    (void)module;
    if (kn_take_path(arg, &path, &encoded) != 0)
        return NULL;
    Py_BEGIN_ALLOW_THREADS
    found = KNFindFileSegments2(PyBytes_AsString(encoded), &count, &failed);
    if (found == NULL)
        failure = errno;
    Py_END_ALLOW_THREADS
    if (found == NULL)
        raise_discovery_failure(failure, PyBytes_AsString(encoded), failed, path);
    else
        list = found_list(found, count, PyUnicode_Check(path));
    Py_DECREF(encoded);
    Py_DECREF(path);
    return list;
}

/* sizes[i] from an iterable's items, one a name; a new array (free), or NULL with an error. */
static int64_t *take_sizes(PyObject *given, Py_ssize_t count) {
    PyObject *items = PySequence_Tuple(given);
    int64_t *sizes = NULL;
    Py_ssize_t i;
    if (items == NULL)
        return NULL;
    if (PyTuple_Size(items) != count) {
        PyErr_SetString(PyExc_ValueError, "sizes must hold one size per name");
    } else if ((sizes = malloc(sizeof(int64_t) * (size_t)count)) == NULL) {
        PyErr_NoMemory();
    } else {
        for (i = 0; i < count; ++i) {
            if (kn_as_int64(PyTuple_GetItem(items, i), &sizes[i]) != 0) {
                free(sizes);
                sizes = NULL;
                break;
            }
        }
    }
    Py_DECREF(items);
    return sizes;
}

/* One problem as (kind, index, name, format, count, expected, text), text in the library's
 * words. */
static PyObject *problem_tuple(const KNSegmentProblem *p, int as_str) {
    PyObject *name = p->name != NULL ? decoded_name(p->name, as_str) : Py_NewRef(Py_None);
    PyObject *format =
        p->format != NULL ? PyUnicode_DecodeFSDefault(p->format) : Py_NewRef(Py_None);
    char *words = KNSegmentProblemText(p);
    PyObject *text = words != NULL ? PyUnicode_DecodeFSDefault(words) : NULL;
    PyObject *item = NULL;
    if (words == NULL)
        kn_raise_errno(errno, NULL);
    KNCallStdFree(words);
    if (name != NULL && format != NULL && text != NULL)
        item = Py_BuildValue("(iiOOLLO)", (int)p->kind, (int)p->index, name, format,
                             (long long)p->count, (long long)p->expected, text);
    Py_XDECREF(name);
    Py_XDECREF(format);
    Py_XDECREF(text);
    return item;
}

static PyObject *problem_list(const KNSegmentProblem *problems, int32_t count, int as_str) {
    PyObject *result = PyList_New(count);
    int32_t j;
    for (j = 0; result != NULL && j < count; ++j) {
        PyObject *item = problem_tuple(&problems[j], as_str);
        if (item == NULL)
            Py_CLEAR(result);
        else
            PyList_SetItem(result, j, item);
    }
    return result;
}

PyDoc_STRVAR(check_segments_doc,
             "check_segments($module, names, sizes=None, /)\n--\n\n"
             "What is wrong with names as one segment set, as a list of tuples\n"
             "(kind, index, name, format, count, expected, text); sizes, when given, are the\n"
             "segments' sizes, else they are read from the files. text says the problem in\n"
             "the words of the C tools.");

static PyObject *module_check_segments(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    PyObject *names, *encoded, *result = NULL;
    const char **paths;
    int64_t *sizes = NULL;
    KNSegmentProblem *problems = NULL;
    int32_t problem_count = 0, status;
    int failure = 0;
    (void)module;
    if (nargs < 1 || nargs > 2) {
        PyErr_Format(PyExc_TypeError, "check_segments expected 1 or 2 arguments, got %zd", nargs);
        return NULL;
    }
    if (take_names(args[0], &names, &encoded, &paths) != 0)
        return NULL;
    if (nargs == 2 && args[1] != Py_None &&
        (sizes = take_sizes(args[1], PyTuple_Size(names))) == NULL)
        goto done;
    Py_BEGIN_ALLOW_THREADS
    status = KNCheckSegments(paths, (int32_t)PyTuple_Size(names), sizes, &problems, &problem_count);
    if (status != 0)
        failure = errno;
    Py_END_ALLOW_THREADS
    if (status != 0) {
        kn_raise_errno(failure, NULL);
        goto done;
    }
    result = problem_list(problems, problem_count, PyUnicode_Check(PyTuple_GetItem(names, 0)));
    KNCallStdFree(problems);
done:
    free(sizes);
    free(paths);
    Py_DECREF(encoded);
    Py_DECREF(names);
    return result;
}

PyDoc_STRVAR(problem_text_doc,
             "problem_text($module, kind, index, name, format, count, expected, /)\n--\n\n"
             "The words of the C tools for a problem given by its fields.");

static PyObject *module_problem_text(PyObject *module, PyObject *args) {
    KNSegmentProblem problem;
    PyObject *name, *format, *name_bytes = NULL, *format_bytes = NULL, *result = NULL;
    int kind, index;
    long long count, expected;
    char *words;
    (void)module;
    if (!PyArg_ParseTuple(args, "iiOOLL", &kind, &index, &name, &format, &count, &expected))
        return NULL;
    memset(&problem, 0, sizeof problem);
    problem.kind = kind;
    problem.index = index;
    problem.count = count;
    problem.expected = expected;
    if (name != Py_None && (name_bytes = kn_encoded_name(name)) == NULL)
        return NULL;
    if (format != Py_None && (format_bytes = kn_encoded_name(format)) == NULL)
        goto done;
    problem.name = name_bytes != NULL ? PyBytes_AsString(name_bytes) : NULL;
    problem.format = format_bytes != NULL ? PyBytes_AsString(format_bytes) : NULL;
    words = KNSegmentProblemText(&problem);
    if (words == NULL)
        kn_raise_errno(errno, NULL);
    else
        result = PyUnicode_DecodeFSDefault(words);
    KNCallStdFree(words);
done:
    Py_XDECREF(name_bytes);
    Py_XDECREF(format_bytes);
    return result;
}

PyDoc_STRVAR(set_name_doc,
             "set_name($module, path, /)\n--\n\n"
             "The name of the set that path begins, as a file name without its directory:\n"
             "disk.raw for disk.raw.000, name for name.1of5; str for str, bytes for bytes.");

static PyObject *module_set_name(PyObject *module, PyObject *arg) {
    PyObject *path, *encoded, *result;
    (void)module;
    if (kn_take_path(arg, &path, &encoded) != 0)
        return NULL;
    result = kn_take_string(KNSegmentSetName(PyBytes_AsString(encoded)), path, path);
    Py_DECREF(encoded);
    Py_DECREF(path);
    return result;
}

/* ---- The module ----------------------------------------------------------------------------- */

/* The types derive from _io._RawIOBase, as io.FileIO does (the package registers them with
 * io.RawIOBase, as io registers FileIO): their fields follow the base's instance layout. */
int kn_add_io_type(PyObject *module, PyType_Spec *shape, PyObject **type) {
    KnState *state = PyModule_GetState(module);
    PyObject *bases = PyTuple_Pack(1, state->raw_io_base);
    const char *short_name = strrchr(shape->name, '.') + 1;
    if (bases == NULL)
        return -1;
    shape->basicsize += (int)state->data_offset;
    *type = PyType_FromModuleAndSpec(module, shape, bases);
    Py_DECREF(bases);
    if (*type == NULL)
        return -1;
    return PyModule_AddObjectRef(module, short_name, *type);
}

/* The io types' lifetime. Untracked first: releasing what the object holds may release the
 * interpreter's lock (closing files waits on the file system), and a collection running
 * meanwhile in another thread must not find an object whose count is already zero. The base's
 * deallocator expects a tracked object, so it is tracked again once the lock is back. */
void kn_io_dealloc(PyObject *self, void (*release)(PyObject *self)) {
    PyTypeObject *type = Py_TYPE(self);
    const KnState *state = kn_state_of_type(type);
    PyObject_GC_UnTrack(self);
    release(self);
    PyObject_GC_Track(self);
    state->base_dealloc(self);
    if (!state->base_is_heap_type)
        Py_DECREF(type);
}

int kn_io_traverse(PyObject *self, visitproc visit, void *arg) {
    const KnState *state = kn_state_of_type(Py_TYPE(self));
    if (!state->base_is_heap_type)
        Py_VISIT(Py_TYPE(self));
    return state->base_traverse(self, visit, arg);
}

int kn_io_clear(PyObject *self) {
    return kn_state_of_type(Py_TYPE(self))->base_clear(self);
}

/* The deallocator of a heap type that defines none: the one that runs a subtype's finaliser
 * and then its base's deallocator. A base whose slot is that one leaves the work to its own
 * base, so the types call the deallocator of the first base that defines its own. */
static destructor inherited_dealloc(void) {
    PyType_Slot slots[] = {{0, NULL}};
    PyType_Spec shape = {"kn_tool._probe", 0, 0, Py_TPFLAGS_DEFAULT, slots};
    PyObject *probe = PyType_FromSpec(&shape);
    destructor dealloc;
    if (probe == NULL)
        return NULL;
    dealloc = (destructor)PyType_GetSlot((PyTypeObject *)probe, Py_tp_dealloc);
    Py_DECREF(probe);
    return dealloc;
}

static destructor own_dealloc_of(PyObject *type) {
    const destructor inherited = inherited_dealloc();
    PyObject *base = Py_NewRef(type);
    destructor dealloc = NULL;
    while (inherited != NULL && base != NULL && base != Py_None) {
        PyObject *next;
        dealloc = (destructor)PyType_GetSlot((PyTypeObject *)base, Py_tp_dealloc);
        if (dealloc != inherited)
            break;
        dealloc = NULL;
        next = PyObject_GetAttrString(base, "__base__");
        Py_DECREF(base);
        base = next;
    }
    Py_XDECREF(base);
    return dealloc;
}

/* What the types build on, from _io. */
static int take_io_base(KnState *state) {
    PyObject *io_module = PyImport_ImportModule("_io"), *basicsize;
    Py_ssize_t base_size;
    PyTypeObject *base;
    if (io_module == NULL)
        return -1;
    state->raw_io_base = PyObject_GetAttrString(io_module, "_RawIOBase");
    state->unsupported_operation = PyObject_GetAttrString(io_module, "UnsupportedOperation");
    Py_DECREF(io_module);
    if (state->raw_io_base == NULL || state->unsupported_operation == NULL)
        return -1;
    basicsize = PyObject_GetAttrString(state->raw_io_base, "__basicsize__");
    if (basicsize == NULL)
        return -1;
    base_size = PyLong_AsSsize_t(basicsize);
    Py_DECREF(basicsize);
    if (base_size < 0)
        return -1;
    state->data_offset = (base_size + 15) & ~(Py_ssize_t)15;
    base = (PyTypeObject *)state->raw_io_base;
    state->base_is_heap_type = (PyType_GetFlags(base) & Py_TPFLAGS_HEAPTYPE) != 0;
    state->base_dealloc = own_dealloc_of(state->raw_io_base);
    state->base_traverse = (traverseproc)PyType_GetSlot(base, Py_tp_traverse);
    state->base_clear = (inquiry)PyType_GetSlot(base, Py_tp_clear);
    if (PyErr_Occurred())
        return -1;
    if (state->base_dealloc == NULL || state->base_traverse == NULL || state->base_clear == NULL) {
        PyErr_SetString(PyExc_SystemError, "_io._RawIOBase lacks the slots the types build on");
        return -1;
    }
    return 0;
}

static int add_constants(PyObject *module) {
    static const struct {
        const char *name;
        int value;
    } kinds[] = {
        {"SEGMENT_GAP", KN_SEGMENT_GAP},
        {"SEGMENT_NOT_FIRST", KN_SEGMENT_NOT_FIRST},
        {"SEGMENT_SHORT", KN_SEGMENT_SHORT},
        {"SEGMENT_ORDER", KN_SEGMENT_ORDER},
        {"SEGMENT_CONTAINER", KN_SEGMENT_CONTAINER},
        {"SEGMENT_STRAY", KN_SEGMENT_STRAY},
    };
    size_t i;
    for (i = 0; i < sizeof kinds / sizeof kinds[0]; ++i) {
        if (PyModule_AddIntConstant(module, kinds[i].name, kinds[i].value) != 0)
            return -1;
    }
    return PyModule_AddStringConstant(module, "__version__", KN_TOOL_VERSION_STRING) != 0 ||
                   PyModule_AddStringConstant(module, "library_version", KNGetVersion()) != 0 ||
                   PyModule_AddIntConstant(module, "LIMITED_API",
#ifdef Py_LIMITED_API
                                           1
#else
                                           0
#endif
                                           ) != 0
               ? -1
               : 0;
}

static int module_exec(PyObject *module) {
    KnState *state = PyModule_GetState(module);
    if (kn_handle_setup() != 0 || take_io_base(state) != 0 || kn_add_stream_type(module) != 0 ||
        kn_add_writer_type(module) != 0 || add_constants(module) != 0)
        return -1;
    return 0;
}

static int module_traverse(PyObject *module, visitproc visit, void *arg) {
    KnState *state = PyModule_GetState(module);
    Py_VISIT(state->stream_type);
    Py_VISIT(state->writer_type);
    Py_VISIT(state->raw_io_base);
    Py_VISIT(state->unsupported_operation);
    return 0;
}

/* Only the objects go: the offset and the base's slots stay for instances that outlive this. */
static int module_clear(PyObject *module) {
    KnState *state = PyModule_GetState(module);
    Py_CLEAR(state->stream_type);
    Py_CLEAR(state->writer_type);
    Py_CLEAR(state->raw_io_base);
    Py_CLEAR(state->unsupported_operation);
    return 0;
}

static void module_free(void *module) {
    module_clear((PyObject *)module);
}

static PyMethodDef module_methods[] = {
    {"open_names", module_open_names, METH_O, open_names_doc},
    {"find_segments", module_find_segments, METH_O, find_segments_doc},
    {"check_segments", (PyCFunction)(void (*)(void))module_check_segments, METH_FASTCALL,
     check_segments_doc},
    {"set_name", module_set_name, METH_O, set_name_doc},
    {"problem_text", module_problem_text, METH_VARARGS, problem_text_doc},
    {NULL, NULL, 0, NULL},
};

static PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, (void *)module_exec},
    {0, NULL},
};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kn_tool._kn_tool",
    "The C core of kn_tool; use the kn_tool package.",
    (Py_ssize_t)sizeof(KnState),
    module_methods,
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

PyMODINIT_FUNC PyInit__kn_tool(void) {
    return PyModuleDef_Init(&module_def);
}
