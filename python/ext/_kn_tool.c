/* kn_tool._kn_tool: the CPython face of the KN_Tool library. The package (kn_tool/__init__.py)
 * puts Python's conventions around what is here; this file holds what must be fast or must touch
 * the library's handles: the Stream type, discovery, the set check and the version.
 *
 * Stream keeps its own position and reads everything through KNFileStreamReadAt, which never
 * zero-fills and may run from many threads at once: the io module's seek rules (negative moves
 * from the current position and the end, positions past the end) are then plain arithmetic. The
 * interpreter's lock is released around every call that reaches the files.
 *
 * Built on the limited API by default (KN_PYTHON_LIMITED_API, one binary for every Python from
 * 3.11 on); the type's own fields therefore sit behind the base type's instance layout, whose size
 * is read at import instead of from a private struct. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <KN_Tool.h>

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

/* What a Stream holds beside the io base object. */
typedef struct {
    FILES *files;     /* NULL once released */
    int64_t position; /* the io position; may stand past the end */
    int64_t size;     /* total of the segments' sizes */
    int64_t *starts;  /* logical start of each segment: its size, and the one a failure hit */
    PyObject *names;  /* tuple of the segments' names, str or bytes as the caller spoke */
    int32_t busy;     /* calls running with the lock released */
    int closed;       /* closed for callers; the handle goes once busy is back at 0 */
    int first_error;  /* errno of the first read that failed, 0 for none */
} StreamData;

static PyTypeObject *stream_type;
static PyObject *raw_io_base;           /* _io._RawIOBase */
static PyObject *unsupported_operation; /* io.UnsupportedOperation */
static Py_ssize_t data_offset;          /* where StreamData begins inside the object */
static destructor base_dealloc;
static traverseproc base_traverse;
static inquiry base_clear;

static StreamData *data_of(PyObject *self) {
    return (StreamData *)((char *)self + data_offset);
}

/* ---- Small helpers -------------------------------------------------------------------------- */

