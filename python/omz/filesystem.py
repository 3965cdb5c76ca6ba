"""An archive's members as an fsspec filesystem, protocol "omz".

    import fsspec, dask.dataframe as dd
    fsspec.open("omz://big.csv", fo="data.zip")       # the archive given by fo
    fsspec.open("omz://big.csv::data.zip")            # the same, chained
    dd.read_csv("omz://big.csv::data.zip", blocksize="64 MiB")

The archive is a local file. Members open as omz.open opens them, with the
seek points of `omz_files` (a path or a list of them; None, the default,
for the archive's own OMZ file when it exists; False for none), so a read
anywhere in a member resumes at the nearest seek point: Dask splits one
member into partitions, each read from near its start.

The filesystem holds only its arguments, so it pickles to other processes;
readers are opened where files are opened.
"""
import os

from fsspec.archive import AbstractArchiveFileSystem

from . import NO_MEMBER, MemberError, members, open as _open


class OmzFileSystem(AbstractArchiveFileSystem):
    """The members of the ZIP archive `fo` (a local path), read through OMZ seek files."""

    protocol = "omz"
    root_marker = ""
    # The listing is the archive's as it was when first asked for; a new
    # filesystem each time sees the archive as it is.
    cachable = False

    def __init__(self, fo="", omz_files=None, target_protocol=None, target_options=None, **kwargs):
        super().__init__(**kwargs)
        if target_protocol not in (None, "file", "local"):
            raise ValueError(f"omz: the archive must be a local file, not one of {target_protocol!r}")
        fo = os.fspath(fo)
        if not fo:
            raise ValueError("omz: no archive given (fo=)")
        self.fo = os.path.abspath(fo)
        self.omz_files = omz_files
        self.dir_cache = None

    @classmethod
    def _strip_protocol(cls, path):
        # Member names are relative to the archive's root.
        return super()._strip_protocol(path).lstrip("/")

    def _get_dirs(self):
        if self.dir_cache is not None:
            return
        listed = members(self.fo)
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
            return _open(self.fo, path, "rb", omz=self.omz_files, buffering=buffering)
        except MemberError as e:
            if e.code == NO_MEMBER:
                raise FileNotFoundError(path) from e
            raise

    def cat_file(self, path, start=None, end=None, **kwargs):
        with self._member(path, 0) as f:
            start = 0 if start is None else max(0, f.size + start) if start < 0 else start
            end = f.size if end is None else max(0, f.size + end) if end < 0 else end
            return f.pread(max(0, end - start), start)
