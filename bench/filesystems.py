"""File systems of the benchmark's own for the small files: an image file
made fresh for each measurement, formatted as ext4 (as Debian's mke2fs makes
it, with its journal) or XFS, on a loop device, mounted over the folder the
files land in and removed again afterwards. On the shared root file system a
contender's rate depends on what the others created and removed there before
it (ext4 without a journal skips recently freed inodes); a fresh file system
gives each the same start.

Needs root (losetup, mount) and mkfs.ext4 and mkfs.xfs; available() says
whether they are there. Used from the runner's thread."""

import contextlib
import os
import shutil
import subprocess
import sys
import time

KINDS = ("ext4", "xfs")

# Large enough that mke2fs takes its "default" type, not "small": the layout
# of a real disk's file system, sparse so that it costs no space until used.
_IMAGE_BYTES = 2 << 30


def _run(argv):
    result = subprocess.run(argv, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv[:2])} failed ({result.returncode}): "
                           f"{(result.stderr or result.stdout).strip()}")
    return result.stdout.strip()


def _unmount(folder, timeout=10.0):
    """umount, waiting while a server's process still works in the folder
    (the rsync daemon's for a connection ends a moment after its client)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            _run(["umount", folder])
            return
        except RuntimeError as failure:
            if "busy" not in str(failure) or time.monotonic() > deadline:
                # Detached all the same, so that no mount outlives the run;
                # the loop device goes once the last user lets go.
                subprocess.run(["umount", "--lazy", folder], capture_output=True)
                raise
            time.sleep(0.02)


def available(work):
    """True if a fresh file system can be mounted here; else says why, once."""
    missing = [program for program in ("losetup", "mount", "umount", "mkfs.ext4", "mkfs.xfs")
               if shutil.which(program) is None]
    reason = f"{', '.join(missing)} not found" if missing else None
    if not reason and os.geteuid() != 0:
        reason = "loop devices and mounts need root"
    if not reason:
        try:
            with fresh("ext4", os.path.join(work, "fs-probe"), work):
                pass
        except (RuntimeError, OSError) as failure:
            reason = str(failure)
    if reason:
        print(f"filesystems: the small files on fresh ext4 and XFS are left out: {reason}",
              file=sys.stderr)
    return reason is None


@contextlib.contextmanager
def fresh(kind, folder, work):
    """A new file system of kind mounted over folder (made if missing) while
    the block runs; its image lives in <work>/images and is removed after."""
    images = os.path.join(work, "images")
    os.makedirs(images, exist_ok=True)
    os.makedirs(folder, exist_ok=True)
    image = os.path.join(images, f"{kind}.img")
    with open(image, "wb") as out:
        out.truncate(_IMAGE_BYTES)
    try:
        if kind == "ext4":
            # The inode tables and journal written now, not by a kernel thread
            # during the measurement; the format is mke2fs.conf's as Debian ships it.
            _run(["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                  image])
        else:
            _run(["mkfs.xfs", "-q", "-f", image])
        # Direct I/O to the image: the file system's syncs reach the disk
        # without a second copy in the page cache.
        try:
            device = _run(["losetup", "--find", "--show", "--direct-io=on", image])
        except RuntimeError:
            device = _run(["losetup", "--find", "--show", image])
        try:
            _run(["mount", "-t", kind, device, folder])
            try:
                yield folder
            finally:
                _unmount(folder)
        finally:
            _run(["losetup", "--detach", device])
    finally:
        os.remove(image)
