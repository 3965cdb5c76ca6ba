"""Random access to the members of ZIP archives, through OMZ seek files.

    import omz
    with omz.open("data.zip", "big.csv") as f:         # data.omz, beside it, is used when it exists
        f.seek(900_000_000)
        chunk = f.read(65536)
    with omz.open("data.zip", "big.csv", "rt", encoding="utf-8") as f:
        for line in f:
            ...

omz.open() is shaped like open() and gzip.open(): "rb" (or "r") gives a
buffered binary reader (MemberReader), buffering=0 the raw one (MemberFile),
"rt" a text stream (MemberText). A read resumes decoding at the nearest seek
point before it that the OMZ files hold; reads that follow each other go on
decoding without resuming. Stored members are read straight from the
archive.

Member names are str (matched as zipfile decodes names: UTF-8 when the
member says so, else code page 437) or bytes (matched exactly). The archive
and the OMZ files are paths (str, bytes or os.PathLike) or binary file
objects: anything with seek() and read() or readinto(), such as an fsspec
file over HTTP or an object store, read at the offsets the library asks
for, a few large pieces at a time (a regular file with os.pread; anything
else by seek and read, which moves its position, under a lock that readers
of this module share):

    with fsspec.open("https://host/data.zip", cache_type="none") as remote:
        with omz.open(remote, "big.csv") as f:
            ...

Threads: a binary file object, raw or buffered, may be shared between
threads. Each holds one lock, taken for the whole of every call, so calls
on one object take turns and a read's bytes and the position it leaves
belong together; pread() leaves the position alone. Text streams, like
io's, are for one thread at a time.

Processes: file objects pickle as their archive, member, OMZ files, mode
and position, and the copy opens them again, so they can be sent to
multiprocessing and Dask workers. After fork the child can use the objects
it inherited, even one that another thread of the parent was reading.

The fsspec filesystem "omz" (omz.filesystem) shows an archive's members to
fsspec, pandas and Dask: fsspec.open("omz://big.csv::data.zip"), or
"omz://big.csv::https://host/data.zip" for an archive anywhere fsspec reaches.

This module is a thin layer over the C library libomz (include/omz.h).
"""
import ctypes
import ctypes.util
import io
import operator
import os
import stat
import threading
import weakref
from collections import namedtuple

__all__ = ["open", "members", "create", "default_omz", "Member", "Created", "MemberFile", "MemberReader", "MemberText", "Error", "FileError",
           "FormatError", "MemberError", "DataError", "DEFAULT_BUFFER_SIZE"]


class Error(Exception):
    """Something libomz refused; `code` is its omz_result number."""

    def __init__(self, message, code=0):
        super().__init__(message)
        self.code = code


class FileError(Error, OSError):
    """An archive or OMZ file that cannot be opened or read."""


class FormatError(Error, ValueError):
    """Not a ZIP archive, not an OMZ file, or an OMZ section that cannot belong to the member."""


class MemberError(Error, ValueError):
    """No such member, or one that cannot be read: neither stored nor deflated, or encrypted."""


class DataError(Error, OSError):
    """The member's data does not decode, from its start or from a seek point."""


# omz_result numbers (include/omz.h) and the exception each raises.
_ERRORS = {
    1: FileError,     # OMZ_ERROR_ARCHIVE
    2: FormatError,   # OMZ_ERROR_NOT_ZIP
    3: MemberError,   # OMZ_ERROR_NO_MEMBER
    4: MemberError,   # OMZ_ERROR_METHOD
    5: MemberError,   # OMZ_ERROR_ENCRYPTED
    6: FileError,     # OMZ_ERROR_OMZ_FILE
    7: FormatError,   # OMZ_ERROR_NOT_OMZ
    8: FormatError,   # OMZ_ERROR_OMZ_MISMATCH
    9: DataError,     # OMZ_ERROR_DATA
    10: Error,        # OMZ_ERROR_NO_MEMORY
    11: Error,        # OMZ_ERROR_ARGUMENT
    12: FormatError,  # OMZ_ERROR_OMZ_DAMAGED
    13: FileError,    # OMZ_ERROR_OMZ_WRITE
    14: FileError,    # OMZ_ERROR_SCAN_FILE
    15: FormatError,  # OMZ_ERROR_FORMAT
}
NO_MEMBER = 3

