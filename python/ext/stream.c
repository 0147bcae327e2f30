/* kn_tool.Stream: a read-only io.RawIOBase over a segment set.
 *
 * The stream keeps its own position and reads everything through KNFileStreamReadAt, which never
 * zero-fills and may run from many threads at once: the io module's seek rules (negative moves
 * from the current position and the end, positions past the end) are then plain arithmetic. Every
 * call converts its arguments before it looks at the stream, since a conversion may run Python
 * code (an __index__) that closes it; a read holds a use of the handle (handle.h) while the
 * interpreter's lock is released. */
#include "handle.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

/* What a Stream holds beside the io base object. */
typedef struct {
    KnHandle *handle;   /* NULL once closed */
    int64_t position;   /* the io position; may stand past the end */
    /* Copied from the files when the stream is made and not changed afterwards. Reads are cut to
       it, and SEEK_END counts from it. */
    int64_t size;       /* total of the segments' sizes */
    PyObject *segments; /* tuple of (name, size), the names str or bytes as the caller spoke */
    int first_error;    /* errno of the first read that failed, 0 for none */
} StreamData;

static StreamData *stream_data(PyObject *self) {
    return (StreamData *)kn_data_of(self);
}

/* 0 while the handle is there; otherwise nonzero with the exception set, so callers just return
   NULL. */
static int check_open(const StreamData *d) {
    return kn_check_open(d->handle == NULL);
}

/* The name of the segment that holds position (below the total size). */
static PyObject *segment_name_at(const StreamData *d, const FILES *files, int64_t position) {
    int32_t index = 0;
    int64_t offset = 0;
    /* A position that cannot be located falls back to the first segment, so that the error being
       raised still carries a name. */
    if (KNFileStreamLocate(files, position, &index, &offset) != 0)
        index = 0;
    /* The reference is borrowed from the segments tuple, which lives as long as the stream does. */
    return PyTuple_GetItem(PyTuple_GetItem(d->segments, index), 0);
}

/* The work of every read: the bytes at position into buffer. The count, or -1 with the error
 * raised: OSError naming the segment for a failure of the files. */
static int64_t read_into(StreamData *d, int64_t position, char *buffer, int64_t length) {
    /* Kept in a local because another thread may close the stream during the read and set
       d->handle to NULL. The use must be given back to the same handle it was taken from. */
    KnHandle *handle = d->handle;
    int error = 0;
    int64_t failed_at = 0, got;
    if (length == 0 || position >= d->size)
        return 0;
    /* With position below size the subtraction is positive and cannot overflow: size 100, position
       90 and length 20 leave 10 bytes to read. */
    if (length > d->size - position)
        length = d->size - position;
    /* The use is taken while the interpreter's lock is still held, so a close() in another thread
       can only drop the stream's own use and the files stay open under this read. */
    kn_handle_enter(handle);
    got = kn_handle_read(handle, position, buffer, length, &error, &failed_at);
    /* Only -1 needs an exception made here. At -2 a signal's handler has already raised one, and
       as the files did not fail, first_error is left alone. */
    if (got == -1) {
        if (d->first_error == 0)
            d->first_error = error;
        /* Locating the segment needs the files, which are valid only under a use, so this must
           come before kn_handle_leave. */
        kn_raise_errno(error, segment_name_at(d, kn_handle_files(handle), failed_at));
    }
    kn_handle_leave(handle);
    /* Callers see one failure value: both -1 and -2 become -1, each with its exception set. */
    return got < 0 ? -1 : got;
}

