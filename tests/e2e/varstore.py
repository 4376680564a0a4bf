#!/usr/bin/python3
"""Reads one variable out of an AAVMF variable-store file after a run.

    varstore.py VARS_FD NAME VENDOR_GUID

prints "attributes=0xNN data=HEX" for the live record of that variable, or exits 1 when there
is none. A record, as measured in the store files of Debian's AAVMF: the start marker
55 AA (little-endian 0x55AA), a state byte (0x3F: the record is live; other values are
records that were replaced or deleted), a reserved byte, the 32-bit attributes, 44 further
header bytes ending in the 32-bit name size and the 32-bit data size, the vendor GUID, the
UTF-16 name with its NUL, then the data. Records are searched by name and GUID, so nothing
else of the file's layout matters here.
"""
import struct
import sys
import uuid


def main():
    path, name, vendor = sys.argv[1:4]
    store = open(path, 'rb').read()
    guid = uuid.UUID(vendor).bytes_le
    needle = guid + (name + '\0').encode('utf-16-le')
    found = None
    at = store.find(needle)
    while at >= 0:
        name_at = at + 16
        start = name_at - 60
        if start >= 0 and store[start:start + 2] == b'\xaa\x55' and store[start + 2] == 0x3F:
            attributes, = struct.unpack_from('<I', store, start + 4)
            name_size, data_size = struct.unpack_from('<II', store, at - 8)
            data = store[name_at + name_size:name_at + name_size + data_size]
            found = (attributes, data)
        at = store.find(needle, at + 1)
    if not found:
        return 1
    print('attributes=0x%02x data=%s' % (found[0], found[1].hex()))
    return 0


if __name__ == '__main__':
    sys.exit(main())
