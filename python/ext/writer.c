/* kn_tool.Writer: a write-only io.RawIOBase over the library's set writer, which cuts what it is
 * given into segments named as discovery reads them, never overwrites, and keeps on disk a
 * prefix of the data whatever fails.
 *
 * The library's writer is for one thread at a time; Python threads share objects freely, so each
 * call on it takes the object's own lock, waited for with the interpreter's lock released (a
 * write or a sync may wait on the disk). A failure raises OSError with the errno and the name of
 * the segment it concerns. */
#include "module.h"

#include <errno.h>
#include <string.h>

/* The C state of one Writer object. A NULL writer is the single mark of a closed object:
   writer_close and release_writer set it, and check_open, status_of and the closed attribute read
   it. The struct owns a reference to name and owns the lock, and release_writer gives up both. */
typedef struct {
    KNSetWriter *writer;     /* NULL once closed */
    PyThread_type_lock lock; /* held around every call on writer */
    PyObject *name;          /* the first name, str or bytes as the caller spoke */
    int64_t segment_size;    /* as given */
    /* Starts as zeros with failedIndex -1 (new_writer) and is handed to KNSetWriterClose to fill,
       so that the attributes still have an answer once the writer is gone. */
    KNSetWriterStatus last;  /* the status at close */
} WriterData;

/* The pointer leads into the object itself, so it is good only as long as the caller holds a
   reference to self. */
static WriterData *writer_data(PyObject *self) {
    return (WriterData *)kn_data_of(self);
}

/* 0 while the writer is open. Methods that go on to use the writer ask this after lock_writer,
   since another thread may close the object while they wait for the lock. */
static int check_open(const WriterData *d) {
    return kn_check_open(d->writer == NULL);
}

/* Call with the interpreter's lock held; it is held again on return. What was read from d before
   the call may be out of date after it. */
static void lock_writer(WriterData *d) {
    /* The uncontended case takes the lock without giving up the interpreter's lock. */
    if (PyThread_acquire_lock(d->lock, NOWAIT_LOCK))
        return;
    /* The holder may be in a write or sync and needs the interpreter's lock back before it can
       reach unlock_writer. Waiting here without letting go of it would leave both threads stuck. */
    Py_BEGIN_ALLOW_THREADS
    PyThread_acquire_lock(d->lock, WAIT_LOCK);
    Py_END_ALLOW_THREADS
}

/* Pairs with lock_writer on each path out of a method, the failing ones included; a path that
   skipped it would block the next call for good. */
static void unlock_writer(WriterData *d) {
    PyThread_release_lock(d->lock);
}

/* The status now, or the last one once closed. */
static KNSetWriterStatus status_of(const WriterData *d) {
    /* Starting from last gives a closed object its final numbers, and gives an open one defined
       values should KNSetWriterGetStatus leave the struct unfilled. */
    KNSetWriterStatus status = d->last;
    if (d->writer != NULL)
        KNSetWriterGetStatus(d->writer, &status);
    return status;
}

/* The name of segment index, a new reference; the first name when the library cannot say. */
static PyObject *segment_name(const WriterData *d, KNSetWriter *writer, int32_t index) {
    /* A negative index, such as the failedIndex of -1 that stands for no failure, never reaches
       the library and ends in the first name. */
    char *name = writer != NULL && index >= 0 ? KNSetWriterSegmentName(writer, index) : NULL;
    PyObject *result;
    if (name == NULL)
        return Py_NewRef(d->name);
    /* d->name goes along as the model, so that the result is str or bytes as the caller's own path
       was. */
    result = kn_spoken_name(name, d->name);
    KNCallStdFree(name);
    if (result == NULL) {
        /* The caller is about to report an errno, or may be; an error from converting the name
           must not stay set and take its place. */
        PyErr_Clear();
        return Py_NewRef(d->name);
    }
    return result;
}

/* Raises the writer's failure: OSError(errno, strerror, the segment concerned). The caller holds
 * the object's lock, so writer is still open. Always NULL. */