/* length bytes at position as a new bytes object. */
static PyObject *read_bytes(StreamData *d, int64_t position, int64_t length) {
    PyObject *result, *shorter;
    int64_t got;
    /* This also keeps position below size for the subtraction that follows. A size of 0 gives b""
       without touching the files. */
    if (position >= d->size || length <= 0)
        return PyBytes_FromStringAndSize(NULL, 0);
    if (length > d->size - position)
        length = d->size - position;
    /* Where Py_ssize_t is 32 bits wide, a 64-bit length may not fit it, and the cast at the
       allocation would cut it short. */
    if (length > PY_SSIZE_T_MAX)
        return PyErr_NoMemory();
    /* The bytes object is made uninitialised at full length and filled in place, which saves a
       copy. Nobody else sees it until it is returned. */
    result = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)length);
    if (result == NULL)
        return NULL;
    /* Allocating ran no Python code, but check again all the same: the bytes are read next. */
    if (check_open(d) != 0) {
        Py_DECREF(result);
        return NULL;
    }
    got = read_into(d, position, PyBytes_AsString(result), length);
    /* After a short read the tail of result was never written, so it must not get out. With 10
       bytes asked for and 4 read, a new object of 4 bytes is returned instead. */
    if (got == length)
        return result;
    /* The files ended before the sizes recorded at opening said (or failed). */
    shorter = got < 0 ? NULL : PyBytes_FromStringAndSize(PyBytes_AsString(result), (Py_ssize_t)got);
    Py_DECREF(result);
    return shorter;
}

/* The buffer of a readinto, writable; 0, or -1 with TypeError. */
static int writable_view(PyObject *target, Py_buffer *view) {
    if (PyObject_GetBuffer(target, view, PyBUF_WRITABLE) == 0)
        return 0;
    /* A read-only target such as bytes fails with BufferError, which is turned into TypeError.
       Other exceptions pass through unchanged. */
    if (PyErr_ExceptionMatches(PyExc_BufferError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "the buffer must be a writable bytes-like object");
    }
    return -1;
}

/* Reads into the view at position once the stream is known open; the count or -1. */
static int64_t read_into_view(StreamData *d, Py_buffer *view, int64_t position) {
    int64_t got = -1;
    /* The check comes after the view was taken, since asking an object for its buffer may run code
       that closes the stream. */
    if (check_open(d) == 0)
        got = read_into(d, position, (char *)view->buf, (int64_t)view->len);
    /* The view is released here on success and failure alike, so callers must not release it
       again. Holding it through the read keeps the target's memory in place while the
       interpreter's lock is released; a bytearray, for one, refuses to resize meanwhile. */
    PyBuffer_Release(view);
    return got;
}

static int offset_argument(PyObject *value, int64_t *offset) {
    if (kn_as_int64(value, offset) != 0)
        return -1;
    /* A negative offset is an OSError with EINVAL, as a seek before the start is, whereas a
       negative size is a ValueError. */
    if (*offset < 0) {
        kn_raise_errno(EINVAL, NULL);
        return -1;
    }
    return 0;
}

/* For calls in which a negative size has no meaning; read() does not use it, since there a
   negative size asks for everything up to the end. */
static int size_argument(PyObject *value, const char *call, int64_t *size) {
    if (kn_as_int64(value, size) != 0)
        return -1;
    if (*size < 0) {
        PyErr_Format(PyExc_ValueError, "negative size in %s", call);
        return -1;
    }
    return 0;
}

static int count_arguments(const char *call, Py_ssize_t nargs, Py_ssize_t low, Py_ssize_t high) {
    if (nargs >= low && nargs <= high)
        return 0;
    /* A call with a fixed count passes the same number as low and high and gets the shorter
       message; a call with optional arguments gets the range. */
    if (low == high)
        PyErr_Format(PyExc_TypeError, "%s expected %zd arguments, got %zd", call, low, nargs);
    else
        PyErr_Format(PyExc_TypeError, "%s expected %zd to %zd arguments, got %zd", call, low, high,
                     nargs);
    return -1;
}

/* ---- Reads ---------------------------------------------------------------------------------- */