STORED = 0
DEFLATED = 8

# The buffer of a MemberReader: a few of TextIOWrapper's 8 KiB chunks per library call.
DEFAULT_BUFFER_SIZE = 64 * 1024

# Offsets are signed 64-bit in files; a larger one would wrap on its way to the library.
_MAX_OFFSET = 2**63 - 1


class _MemberInfo(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.POINTER(ctypes.c_char)),
        ("name_length", ctypes.c_size_t),
        ("size", ctypes.c_uint64),
        ("compressed_size", ctypes.c_uint64),
        ("method", ctypes.c_uint32),
        ("crc32", ctypes.c_uint32),
        ("dos_time", ctypes.c_uint16),
        ("dos_date", ctypes.c_uint16),
        ("encrypted", ctypes.c_uint8),
        ("utf8_name", ctypes.c_uint8),
    ]


_PROGRESS = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64)
_NOTE = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)


class _CreateOptions(ctypes.Structure):
    _fields_ = [
        ("members", ctypes.POINTER(ctypes.c_char_p)),
        ("member_count", ctypes.c_size_t),
        ("every", ctypes.c_uint64),
        ("format", ctypes.c_int),
        ("jobs", ctypes.c_uint),
        ("progress", _PROGRESS),
        ("note", _NOTE),
        ("context", ctypes.c_void_p),
    ]


class _CreateSummary(ctypes.Structure):
    _fields_ = [
        ("members", ctypes.c_size_t),
        ("members_without", ctypes.c_size_t),
        ("members_damaged", ctypes.c_size_t),
        ("seek_points", ctypes.c_uint64),
        ("bytes_written", ctypes.c_uint64),
        ("format", ctypes.c_int),
    ]


# omz_read_at and omz_source. A CFUNCTYPE callback takes the GIL while it runs; the library's
# calls, through CDLL, run without it.
_ReadAt = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint64, ctypes.c_void_p)


class _Source(ctypes.Structure):
    _fields_ = [
        ("read_at", _ReadAt),
        ("user", ctypes.c_void_p),
        ("size", ctypes.c_uint64),
        ("name", ctypes.c_char_p),
    ]


def _library_path():
    """OMZ_LIBRARY, else the library this copy of the module was made with, else the system's."""
    if os.environ.get("OMZ_LIBRARY"):
        return os.environ["OMZ_LIBRARY"]
    try:
        from . import _library
        return os.path.join(os.path.dirname(os.path.abspath(__file__)), _library.LIBRARY)
    except ImportError:
        pass
    found = ctypes.util.find_library("omz")
    if found:
        return found
    raise ImportError("libomz not found: build it, install it, or set OMZ_LIBRARY to its path")


def _load():
    lib = ctypes.CDLL(_library_path())
    handle = ctypes.c_void_p
    lib.omz_open.argtypes = [ctypes.POINTER(handle), ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p), ctypes.c_size_t]
    lib.omz_open.restype = ctypes.c_int
    lib.omz_select.argtypes = [handle, ctypes.c_char_p, ctypes.c_size_t]
    lib.omz_select.restype = ctypes.c_int
    lib.omz_read.argtypes = [handle, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint64, ctypes.POINTER(ctypes.c_size_t)]
    lib.omz_read.restype = ctypes.c_int
    lib.omz_size.argtypes = [handle]
    lib.omz_size.restype = ctypes.c_uint64
    lib.omz_seek_point_count.argtypes = [handle]
    lib.omz_seek_point_count.restype = ctypes.c_size_t
    lib.omz_note_count.argtypes = [handle]
    lib.omz_note_count.restype = ctypes.c_size_t
    lib.omz_note.argtypes = [handle, ctypes.c_size_t]
    lib.omz_note.restype = ctypes.c_char_p
    lib.omz_member_count.argtypes = [handle]
    lib.omz_member_count.restype = ctypes.c_size_t
    lib.omz_member_info.argtypes = [handle, ctypes.c_size_t, ctypes.POINTER(_MemberInfo)]
    lib.omz_member_info.restype = ctypes.c_int
    lib.omz_message.argtypes = [handle]
    lib.omz_message.restype = ctypes.c_char_p
    lib.omz_close.argtypes = [handle]
    lib.omz_close.restype = None
    lib.omz_create.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(_CreateOptions),
                               ctypes.POINTER(_CreateSummary), ctypes.c_char_p, ctypes.c_size_t]
    lib.omz_create.restype = ctypes.c_int
    lib.omz_version.argtypes = []
    lib.omz_version.restype = ctypes.c_char_p
    lib.omz_open_source.argtypes = [ctypes.POINTER(handle), ctypes.POINTER(_Source), ctypes.POINTER(_Source),
                                    ctypes.c_size_t]
    lib.omz_open_source.restype = ctypes.c_int
    return lib