static PyObject *raise_failure(WriterData *d, KNSetWriter *writer, int error) {
    /* error is passed in because the calls made here may change errno; callers save it right after
       the library call that failed. */
    KNSetWriterStatus status;
    PyObject *name;
    /* Stays -1 if the status cannot be read, and segment_name then answers with the first name, so
       the OSError still carries a path. */
    int32_t index = -1;
    if (KNSetWriterGetStatus(writer, &status) == 0)
        index = status.failedIndex;
    name = segment_name(d, writer, index);
    kn_raise_errno(error, name);
    Py_DECREF(name);
    return NULL;
}

/* ---- Writing -------------------------------------------------------------------------------- */

/* Hands view's bytes to the writer, in calls of at most 1 GiB; 0, or the errno. */
static int write_all(KNSetWriter *writer, const char *bytes, Py_ssize_t length) {
    while (length > 0) {
        /* The library takes a 32-bit count, which a Py_ssize_t can exceed. A buffer of 2.5 GiB
           goes in three calls: 1 GiB, 1 GiB, then 512 MiB. */
        const uint32_t piece = length > (1 << 30) ? (1u << 30) : (uint32_t)length;
        if (KNSetWriterWrite(writer, bytes, piece) != 0)
            return errno;
        bytes += piece;
        length -= piece;
    }
    return 0;
}

PyDoc_STRVAR(write_doc,
             "write($self, buffer, /)\n--\n\n"
             "Append the bytes of a bytes-like object to the set and return their count. The\n"
             "bytes are in the page cache when it returns: sync(), flush() or close() make them\n"
             "durable. A failure (ENOSPC, EDQUOT, EIO, EEXIST for a name that exists, ERANGE\n"
             "when the names run out) raises OSError naming the segment concerned; the\n"
             "writer keeps it, and every later write and sync raises it again.");

/* Answers the full length or raises; there is no short count, so a caller such as
   io.BufferedWriter has no remainder to offer again. */
static PyObject *writer_write(PyObject *self, PyObject *data) {
    WriterData *d = writer_data(self);
    Py_buffer view;
    PyObject *result = NULL;
    int error = 0;
    /* PyBUF_SIMPLE asks for one contiguous run of bytes, read-only ones included. The view is held
       until after the write, because other Python threads run meanwhile and the exporter must keep
       the memory in place. It is taken before the lock, so a wrong argument type raises without
       waiting. */
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) != 0)
        return NULL;
    lock_writer(d);
    if (check_open(d) == 0) {
        /* d->writer stays valid without the interpreter's lock: writer_close must get the object's
           lock before it can take the writer away, and the caller's reference keeps release_writer
           from running. */
        Py_BEGIN_ALLOW_THREADS
        error = write_all(d->writer, (const char *)view.buf, view.len);
        Py_END_ALLOW_THREADS
        result = error != 0 ? raise_failure(d, d->writer, error) : PyLong_FromSsize_t(view.len);
    }
    /* Released after raise_failure, which still asks the writer for its status and the segment's
       name. */
    unlock_writer(d);
    PyBuffer_Release(&view);
    return result;
}

PyDoc_STRVAR(sync_doc, "sync($self, /)\n--\n\n"
                       "Make every byte written so far durable (data and directory entries), as\n"
                       "os.fsync does for a file; raises OSError naming the segment on a failure.");

/* Serves both sync() and flush() in the method table, so a flush costs a full sync to disk. */
static PyObject *writer_sync(PyObject *self, PyObject *unused) {
    WriterData *d = writer_data(self);
    PyObject *result = NULL;
    int failed = 0, error = 0;
    (void)unused;
    lock_writer(d);
    if (check_open(d) == 0) {
        Py_BEGIN_ALLOW_THREADS
        failed = KNSetWriterSync(d->writer) != 0;
        /* Saved at once, before taking back the interpreter's lock or building the exception can
           change errno. */
        error = errno;
        Py_END_ALLOW_THREADS
        result = failed ? raise_failure(d, d->writer, error) : Py_NewRef(Py_None);
    }
    unlock_writer(d);
    return result;
}

