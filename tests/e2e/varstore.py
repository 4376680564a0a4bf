#!/usr/bin/python3
"""Reads one variable out of an AAVMF variable-store file after a run, or writes one into a
copy of a store before it.

    varstore.py VARS_FD NAME VENDOR_GUID
    varstore.py --set VARS_FD NAME VENDOR_GUID ATTRIBUTES DATA_FILE

The first prints "attributes=0xNN data=HEX" for the live record of that variable, or exits 1
when there is none. The second appends a live record with the given attributes (e.g. 0x3)
and the bytes of DATA_FILE, as the firmware's variable service would have left it, and marks
an earlier live record of the same variable deleted; it refuses authenticated attributes.

A record, as measured in the store files of Debian's AAVMF: the start marker 55 AA
(little-endian 0x55AA), a state byte (0x3F: the record is live; other values are records that
were replaced or deleted, 0x3C among them), a reserved byte, the 32-bit attributes, a 64-bit
monotonic count, a 16-byte time stamp and a 32-bit public-key index (all zero for a variable
that is not authenticated), the 32-bit name size and the 32-bit data size, the vendor GUID,
the UTF-16 name with its NUL, then the data; the next record starts at the next multiple of
4 bytes. Reading searches records by name and GUID, so nothing else of the file's layout
matters there. Writing walks the records from the first one: the firmware volume header (its
length is the 16-bit field at byte 0x30) is followed by the variable store's header (the
authenticated-variable GUID, the 32-bit size of the store counted from that header, and 8
more bytes), then the records, then free space of 0xFF bytes.
"""
import struct
import sys
import uuid

RECORD_HEADER = 60
LIVE = 0x3F
DELETED = 0x3C
AUTH_STORE_GUID = uuid.UUID('aaf32c78-947b-439a-a180-2e144ec37792').bytes_le
# Time-based and count-based authenticated writes need a signed payload, not a plain record.
AUTHENTICATED_ATTRIBUTES = 0x10 | 0x20


def needle(name, vendor):
    return uuid.UUID(vendor).bytes_le + (name + '\0').encode('utf-16-le')


def read(path, name, vendor):
    store = open(path, 'rb').read()
    key = needle(name, vendor)
    found = None
    at = store.find(key)
    while at >= 0:
        name_at = at + 16
        start = name_at - RECORD_HEADER
        if start >= 0 and store[start:start + 2] == b'\xaa\x55' and store[start + 2] == LIVE:
            attributes, = struct.unpack_from('<I', store, start + 4)
            name_size, data_size = struct.unpack_from('<II', store, at - 8)
            data = store[name_at + name_size:name_at + name_size + data_size]
            found = (attributes, data)
        at = store.find(key, at + 1)
    if not found:
        return 1
    print('attributes=0x%02x data=%s' % (found[0], found[1].hex()))
    return 0


def write(path, name, vendor, attributes, data):
    if attributes & AUTHENTICATED_ATTRIBUTES:
        sys.exit('varstore.py: authenticated variables cannot be written as plain records')
    store = bytearray(open(path, 'rb').read())
    header_at, = struct.unpack_from('<H', store, 0x30)
    if store[header_at:header_at + 16] != AUTH_STORE_GUID:
        sys.exit('varstore.py: %s: no authenticated variable store behind the volume header' % path)
    store_size, = struct.unpack_from('<I', store, header_at + 16)
    store_end = header_at + store_size
    key = needle(name, vendor)
    at = header_at + 28
    while store[at:at + 2] == b'\xaa\x55':
        name_size, data_size = struct.unpack_from('<II', store, at + 36)
        if store[at + 2] == LIVE and store[at + 44:at + 44 + 16 + name_size] == key:
            store[at + 2] = DELETED
        at = (at + RECORD_HEADER + name_size + data_size + 3) & ~3
    encoded = (name + '\0').encode('utf-16-le')
    record = struct.pack('<HBBIQ16sIII16s', 0x55AA, LIVE, 0, attributes, 0, bytes(16), 0,
                         len(encoded), len(data), uuid.UUID(vendor).bytes_le) + encoded + data
    if at + len(record) > store_end or store[at:at + len(record)] != b'\xff' * len(record):
        sys.exit('varstore.py: %s: no free space for %s' % (path, name))
    store[at:at + len(record)] = record
    open(path, 'r+b').write(store)
    return 0


def main():
    if sys.argv[1:2] == ['--set']:
        path, name, vendor, attributes, data_file = sys.argv[2:7]
        return write(path, name, vendor, int(attributes, 0), open(data_file, 'rb').read())
    path, name, vendor = sys.argv[1:4]
    return read(path, name, vendor)


if __name__ == '__main__':
    sys.exit(main())