_lib = _load()
__version__ = _lib.omz_version().decode()

# A bytes object made empty and written in place before anyone else sees it,
# as C extensions do: a read of a whole member then needs its size once,
# where a bytearray turned into bytes needs it twice.
_new_bytes = ctypes.pythonapi.PyBytes_FromStringAndSize
_new_bytes.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t]
_new_bytes.restype = ctypes.py_object
_bytes_address = ctypes.pythonapi.PyBytes_AsString
_bytes_address.argtypes = [ctypes.py_object]
_bytes_address.restype = ctypes.c_void_p


def _filled_bytes(n, fill):
    """Up to n bytes, written by fill(view) into a writable view of n bytes; fill returns how many it wrote."""
    if n <= 0:
        return b""
    out = _new_bytes(None, n)
    with memoryview((ctypes.c_char * n).from_address(_bytes_address(out))) as chars, chars.cast("B") as view:
        got = fill(view)
    return out if got == n else out[:got]


Member = namedtuple("Member", "name raw_name size compressed_size method encrypted crc32 date_time")
Member.__doc__ = """A member of an archive: `name` decoded as zipfile does, `raw_name` the bytes as stored,
`method` 0 (stored) or 8 (deflated) for the members that can be read, `date_time` as in zipfile."""


def _message(h):
    text = _lib.omz_message(h)
    return text.decode("utf-8", "replace") if text else "out of memory"


def _fspath(path):
    """A path as open() takes it: str, bytes or os.PathLike, without NUL."""
    path = os.fspath(path)
    if ("\0" if isinstance(path, str) else b"\0") in path:
        raise ValueError("embedded null byte")
    return path


def _offset(value, what):
    value = operator.index(value)
    if value < 0:
        raise ValueError(f"negative {what} {value}")
    if value > _MAX_OFFSET:
        raise OverflowError(f"{what} {value} is beyond 2**63 - 1")
    return value


def _is_file_object(f):
    """A binary file object, as the archive or an OMZ file: seek, and read or readinto; not a path."""
    return (not isinstance(f, (str, bytes, os.PathLike)) and hasattr(f, "seek")
            and (hasattr(f, "readinto") or hasattr(f, "read")))


def _file_name(f):
    """What messages call a file object: its URL or path where it has one."""
    for attr in ("full_name", "path", "name"):
        try:
            value = getattr(f, attr, None)
        except Exception:
            continue
        if isinstance(value, (str, bytes)):
            return os.fsdecode(value)
    return repr(f)


# One lock per file object, for its seek and read: readers of several handles may share it.
_file_locks = weakref.WeakKeyDictionary()
_file_locks_lock = threading.Lock()
_unweakable_lock = threading.Lock()


def _lock_of(f):
    with _file_locks_lock:
        try:
            return _file_locks.setdefault(f, threading.Lock())
        except TypeError:
            return _unweakable_lock


class _FileSource:
    """A binary file object as a byte source of the library. A regular file's descriptor is read with
    os.pread, which leaves its position alone; anything else with seek and readinto (or read), under a
    lock of the object's. What a failed read raised is kept, to be the cause of the library's error."""

    def __init__(self, f):
        self.file = f
        self.name = _file_name(f)
        self.error = None
        self.fd = None
        try:
            fd = f.fileno()
            if stat.S_ISREG(os.fstat(fd).st_mode):
                self.fd = fd
        except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
            pass
        size = getattr(f, "size", None)
        if not isinstance(size, int) or isinstance(size, bool):
            if self.fd is not None:
                size = os.fstat(self.fd).st_size
            else:
                with _lock_of(f):
                    where = f.tell()
                    size = f.seek(0, io.SEEK_END)
                    size = f.tell() if size is None else size
                    f.seek(where)
        self.size = size
        self.lock = _lock_of(f)
        self.callback = _ReadAt(self._read_at)  # kept as long as the handle

    def _read_at(self, buffer, length, offset, user):
        try:
            if self.fd is not None:
                data = os.pread(self.fd, length, offset)
                ctypes.memmove(buffer, data, len(data))
                return len(data)
            view = memoryview((ctypes.c_char * length).from_address(buffer)).cast("B")
            with self.lock:
                self.file.seek(offset)
                if hasattr(self.file, "readinto"):
                    got = self.file.readinto(view)
                    if got is None:
                        raise BlockingIOError(f"{self.name}: no data at once from a non-blocking file")
                    return got
                data = self.file.read(length)
                view[:len(data)] = data
                return len(data)
        except BaseException as e:  # nothing may cross into the library
            self.error = e
            return -1

    def struct(self):
        return _Source(self.callback, None, self.size, os.fsencode(self.name))