PyDoc_STRVAR(close_doc,
             "close($self, /)\n--\n\n"
             "Make everything durable, close the last segment and release the writer.\n"
             "Returns only when every byte written is on disk, or raises OSError naming the\n"
             "segment concerned (the writer is closed either way). Closing again does\n"
             "nothing.");

/* The segment a failure of close would concern, named while the writer can still name it: the
 * one of a failure kept from before, else the current one. */
static PyObject *closing_segment(const WriterData *d, KNSetWriter *writer) {
    /* With failedIndex 1 the answer is segment 1. With failedIndex -1 and three segments it is 2,
       the one being written. With no segments yet, or no status, it is 0. */
    KNSetWriterStatus status;
    int32_t index = 0;
    if (KNSetWriterGetStatus(writer, &status) == 0)
        index = status.failedIndex >= 0 ? status.failedIndex
                                        : (status.segmentCount > 0 ? status.segmentCount - 1 : 0);
    return segment_name(d, writer, index);
}

/* The order matters: take the lock, mark the object closed, fetch the name, close, unlock, then
   raise. The writer is gone after KNSetWriterClose whether that succeeded or not, so a failed
   close cannot be tried again on this object. */
static PyObject *writer_close(PyObject *self, PyObject *unused) {
    WriterData *d = writer_data(self);
    KNSetWriter *writer;
    PyObject *name;
    int failed, error;
    (void)unused;
    lock_writer(d);
    writer = d->writer;
    /* A second close returns None even if the first one raised; the failure is reported once, by
       the call that met it. */
    if (writer == NULL) {
        unlock_writer(d);
        Py_RETURN_NONE;
    }
    /* Cleared before the interpreter's lock is let go, so threads that run during the close
       already find the object closed and do not reach the writer being released. */
    d->writer = NULL;
    name = closing_segment(d, writer);
    /* The final status goes straight into d->last, from which status_of answers from now on. */
    Py_BEGIN_ALLOW_THREADS
    failed = KNSetWriterClose(writer, &d->last) != 0;
    error = errno;
    Py_END_ALLOW_THREADS
    unlock_writer(d);
    /* The name was fetched earlier and is owned here, so raising needs neither the writer nor the
       object's lock. */
    if (failed)
        kn_raise_errno(error, name);
    Py_DECREF(name);
    return failed ? NULL : Py_NewRef(Py_None);
}

/* Fails on a closed object, as file methods do, whereas the written attribute gives the same
   number after close too. */
static PyObject *writer_tell(PyObject *self, PyObject *unused) {
    WriterData *d = writer_data(self);
    (void)unused;
    if (check_open(d) != 0)
        return NULL;
    return PyLong_FromLongLong(status_of(d).written);
}

/* Shared by writable, readable, seekable and isatty: the answer is fixed, but a closed object
   raises instead of giving it. */
static PyObject *writer_flag(PyObject *self, int answer) {
    if (check_open(writer_data(self)) != 0)
        return NULL;
    return PyBool_FromLong(answer);
}

static PyObject *writer_true(PyObject *self, PyObject *unused) {
    (void)unused;
    return writer_flag(self, 1);
}

static PyObject *writer_false(PyObject *self, PyObject *unused) {
    (void)unused;
    return writer_flag(self, 0);
}

/* Being METH_FASTCALL and ignoring its arguments, one function can stand behind seek, truncate,
   fileno, read and readinto, whatever the number of arguments passed. */
static PyObject *writer_unsupported(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    (void)args;
    (void)nargs;
    /* Tested first, so a closed writer reports being closed rather than the unsupported operation. */
    if (check_open(writer_data(self)) != 0)
        return NULL;
    /* The exception class is kept in the module's state, which is reached through the object's
       type. */
    PyErr_SetString(kn_state_of_type(Py_TYPE(self))->unsupported_operation,
                    "a set writer only appends");
    return NULL;
}

