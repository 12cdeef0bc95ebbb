"""A small firmware package for whole device runs, with every table the stages
read: a server, a hardware scan, a NOR flash table, one firmware scan and one
master boot record per flash type, a boot record and a payload. Its contents are
known to the tests, so the bytes that reach a device can be compared."""
import os
import struct

import enginetest

# The chip identifier of NOR test devices, and the entry that describes it.
NOR_CHIP_ID = 0x001740EF
NOR_CAPACITY = 8 * 1024 * 1024
PAYLOAD_OFFSET = 1048576
FLASH_TYPES = {"other": 0, "c000": 0xC000, "nor": 0xD000}


def pattern(seed, size):
    return bytes(bytearray((i * 31 + seed * 7 + (i >> 8)) & 0xFF for i in range(size)))


def nor_entry(chipid, capacity, name):
    entry = bytearray(128)
    entry[0:4] = bytearray(chipid)
    struct.pack_into("<I", entry, 4, capacity)
    entry[112:112 + len(name)] = name
    return bytes(entry)


FILES = {
    "server.bin": pattern(1, 3000),
    "hwscan.bin": pattern(2, 1500),
    "nor_table.bin": (nor_entry(b"\x01\x02\x03\x04", 4 << 20, b"NOR-4M-A")
                      + nor_entry(struct.pack("<I", NOR_CHIP_ID), NOR_CAPACITY, b"NOR-8M-B")
                      + nor_entry(b"\xff\xff\xff\xff", 2 << 20, b"NOR-DEFAULT")),
    "fwscan_other.bin": pattern(3, 2048),
    "fwscan_c000.bin": pattern(4, 2048),
    "fwscan_nor.bin": pattern(5, 2048),
    "mbrec_other.bin": pattern(6, 512),
    "mbrec_c000.bin": pattern(7, 512),
    "mbrec_nor.bin": pattern(8, 1024),
    "brec.bin": pattern(9, 4096 + 100),
    "payload.bin": pattern(10, 200000),
}

CONFIG = """
CREATE TABLE TROVS(File TEXT, Address INTEGER, Note TEXT);
INSERT INTO TROVS VALUES ('server.bin', 4096, 'boot-stage server');
CREATE TABLE HWSC(File TEXT, Address TEXT, Note TEXT);
INSERT INTO HWSC VALUES ('hwscan.bin', '16384', 'hardware scan');
CREATE TABLE NAND_ID(File TEXT, Note TEXT);
INSERT INTO NAND_ID VALUES ('nor_table.bin', 'NOR flash table');
CREATE TABLE FWSC(File TEXT, Address INTEGER, Note TEXT, FlashType INTEGER);
INSERT INTO FWSC VALUES ('fwscan_other.bin', 65536, '', 0);
INSERT INTO FWSC VALUES ('fwscan_c000.bin', 65536, '', 49152);
INSERT INTO FWSC VALUES ('fwscan_nor.bin', 65536, '', 53248);
CREATE TABLE MBREC(File TEXT, Address INTEGER, Note TEXT, FlashType INTEGER);
INSERT INTO MBREC VALUES ('mbrec_other.bin', 0, '', 0);
INSERT INTO MBREC VALUES ('mbrec_c000.bin', 0, '', 49152);
INSERT INTO MBREC VALUES ('mbrec_nor.bin', 0, '', 53248);
CREATE TABLE BREC(File TEXT, Address INTEGER, Note TEXT, FlashType INTEGER);
INSERT INTO BREC VALUES ('brec.bin', 0, '', 49152);
CREATE TABLE WFILE(File TEXT, Offset INTEGER);
INSERT INTO WFILE VALUES ('payload.bin', %d);
CREATE TABLE CHIPID(Id INTEGER);
INSERT INTO CHIPID VALUES (305419896);
""" % PAYLOAD_OFFSET + enginetest.file_table_sql(FILES)


def build(directory, config=CONFIG, files=FILES):
    return enginetest.build_package(os.path.join(directory, "production.fw"), config, files)


def mbrec_for(flash):
    return FILES["mbrec_%s.bin" % flash]
