"""The record types against layouts declared here independently."""
import ctypes
import os
import subprocess
import sys
import unittest

import enginetest

import brix
import Halvick

u8, u16, u32 = ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32


def record(name, fields):
    return type(name, (ctypes.Structure,), {"_pack_": 1, "_fields_": fields})


HWSC = record("HWSC", [("type", u8 * 2), ("flag", u8 * 14), ("flash_id", u32 * 2), ("address", u32),
                       ("resevred", u8 * 128)])
FWSC = record("FWSC", [("type", u8 * 2), ("vid", u16), ("pid", u16), ("flag", u8 * 14), ("logic_cap", u32),
                       ("status", u16), ("logic_block", u16), ("lfi_cap", u32), ("vm_cap", u32),
                       ("resevred", u8 * 476)])
NOR = record("NOR", [("chipid", u8 * 4), ("capacity", u32), ("erase_unit", u8 * 20), ("dma_write", u8),
                     ("write_cmd", u8), ("erase_cmd", u8), ("erase_mode", u8), ("reserved", u8 * 80),
                     ("name", u8 * 16)])
CAPINFO = record("CAPINFO", [(n, u32) for n in ("SD_Capacity", "VM_Capacity", "MI_Capacity", "UI_Capacity",
                                                  "udisk_addr", "vm_disk_cap", "udisk_cap", "hdisk_cap",
                                                  "autorun_cap")] + [("resverd", u32 * 3)])
LFI_DIR = record("LFI_DIR", [("filename", u8 * 11), ("attr", u8), ("subtype", u8), ("reserved0", u8),
                             ("version", u16), ("offset", u32), ("length", u32), ("reserve1", u8 * 4),
                             ("checksum", u32)])
LFI_HEAD = record("LFI_HEAD", [("lfi_flag", u32), ("sdk_version", u8 * 4), ("version", u8 * 4), ("vid", u16),
                               ("pid", u16), ("dir_checksum", u32), ("CapInfo", CAPINFO), ("reserved1", u8 * 11),
                               ("udisk_setting", u8), ("usb_setup_info", u8 * 48), ("sdk_description", u8 * 336),
                               ("reserved2", u8 * 42), ("quarnel_offset", u32), ("head_checksum", u16),
                               ("dir_items", LFI_DIR * 240)])
ZEB_DIR = record("ZEB_DIR", [("filename", u8 * 11), ("type", u8), ("address", u32), ("offset", u32),
                             ("length", u32), ("subtype", u32), ("checksum", u32)])
ZEB_HEAD = record("ZEB_HEAD", [("zeb_flag", u8 * 4), ("vid", u16), ("pid", u16), ("version", u8 * 4),
                               ("date", u8 * 4), ("length", u32), ("sdk_version", u8 * 4), ("reserved1", u8 * 8),
                               ("zeb_dirs", ZEB_DIR * 126), ("reserved2", u8 * 28), ("head_checksum", u32)])
FWU_TAIL = record("FWU_TAIL", [("length", u8), ("type", u8), ("reserved1", u8 * 14), ("fwu_checksum", u32),
                               ("flag", u32), ("descriptor", u8 * 8), ("fwu_crc", u8 * 32), ("reserved2", u8 * 444),
                               ("tail_checksum", u32)])

REFERENCE = [("ST_HWSC", HWSC, 156), ("ST_FWSC", FWSC, 512), ("NOR_CHPI_ID", NOR, 128),
             ("ST_CAPINFO", CAPINFO, 48), ("ST_LFI_DIR", LFI_DIR, 32), ("ST_LFI_HEAD", LFI_HEAD, 8192),
             ("ST_ZEB_DIR", ZEB_DIR, 32), ("ST_ZEB_HEAD", ZEB_HEAD, 4096), ("ST_FWU_TAIL", FWU_TAIL, 512)]


def raw(rec):
    return bytearray(ctypes.string_at(ctypes.addressof(rec), ctypes.sizeof(rec)))


class RecordLayoutTest(unittest.TestCase):
    def test_layouts_match_independent_declarations(self):
        for name, ref, size in REFERENCE:
            cls = getattr(brix, name)
            self.assertTrue(issubclass(cls, ctypes.Structure), name)
            self.assertEqual(cls._pack_, 1, name)
            self.assertEqual(ctypes.sizeof(cls), size, name)
            self.assertEqual([f[0] for f in cls._fields_], [f[0] for f in ref._fields_], name)
            for field, ftype in ref._fields_:
                got = getattr(cls, field)
                want = getattr(ref, field)
                self.assertEqual((got.offset, got.size), (want.offset, want.size), "%s.%s" % (name, field))
                self.assertEqual(ctypes.sizeof(dict(cls._fields_)[field]), ctypes.sizeof(ftype))
            self.assertEqual(raw(cls()), bytearray(size), name)

    def test_fields_land_where_the_format_puts_them(self):
        hwsc = brix.ST_HWSC()
        hwsc.flash_id[1] = 0x1234
        self.assertEqual(raw(hwsc)[16:24], bytearray(b"\0\0\0\0\x34\x12\0\0"))
        fwsc = brix.ST_FWSC()
        fwsc.status = 0x12345  # the low 16 bits are kept
        self.assertEqual(fwsc.status, 0x2345)
        self.assertEqual(raw(fwsc)[24:26], bytearray(b"\x45\x23"))
        nor = brix.NOR_CHPI_ID.from_buffer_copy(b"\0" * 4 + b"\x00\x00\x40\x00" + b"\0" * 120)
        self.assertEqual(nor.capacity, 4 * 1024 * 1024)

        head = brix.ST_LFI_HEAD()
        head.CapInfo.resverd[2] = 0x04030201
        head.dir_items[239].checksum = 0xAABBCCDD
        head.dir_items[0].filename[0] = 0x42
        data = raw(head)
        self.assertEqual(data[64:68], bytearray(b"\x01\x02\x03\x04"))
        self.assertEqual(data[8188:8192], bytearray(b"\xDD\xCC\xBB\xAA"))
        self.assertEqual(data[512], 0x42)
        zeb = brix.ST_ZEB_HEAD()
        zeb.zeb_dirs[125].checksum = 0x11223344
        zeb.head_checksum = 0x55667788
        data = raw(zeb)
        self.assertEqual(data[4060:4064], bytearray(b"\x44\x33\x22\x11"))
        self.assertEqual(data[4092:4096], bytearray(b"\x88\x77\x66\x55"))


class ModuleNamesTest(unittest.TestCase):
    def test_halvick_names_then_its_own(self):
        self.assertEqual(brix.CN_PAKET_SIZE, 10485760)
        for name in dir(Halvick):
            if not name.startswith("_") and name not in ("stdout", "CN_PAKET_SIZE"):
                self.assertIs(getattr(brix, name), getattr(Halvick, name), name)
        self.assertIsNot(brix.stdout, getattr(Halvick, "stdout", None))

    def test_failed_halvick_import_fails_brix(self):
        with enginetest.temporary_directory() as folder:
            with open(os.path.join(folder, "Halvick.py"), "w") as f:
                f.write("raise ImportError('no package access here')\n")
            env = dict(os.environ)
            env["PYTHONPATH"] = os.pathsep.join([folder, enginetest.MODULE_DIR])
            proc = subprocess.Popen([sys.executable, "-c", "import brix"], env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, err = proc.communicate()
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn(b"no package access here", err)


if __name__ == "__main__":
    unittest.main()
