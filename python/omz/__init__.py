"""Random access to the members of ZIP archives, through OMZ seek files.

    import io, omz
    with omz.open("data.zip", "big.csv", omz="data.omz") as raw:
        f = io.BufferedReader(raw)
        f.seek(900_000_000)
        chunk = f.read(65536)

omz.open() returns a binary file object (io.RawIOBase) over one member's
decoded bytes. A read resumes decoding at the nearest seek point before it
that the OMZ files hold; reads that follow each other go on decoding
without resuming. Stored members are read straight from the archive.

Member names are str (matched as zipfile decodes names: UTF-8 when the
member says so, else code page 437) or bytes (matched exactly).

This module is a thin layer over the C library libomz (include/omz.h).
"""
import ctypes
import ctypes.util
import io
import os
import threading
from collections import namedtuple

__all__ = ["open", "members", "Member", "Error", "FileError", "FormatError", "MemberError", "DataError"]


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
}

STORED = 0
DEFLATED = 8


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
    return lib


_lib = _load()


Member = namedtuple("Member", "name raw_name size compressed_size method encrypted crc32 date_time")
Member.__doc__ = """A member of an archive: `name` decoded as zipfile does, `raw_name` the bytes as stored,
`method` 0 (stored) or 8 (deflated) for the members that can be read, `date_time` as in zipfile."""


def _message(h):
    text = _lib.omz_message(h)
    return text.decode("utf-8", "replace") if text else "out of memory"


def _raise(h, code):
    raise _ERRORS.get(code, Error)(_message(h), code)


def _path(p):
    return os.fsencode(p)


class _Handle:
    """An omz_reader, closed once."""

    def __init__(self, archive, omz_files):
        files = [_path(f) for f in omz_files]
        array = (ctypes.c_char_p * max(1, len(files)))(*files)
        self.h = ctypes.c_void_p()
        code = _lib.omz_open(ctypes.byref(self.h), _path(archive), array, len(files))
        if code:
            try:
                _raise(self.h, code)
            finally:
                self.close()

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


def _omz_list(omz):
    if omz is None:
        return []
    if isinstance(omz, (str, bytes, os.PathLike)):
        return [omz]
    return list(omz)


def members(archive):
    """The archive's members, in the order of their headers, as Member tuples."""
    h = _Handle(archive, [])
    try:
        return h.members()
    finally:
        h.close()


class OmzFile(io.RawIOBase):
    """One member's decoded bytes as a read-only, seekable binary file."""

    def __init__(self, archive, member, omz=None):
        super().__init__()
        self._lock = threading.Lock()
        self._h = _Handle(archive, _omz_list(omz))
        try:
            raw = self._raw_name(archive, member)
            code = _lib.omz_select(self._h.h, raw, len(raw))
            if code:
                _raise(self._h.h, code)
        except BaseException:
            self._h.close()
            raise
        self.name = member
        self.size = _lib.omz_size(self._h.h)
        self.seek_points = _lib.omz_seek_point_count(self._h.h)
        # An OMZ file damaged or cut short gives its complete sections; each note says where it stops.
        self.notes = [_lib.omz_note(self._h.h, i).decode("utf-8", "replace")
                      for i in range(_lib.omz_note_count(self._h.h))]
        self._pos = 0

    def _raw_name(self, archive, member):
        if isinstance(member, bytes):
            return member
        if not isinstance(member, str):
            raise TypeError("member name must be str or bytes, not " + type(member).__name__)
        for m in self._h.members():
            if m.name == member:
                return m.raw_name
        raise MemberError(f"{os.fsdecode(_path(archive))}: no member named {member}", 3)

    def readable(self):
        return True

    def seekable(self):
        return True

    def readinto(self, b):
        self._check_open()
        view = memoryview(b).cast("B")
        n = len(view)
        if n == 0:
            return 0
        buf = (ctypes.c_char * n).from_buffer(view)
        got = ctypes.c_size_t()
        with self._lock:
            code = _lib.omz_read(self._h.h, buf, n, self._pos, ctypes.byref(got))
            if code:
                _raise(self._h.h, code)
            self._pos += got.value
        return got.value

    def readall(self):
        self._check_open()
        return self.read(max(0, self.size - self._pos))

    def seek(self, offset, whence=io.SEEK_SET):
        self._check_open()
        if whence == io.SEEK_SET:
            pos = offset
        elif whence == io.SEEK_CUR:
            pos = self._pos + offset
        elif whence == io.SEEK_END:
            pos = self.size + offset
        else:
            raise ValueError(f"invalid whence ({whence})")
        if pos < 0:
            raise ValueError(f"negative seek position {pos}")
        self._pos = pos
        return pos

    def tell(self):
        self._check_open()
        return self._pos

    def close(self):
        if not self.closed:
            with self._lock:
                self._h.close()
        super().close()

    def _check_open(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")


def open(archive, member, omz=None):
    """Opens `member` of `archive` for reading, with seek points from `omz`: an OMZ file's path, a list
    of them, or None. Returns a binary file object; wrap it in io.BufferedReader for small reads."""
    return OmzFile(archive, member, omz)
