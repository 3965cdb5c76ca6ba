"""An archive's members as an fsspec filesystem, protocol "omz".

    import fsspec, dask.dataframe as dd
    fsspec.open("omz://big.csv", fo="data.zip")       # the archive given by fo
    fsspec.open("omz://big.csv::data.zip")            # the same, chained
    fsspec.open("omz://big.csv::https://host/data.zip", omz={"omz_files": "https://host/data.omz"})
    dd.read_csv("omz://big.csv::s3://bucket/data.zip", blocksize="64 MiB")

The archive `fo` is a local path, any fsspec URL (chained, or with
target_protocol and target_options as the zip filesystem takes them), or a
binary file object. Members open as omz.open opens them, with the seek
points of `omz_files` (a path, URL or file object, or a list of them; None,
the default, for the archive's own OMZ file when it exists, beside a path
or a URL; False for none), so a read anywhere in a member resumes at the
nearest seek point: Dask splits one member into partitions, each read
from near its start. A remote archive is read a few large ranges at a
time: listing it reads its end, opening a member its local header, and a
read the seek info and the compressed bytes it needs.

The filesystem holds only its arguments, so it pickles to other processes;
readers are opened where files are opened.
"""
import os

import fsspec
from fsspec.archive import AbstractArchiveFileSystem
from fsspec.utils import get_protocol

from . import NO_MEMBER, MemberError, _is_file_object, default_omz, members, open as _open

_LOCAL = ("file", "local")


class OmzFileSystem(AbstractArchiveFileSystem):
    """The members of the ZIP archive `fo` (a path, URL or file object), read through OMZ seek files."""

    protocol = "omz"
    root_marker = ""
    # The listing is the archive's as it was when first asked for; a new
    # filesystem each time sees the archive as it is.
    cachable = False

    def __init__(self, fo="", omz_files=None, target_protocol=None, target_options=None, **kwargs):
        super().__init__(**kwargs)
        self.target_protocol = target_protocol
        self.target_options = dict(target_options or {})
        if not _is_file_object(fo):
            fo = os.fspath(fo)
            if not fo:
                raise ValueError("omz: no archive given (fo=)")
            if self._local(fo, target_protocol):
                fo = os.path.abspath(fsspec.core.strip_protocol(fo) if isinstance(fo, str) and "://" in fo else fo)
        self.fo = fo
        self.omz_files = omz_files
        self.dir_cache = None
        self._files = {}  # URL: its file object, opened once for this filesystem

    @staticmethod
    def _local(url, protocol=None):
        return isinstance(url, bytes) or (protocol or get_protocol(url)) in _LOCAL

    def _remote(self, url, protocol=None):
        """An fsspec file over `url`, opened once. Its reads go to the library uncached (unless
        target_options say otherwise): the library asks for what it needs in few large ranges, and a
        cache of fsspec's would fetch more."""
        if url not in self._files:
            protocol = protocol or get_protocol(url)
            options = dict(self.target_options) if protocol == (self.target_protocol or get_protocol(self.fo)) else {}
            cache = {"cache_type": options.pop("cache_type", "none")}
            if protocol == get_protocol(url):
                fs, path = fsspec.core.url_to_fs(url, **options)
            else:  # a protocol given apart from the URL
                fs = fsspec.filesystem(protocol, **options)
                path = fs._strip_protocol(url)
            self._files[url] = fs.open(path, "rb", **cache)
        return self._files[url]

    def _archive(self):
        if _is_file_object(self.fo) or self._local(self.fo, self.target_protocol):
            return self.fo
        return self._remote(self.fo, self.target_protocol)

    def _omz(self):
        """The OMZ files as omz.open takes them."""
        given = self.omz_files
        if given is None:
            if _is_file_object(self.fo) or self._local(self.fo, self.target_protocol):
                return None  # omz.open looks beside a path itself
            own = default_omz(self.fo)
            fs, path = fsspec.core.url_to_fs(own, **self.target_options)
            return [self._remote(own, self.target_protocol)] if fs.exists(path) else False
        if given is False:
            return False
        if isinstance(given, (str, bytes, os.PathLike)) or _is_file_object(given):
            given = [given]
        out = []
        for f in given:
            if _is_file_object(f) or isinstance(f, bytes) or self._local(os.fspath(f)):
                out.append(f)
            else:
                out.append(self._remote(os.fspath(f)))
        return out

    @classmethod
    def _strip_protocol(cls, path):
        # Member names are relative to the archive's root.
        return super()._strip_protocol(path).lstrip("/")

    def _get_dirs(self):
        if self.dir_cache is not None:
            return
        listed = members(self._archive())
        cache = {d + "/": {"name": d + "/", "size": 0, "type": "directory"}
                 for d in self._all_dirnames([m.name for m in listed])}
        for m in listed:
            # Readers take a name for its first member.
            cache.setdefault(m.name, {
                "name": m.name, "size": m.size, "type": "directory" if m.name.endswith("/") else "file",
                "compressed_size": m.compressed_size, "method": m.method, "crc32": m.crc32,
                "date_time": m.date_time, "encrypted": m.encrypted})
        self.dir_cache = cache

    def ls(self, path, detail=False, **kwargs):
        return super().ls(self._strip_protocol(path), detail=detail, **kwargs)

    def _open(self, path, mode="rb", block_size=None, autocommit=True, cache_options=None, **kwargs):
        if mode != "rb":
            raise NotImplementedError("omz: members are read only")
        return self._member(path, block_size or -1)

    def _member(self, path, buffering):
        path = self._strip_protocol(path)
        try:
            return _open(self._archive(), path, "rb", omz=self._omz(), buffering=buffering)
        except MemberError as e:
            if e.code == NO_MEMBER:
                raise FileNotFoundError(path) from e
            raise

    def cat_file(self, path, start=None, end=None, **kwargs):
        with self._member(path, 0) as f:
            start = 0 if start is None else max(0, f.size + start) if start < 0 else start
            end = f.size if end is None else max(0, f.size + end) if end < 0 else end
            return f.pread(max(0, end - start), start)
