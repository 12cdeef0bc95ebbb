"""brix's failure codes and texts, written out here from what the host is owed:
the stage tests read their codes and texts from brix._FAILURES, so a wrong code
or text in the module's table would pass them. This table is the check on it."""
import unittest

import enginetest  # noqa: F401 - puts the built modules on sys.path

import brix

# Entry -> (code, text the host is shown). A handler's own code reports the text
# of the failure it caught, so its entry holds no text.
GOLDEN = {
    # InitProduction, InitMaker and InitDbg
    "PRODUCTION_LOAD_FAILED": (-1, "Load firmware failed"),
    "INIT_PRODUCTION_HANDLER": (-2, ""),
    "DEBUG_FIRMWARE_MISSING": (-5, "Firmware (%s) non-existent"),
    "DEBUGGER_NO_DEVICE": (-6, "Failed to startup debugger, no device found"),
    "MAKER_LOAD_FAILED": (-10, "Load firmware failed"),
    "INIT_MAKER_HANDLER": (-11, ""),
    # TROVS
    "DOWNLOAD_TROVS_FAILED": (-40, "DOWNLOAD_TROVS_FAILED"),
    "TROVS_SWITCH_FAILED": (-41, "TROVS_SWITCH_FAILED"),
    "TROVS_HANDLER": (-42, ""),
    # HWSC
    "DOWNLOAD_HWSC_FAILED": (-50, "DOWNLOAD_HWSC_FAILED"),
    "CALL_HWSC_FAILED": (-51, "CALL_HWSC_FAILED"),
    "RUN_HWSC_FAILED": (-52, "RUN_HWSC_FAILED"),
    "HWSC_HANDLER": (-53, ""),
    # CHECK_EXIST: the keyword in place of %s
    "MISMATCH_WITH_FLASH_TYPE": (-70, "%s_MISMTACH_WITH_FLASH_TYPE"),
    # FWSC (-84 is not used)
    "DOWNLOAD_FWSC_FAILED": (-81, "DOWNLOAD_FWSC_FAILED"),
    "CALL_FWSC_FAILED": (-82, "CALL_FWSC_FAILED"),
    "FWSC_SCAN_FAILED": (-83, "FWSC_SCAN_FAILED"),
    "FWSC_HANDLER": (-85, ""),
    # ExtCmdParam
    "EXT_CMD_PARAM_HANDLER": (-91, ""),
    # MBREC
    "MBREC_MISMTACH_WITH_FLASH_TYPE": (-110, "MBREC_MISMTACH_WITH_FLASH_TYPE"),
    "MBREC_INVALID": (-111, "MBREC_INVALID"),
    "DOWNLOAD_MBREC_FAILED": (-112, "DOWNLOAD_MBREC_FAILED"),
    "MBREC_HANDLER": (-115, ""),
    # BREC
    "BREC_MISMTACH_WITH_FLASH_TYPE": (-116, "BREC_MISMTACH_WITH_FLASH_TYPE"),
    "DOWNLOAD_BREC_FAILED": (-117, "DOWNLOAD_BREC_FAILED"),
    "BREC_HANDLER": (-119, ""),
    # WRITE_FILE
    "FALI_OPEN_WRITE_FILE": (-120, "FALI_OPEN_WRITE_FILE"),
    "DOWNLOAD_FILE_FAILED": (-121, "DOWNLOAD_FILE_FAILED"),
    "WRITE_FILE_HANDLER": (-122, ""),
    # OVER
    "TRANSFER_OVER_FAILED": (-131, "TRANSFER_OVER_FAILED"),
    "OVER_HANDLER": (-139, ""),
}


class FailureCodes(unittest.TestCase):
    maxDiff = None

    def test_the_table_holds_each_code_with_its_text(self):
        self.assertEqual(dict(brix._FAILURES), GOLDEN)


if __name__ == "__main__":
    unittest.main()
