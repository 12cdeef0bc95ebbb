-- The configuration database of the sample firmware package (member config.db).
-- Keyword tables are read by column position; the first column orders the rows.
-- FileTable lists every embedded file with its length: make_sample.py makes each
-- file at exactly that length, so the two cannot drift apart.

-- Boot-stage server: file, load address.
CREATE TABLE TROVS(File TEXT, Address INTEGER, Note TEXT);
INSERT INTO TROVS VALUES ('trov_server.bin', 65536, 'boot-stage server');

-- Hardware-scan program: file, load address (also its entry). A decimal text here,
-- which the stages accept as well as an integer.
CREATE TABLE HWSC(File TEXT, Address TEXT, Note TEXT);
INSERT INTO HWSC VALUES ('hw_scan.bin', '131072', 'hardware scan');

-- The NOR flash table file: 128-byte chip descriptors, the last the default.
CREATE TABLE NAND_ID(File TEXT, Note TEXT);
INSERT INTO NAND_ID VALUES ('nor_table.bin', 'NOR chip descriptors');

-- Firmware-scan programs, one per flash type (column 3): 0, 0xC000, 0xD000 (NOR).
CREATE TABLE FWSC(File TEXT, Address INTEGER, Note TEXT, FlashType INTEGER);
INSERT INTO FWSC VALUES
  ('fw_scan_c000.bin', 262144, 'flash type 0xC000', 49152),
  ('fw_scan_nor.bin',  262144, 'NOR flash',         53248),
  ('fw_scan_std.bin',  262144, 'standard flash',    0);

-- Master boot records, one per flash subtype (column 3); 512 or 1024 bytes each.
CREATE TABLE MBREC(File TEXT, Address INTEGER, Note TEXT, FlashType INTEGER);
INSERT INTO MBREC VALUES
  ('mbrec_c000.bin', 0, 'flash type 0xC000 (also the card)', 49152),
  ('mbrec_nor.bin',  0, 'NOR flash',                          53248),
  ('mbrec_std.bin',  0, 'standard flash',                     0);

-- The boot record: exactly one row; column 3 is its flash type.
CREATE TABLE BREC(File TEXT, Address INTEGER, Note TEXT, FlashType INTEGER);
INSERT INTO BREC VALUES ('brec.bin', 0, 'boot record', 49152);

-- The payload: exactly one row; column 1 is its byte offset on the device and on a
-- card (1 MiB: sector 2048, inside the card's reserved area).
CREATE TABLE WFILE(File TEXT, Offset INTEGER, Note TEXT);
INSERT INTO WFILE VALUES ('payload.bin', 1048576, 'system image');

-- The chip identifier that brix hides in a random block.
CREATE TABLE CHIPID(ChipId INTEGER, Note TEXT);
INSERT INTO CHIPID VALUES (1513754369, 'sample identifier 0x5A3A0F01');

CREATE TABLE FileTable(FileGroup TEXT, FileName TEXT, FileLength INTEGER, Note TEXT);
INSERT INTO FileTable VALUES
  ('BOOT',    'trov_server.bin',  4096,   'boot-stage server'),
  ('BOOT',    'hw_scan.bin',      2048,   'hardware scan'),
  ('BOOT',    'nor_table.bin',    512,    'four NOR chip descriptors'),
  ('BOOT',    'fw_scan_std.bin',  2048,   'firmware scan, flash type 0'),
  ('BOOT',    'fw_scan_c000.bin', 2048,   'firmware scan, flash type 0xC000'),
  ('BOOT',    'fw_scan_nor.bin',  2560,   'firmware scan, NOR flash'),
  ('RECORD',  'mbrec_std.bin',    512,    'master boot record, flash type 0'),
  ('RECORD',  'mbrec_c000.bin',   1024,   'master boot record, flash type 0xC000'),
  ('RECORD',  'mbrec_nor.bin',    512,    'master boot record, NOR flash'),
  ('RECORD',  'brec.bin',         1536,   'boot record'),
  ('PAYLOAD', 'payload.bin',      307200, 'system image');