def default_omz(archive):
    """The OMZ file that belongs to `archive` by name, as the mount takes it: the archive's name with its
    extension, if any, replaced by ".omz" (data.zip: data.omz)."""
    name = os.fsencode(_fspath(archive))
    slash, dot = name.rfind(b"/"), name.rfind(b".")
    if dot >= 0 and (slash < 0 or dot > slash + 1):
        name = name[:dot]
    name += b".omz"
    return os.fsdecode(name) if isinstance(os.fspath(archive), str) else name


def _omz_files(archive, omz):
    """The OMZ files to use: `omz` given (paths or file objects), or None for the archive's own when it
    exists (none for an archive given as a file object), or False for none."""
    if omz is None:
        if _is_file_object(archive):
            return []
        own = default_omz(archive)
        return [own] if os.path.exists(own) else []
    if omz is False:
        return []
    if isinstance(omz, (str, bytes, os.PathLike)) or _is_file_object(omz):
        omz = [omz]
    return [f if _is_file_object(f) else _fspath(f) for f in omz]


class _Handle:
    """An omz_reader, closed once, with the file objects it reads."""

    def __init__(self, archive, omz_files):
        self.h = ctypes.c_void_p()
        self.sources = []
        if not _is_file_object(archive) and not any(_is_file_object(f) for f in omz_files):
            files = [os.fsencode(_fspath(f)) for f in omz_files]
            array = (ctypes.c_char_p * max(1, len(files)))(*files)
            code = _lib.omz_open(ctypes.byref(self.h), os.fsencode(_fspath(archive)), array, len(files))
        else:
            def source(f):
                if not _is_file_object(f):
                    return _Source(name=os.fsencode(_fspath(f)))  # read_at NULL: a local file
                s = _FileSource(f)
                self.sources.append(s)
                return s.struct()
            a = source(archive)
            array = (_Source * max(1, len(omz_files)))(*[source(f) for f in omz_files])
            code = _lib.omz_open_source(ctypes.byref(self.h), ctypes.byref(a), array, len(omz_files))
        if code:
            try:
                self.fail(code)
            finally:
                self.close()

    def fail(self, code):
        """Raises the library's error; a file object's own failure is its cause (and is raised as it is
        when it was no Exception, such as KeyboardInterrupt)."""
        cause = None
        for s in self.sources:
            if s.error is not None:
                cause, s.error = s.error, None
        if cause is not None and not isinstance(cause, Exception):
            raise cause
        raise _ERRORS.get(code, Error)(_message(self.h), code) from cause

    def close(self):
        if self.h:
            _lib.omz_close(self.h)
            self.h = ctypes.c_void_p()

    def members(self):
        info = _MemberInfo()
        out = []
        for i in range(_lib.omz_member_count(self.h)):
            _lib.omz_member_info(self.h, i, ctypes.byref(info))
            raw = ctypes.string_at(info.name, info.name_length)
            name = raw.decode("utf-8" if info.utf8_name else "cp437", "replace")
            t, d = info.dos_time, info.dos_date
            date_time = ((d >> 9) + 1980, (d >> 5) & 15, d & 31, t >> 11, (t >> 5) & 63, (t & 31) * 2)
            out.append(Member(name, raw, info.size, info.compressed_size, info.method, bool(info.encrypted),
                              info.crc32, date_time))
        return out


def members(archive):
    """The archive's members (a path or a binary file object), in the order of its central directory, as
    Member tuples."""
    h = _Handle(archive, [])
    try:
        return h.members()
    finally:
        h.close()


