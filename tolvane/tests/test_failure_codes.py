"""Tolvane's failure codes and texts, written out here from what the host is
owed: the card tests read their codes and texts from Tolvane._FAILURES, so a
wrong code or text in the module's table would pass them. This table is the
check on it."""
import unittest

import enginetest  # noqa: F401 - puts the built modules on sys.path

import Tolvane

# Entry -> (code, text the host is shown). A handler's own code reports the text
# of the failure it caught, so its entry holds no text.
GOLDEN = {
    # InitMaker
    "DEBUG_FIRMWARE_MISSING": (-2, "Debug firmware non-existent"),
    "DEBUGGER_NOT_STARTED": (-3, "Failed to startup debugger"),
    "LOAD_FIRMWARE_FAILED": (-4, "Load firmware failed"),
    "INIT_MAKER_HANDLER": (-9, ""),
    # Write_FW_ToCard
    "OPEN_DISK_FAILED": (-19, "Failed to open the disk"),
    "CARD_RUN_HANDLER": (-99, ""),
    # BuildDisk; the boot sector write reports with the MBREC text
    "DISK_TOO_SMALL": (-66, "diskCap is < 64M"),
    "DISK_TOO_LARGE": (-67, "diskCap is >32 G"),
    "WRITE_BOOT_SECTOR_FAILED": (-112, "WRITE_MBREC_FAILED"),
    "BUILD_DISK_HANDLER": (-116, ""),
    # WriteCardMbrec, WriteCardBrec and WriteFile; WFILE reports with the BREC texts
    "MBREC_MISMTACH_WITH_FLASH_TYPE": (-110, "MBREC_MISMTACH_WITH_FLASH_TYPE"),
    "MBREC_INVALID": (-111, "MBREC_INVALID"),
    "WRITE_MBREC_FAILED": (-112, "WRITE_MBREC_FAILED"),
    "BREC_MISMTACH_WITH_FLASH_TYPE": (-110, "BREC_MISMTACH_WITH_FLASH_TYPE"),
    "BREC_INVALID": (-111, "BREC_INVALID"),
    "WRITE_BREC_FAILED": (-112, "WRITE_BREC_FAILED"),
    "PIECE_HANDLER": (-115, ""),
}

# Entries of our own beyond those: BuildDisk's writes of the two tables and of the
# root directory were to go unchecked, so a card whose tables never reached it
# passed as made. Each short write now fails the layout under -112 (then -116)
# with a text that names what was not written.
MENDS = {
    "WRITE_FAT1_FAILED": (-112, "WRITE_FAT1_FAILED"),
    "WRITE_FAT2_FAILED": (-112, "WRITE_FAT2_FAILED"),
    "WRITE_ROOTDIR_FAILED": (-112, "WRITE_ROOTDIR_FAILED"),
}


class FailureCodes(unittest.TestCase):
    maxDiff = None

    def test_the_table_holds_each_code_with_its_text(self):
        self.assertFalse(set(GOLDEN) & set(MENDS))
        expected = dict(GOLDEN)
        expected.update(MENDS)
        self.assertEqual(dict(Tolvane._FAILURES), expected)


if __name__ == "__main__":
    unittest.main()