PyDoc_STRVAR(pread_doc,
             "pread($self, size, offset, /)\n--\n\n"
             "Read up to size bytes at offset without moving the stream's position.\n\n"
             "Fewer bytes come back only at the end of the stream; b\"\" at or past it.\n"
             "Safe to call from many threads at once; the interpreter's lock is released\n"
             "while the files are read. A failed read raises OSError naming the segment.");

static PyObject *stream_pread(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    StreamData *d = stream_data(self);
    int64_t size, offset;
    /* The tests run left to right and stop at the first that raises, so args is indexed only once
       its length is known to be 2. */
    if (count_arguments("pread", nargs, 2, 2) != 0 || size_argument(args[0], "pread", &size) != 0 ||
        offset_argument(args[1], &offset) != 0 || check_open(d) != 0)
        return NULL;
    return read_bytes(d, offset, size);
}

/* The callback of pytsk3's external images: read(offset, size), in TSK's argument order. */
static PyObject *stream_tsk_read(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    PyObject *swapped[2];
    /* Counted here as well as in stream_pread, because both arguments are picked out of args
       before that call. */
    if (count_arguments("read", nargs, 2, 2) != 0)
        return NULL;
    /* The array only borrows the two references; the caller's args keep them alive for the length
       of the call. */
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
    StreamData *d = stream_data(self);
    Py_buffer view;
    int64_t offset, got;
    /* The view is taken last, so that no earlier failure leaves a buffer held. From here on
       read_into_view releases it. */
    if (count_arguments("readinto_at", nargs, 2, 2) != 0 ||
        offset_argument(args[1], &offset) != 0 || writable_view(args[0], &view) != 0)
        return NULL;
    got = read_into_view(d, &view, offset);
    return got < 0 ? NULL : PyLong_FromLongLong(got);
}

PyDoc_STRVAR(read_doc, "read($self, size=-1, /)\n--\n\n"
                       "Read up to size bytes from the position and move past them; with size\n"
                       "negative or None, read to the end. Returns b\"\" at or past the end.");

static PyObject *stream_read(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    StreamData *d = stream_data(self);
    int64_t size = -1, start;
    PyObject *result;
    /* None skips the conversion and leaves size at -1, the same as giving no argument. */
    if (count_arguments("read", nargs, 0, 1) != 0 ||
        (nargs == 1 && args[0] != Py_None && kn_as_int64(args[0], &size) != 0) ||
        check_open(d) != 0)
        return NULL;
    /* The read releases the interpreter's lock and position may change meanwhile, so the new
       position is counted from where this read began. */
    start = d->position;
    /* With a size of 100, a start of 30 gives 70 bytes; a start of 120 gives 0 rather than a
       negative length. */
    if (size < 0)
        size = start < d->size ? d->size - start : 0;
    result = read_bytes(d, start, size);
    /* The move is by the bytes actually returned, which may be fewer than size. A failed read
       leaves the position where it was. */
    if (result != NULL)
        d->position = start + (int64_t)PyBytes_Size(result);
    return result;
}

PyDoc_STRVAR(readall_doc, "readall($self)\n--\n\n"
                          "Read from the position to the end of the stream.");

static PyObject *stream_readall(PyObject *self, PyObject *unused) {
    (void)unused;
    /* With no arguments args is not looked at, so NULL will do, and size keeps its default of -1. */
    return stream_read(self, NULL, 0);
}

PyDoc_STRVAR(readinto_doc,
             "readinto($self, buffer, /)\n--\n\n"
             "Read into a writable buffer from the position, move past the bytes read and\n"
             "return their count: less than len(buffer) only at the end, 0 at or past it.");

static PyObject *stream_readinto(PyObject *self, PyObject *target) {
    StreamData *d = stream_data(self);
    Py_buffer view;
    int64_t got, start;
    if (writable_view(target, &view) != 0)
        return NULL;
    /* Read only after the view was taken, since taking it may run Python code that seeks this
       stream. */
    start = d->position;
    got = read_into_view(d, &view, start);
    /* The position stays put on failure, although part of the buffer may already have been
       overwritten. */
    if (got < 0)
        return NULL;
    d->position = start + got;
    return PyLong_FromLongLong(got);
}