PyDoc_STRVAR(segment_name_doc,
             "segment_name($self, index, /)\n--\n\n"
             "The name of segment index (0 for the first): one written, the current one, or\n"
             "one ahead. Raises OSError (ERANGE) where the set's names run out.");

static PyObject *writer_segment_name(PyObject *self, PyObject *arg) {
    WriterData *d = writer_data(self);
    int64_t index;
    char *name;
    PyObject *result = NULL;
    if (kn_as_int64(arg, &index) != 0)
        return NULL;
    /* The library takes a 32-bit index, so the range is checked before the cast: -1 raises EINVAL
       and 2147483648 raises ERANGE instead of wrapping to another segment. This comes before the
       open check, so such an index raises OSError on a closed writer as well. */
    if (index < 0 || index > INT32_MAX)
        return kn_raise_errno(index < 0 ? EINVAL : ERANGE, NULL);
    lock_writer(d);
    if (check_open(d) == 0) {
        name = KNSetWriterSegmentName(d->writer, (int32_t)index);
        /* Unlike segment_name above, this does not fall back to the first name: the caller asked
           for this one, so a failure to find or convert it is raised. */
        result = name != NULL ? kn_spoken_name(name, d->name) : kn_raise_errno(errno, NULL);
        KNCallStdFree(name);
    }
    unlock_writer(d);
    return result;
}

/* ---- Attributes ----------------------------------------------------------------------------- */

static PyObject *writer_get_closed(PyObject *self, void *unused) {
    (void)unused;
    return PyBool_FromLong(writer_data(self)->writer == NULL);
}

static PyObject *writer_get_written(PyObject *self, void *unused) {
    (void)unused;
    /* Goes through status_of without check_open, so it can be read after close, for instance to
       see how much was taken before a failure. durable, segment_count, error and failed_index work
       the same way. */
    return PyLong_FromLongLong(status_of(writer_data(self)).written);
}

static PyObject *writer_get_durable(PyObject *self, void *unused) {
    (void)unused;
    return PyLong_FromLongLong(status_of(writer_data(self)).durable);
}

static PyObject *writer_get_segment_count(PyObject *self, void *unused) {
    (void)unused;
    return PyLong_FromLong(status_of(writer_data(self)).segmentCount);
}

static PyObject *writer_get_error(PyObject *self, void *unused) {
    (void)unused;
    return PyLong_FromLong(status_of(writer_data(self)).error);
}

static PyObject *writer_get_failed_index(PyObject *self, void *unused) {
    (void)unused;
    return PyLong_FromLong(status_of(writer_data(self)).failedIndex);
}

static PyObject *writer_get_segment_size(PyObject *self, void *unused) {
    (void)unused;
    return PyLong_FromLongLong(writer_data(self)->segment_size);
}

static PyObject *writer_get_name(PyObject *self, void *unused) {
    (void)unused;
    return Py_NewRef(writer_data(self)->name);
}

static PyObject *writer_get_mode(PyObject *self, void *unused) {
    (void)self;
    (void)unused;
    return PyUnicode_FromString("wb");
}

static PyObject *writer_repr(PyObject *self) {
    WriterData *d = writer_data(self);
    /* One status for both numbers, so they belong to the same moment. A closed writer might print
       as <kn_tool.Writer name='disk.raw.000' segments=3 written=2500 closed>. */
    const KNSetWriterStatus status = status_of(d);
    return PyUnicode_FromFormat("<kn_tool.Writer name=%R segments=%d written=%lld%s>", d->name,
                                (int)status.segmentCount, (long long)status.written,
                                d->writer == NULL ? " closed" : "");
}

/* ---- Lifetime ------------------------------------------------------------------------------- */

/* The io finaliser has called close() already, unless the object never got so far; a failure
 * here has no one to be reported to. */