/* Answers the name as the file system's bytes, a new reference, or NULL with an error set. */
static PyObject *encoded_name(PyObject *name) {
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

/* Reads an int64 from an integer-like object; -1 with an error set on failure (test with
 * PyErr_Occurred). */
static int64_t as_int64(PyObject *value) {
    PyObject *index;
    long long result;
    if (PyLong_Check(value))
        return (int64_t)PyLong_AsLongLong(value);
    index = PyNumber_Index(value);
    if (index == NULL)
        return -1;
    result = PyLong_AsLongLong(index);
    Py_DECREF(index);
    return (int64_t)result;
}

/* Raises OSError (the errno's subclass) naming the file. Always answers NULL. */
static PyObject *raise_errno(int error, PyObject *name) {
    errno = error;
    if (name != NULL)
        return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    return PyErr_SetFromErrno(PyExc_OSError);
}

/* Raises OSError(error, text, name), which picks the subclass as errno does. */
static PyObject *raise_text(int error, const char *text, PyObject *name) {
    PyObject *exception =
        PyObject_CallFunction(PyExc_OSError, "isO", error, text, name != NULL ? name : Py_None);
    if (exception != NULL) {
        PyErr_SetObject((PyObject *)Py_TYPE(exception), exception);
        Py_DECREF(exception);
    }
    return NULL;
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
        bytes = encoded_name(name);
        if (bytes == NULL)
            break;
        PyTuple_SetItem(*encoded, i, bytes);
        (*paths)[i] = PyBytes_AsString(bytes);
        if ((Py_ssize_t)strlen((*paths)[i]) != PyBytes_Size(bytes)) {
            PyErr_SetString(PyExc_ValueError, "embedded null byte");
            break;
        }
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

/* ---- The stream's state --------------------------------------------------------------------- */

static int check_open(StreamData *d) {
    if (d->closed) {
        PyErr_SetString(PyExc_ValueError, "I/O operation on closed stream.");
        return -1;
    }
    return 0;
}

/* Closing may wait on the files (a network or FUSE file system flushes on close), so the lock
 * is released meanwhile; the handle is out of the record first. */
static void release_files(StreamData *d) {
    FILES *files = d->files;
    if (files == NULL)
        return;
    d->files = NULL;
    Py_BEGIN_ALLOW_THREADS
    KNFileStreamClose(files);
    Py_END_ALLOW_THREADS
}

/* The lock is released around the files: close() meanwhile only marks the stream, and the last
 * call to come back releases the handle (the library forbids closing under a running read). */
static void enter_io(StreamData *d) {
    ++d->busy;
}

static void leave_io(StreamData *d) {
    if (--d->busy == 0 && d->closed)
        release_files(d);
}

/* The segment holding position (which is below the total size). */
static int32_t segment_at(const StreamData *d, int64_t position) {
    int32_t low = 0, high = d->files->fileCount; /* first start beyond position is in [low, high] */
    while (low < high) {
        const int32_t middle = low + (high - low) / 2;
        if (d->starts[middle] <= position)
            low = middle + 1;
        else
            high = middle;
    }
    return low > 0 ? low - 1 : 0;
}

/* Reads length bytes at position, or fewer at the end of the stream. Answers the count, or -1
 * with *error set when the files fail before delivering everything: the bytes read up to the
 * failure are then not handed out, and *failed_at says where it stopped. Runs without the lock. */
static int64_t read_fully(const FILES *files, int64_t position, char *buffer, int64_t length,
                          int *error, int64_t *failed_at) {
    int64_t done = 0;
    while (done < length) {
        const int64_t want = length - done > (1 << 30) ? (1 << 30) : length - done;
        const int64_t got =
            KNFileStreamReadAt(files, position + done, buffer + done, (uint32_t)want);
        if (got > 0) {
            done += got;
        } else if (got == 0) {
            break; /* the end */
        } else {
            *error = errno;
            *failed_at = position + done;
            return -1;
        }
    }
    return done;
}

/* The work of every read: the bytes at position into buffer, with the lock released. Answers the
 * count, or -1 with the OSError raised. */
static int64_t read_into(StreamData *d, int64_t position, char *buffer, int64_t length) {
    int error = 0;
    int64_t failed_at = 0, got;
    if (length == 0 || position >= d->size)
        return 0;
    if (length > d->size - position)
        length = d->size - position;
    enter_io(d);
    Py_BEGIN_ALLOW_THREADS
    got = read_fully(d->files, position, buffer, length, &error, &failed_at);
    Py_END_ALLOW_THREADS
    if (got < 0) {
        const int32_t index = segment_at(d, failed_at);
        if (d->first_error == 0)
            d->first_error = error;
        raise_errno(error, PyTuple_GetItem(d->names, index));
    }
    leave_io(d);
    return got;
}

/* length bytes at position as a new bytes object. */
static PyObject *read_bytes(StreamData *d, int64_t position, int64_t length) {
    PyObject *result, *shorter;
    int64_t got;
    if (position >= d->size || length <= 0)
        return PyBytes_FromStringAndSize(NULL, 0);
    if (length > d->size - position)
        length = d->size - position;
    if (length > PY_SSIZE_T_MAX)
        return PyErr_NoMemory();
    result = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)length);
    if (result == NULL)
        return NULL;
    got = read_into(d, position, PyBytes_AsString(result), length);
    if (got == length)
        return result;
    /* The files ended before the sizes recorded at opening said (or failed). */
    shorter = got < 0 ? NULL : PyBytes_FromStringAndSize(PyBytes_AsString(result), (Py_ssize_t)got);
    Py_DECREF(result);
    return shorter;
}

/* Reads into a writable buffer at position; the count, or -1 with an error set. */
static int64_t read_into_object(StreamData *d, PyObject *target, int64_t position) {
    Py_buffer view;
    int64_t got;
    if (PyObject_GetBuffer(target, &view, PyBUF_WRITABLE) != 0) {
        if (PyErr_ExceptionMatches(PyExc_BufferError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "the buffer must be a writable bytes-like object");
        }
        return -1;
    }
    got = read_into(d, position, (char *)view.buf, (int64_t)view.len);
    PyBuffer_Release(&view);
    return got;
}

static int64_t offset_argument(PyObject *value) {
    const int64_t offset = as_int64(value);
    if (offset == -1 && PyErr_Occurred())
        return -1;
    if (offset < 0) {
        errno = EINVAL;
        PyErr_SetFromErrno(PyExc_OSError);
        return -1;
    }
    return offset;
}

/* ---- Stream methods ------------------------------------------------------------------------- */

PyDoc_STRVAR(pread_doc,
             "pread($self, size, offset, /)\n--\n\n"
             "Read up to size bytes at offset without moving the stream's position.\n\n"
             "Fewer bytes come back only at the end of the stream; b\"\" at or past it.\n"
             "Safe to call from many threads at once; the interpreter's lock is released\n"
             "while the files are read. A failed read raises OSError naming the segment.");