_all_members = members  # create() takes a parameter of that name

Created = namedtuple("Created", "members members_without members_damaged seek_points bytes_written format notes")
Created.__doc__ = """What create() did: members scanned, those without a seek point (one deflate block) and those
that did not decode cleanly, seek points kept, bytes appended, the file's format (1 classic, 2 OMZ 2), and the
notes of the run (a member left out, a torn write removed...) as strings."""


def create(archive, omz=None, members=None, *, every=None, format=None, jobs=None, progress=None):
    """Scans members of `archive` and appends a section of seek points for each to the OMZ file `omz`
    (default: default_omz(archive)), as `omztool create` does, and returns a Created.

    `members`: names (str as zipfile gives them, or bytes as stored) in the order wanted; None for every
    deflated member worth it. `every`: keep seek points at least this many decoded bytes apart (None: the
    format's default; 1: every point). `format`: 1 (classic) or 2 (OMZ 2); None for an existing file's
    own, and for a new one classic unless a member reaches 4 GiB. `jobs`: threads, members scanned at once and a
    large member alone on all of them (None: one per core). `progress(done, total)` is called with compressed bytes scanned, from the scanning
    threads. The file is created when missing and never truncated; a name that holds anything but a whole
    OMZ file is refused before any scan. A member that does not decode cleanly raises DataError once the
    others are written; the exception's `created` tells what was done."""
    archive = _fspath(archive)
    omz = default_omz(archive) if omz is None else _fspath(omz)
    names = None
    if members is not None:
        if isinstance(members, (str, bytes)):
            members = [members]
        members = list(members)
        if any(isinstance(m, str) for m in members):
            raw = {}
            for m in _all_members(archive):
                raw.setdefault(m.name, m.raw_name)
            for m in members:
                if isinstance(m, str) and m not in raw:
                    raise MemberError(f"{os.fsdecode(archive)}: no member named {m}", NO_MEMBER)
            members = [raw[m] if isinstance(m, str) else m for m in members]
        for m in members:
            if not isinstance(m, bytes) or b"\0" in m:
                raise ValueError(f"not a member name: {m!r}")
        names = (ctypes.c_char_p * max(1, len(members)))(*members)
    if format not in (None, 1, 2):
        raise ValueError(f"format: 1 or 2, not {format!r}")
    if jobs is not None and not 1 <= operator.index(jobs) <= 64:
        raise ValueError(f"jobs: from 1 to 64, not {jobs}")
    if every is not None and operator.index(every) < 1:
        raise ValueError(f"every: 1 or more, not {every}")

    notes = []
    options = _CreateOptions()
    if names is not None:
        options.members, options.member_count = names, len(members)
    options.every = every or 0
    options.format = format or 0
    options.jobs = jobs or 0
    if progress is not None:
        options.progress = _PROGRESS(lambda context, done, total: progress(done, total))
    options.note = _NOTE(lambda context, line: notes.append(line.decode("utf-8", "replace")))
    summary = _CreateSummary()
    message = ctypes.create_string_buffer(4096)
    code = _lib.omz_create(os.fsencode(archive), os.fsencode(omz), ctypes.byref(options), ctypes.byref(summary),
                           message, len(message))
    created = Created(summary.members, summary.members_without, summary.members_damaged, summary.seek_points,
                      summary.bytes_written, summary.format, notes)
    if code != 0:
        error = _ERRORS.get(code, Error)(message.value.decode("utf-8", "replace"), code)
        error.created = created
        raise error
    return created


# Every open file object, so that a forked child can renew their locks.
_live = weakref.WeakSet()


def _after_fork_in_child():
    for f in list(_live):
        f._after_fork()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def _reopen(archive, member, omz_files, mode, buffering, encoding, errors, newline, position):
    """The other half of pickling a file object: the same member at the same position."""
    f = open(archive, member, mode, omz=omz_files, buffering=buffering, encoding=encoding, errors=errors,
             newline=newline)
    f.seek(position)
    return f