static void release_writer(PyObject *self) {
    WriterData *d = writer_data(self);
    if (d->writer != NULL) {
        KNSetWriter *writer = d->writer;
        /* Cleared before the close, which lets other threads run, so that the field never points
           at a writer that is being released. */
        d->writer = NULL;
        Py_BEGIN_ALLOW_THREADS
        KNSetWriterClose(writer, NULL);
        Py_END_ALLOW_THREADS
    }
    if (d->lock != NULL)
        PyThread_free_lock(d->lock);
    d->lock = NULL;
    Py_CLEAR(d->name);
}

static void writer_dealloc(PyObject *self) {
    kn_io_dealloc(self, release_writer);
}

/* The double cast, through void (*)(void), is for functions with the METH_FASTCALL signature,
   which differs from PyCFunction; the flag tells the interpreter how to call them. The flag and
   the function's parameters must be changed together. */
static PyMethodDef writer_methods[] = {
    {"write", writer_write, METH_O, write_doc},
    {"sync", writer_sync, METH_NOARGS, sync_doc},
    {"close", writer_close, METH_NOARGS, close_doc},
    {"segment_name", writer_segment_name, METH_O, segment_name_doc},
    {"flush", writer_sync, METH_NOARGS,
     "flush($self, /)\n--\n\nAs sync(): nothing is held back for writing, and what was written\n"
     "becomes durable, as an evidence writer's flush should leave it."},
    {"tell", writer_tell, METH_NOARGS, "tell($self, /)\n--\n\nThe count of bytes written."},
    {"writable", writer_true, METH_NOARGS, "writable($self, /)\n--\n\nTrue."},
    {"readable", writer_false, METH_NOARGS, "readable($self, /)\n--\n\nFalse: write-only."},
    {"seekable", writer_false, METH_NOARGS, "seekable($self, /)\n--\n\nFalse: it appends."},
    {"isatty", writer_false, METH_NOARGS, "isatty($self, /)\n--\n\nFalse."},
    {"seek", (PyCFunction)(void (*)(void))writer_unsupported, METH_FASTCALL,
     "seek($self, offset, whence=0, /)\n--\n\nRaises io.UnsupportedOperation."},
    {"truncate", (PyCFunction)(void (*)(void))writer_unsupported, METH_FASTCALL,
     "truncate($self, size=None, /)\n--\n\nRaises io.UnsupportedOperation."},
    {"fileno", (PyCFunction)(void (*)(void))writer_unsupported, METH_FASTCALL,
     "fileno($self, /)\n--\n\nRaises io.UnsupportedOperation: a set has no one descriptor."},
    {"read", (PyCFunction)(void (*)(void))writer_unsupported, METH_FASTCALL,
     "read($self, size=-1, /)\n--\n\nRaises io.UnsupportedOperation: write-only."},
    {"readinto", (PyCFunction)(void (*)(void))writer_unsupported, METH_FASTCALL,
     "readinto($self, buffer, /)\n--\n\nRaises io.UnsupportedOperation: write-only."},
    {NULL, NULL, 0, NULL},
};

/* There are no setters, so assigning to one of these raises AttributeError. None of the getters
   checks for a closed object. */