/* ---- Position ------------------------------------------------------------------------------- */

PyDoc_STRVAR(seek_doc,
             "seek($self, offset, whence=0, /)\n--\n\n"
             "Move the position as io does and return it: from the start (offset >= 0),\n"
             "from the position (SEEK_CUR) or from the end (SEEK_END); the last two take\n"
             "negative offsets. A position past the end is allowed and reads as b\"\".\n"
             "A position before the start, or beyond the largest 64-bit position, raises\n"
             "OSError (EINVAL).");

static PyObject *invalid_seek(void) {
    return kn_raise_errno(EINVAL, NULL);
}

static PyObject *stream_seek(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    StreamData *d = stream_data(self);
    int64_t offset, base = 0;
    long whence = SEEK_SET;
    if (count_arguments("seek", nargs, 1, 2) != 0 || kn_as_int64(args[0], &offset) != 0)
        return NULL;
    if (nargs == 2) {
        whence = PyLong_AsLong(args[1]);
        /* -1 is also what a failed conversion returns, so only PyErr_Occurred tells an error from
           a whence of -1, which is refused further down. */
        if (whence == -1 && PyErr_Occurred())
            return NULL;
    }
    if (check_open(d) != 0)
        return NULL;
    if (whence == SEEK_CUR) {
        base = d->position;
    } else if (whence == SEEK_END) {
        base = d->size;
    } else if (whence == SEEK_DATA || whence == SEEK_HOLE) {
        /* No holes: data runs from anywhere inside to the end, where the one hole begins. */
        if (offset < 0 || offset >= d->size)
            return kn_raise_errno(offset < 0 ? EINVAL : ENXIO, NULL);
        /* In a stream of 100 bytes, SEEK_DATA at 40 moves to 40 and SEEK_HOLE at 40 moves to 100.
           An offset of 100 has already been refused with ENXIO. */
        d->position = whence == SEEK_DATA ? offset : d->size;
        return PyLong_FromLongLong(d->position);
    } else if (whence != SEEK_SET) {
        return invalid_seek();
    }
    /* Neither test can overflow, because base is never negative: a base of 100 with offset -150
       gives -50 and is refused, and a large offset is compared with the room left above base
       before anything is added. The position thus stays within 0 to INT64_MAX. */
    if ((offset < 0 && base + offset < 0) || (offset > 0 && offset > INT64_MAX - base))
        return invalid_seek();
    d->position = base + offset;
    return PyLong_FromLongLong(d->position);
}

PyDoc_STRVAR(tell_doc, "tell($self, /)\n--\n\nThe position, counted from the start of the stream.");

static PyObject *stream_tell(PyObject *self, PyObject *unused) {
    StreamData *d = stream_data(self);
    (void)unused;
    if (check_open(d) != 0)
        return NULL;
    return PyLong_FromLongLong(d->position);
}

/* ---- Closing and the io flags --------------------------------------------------------------- */

/* The stream lets go of its handle; the files close now, or when the last read running on
 * them ends. */
static void release_handle(StreamData *d) {
    KnHandle *handle = d->handle;
    if (handle == NULL)
        return;
    /* Cleared before the drop, which may release the interpreter's lock while the files close.
       Another thread calling close() at that moment finds NULL and does not drop the same use
       twice. */
    d->handle = NULL;
    kn_handle_drop(handle);
}

PyDoc_STRVAR(close_doc,
             "close($self)\n--\n\n"
             "Close every segment. Further operations raise ValueError; closing again does\n"
             "nothing. Reads running in other threads finish first, and the files close\n"
             "once the last of them ends.");

static PyObject *stream_close(PyObject *self, PyObject *unused) {
    (void)unused;
    /* A second close() finds the handle already NULL and does nothing. */
    release_handle(stream_data(self));
    Py_RETURN_NONE;
}