class MemberFile(io.RawIOBase):
    """One member's decoded bytes as a raw, read-only, seekable binary file (omz.open with buffering=0).

    `size` is the member's size, `seek_points` the number of seek points its OMZ files gave, `notes` the
    OMZ files that were damaged or cut short, in words; `archive` and `omz_files` are the files read
    (absolute paths, or the file objects given)."""

    def __init__(self, archive, member, omz=None):
        super().__init__()
        if not isinstance(member, (str, bytes)):
            raise TypeError("member name must be str or bytes, not " + type(member).__name__)
        if not _is_file_object(archive):
            archive = _fspath(archive)
        # Paths absolute, so that a copy made by pickling opens the same files wherever it runs.
        self.omz_files = [f if _is_file_object(f) else os.path.abspath(f) for f in _omz_files(archive, omz)]
        self.archive = archive if _is_file_object(archive) else os.path.abspath(archive)
        self.name = member
        self._lock = threading.Lock()
        self._h = None
        self._done = False  # closed: the handle is not opened again
        self._pos = 0
        self._open()
        _live.add(self)

    def _open(self):
        h = _Handle(self.archive, self.omz_files)
        try:
            raw = self._raw_name(h)
            code = _lib.omz_select(h.h, raw, len(raw))
            if code:
                h.fail(code)
        except BaseException:
            h.close()
            raise
        self._h = h
        self.size = _lib.omz_size(h.h)
        self.seek_points = _lib.omz_seek_point_count(h.h)
        # An OMZ file damaged or cut short gives its complete sections; each note says where it stops.
        self.notes = [_lib.omz_note(h.h, i).decode("utf-8", "replace") for i in range(_lib.omz_note_count(h.h))]

    def _raw_name(self, h):
        if isinstance(self.name, bytes):
            return self.name
        for m in h.members():
            if m.name == self.name:
                return m.raw_name
        raise MemberError(f"{self.archive}: no member named {self.name}", NO_MEMBER)

    def _check(self):
        if self._done:
            raise ValueError("I/O operation on closed file")

    def _reader(self):
        """The open handle (the lock held): ValueError once closed."""
        self._check()
        if self._h is None:
            self._open()
        return self._h

    def _read_at(self, view, offset):
        """Fills `view` from `offset` (the lock held) and says how many bytes it got: fewer only at the end."""
        h = self._reader()
        n = len(view)
        if n == 0 or offset >= self.size:
            return 0
        got = ctypes.c_size_t()
        code = _lib.omz_read(h.h, ctypes.addressof(ctypes.c_char.from_buffer(view)), n, offset, ctypes.byref(got))
        if code:
            h.fail(code)
        return got.value

    def _read_into(self, view, offset):
        with self._lock:
            return self._read_at(view, offset)

    def readable(self):
        return True

    def seekable(self):
        return True

    def readinto(self, b):
        with memoryview(b) as whole, whole.cast("B") as view, self._lock:
            got = self._read_at(view, self._pos)
            self._pos += got
            return got

    def read(self, size=-1):
        with self._lock:
            self._reader()
            left = max(0, self.size - self._pos)
            n = left if size is None or size < 0 else min(size, left)
            data = _filled_bytes(n, lambda view: self._read_at(view, self._pos))
            self._pos += len(data)
            return data

    def readall(self):
        return self.read()

    def pread(self, size, offset):
        """Up to `size` bytes at `offset`, like os.pread: the position stays where it is."""
        size, offset = operator.index(size), _offset(offset, "offset")
        if size < 0:
            raise ValueError(f"negative size {size}")
        with self._lock:
            self._reader()
            n = max(0, min(size, self.size - offset))
            return _filled_bytes(n, lambda view: self._read_at(view, offset))

    def seek(self, offset, whence=io.SEEK_SET):
        offset = operator.index(offset)
        with self._lock:
            self._check()
            if whence == io.SEEK_SET:
                pos = offset
            elif whence == io.SEEK_CUR:
                pos = self._pos + offset
            elif whence == io.SEEK_END:
                pos = self.size + offset
            else:
                raise ValueError(f"invalid whence ({whence})")
            self._pos = _offset(pos, "seek position")
            return self._pos

    def tell(self):
        with self._lock:
            self._check()
            return self._pos

    def close(self):
        with self._lock:
            self._done = True
            if self._h is not None:
                self._h.close()
                self._h = None
        super().close()

    def __reduce_ex__(self, protocol):
        return _reopen, (self.archive, self.name, self.omz_files, "rb", 0, None, None, None, self.tell())

    def _after_fork(self):
        # A thread of the parent that held the lock is gone: its read may have
        # left the reader half changed, so the child leaves it be and opens
        # the files again.
        if self._lock.locked():
            self._h = None
        self._lock = threading.Lock()


