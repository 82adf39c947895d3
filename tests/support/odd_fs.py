#!/usr/bin/python3
"""A file system of files that behave as some network and FUSE files do.

    odd_fs.py MOUNTPOINT NAME=KIND ...

Every NAME is a regular file directly in the root, of one KIND:
  empty     holds nothing and says so
  liar:TEXT holds TEXT, but says its size is 0
  stuck     says it holds 10 bytes; a read of it never returns
  slow:N    holds N bytes "s"; each read of it takes a tenth of a second

    odd_fs.py --mirror BACKING MOUNTPOINT KNOB ...

Mirrors the folder BACKING read-write, inode numbers included, with faults
given by each KNOB:
  refuse-unlink=GLOB  unlink fails with EPERM (the rename before it works)
  no-link             link fails with EPERM, as without hard links
  stuck-read=GLOB     a read never returns
  stuck-from=BYTES    ... only a read that starts at BYTES or beyond
  stuck-while=PATH    ... only while an entry is at PATH (relative to
                      BACKING), so that a test can let a scan read a file
                      and hang what follows
  attr-timeout=SECS   how long the kernel trusts attributes and names it was
                      told (1 s when not given): a change made in BACKING
                      directly stays unseen through the mount that long
A GLOB with a "/" matches the path from the root ("*.removing/*"), one
without matches the base name. refuse-unlink and stuck-read may be repeated.
Runs in the foreground until unmounted or killed.
"""
import errno
import fnmatch
import os
import stat
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations, fuse_get_context


class OddFS(Operations):
    def __init__(self, files):
        self.files = files

    def getattr(self, path, fh=None):
        if path == "/":
            return dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2)
        kind = self.files.get(path[1:])
        if kind is None:
            raise FuseOSError(errno.ENOENT)
        size = (10 if kind == "stuck" else
                int(kind[len("slow:"):]) if kind.startswith("slow:") else 0)
        return dict(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=size,
                    st_mtime=1, st_ctime=1, st_atime=1)

    def readdir(self, path, fh):
        return [".", ".."] + list(self.files)

    def read(self, path, size, offset, fh):
        kind = self.files[path[1:]]
        if kind == "stuck":
            threading.Event().wait()
        if kind.startswith("slow:"):
            time.sleep(0.1)
            return b"s" * max(0, min(size, int(kind[len("slow:"):]) - offset))
        text = kind[len("liar:"):].encode() if kind.startswith("liar:") else b""
        return text[offset:offset + size]


def matches(globs, path):
    rel = path.lstrip("/")
    base = rel.rsplit("/", 1)[-1]
    return any(fnmatch.fnmatchcase(rel if "/" in g else base, g)
               for g in globs)


# What libfuse 2 hands utimens for a time to set to now or to leave alone.
UTIME_NOW = (1 << 30) - 1
UTIME_OMIT = (1 << 30) - 2