/* The answer of a query, once the stream is known open (a closed one refuses, as io's do). */
static PyObject *if_open(PyObject *self, PyObject *answer) {
    if (check_open(stream_data(self)) != 0)
        return NULL;
    /* The constants passed in are borrowed, while a method must return a reference of its own. */
    return Py_NewRef(answer);
}

static PyObject *stream_true(PyObject *self, PyObject *unused) {
    (void)unused;
    return if_open(self, Py_True);
}

static PyObject *stream_false(PyObject *self, PyObject *unused) {
    (void)unused;
    return if_open(self, Py_False);
}

/* Nothing is ever buffered for writing. */
static PyObject *stream_flush(PyObject *self, PyObject *unused) {
    (void)unused;
    return if_open(self, Py_None);
}

static PyObject *unsupported(PyObject *self, const char *text) {
    /* Being closed is reported first, so a closed stream raises the closed error here and not
       UnsupportedOperation. */
    if (check_open(stream_data(self)) != 0)
        return NULL;
    PyErr_SetString(kn_state_of_type(Py_TYPE(self))->unsupported_operation, text);
    return NULL;
}

static PyObject *stream_write(PyObject *self, PyObject *unused) {
    (void)unused;
    return unsupported(self, "the stream is read-only");
}

PyDoc_STRVAR(fileno_doc,
             "fileno($self)\n--\n\n"
             "Raises io.UnsupportedOperation: a stream of many files has no one descriptor.");

static PyObject *stream_fileno(PyObject *self, PyObject *unused) {
    (void)unused;
    return unsupported(self, "a stream of segments has no file descriptor");
}

/* ---- Attributes ----------------------------------------------------------------------------- */

static PyObject *stream_get_closed(PyObject *self, void *unused) {
    (void)unused;
    /* The missing handle is the only mark of a closed stream. This getter has to answer in both
       states, so it does not go through check_open. */
    return PyBool_FromLong(stream_data(self)->handle == NULL);
}

static PyObject *stream_get_size(PyObject *self, void *unused) {
    (void)unused;
    /* The size lives in the stream and not in the files, so it can still be asked for after
       close(). */
    return PyLong_FromLongLong(stream_data(self)->size);
}

static PyObject *stream_get_segments(PyObject *self, void *unused) {
    (void)unused;
    /* The list is the caller's own; changing it does not touch the tuple from which errors take
       their names. */
    return PySequence_List(stream_data(self)->segments);
}

static PyObject *stream_get_error(PyObject *self, void *unused) {
    StreamData *d = stream_data(self);
    (void)unused;
    /* The stream's own first error wins. Without one, the library's indicator is asked, which
       needs the files and so an open handle; a closed stream that never failed answers 0. */
    if (d->first_error == 0 && d->handle != NULL)
        return PyLong_FromLong(KNFileStreamError(kn_handle_files(d->handle)));
    return PyLong_FromLong(d->first_error);
}

/* The reference is borrowed: stream_get_name adds one before handing the name out, while
   stream_repr only formats it. */
static PyObject *first_name(const StreamData *d) {
    return PyTuple_GetItem(PyTuple_GetItem(d->segments, 0), 0);
}

static PyObject *stream_get_name(PyObject *self, void *unused) {
    PyObject *name = first_name(stream_data(self));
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
    StreamData *d = stream_data(self);
    /* Works on a closed stream too, for example <kn_tool.Stream name='disk.001' segments=2
       size=100 closed>. */
    return PyUnicode_FromFormat("<kn_tool.Stream name=%R segments=%zd size=%lld%s>", first_name(d),
                                PyTuple_Size(d->segments), (long long)d->size,
                                d->handle == NULL ? " closed" : "");
}

/* ---- Lifetime ------------------------------------------------------------------------------- */