static PyObject *stream_pread(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    StreamData *d = data_of(self);
    int64_t size, offset;
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "pread expected 2 arguments, got %zd", nargs);
        return NULL;
    }
    if (check_open(d) != 0)
        return NULL;
    size = as_int64(args[0]);
    if (size == -1 && PyErr_Occurred())
        return NULL;
    if (size < 0) {
        PyErr_SetString(PyExc_ValueError, "negative size in pread");
        return NULL;
    }
    offset = offset_argument(args[1]);
    if (offset < 0)
        return NULL;
    return read_bytes(d, offset, size);
}

/* The callback of pytsk3's external images: read(offset, size), in TSK's argument order. */
static PyObject *stream_tsk_read(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    PyObject *swapped[2];
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "read expected 2 arguments, got %zd", nargs);
        return NULL;
    }
    swapped[0] = args[1];
    swapped[1] = args[0];
    return stream_pread(self, swapped, 2);
}

PyDoc_STRVAR(readinto_at_doc,
             "readinto_at($self, buffer, offset, /)\n--\n\n"
             "Read into a writable buffer (bytearray, memoryview, mmap, numpy array, ...) at\n"
             "offset without moving the stream's position, and return the count of bytes\n"
             "read: less than len(buffer) only at the end of the stream. The bytes go\n"
             "straight into the buffer. Safe to call from many threads at once.");

static PyObject *stream_readinto_at(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    StreamData *d = data_of(self);
    int64_t offset, got;
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "readinto_at expected 2 arguments, got %zd", nargs);
        return NULL;
    }
    if (check_open(d) != 0)
        return NULL;
    offset = offset_argument(args[1]);
    if (offset < 0)
        return NULL;
    got = read_into_object(d, args[0], offset);
    return got < 0 ? NULL : PyLong_FromLongLong(got);
}

PyDoc_STRVAR(read_doc, "read($self, size=-1, /)\n--\n\n"
                       "Read up to size bytes from the position and move past them; with size\n"
                       "negative or None, read to the end. Returns b\"\" at or past the end.");

static PyObject *stream_read(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    StreamData *d = data_of(self);
    int64_t size = -1, start;
    PyObject *result;
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "read expected at most 1 argument, got %zd", nargs);
        return NULL;
    }
    if (check_open(d) != 0)
        return NULL;
    if (nargs == 1 && args[0] != Py_None) {
        size = as_int64(args[0]);
        if (size == -1 && PyErr_Occurred())
            return NULL;
    }
    start = d->position;
    if (size < 0)
        size = start < d->size ? d->size - start : 0;
    result = read_bytes(d, start, size);
    if (result != NULL)
        d->position = start + (int64_t)PyBytes_Size(result);
    return result;
}

PyDoc_STRVAR(readall_doc, "readall($self)\n--\n\n"
                          "Read from the position to the end of the stream.");

static PyObject *stream_readall(PyObject *self, PyObject *unused) {
    (void)unused;
    return stream_read(self, NULL, 0);
}

PyDoc_STRVAR(readinto_doc,
             "readinto($self, buffer, /)\n--\n\n"
             "Read into a writable buffer from the position, move past the bytes read and\n"
             "return their count: less than len(buffer) only at the end, 0 at or past it.");

static PyObject *stream_readinto(PyObject *self, PyObject *target) {
    StreamData *d = data_of(self);
    int64_t got, start;
    if (check_open(d) != 0)
        return NULL;
    start = d->position;
    got = read_into_object(d, target, start);
    if (got < 0)
        return NULL;
    d->position = start + got;
    return PyLong_FromLongLong(got);
}

PyDoc_STRVAR(seek_doc,
             "seek($self, offset, whence=0, /)\n--\n\n"
             "Move the position as io does and return it: from the start (offset >= 0),\n"
             "from the position (SEEK_CUR) or from the end (SEEK_END); the last two take\n"
             "negative offsets. A position past the end is allowed and reads as b\"\".\n"
             "A position before the start raises OSError (EINVAL).");