class MemberReader(io.BufferedIOBase):
    """One member's decoded bytes, buffered (omz.open in "rb" mode): MemberFile's attributes, and the
    buffered reader's methods (read, read1, readinto, readline, peek), under one lock."""

    def __init__(self, raw, buffer_size=DEFAULT_BUFFER_SIZE):
        super().__init__()
        if buffer_size <= 0:
            raise ValueError("buffer size must be positive")
        self.raw = raw
        self.buffer_size = buffer_size
        self._lock = threading.Lock()
        # One value, so that it changes at once: the member offset of the
        # buffer's first byte, the buffer, and the position's index in it.
        self._state = (0, b"", 0)
        _live.add(self)

    name = property(lambda self: self.raw.name)
    archive = property(lambda self: self.raw.archive)
    omz_files = property(lambda self: self.raw.omz_files)
    size = property(lambda self: self.raw.size)
    seek_points = property(lambda self: self.raw.seek_points)
    notes = property(lambda self: self.raw.notes)

    def readable(self):
        return True

    def seekable(self):
        return True

    def _check(self):
        if self.raw.closed:
            raise ValueError("I/O operation on closed file")

    def _fill(self, start):
        """Refills the buffer from `start` (the lock held) and gives it."""
        n = min(self.buffer_size, max(0, self.raw.size - start))
        buf = _filled_bytes(n, lambda view: self.raw._read_into(view, start))
        self._state = (start, buf, 0)
        return buf

    def _take(self, view):
        """Fills `view` from the position (the lock held): the buffer first, then the member."""
        first, buf, i = self._state
        n = len(view)
        avail = len(buf) - i
        if n <= avail:
            view[:] = memoryview(buf)[i:i + n]
            self._state = (first, buf, i + n)
            return n
        view[:avail] = memoryview(buf)[i:]
        at = first + len(buf)
        if n - avail >= self.buffer_size:
            got = self.raw._read_into(view[avail:], at)
            self._state = (at + got, b"", 0)
            return avail + got
        buf = self._fill(at)
        k = min(n - avail, len(buf))
        view[avail:avail + k] = memoryview(buf)[:k]
        self._state = (at, buf, k)
        return avail + k

    def read(self, size=-1):
        with self._lock:
            self._check()
            first, buf, i = self._state
            left = max(0, self.raw.size - first - i)
            n = left if size is None or size < 0 else min(size, left)
            if n <= len(buf) - i:
                self._state = (first, buf, i + n)
                return buf[i:i + n]
            return _filled_bytes(n, self._take)

    def read1(self, size=-1):
        with self._lock:
            self._check()
            first, buf, i = self._state
            if i == len(buf):
                first += i
                if size is not None and size >= self.buffer_size:
                    return _filled_bytes(min(size, max(0, self.raw.size - first)), self._take)
                buf, i = self._fill(first), 0
            n = len(buf) - i if size is None or size < 0 else min(size, len(buf) - i)
            self._state = (first, buf, i + n)
            return buf[i:i + n]

    def readinto(self, b):
        with memoryview(b) as whole, whole.cast("B") as view, self._lock:
            self._check()
            return self._take(view)

    def readinto1(self, b):
        return self.readinto(b)

    def peek(self, size=0):
        with self._lock:
            self._check()
            first, buf, i = self._state
            if i == len(buf):
                buf, i = self._fill(first + i), 0
            return buf[i:]

    def readline(self, size=-1):
        if size is None:
            size = -1
        with self._lock:
            # A line in the buffer first, as briefly as can be: closing empties the buffer.
            first, buf, i = self._state
            end = buf.find(b"\n", i) + 1
            if end and (size < 0 or end - i <= size):
                self._state = (first, buf, end)
                return buf[i:end]
            self._check()
            parts = []
            while True:
                newline = buf.find(b"\n", i)
                end = newline + 1 if newline >= 0 else len(buf)
                if size >= 0:
                    end = min(end, i + size)
                    size -= end - i
                parts.append(buf[i:end])
                self._state = (first, buf, end)
                if 0 <= newline == end - 1 or size == 0:
                    break
                first += len(buf)
                buf, i = self._fill(first), 0
                if not buf:
                    break
            return b"".join(parts)

    def seek(self, offset, whence=io.SEEK_SET):
        offset = operator.index(offset)
        with self._lock:
            self._check()
            first, buf, i = self._state
            if whence == io.SEEK_SET:
                pos = offset
            elif whence == io.SEEK_CUR:
                pos = first + i + offset
            elif whence == io.SEEK_END:
                pos = self.raw.size + offset
            else:
                raise ValueError(f"invalid whence ({whence})")
            pos = _offset(pos, "seek position")
            self._state = (first, buf, pos - first) if first <= pos <= first + len(buf) else (pos, b"", 0)
            return pos

    def tell(self):
        with self._lock:
            self._check()
            first, _, i = self._state
            return first + i

    def pread(self, size, offset):
        """Up to `size` bytes at `offset`, like os.pread: the position stays where it is."""
        return self.raw.pread(size, offset)

    def close(self):
        with self._lock:
            self._state = (0, b"", 0)
            super().close()
            self.raw.close()

    def __reduce_ex__(self, protocol):
        return _reopen, (self.archive, self.name, self.omz_files, "rb", self.buffer_size, None, None, None,
                         self.tell())

    def _after_fork(self):
        # The state is whole (it changes at once); only the lock may be held by a thread that is gone.
        self._lock = threading.Lock()