class MirrorFS(Operations):
    use_ns = True
    # With hard_remove, a file unlinked while open keeps being read and
    # written through its handle, which then comes without a path.
    flag_nullpath_ok = 1
    flag_utime_omit_ok = 1

    def __init__(self, backing, refuse_unlink, no_link, stuck_read,
                 stuck_from, stuck_while=None):
        self.backing = os.path.realpath(backing)
        self.refuse_unlink = refuse_unlink
        self.no_link = no_link
        self.stuck_read = stuck_read
        self.stuck_from = stuck_from
        self.stuck_while = stuck_while
        self.stuck_fds = set()

    def full(self, path):
        return self.backing + path

    def owned_by_caller(self, path):
        # The server runs as root; what it makes for another user is theirs,
        # as on a local disk.
        uid, gid, _ = fuse_get_context()
        if os.geteuid() == 0 and uid != 0:
            os.lchown(self.full(path), uid, gid)

    def getattr(self, path, fh=None):
        st = os.fstat(fh.fh) if fh else os.lstat(self.full(path))
        attrs = {k: getattr(st, k) for k in (
            "st_mode", "st_ino", "st_nlink", "st_uid", "st_gid", "st_size",
            "st_blocks", "st_blksize", "st_rdev")}
        for k in ("st_atime", "st_mtime", "st_ctime"):
            attrs[k] = getattr(st, k + "_ns")
        return attrs

    def readdir(self, path, fh):
        entries = [".", ".."]
        with os.scandir(self.full(path)) as it:
            for e in it:
                if e.is_symlink():
                    kind = stat.S_IFLNK
                elif e.is_dir(follow_symlinks=False):
                    kind = stat.S_IFDIR
                elif e.is_file(follow_symlinks=False):
                    kind = stat.S_IFREG
                else:
                    kind = stat.S_IFMT(e.stat(follow_symlinks=False).st_mode)
                entries.append((e.name, dict(st_ino=e.inode(), st_mode=kind),
                                0))
        return entries

    def open(self, path, fi):
        # The kernel gives every write its offset, appends included.
        fi.fh = os.open(self.full(path), fi.flags & ~os.O_APPEND)
        if matches(self.stuck_read, path):
            self.stuck_fds.add(fi.fh)
        return 0

    def create(self, path, mode, fi):
        fi.fh = os.open(self.full(path), fi.flags & ~os.O_APPEND, mode)
        self.owned_by_caller(path)
        return 0

    def read(self, path, size, offset, fh):
        if (fh.fh in self.stuck_fds and offset >= self.stuck_from and
                (self.stuck_while is None or
                 os.path.lexists(os.path.join(self.backing, self.stuck_while)))):
            threading.Event().wait()
        return os.pread(fh.fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh.fh, data, offset)

    def truncate(self, path, length, fh=None):
        if fh:
            os.ftruncate(fh.fh, length)
        else:
            os.truncate(self.full(path), length)

    def flush(self, path, fh):
        # What close() of the backing file would report, without closing it.
        os.close(os.dup(fh.fh))

    def release(self, path, fh):
        self.stuck_fds.discard(fh.fh)
        os.close(fh.fh)

    def fsync(self, path, datasync, fh):
        if datasync:
            os.fdatasync(fh.fh)
        else:
            os.fsync(fh.fh)

    def unlink(self, path):
        if matches(self.refuse_unlink, path):
            raise FuseOSError(errno.EPERM)
        os.unlink(self.full(path))

    def rename(self, old, new):
        os.rename(self.full(old), self.full(new))

    def link(self, target, source):
        if self.no_link:
            raise FuseOSError(errno.EPERM)
        os.link(self.full(source), self.full(target))

    def symlink(self, target, source):
        os.symlink(source, self.full(target))
        self.owned_by_caller(target)

    def readlink(self, path):
        return os.readlink(self.full(path))

    def mknod(self, path, mode, dev):
        os.mknod(self.full(path), mode, dev)
        self.owned_by_caller(path)

    def mkdir(self, path, mode):
        os.mkdir(self.full(path), mode)
        self.owned_by_caller(path)

    def rmdir(self, path):
        os.rmdir(self.full(path))

    def chmod(self, path, mode):
        os.chmod(self.full(path), mode)

    def chown(self, path, uid, gid):
        os.lchown(self.full(path), uid, gid)

    def utimens(self, path, times=None):
        if times is None:
            os.utime(self.full(path), follow_symlinks=False)
            return
        st = os.lstat(self.full(path))
        now = time.time_ns()
        old = (st.st_atime_ns, st.st_mtime_ns)
        ns = tuple(now if t == UTIME_NOW else old[i] if t == UTIME_OMIT else t
                   for i, t in enumerate(times))
        os.utime(self.full(path), ns=ns, follow_symlinks=False)

    def statfs(self, path):
        sv = os.statvfs(self.full(path))
        return {k: getattr(sv, k) for k in (
            "f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail",
            "f_files", "f_ffree", "f_favail", "f_flag", "f_namemax")}

    def getxattr(self, path, name, position=0):
        return os.getxattr(self.full(path), name, follow_symlinks=False)

    def setxattr(self, path, name, value, options, position=0):
        os.setxattr(self.full(path), name, value, options,
                    follow_symlinks=False)

    def listxattr(self, path):
        return os.listxattr(self.full(path), follow_symlinks=False)

    def removexattr(self, path, name):
        os.removexattr(self.full(path), name, follow_symlinks=False)


def mirror(backing, mountpoint, knobs):
    refuse_unlink, stuck_read = [], []
    no_link, stuck_from, timeout, stuck_while = False, 0, 1.0, None
    for knob in knobs:
        name, _, value = knob.partition("=")
        if name == "refuse-unlink" and value:
            refuse_unlink.append(value)
        elif name == "stuck-read" and value:
            stuck_read.append(value)
        elif name == "stuck-from" and value:
            stuck_from = int(value)
        elif name == "stuck-while" and value:
            stuck_while = value
        elif name == "attr-timeout" and value:
            timeout = float(value)
        elif knob == "no-link":
            no_link = True
        else:
            sys.exit("odd_fs.py: unknown knob " + repr(knob))
    os.umask(0)  # the kernel has applied the caller's already
    fs = MirrorFS(backing, refuse_unlink, no_link, stuck_read, stuck_from,
                  stuck_while)
    # No direct_io: reads go through the page cache as on most FUSE mounts.
    # hard_remove: an unlink arrives as one, not as a rename to .fuse_hidden.
    # allow_other with default_permissions: a test that drops from root to
    # another user may use the mount, and the kernel checks modes as on a
    # disk. Only root may allow others without a line in /etc/fuse.conf.
    FUSE(fs, mountpoint, foreground=True, raw_fi=True, use_ino=True,
         hard_remove=True, allow_other=os.geteuid() == 0,
         default_permissions=True,
         attr_timeout=timeout, entry_timeout=timeout)


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "--mirror":
        mirror(sys.argv[2], sys.argv[3], sys.argv[4:])
        sys.exit(0)
    files = dict(arg.split("=", 1) for arg in sys.argv[2:])
    # direct_io: every read comes here, as with a network file system, and a
    # size of 0 does not stop the kernel from asking.
    FUSE(OddFS(files), sys.argv[1], foreground=True, direct_io=True)