static PyObject *stream_seek(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    StreamData *d = data_of(self);
    int64_t offset, base = 0;
    long whence = SEEK_SET;
    if (nargs < 1 || nargs > 2) {
        PyErr_Format(PyExc_TypeError, "seek expected 1 or 2 arguments, got %zd", nargs);
        return NULL;
    }
    if (check_open(d) != 0)
        return NULL;
    offset = as_int64(args[0]);
    if (offset == -1 && PyErr_Occurred())
        return NULL;
    if (nargs == 2) {
        whence = PyLong_AsLong(args[1]);
        if (whence == -1 && PyErr_Occurred())
            return NULL;
    }
    if (whence == SEEK_CUR) {
        base = d->position;
    } else if (whence == SEEK_END) {
        base = d->size;
    } else if (whence == SEEK_DATA || whence == SEEK_HOLE) {
        /* No holes: data runs from anywhere inside to the end, where the one hole begins. */
        if (offset < 0 || offset >= d->size) {
            errno = offset < 0 ? EINVAL : ENXIO;
            return PyErr_SetFromErrno(PyExc_OSError);
        }
        d->position = whence == SEEK_DATA ? offset : d->size;
        return PyLong_FromLongLong(d->position);
    } else if (whence != SEEK_SET) {
        errno = EINVAL;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    if ((offset < 0 && base + offset < 0) || (offset > 0 && offset > INT64_MAX - base)) {
        errno = EINVAL;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    d->position = base + offset;
    return PyLong_FromLongLong(d->position);
}

PyDoc_STRVAR(tell_doc, "tell($self, /)\n--\n\nThe position, counted from the start of the stream.");

static PyObject *stream_tell(PyObject *self, PyObject *unused) {
    StreamData *d = data_of(self);
    (void)unused;
    if (check_open(d) != 0)
        return NULL;
    return PyLong_FromLongLong(d->position);
}

PyDoc_STRVAR(close_doc,
             "close($self)\n--\n\n"
             "Close every segment. Further operations raise ValueError; closing again does\n"
             "nothing. Reads running in other threads finish first.");

static PyObject *stream_close(PyObject *self, PyObject *unused) {
    StreamData *d = data_of(self);
    (void)unused;
    d->closed = 1;
    if (d->busy == 0)
        release_files(d);
    Py_RETURN_NONE;
}

static PyObject *stream_true(PyObject *self, PyObject *unused) {
    (void)unused;
    if (check_open(data_of(self)) != 0)
        return NULL;
    Py_RETURN_TRUE;
}

/* Nothing is ever buffered for writing; a closed stream still refuses, as io's files do. */
static PyObject *stream_flush(PyObject *self, PyObject *unused) {
    (void)unused;
    if (check_open(data_of(self)) != 0)
        return NULL;
    Py_RETURN_NONE;
}

static PyObject *stream_false(PyObject *self, PyObject *unused) {
    (void)unused;
    if (check_open(data_of(self)) != 0)
        return NULL;
    Py_RETURN_FALSE;
}

static PyObject *stream_write(PyObject *self, PyObject *unused) {
    (void)unused;
    if (check_open(data_of(self)) != 0)
        return NULL;
    PyErr_SetString(unsupported_operation, "the stream is read-only");
    return NULL;
}

PyDoc_STRVAR(fileno_doc,
             "fileno($self)\n--\n\n"
             "Raises io.UnsupportedOperation: a stream of many files has no one descriptor.");

static PyObject *stream_fileno(PyObject *self, PyObject *unused) {
    (void)unused;
    if (check_open(data_of(self)) != 0)
        return NULL;
    PyErr_SetString(unsupported_operation, "a stream of segments has no file descriptor");
    return NULL;
}

/* ---- Stream attributes ---------------------------------------------------------------------- */

static PyObject *stream_get_closed(PyObject *self, void *unused) {
    (void)unused;
    return PyBool_FromLong(data_of(self)->closed);
}

static PyObject *stream_get_size(PyObject *self, void *unused) {
    (void)unused;
    return PyLong_FromLongLong(data_of(self)->size);
}

static PyObject *stream_get_segments(PyObject *self, void *unused) {
    StreamData *d = data_of(self);
    const Py_ssize_t count = PyTuple_Size(d->names);
    PyObject *list = PyList_New(count);
    Py_ssize_t i;
    (void)unused;
    if (list == NULL)
        return NULL;
    for (i = 0; i < count; ++i) {
        const int64_t end = i + 1 < count ? d->starts[i + 1] : d->size;
        PyObject *item =
            Py_BuildValue("(OL)", PyTuple_GetItem(d->names, i), (long long)(end - d->starts[i]));
        if (item == NULL) {
            Py_DECREF(list);
            return NULL;
        }
        PyList_SetItem(list, i, item);
    }
    return list;
}

static PyObject *stream_get_error(PyObject *self, void *unused) {
    StreamData *d = data_of(self);
    (void)unused;
    if (d->first_error == 0 && d->files != NULL)
        return PyLong_FromLong(KNFileStreamError(d->files));
    return PyLong_FromLong(d->first_error);
}

static PyObject *stream_get_name(PyObject *self, void *unused) {
    PyObject *name = PyTuple_GetItem(data_of(self)->names, 0);
    (void)unused;
    Py_XINCREF(name);
    return name;
}

static PyObject *stream_get_mode(PyObject *self, void *unused) {
    (void)self;
    (void)unused;
    return PyUnicode_FromString("rb");
}

static PyObject *stream_repr(PyObject *self) {
    StreamData *d = data_of(self);
    return PyUnicode_FromFormat("<kn_tool.Stream name=%R segments=%zd size=%lld%s>",
                                PyTuple_GetItem(d->names, 0), PyTuple_Size(d->names),
                                (long long)d->size, d->closed ? " closed" : "");
}

/* ---- Stream lifetime ------------------------------------------------------------------------ */

static void stream_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    StreamData *d = data_of(self);
    d->closed = 1; /* the io finaliser then has nothing to close */
    release_files(d);
    free(d->starts);
    d->starts = NULL;
    Py_CLEAR(d->names);
    base_dealloc(self);
    Py_DECREF(type);
}

static int stream_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    return base_traverse(self, visit, arg);
}