class MemberText(io.TextIOWrapper):
    """One member's text (omz.open in "rt" mode). Unlike io's, tell() works while lines are iterated, so
    that the stream can be pickled anywhere: lines come from readline, which leaves it on."""

    def __init__(self, buffer, encoding=None, errors=None, newline=None):
        super().__init__(buffer, encoding, errors, newline)
        self._omz_newline = newline

    def __iter__(self):
        # No Python call a line, which would cost a third of the time of a loop.
        if self.closed:
            raise ValueError("I/O operation on closed file")
        return iter(self.readline, "")

    def __next__(self):
        line = self.readline()
        if not line:
            raise StopIteration
        return line

    def __reduce_ex__(self, protocol):
        b = self.buffer
        return _reopen, (b.archive, b.name, b.omz_files, "rt", b.buffer_size, self.encoding, self.errors,
                         self._omz_newline, self.tell())


def open(archive, member, mode="rb", *, omz=None, buffering=-1, encoding=None, errors=None, newline=None):
    """Opens `member` of `archive` for reading, like open() and gzip.open().

    mode "rb" (or "r") gives a buffered binary reader (MemberReader), with buffering=0 the raw file
    (MemberFile); "rt" gives a text stream (MemberText, with encoding, errors and newline as open()
    takes them). buffering > 1 is the buffer's size. `archive` is a path or a binary file object (seek,
    and read or readinto; an fsspec file, say). `omz` names the OMZ files whose seek points to use: a
    path or file object, a list of them, None (the default) for the archive's own (ARCHIVE.omz, see
    default_omz) when it exists and the archive is a path, or False for none."""
    if not isinstance(mode, str):
        raise TypeError(f"mode must be str, not {type(mode).__name__}")
    if not mode or set(mode) - set("rbt") or len(set(mode)) != len(mode) or "r" not in mode:
        raise ValueError(f"invalid mode: {mode!r} (members are read only: 'rb', 'rt')")
    text = "t" in mode
    if text and "b" in mode:
        raise ValueError("can't have text and binary mode at once")
    if not text:
        for what, value in (("encoding", encoding), ("errors", errors), ("newline", newline)):
            if value is not None:
                raise ValueError(f"binary mode doesn't take an {what} argument")
    buffering = operator.index(buffering)
    if buffering == 0 and text:
        raise ValueError("can't have unbuffered text I/O")
    raw = MemberFile(archive, member, omz)
    if buffering == 0:
        return raw
    try:
        reader = MemberReader(raw, buffering if buffering > 1 else DEFAULT_BUFFER_SIZE)
        if not text:
            return reader
        return MemberText(reader, io.text_encoding(encoding), errors, newline)
    except BaseException:
        raw.close()
        raise


# fsspec finds the filesystem by the entry point of the installed metadata;
# registering it here serves a copy of the module without it.
try:
    import fsspec as _fsspec
except ImportError:
    pass
else:
    _fsspec.register_implementation("omz", "omz.filesystem.OmzFileSystem", clobber=True)
