#!/usr/bin/env python3
"""Copies a MinGW DLL with its TLS template emptied.

MinGW keeps thread-locals in emulated TLS; its C runtime still declares a
template of a few zero marker bytes that no code reads through the TLS index.
The in-memory loader refuses any template, so the test images it must map
are copied with the template's end moved to its start. Anything else in the
template (real data) is refused here too.

    empty_tls_template.py <in.dll> <out.dll>
"""
import struct
import sys

MAX_MARKER_BYTES = 16


def main(src, dst):
    data = bytearray(open(src, "rb").read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        sys.exit(f"{src}: not a PE file")
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    opt_size = struct.unpack_from("<H", data, pe + 20)[0]
    opt = pe + 24
    if struct.unpack_from("<H", data, opt)[0] != 0x20B:
        sys.exit(f"{src}: not PE32+")
    image_base = struct.unpack_from("<Q", data, opt + 24)[0]
    tls_rva = struct.unpack_from("<I", data, opt + 112 + 9 * 8)[0]

    def offset(rva):
        table = opt + opt_size
        for i in range(sections):
            vsize, va, rsize, roff = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            if va <= rva < va + max(vsize, rsize):
                return roff + rva - va
        sys.exit(f"{src}: RVA {rva:#x} is in no section")

    if tls_rva:
        d = offset(tls_rva)
        start, end = struct.unpack_from("<QQ", data, d)
        zero_fill = struct.unpack_from("<I", data, d + 32)[0]
        template = data[offset(start - image_base):offset(start - image_base) + (end - start)]
        if zero_fill or end - start > MAX_MARKER_BYTES or any(template):
            sys.exit(f"{src}: the TLS template holds data ({end - start} bytes, zero fill {zero_fill})")
        struct.pack_into("<Q", data, d + 8, start)
    open(dst, "wb").write(data)


if __name__ == "__main__":
    main(*sys.argv[1:])