static PyGetSetDef writer_getset[] = {
    {"closed", writer_get_closed, NULL, "True once close() was called.", NULL},
    {"written", writer_get_written, NULL, "The bytes taken so far.", NULL},
    {"durable", writer_get_durable, NULL,
     "The length of the prefix of the data that is on disk for certain.", NULL},
    {"segment_count", writer_get_segment_count, NULL,
     "The segments on disk, the one being written included.", NULL},
    {"error", writer_get_error, NULL, "The errno of the failure the writer keeps, or 0.", NULL},
    {"failed_index", writer_get_failed_index, NULL,
     "The index of the segment the failure concerns, or -1.", NULL},
    {"segment_size", writer_get_segment_size, NULL, "The size of every segment but the last.",
     NULL},
    {"name", writer_get_name, NULL, "The first segment's name.", NULL},
    {"mode", writer_get_mode, NULL, "Always 'wb'.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

PyDoc_STRVAR(writer_doc,
             "A write-only stream that writes a segment set: an io.RawIOBase, writable, not\n"
             "seekable. Made by kn_tool.create().\n\n"
             "write appends, cutting the bytes into segments of segment_size named as\n"
             "kn_tool.find_segments finds them; sync makes what was written durable and close\n"
             "does so before it releases the writer. No name is ever overwritten. written,\n"
             "durable, segment_count, error and failed_index tell where it stands; on any\n"
             "failure what is on disk is the first `durable` bytes. A failure raises OSError\n"
             "naming the segment concerned. io.BufferedWriter(writer) works.");

/* ---- Creating ------------------------------------------------------------------------------- */

static PyObject *new_writer(KnState *state, KNSetWriter *writer, PyObject *name,
                            int64_t segment_size) {
    PyTypeObject *type = (PyTypeObject *)state->writer_type;
    /* The type disallows instantiation from Python, so the object is made through its allocation
       slot directly. */
    allocfunc alloc = (allocfunc)PyType_GetSlot(type, Py_tp_alloc);
    PyObject *self = alloc(type, 0);
    WriterData *d;
    /* new_writer takes over the writer it is given: with no object to hold it, it is closed here,
       and module_create has nothing to release. */
    if (self == NULL) {
        KNSetWriterClose(writer, NULL);
        return NULL;
    }
    d = writer_data(self);
    memset(d, 0, sizeof *d);
    d->lock = PyThread_allocate_lock();
    d->name = Py_NewRef(name);
    d->segment_size = segment_size;
    /* Zero would name the first segment as failed; -1 says there is no failure. */
    d->last.failedIndex = -1;
    d->writer = writer;
    if (d->lock == NULL) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return self;
}

/* The failure of creating or resuming: OSError naming the path the library names. */
static PyObject *raise_create_failure(int error, char *failed, PyObject *name) {
    /* Takes over failed, which may be NULL, and frees it once converted. The path is decoded for a
       caller who passed str and left as bytes for one who passed bytes. */
    PyObject *path = NULL;
    if (failed != NULL)
        path =
            PyUnicode_Check(name) ? PyUnicode_DecodeFSDefault(failed) : PyBytes_FromString(failed);
    KNCallStdFree(failed);
    if (path == NULL) {
        PyErr_Clear();
        /* Without a path from the library the caller's own name is used, as for EEXIST. EINVAL and
           ENOMEM go without one, since they need not concern a file. */
        path = error == EINVAL || error == ENOMEM ? NULL : Py_NewRef(name);
    }
    kn_raise_errno(error, path);
    Py_XDECREF(path);
    return NULL;
}

PyDoc_STRVAR(create_doc,
             "create($module, first, segment_size, resume_at=-1, /)\n--\n\n"
             "A Writer of a new set whose first name is first; with resume_at >= 0, one that\n"
             "goes on with the set written before at that length.");

/* A new writer (resume_at < 0) or one resumed at resume_at, with the interpreter's lock
 * released; NULL with *error and *failed set as the library sets them. */
static KNSetWriter *start_writer(const char *first, int64_t segment_size, int64_t resume_at,
                                 char **failed, int *error) {
    /* The caller must keep the bytes behind first alive throughout, as other threads run during
       the call. Any negative resume_at creates, not just the default -1. */
    KNSetWriter *writer;
    Py_BEGIN_ALLOW_THREADS
    writer = resume_at < 0 ? KNSetWriterCreate(first, segment_size, failed)
                           : KNSetWriterResume(first, segment_size, resume_at, failed);
    *error = errno;
    Py_END_ALLOW_THREADS
    return writer;
}

static PyObject *module_create(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    PyObject *name, *encoded, *result;
    int64_t segment_size, resume_at = -1;
    KNSetWriter *writer;
    char *failed = NULL;
    int error = 0;
    /* METH_FASTCALL leaves the argument count unchecked, and args[1] is read below. */
    if (nargs < 2 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "create expected 2 or 3 arguments, got %zd", nargs);
        return NULL;
    }
    /* The path is converted last because it yields two references; if a number is bad there is
       nothing yet to drop. */
    if (kn_as_int64(args[1], &segment_size) != 0 ||
        (nargs == 3 && kn_as_int64(args[2], &resume_at) != 0) ||
        kn_take_path(args[0], &name, &encoded) != 0)
        return NULL;
    /* PyBytes_AsString lends the bytes of encoded, so encoded is dropped only after the writer has
       been started. */
    writer = start_writer(PyBytes_AsString(encoded), segment_size, resume_at, &failed, &error);
    result = writer == NULL ? raise_create_failure(error, failed, name)
                            : new_writer(PyModule_GetState(module), writer, name, segment_size);
    /* The new Writer holds its own reference to name, so both can be dropped on success and on
       failure alike. */
    Py_DECREF(encoded);
    Py_DECREF(name);
    return result;
}

PyDoc_STRVAR(first_name_doc,
             "first_name($module, base, scheme='000', /)\n--\n\n"
             "The first name of a set named after base: '000' (disk.raw.000), '001'\n"
             "(disk.raw.001), 'aa' (disk.raw.aa) or 'split' (split's own names after a\n"
             "prefix: xaa for x). str for str, bytes for bytes.");

static PyObject *module_first_name(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    PyObject *base, *encoded, *result;
    const char *scheme = "000";
    (void)module;
    if (nargs < 1 || nargs > 2) {
        PyErr_Format(PyExc_TypeError, "first_name expected 1 or 2 arguments, got %zd", nargs);
        return NULL;
    }
    /* The UTF-8 text belongs to the str object in args, which outlives this call, so it is not
       freed. An argument that is not a str raises here. */
    if (nargs == 2 && (scheme = PyUnicode_AsUTF8AndSize(args[1], NULL)) == NULL)
        return NULL;
    if (kn_take_path(args[0], &base, &encoded) != 0)
        return NULL;
    result = kn_take_string(KNSetWriterFirstName(PyBytes_AsString(encoded), scheme), base, NULL);
    Py_DECREF(encoded);
    Py_DECREF(base);
    return result;
}

static PyMethodDef writer_functions[] = {
    {"create", (PyCFunction)(void (*)(void))module_create, METH_FASTCALL, create_doc},
    {"first_name", (PyCFunction)(void (*)(void))module_first_name, METH_FASTCALL, first_name_doc},
    {NULL, NULL, 0, NULL},
};

int kn_add_writer_type(PyObject *module) {
    KnState *state = PyModule_GetState(module);
    /* The slot list can live on the stack because it is read while the type is being made. The
       method and getset tables are static because the type goes on pointing to them. */
    PyType_Slot slots[] = {
        {Py_tp_doc, (void *)writer_doc},         {Py_tp_methods, writer_methods},
        {Py_tp_getset, writer_getset},           {Py_tp_repr, (void *)writer_repr},
        {Py_tp_dealloc, (void *)writer_dealloc}, {Py_tp_traverse, (void *)kn_io_traverse},
        {Py_tp_clear, (void *)kn_io_clear},      {0, NULL},
    };
    /* The size is that of WriterData alone, without an object header. Py_TPFLAGS_HAVE_GC requires
       the traverse slot above, and the last flag leaves create() as the way to get a Writer. */
    PyType_Spec shape = {
        "kn_tool.Writer", (int)sizeof(WriterData), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    /* The type comes first, since create() needs state->writer_type; if adding it fails, the
       functions are not added. */
    return kn_add_io_type(module, &shape, &state->writer_type) != 0 ||
                   PyModule_AddFunctions(module, writer_functions) != 0
               ? -1
               : 0;
}
