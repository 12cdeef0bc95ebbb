"""Loads a firmware package through Halvick and prints its tables and files.

Usage: show_package.py PACKAGE SCRIPT_LIBRARY   (Python 2.7 or 3)
"""
from __future__ import print_function

import ctypes
import sys

import Halvick

KEYWORDS = ("TROVS", "HWSC", "NAND_ID", "FWSC", "MBREC", "BREC", "WFILE", "CHIPID", "FileTable")


def main(package, library):
    fw = Halvick.FirmwareScript()
    fw.Load(package, library)
    try:
        for keyword in KEYWORDS:
            rows = fw.QueryAll(keyword)
            if rows is None:
                continue
            print("%s (%d rows)" % (keyword, fw.Count(keyword)))
            for row in rows:
                print("    " + ", ".join(repr(v) if not isinstance(v, int) else str(v) for v in row))
        print("files: %d bytes in all, %d in 512-byte blocks" % (fw.FileSize(None), fw.FileSize(None, 512)))
        buf = (ctypes.c_ubyte * Halvick.CN_PAKET_SIZE)()
        name = fw.ParamKey("WFILE", 0)
        count = fw.FileRead(name, 0, Halvick.SPI_CACHE_LINE_BYTES, buf)
        print("read %s: %d bytes, checksum_4 %#010x" % (name, count, Halvick.checksum_4(buf, count).value))
    finally:
        fw.Close()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