static int stream_clear(PyObject *self) {
    return base_clear(self);
}

static PyMethodDef stream_methods[] = {
    {"pread", (PyCFunction)(void (*)(void))stream_pread, METH_FASTCALL, pread_doc},
    {"readinto_at", (PyCFunction)(void (*)(void))stream_readinto_at, METH_FASTCALL,
     readinto_at_doc},
    {"_tsk_read", (PyCFunction)(void (*)(void))stream_tsk_read, METH_FASTCALL,
     "_tsk_read($self, offset, size, /)\n--\n\npread with the arguments in TSK's order."},
    {"read", (PyCFunction)(void (*)(void))stream_read, METH_FASTCALL, read_doc},
    {"readall", stream_readall, METH_NOARGS, readall_doc},
    {"readinto", stream_readinto, METH_O, readinto_doc},
    {"seek", (PyCFunction)(void (*)(void))stream_seek, METH_FASTCALL, seek_doc},
    {"tell", stream_tell, METH_NOARGS, tell_doc},
    {"close", stream_close, METH_NOARGS, close_doc},
    {"fileno", stream_fileno, METH_NOARGS, fileno_doc},
    {"write", stream_write, METH_O,
     "write($self, buffer, /)\n--\n\nRaises io.UnsupportedOperation: the stream is read-only."},
    {"readable", stream_true, METH_NOARGS, "readable($self, /)\n--\n\nTrue."},
    {"seekable", stream_true, METH_NOARGS, "seekable($self, /)\n--\n\nTrue."},
    {"writable", stream_false, METH_NOARGS, "writable($self, /)\n--\n\nFalse: read-only."},
    {"isatty", stream_false, METH_NOARGS, "isatty($self, /)\n--\n\nFalse."},
    {"flush", stream_flush, METH_NOARGS,
     "flush($self, /)\n--\n\nDoes nothing, the stream being read-only; raises ValueError once\n"
     "closed."},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef stream_getset[] = {
    {"closed", stream_get_closed, NULL, "True once close() was called.", NULL},
    {"size", stream_get_size, NULL, "The total size in bytes: the sum of the segments' sizes.",
     NULL},
    {"segments", stream_get_segments, NULL,
     "The segments in order, as a new list of (name, size) tuples.", NULL},
    {"error", stream_get_error, NULL,
     "The error indicator: the errno of the first read that failed, or 0.", NULL},
    {"name", stream_get_name, NULL, "The first segment's name.", NULL},
    {"mode", stream_get_mode, NULL, "Always 'rb'.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

PyDoc_STRVAR(stream_doc,
             "A read-only stream over an ordered list of files (segments), as one sequence\n"
             "of bytes: an io.RawIOBase, readable and seekable.\n\n"
             "Made by kn_tool.open(). read, readinto, readall, seek, tell and close follow\n"
             "the io module; pread and readinto_at read at an offset without moving the\n"
             "position, from any number of threads. size is the total size, segments the\n"
             "(name, size) of each part, error the errno of the first failed read or 0.\n"
             "A failed read raises OSError with errno and the failing segment's name; it\n"
             "never hands out zeros in place of data. io.BufferedReader(stream) works.");

/* Creates a Stream over an open handle, taking it over (it is closed on failure). */
static PyObject *stream_new(FILES *files, PyObject *names) {
    allocfunc alloc = (allocfunc)PyType_GetSlot(stream_type, Py_tp_alloc);
    PyObject *self = alloc(stream_type, 0);
    StreamData *d;
    int32_t i;
    if (self == NULL) {
        KNFileStreamClose(files);
        return NULL;
    }
    d = data_of(self);
    memset(d, 0, sizeof *d);
    d->files = files;
    d->starts = malloc(sizeof(int64_t) * (size_t)files->fileCount);
    if (d->starts == NULL) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    for (i = 0; i < files->fileCount; ++i) {
        d->starts[i] = d->size;
        d->size += files->fileSizes[i];
    }
    Py_INCREF(names);
    d->names = names;
    return self;
}

/* ---- Opening -------------------------------------------------------------------------------- */

/* Opens path as the stream does, without blocking on a FIFO: 0, the errno that stops it, or -1
 * for a file that is neither regular nor a block device. */
static int probe_segment(const char *path) {
    struct stat status;
    int failure = 0;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    if (fstat(fd, &status) != 0)
        failure = errno;
    else if (S_ISDIR(status.st_mode))
        failure = EISDIR;
    else if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode))
        failure = -1;
    close(fd);
    return failure;
}

/* The stream answers only an errno: probing each segment finds the one it belongs to. */
static PyObject *raise_open_failure(int failure, const char *const *paths, PyObject *names) {
    const Py_ssize_t count = PyTuple_Size(names);
    Py_ssize_t i;
    struct rlimit limit;
    if (failure == EMFILE && getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        char text[200];
        snprintf(text, sizeof text,
                 "%zd segments need as many open files, beside those open, but the limit is %llu;"
                 " raise it with resource.setrlimit(resource.RLIMIT_NOFILE, ...)",
                 count, (unsigned long long)limit.rlim_cur);
        return raise_text(EMFILE, text, NULL);
    }
    for (i = 0; i < count; ++i) {
        int reason;
        Py_BEGIN_ALLOW_THREADS
        reason = probe_segment(paths[i]);
        Py_END_ALLOW_THREADS
        if (reason > 0)
            return raise_errno(reason, PyTuple_GetItem(names, i));
        if (reason < 0)
            return raise_text(ESPIPE, "neither a regular file nor a block device",
                              PyTuple_GetItem(names, i));
    }
    return raise_errno(failure, NULL);
}

PyDoc_STRVAR(open_names_doc,
             "open_names($module, names, /)\n--\n\n"
             "Open the names (str, bytes or path-like objects), in order, as one stream.");

static PyObject *module_open_names(PyObject *module, PyObject *arg) {
    PyObject *names, *encoded, *result = NULL;
    const char **paths;
    FILES *files;
    int failure = 0;
    (void)module;
    if (take_names(arg, &names, &encoded, &paths) != 0)
        return NULL;
    Py_BEGIN_ALLOW_THREADS
    files = KNFileStreamOpen(paths, (int32_t)PyTuple_Size(names), "rbe");
    if (files == NULL)
        failure = errno;
    Py_END_ALLOW_THREADS
    if (files == NULL)
        raise_open_failure(failure, paths, names);
    else
        result = stream_new(files, names);
    free(paths);
    Py_DECREF(encoded);
    Py_DECREF(names);
    return result;
}

/* ---- Discovery and the set check ------------------------------------------------------------ */

/* Discovery answers only an errno. When the first name can be looked up, the failure was a
 * later part's: the error says so, under the name the caller gave. */
static void raise_discovery_failure(int error, const char *first, PyObject *path) {
    struct stat status;
    char text[160];
    if (error == ENOMEM || error == EOVERFLOW || stat(first, &status) != 0) {
        raise_errno(error, path);
        return;
    }
    snprintf(text, sizeof text, "%s (looking up a later part of the set)", strerror(error));
    raise_text(error, text, path);
}

PyDoc_STRVAR(find_segments_doc,
             "find_segments($module, path, /)\n--\n\n"
             "The names of the segment set that path begins, in order, path first: str\n"
             "names for a str path, bytes for bytes. Raises OSError when path names nothing,\n"
             "or, with filename path and a strerror that says so, when the status of a later\n"
             "part cannot be read (EIO, or EACCES through a link).");

static PyObject *module_find_segments(PyObject *module, PyObject *arg) {
    PyObject *path = PyOS_FSPath(arg), *encoded = NULL, *list = NULL;
    char **found = NULL;
    int32_t count = 0, i;
    int failure = 0, as_str;
    (void)module;
    if (path == NULL)
        return NULL;
    as_str = PyUnicode_Check(path);
    encoded = encoded_name(path);
    if (encoded == NULL)
        goto done;
    if ((Py_ssize_t)strlen(PyBytes_AsString(encoded)) != PyBytes_Size(encoded)) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        goto done;
    }
    Py_BEGIN_ALLOW_THREADS
    found = KNFindFileSegments(PyBytes_AsString(encoded), &count);
    if (found == NULL)
        failure = errno;
    Py_END_ALLOW_THREADS
    if (found == NULL) {
        raise_discovery_failure(failure, PyBytes_AsString(encoded), path);
        goto done;
    }
    list = PyList_New(count);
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
done:
    Py_XDECREF(encoded);
    Py_DECREF(path);
    return list;
}

