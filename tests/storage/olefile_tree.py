#!/usr/bin/python3
"""Prints the tree of a compound file as an independent reader sees it.

One line per element, sorted: path, kind, class id, size, CRC-32 of the bytes.
Exit status 3 when olefile is not installed, so the caller can skip.
"""
import sys
import zlib

try:
    import olefile
except ImportError:
    sys.exit(3)


def describe(ole, entry, path, lines):
    if entry.entry_type in (olefile.STGTY_STORAGE, olefile.STGTY_ROOT):
        lines.append(f"{path or '/'}\tstorage\t{entry.clsid}\t0\t0")
        for child in entry.kids:
            describe(ole, child, f"{path}/{child.name}", lines)
    elif entry.entry_type == olefile.STGTY_STREAM:
        data = ole.openstream(path.lstrip("/").split("/")).read()
        lines.append(f"{path}\tstream\t\t{len(data)}\t{zlib.crc32(data):08x}")


def main():
    sys.stdout.reconfigure(encoding="utf-8", errors="surrogateescape")
    with olefile.OleFileIO(sys.argv[1]) as ole:
        lines = []
        describe(ole, ole.root, "", lines)
    print("\n".join(sorted(lines)))


if __name__ == "__main__":
    main()
