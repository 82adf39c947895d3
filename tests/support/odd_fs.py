#!/usr/bin/python3
"""A file system of files that behave as some network and FUSE files do.

    odd_fs.py MOUNTPOINT NAME=KIND ...

Every NAME is a regular file directly in the root, of one KIND:
  empty     holds nothing and says so
  liar:TEXT holds TEXT, but says its size is 0
  stuck     says it holds 10 bytes; a read of it never returns
Runs in the foreground until unmounted or killed.
"""
import errno
import stat
import sys
import threading

from fusepy import FUSE, FuseOSError, Operations


class OddFS(Operations):
    def __init__(self, files):
        self.files = files

    def getattr(self, path, fh=None):
        if path == "/":
            return dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2)
        kind = self.files.get(path[1:])
        if kind is None:
            raise FuseOSError(errno.ENOENT)
        size = 10 if kind == "stuck" else 0
        return dict(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=size,
                    st_mtime=1, st_ctime=1, st_atime=1)

    def readdir(self, path, fh):
        return [".", ".."] + list(self.files)

    def read(self, path, size, offset, fh):
        kind = self.files[path[1:]]
        if kind == "stuck":
            threading.Event().wait()
        text = kind[len("liar:"):].encode() if kind.startswith("liar:") else b""
        return text[offset:offset + size]


if __name__ == "__main__":
    files = dict(arg.split("=", 1) for arg in sys.argv[2:])
    # direct_io: every read comes here, as with a network file system, and a
    # size of 0 does not stop the kernel from asking.
    FUSE(OddFS(files), sys.argv[1], foreground=True, direct_io=True)