PyDoc_STRVAR(check_segments_doc,
             "check_segments($module, names, sizes=None, /)\n--\n\n"
             "What is wrong with names as one segment set, as a list of tuples\n"
             "(kind, index, name, format, count, expected); sizes, when given, are the\n"
             "segments' sizes, else they are read from the files.");

static PyObject *module_check_segments(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    PyObject *names, *encoded, *result = NULL;
    const char **paths;
    int64_t *sizes = NULL;
    KNSegmentProblem *problems = NULL;
    int32_t problem_count = 0, status, j;
    Py_ssize_t count, i;
    int failure = 0, as_str;
    (void)module;
    if (nargs < 1 || nargs > 2) {
        PyErr_Format(PyExc_TypeError, "check_segments expected 1 or 2 arguments, got %zd", nargs);
        return NULL;
    }
    if (take_names(args[0], &names, &encoded, &paths) != 0)
        return NULL;
    count = PyTuple_Size(names);
    as_str = PyUnicode_Check(PyTuple_GetItem(names, 0));
    if (nargs == 2 && args[1] != Py_None) {
        if (PySequence_Size(args[1]) != count) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_ValueError, "sizes must hold one size per name");
            goto done;
        }
        sizes = malloc(sizeof(int64_t) * (size_t)count);
        if (sizes == NULL) {
            PyErr_NoMemory();
            goto done;
        }
        for (i = 0; i < count; ++i) {
            PyObject *item = PySequence_GetItem(args[1], i);
            if (item == NULL)
                goto done;
            sizes[i] = as_int64(item);
            Py_DECREF(item);
            if (sizes[i] == -1 && PyErr_Occurred())
                goto done;
        }
    }
    Py_BEGIN_ALLOW_THREADS
    status = KNCheckSegments(paths, (int32_t)count, sizes, &problems, &problem_count);
    if (status != 0)
        failure = errno;
    Py_END_ALLOW_THREADS
    if (status != 0) {
        raise_errno(failure, NULL);
        goto done;
    }
    result = PyList_New(problem_count);
    for (j = 0; result != NULL && j < problem_count; ++j) {
        const KNSegmentProblem *p = &problems[j];
        PyObject *name = p->name != NULL ? decoded_name(p->name, as_str) : Py_NewRef(Py_None);
        PyObject *format =
            p->format != NULL ? PyUnicode_DecodeFSDefault(p->format) : Py_NewRef(Py_None);
        PyObject *item = NULL;
        if (name != NULL && format != NULL)
            item = Py_BuildValue("(iiOOLL)", (int)p->kind, (int)p->index, name, format,
                                 (long long)p->count, (long long)p->expected);
        Py_XDECREF(name);
        Py_XDECREF(format);
        if (item == NULL)
            Py_CLEAR(result);
        else
            PyList_SetItem(result, j, item);
    }
    KNCallStdFree(problems);