static void release_stream(PyObject *self) {
    /* Must cope with a stream that was only partly built, as kn_stream_new drops one when a later
       step fails. A NULL handle and NULL segments are both passed over. */
    StreamData *d = stream_data(self);
    release_handle(d); /* the io finaliser then finds it closed */
    Py_CLEAR(d->segments);
}

static void stream_dealloc(PyObject *self) {
    kn_io_dealloc(self, release_stream);
}

/* The METH_FASTCALL functions take an argument array and a count, unlike PyCFunction, so they are
   cast through a plain function pointer. The flag in each entry must match the function's real
   signature, because the interpreter calls it by that flag. */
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

/* No entry has a setter, so assigning to one of these attributes raises AttributeError. */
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
             "never hands out zeros in place of data. io.BufferedReader(stream) works.\n"
             "Ctrl-C ends a read that a hung FUSE or network file system holds, as it ends\n"
             "os.pread; the stream stays usable.");

/* The (name, size) of every segment: what `segments` answers, and the names errors carry. */
static PyObject *segment_table(const FILES *files, PyObject *names) {
    PyObject *table = PyTuple_New(files->fileCount);
    int32_t i;
    /* A failed item clears table, which ends the loop and makes the result NULL with the exception
       still set. */
    for (i = 0; table != NULL && i < files->fileCount; ++i) {
        PyObject *item =
            Py_BuildValue("(OL)", PyTuple_GetItem(names, i), (long long)files->fileSizes[i]);
        if (item == NULL)
            Py_CLEAR(table);
        else
            PyTuple_SetItem(table, i, item);
    }
    return table;
}

PyObject *kn_stream_new(KnState *state, FILES *files, PyObject *names) {
    PyTypeObject *type = (PyTypeObject *)state->stream_type;
    /* The limited API hides the type's fields, so its allocator is fetched through the slot. */
    allocfunc alloc = (allocfunc)PyType_GetSlot(type, Py_tp_alloc);
    PyObject *self = alloc(type, 0), *table = segment_table(files, names);
    StreamData *d;
    KnHandle *handle;
    if (self == NULL || table == NULL) {
        /* This may run the deallocator before the memset below. That works because a type's
           allocator hands out zeroed memory, so release_stream finds nothing to let go of. */
        Py_XDECREF(self);
        Py_XDECREF(table);
        /* Until kn_handle_new is called, the files are still this function's to close. */
        KNFileStreamClose(files);
        return NULL;
    }
    d = stream_data(self);
    memset(d, 0, sizeof *d);
    d->segments = table;
    d->size = files->totalSize;
    handle = kn_handle_new(files);
    if (handle == NULL) {
        /* The files are not closed here, as kn_handle_new has already closed them on failure.
           Dropping self releases the segments table it now owns. */
        Py_DECREF(self);
        return NULL;
    }
    d->handle = handle;
    return self;
}

int kn_add_stream_type(PyObject *module) {
    KnState *state = PyModule_GetState(module);
    /* The deallocator is the stream's own, since it must let go of the handle and the segments;
       traversal and clearing are the ones shared by the io types. */
    PyType_Slot slots[] = {
        {Py_tp_doc, (void *)stream_doc},         {Py_tp_methods, stream_methods},
        {Py_tp_getset, stream_getset},           {Py_tp_repr, (void *)stream_repr},
        {Py_tp_dealloc, (void *)stream_dealloc}, {Py_tp_traverse, (void *)kn_io_traverse},
        {Py_tp_clear, (void *)kn_io_clear},      {0, NULL},
    };
    /* The size counts only the stream's own fields, without the base's layout in front of them.
       DISALLOW_INSTANTIATION makes kn_tool.Stream() raise TypeError, so Python code cannot make a
       stream that has no files or segments. */
    PyType_Spec shape = {
        "kn_tool.Stream", (int)sizeof(StreamData), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return kn_add_io_type(module, &shape, &state->stream_type);
}