done:
    free(sizes);
    free(paths);
    Py_DECREF(encoded);
    Py_DECREF(names);
    return result;
}

/* ---- The module ----------------------------------------------------------------------------- */

static PyMethodDef module_methods[] = {
    {"open_names", module_open_names, METH_O, open_names_doc},
    {"find_segments", module_find_segments, METH_O, find_segments_doc},
    {"check_segments", (PyCFunction)(void (*)(void))module_check_segments, METH_FASTCALL,
     check_segments_doc},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kn_tool._kn_tool",
    "The C core of kn_tool; use the kn_tool package.",
    -1,
    module_methods,
    NULL,
    NULL,
    NULL,
    NULL,
};

/* The Stream type derives from _io._RawIOBase, as io.FileIO does (the package registers it with
 * io.RawIOBase, as io registers FileIO): its fields follow the base's instance layout. */
static int make_stream_type(PyObject *module) {
    PyObject *io_module, *basicsize_object, *bases;
    Py_ssize_t base_size;
    PyType_Slot slots[] = {
        {Py_tp_doc, (void *)stream_doc},         {Py_tp_methods, stream_methods},
        {Py_tp_getset, stream_getset},           {Py_tp_repr, (void *)stream_repr},
        {Py_tp_dealloc, (void *)stream_dealloc}, {Py_tp_traverse, (void *)stream_traverse},
        {Py_tp_clear, (void *)stream_clear},     {0, NULL},
    };
    PyType_Spec stream_shape = {
        "kn_tool.Stream", 0, 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    io_module = PyImport_ImportModule("_io");
    if (io_module == NULL)
        return -1;
    raw_io_base = PyObject_GetAttrString(io_module, "_RawIOBase");
    unsupported_operation = PyObject_GetAttrString(io_module, "UnsupportedOperation");
    Py_DECREF(io_module);
    if (raw_io_base == NULL || unsupported_operation == NULL)
        return -1;
    basicsize_object = PyObject_GetAttrString(raw_io_base, "__basicsize__");
    if (basicsize_object == NULL)
        return -1;
    base_size = PyLong_AsSsize_t(basicsize_object);
    Py_DECREF(basicsize_object);
    if (base_size < 0)
        return -1;
    data_offset = (base_size + 15) & ~(Py_ssize_t)15;
    stream_shape.basicsize = (int)(data_offset + (Py_ssize_t)sizeof(StreamData));
    base_dealloc = (destructor)PyType_GetSlot((PyTypeObject *)raw_io_base, Py_tp_dealloc);
    base_traverse = (traverseproc)PyType_GetSlot((PyTypeObject *)raw_io_base, Py_tp_traverse);
    base_clear = (inquiry)PyType_GetSlot((PyTypeObject *)raw_io_base, Py_tp_clear);
    if (base_dealloc == NULL || base_traverse == NULL || base_clear == NULL) {
        PyErr_SetString(PyExc_SystemError, "_io._RawIOBase lacks the slots Stream builds on");
        return -1;
    }
    bases = PyTuple_Pack(1, raw_io_base);
    if (bases == NULL)
        return -1;
    stream_type = (PyTypeObject *)PyType_FromSpecWithBases(&stream_shape, bases);
    Py_DECREF(bases);
    if (stream_type == NULL)
        return -1;
    Py_INCREF((PyObject *)stream_type);
    return PyModule_AddObject(module, "Stream", (PyObject *)stream_type);
}

PyMODINIT_FUNC PyInit__kn_tool(void) {
    PyObject *module = PyModule_Create(&module_def);
    if (module == NULL)
        return NULL;
    if (make_stream_type(module) != 0 ||
        PyModule_AddStringConstant(module, "__version__", KN_TOOL_VERSION_STRING) != 0 ||
        PyModule_AddStringConstant(module, "library_version", KNGetVersion()) != 0 ||
        PyModule_AddIntConstant(module, "SEGMENT_GAP", KN_SEGMENT_GAP) != 0 ||
        PyModule_AddIntConstant(module, "SEGMENT_NOT_FIRST", KN_SEGMENT_NOT_FIRST) != 0 ||
        PyModule_AddIntConstant(module, "SEGMENT_SHORT", KN_SEGMENT_SHORT) != 0 ||
        PyModule_AddIntConstant(module, "SEGMENT_ORDER", KN_SEGMENT_ORDER) != 0 ||
        PyModule_AddIntConstant(module, "SEGMENT_CONTAINER", KN_SEGMENT_CONTAINER) != 0 ||
        PyModule_AddIntConstant(module, "LIMITED_API",
#ifdef Py_LIMITED_API
                                1
#else
                                0
#endif
                                ) != 0) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
