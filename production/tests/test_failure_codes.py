"""Production's result and failure codes, written out here from what the host is
owed: the run tests read their expected codes from Production._FAILURES, so a
wrong code in the module's table would pass them. This table is the check on it."""
import unittest

import enginetest  # noqa: F401 - puts the built modules on sys.path

import Production

# Entry -> (code, text the host is shown); results and a handler's own code have
# no text of their own.
GOLDEN = {
    # Production: the entry's results
    "UNKNOWN_EXCEPTION": (-9998, ""),      # a failure reached Production
    "INVALID_APP_TYPE": (-9999, ""),       # app_type is none of the five values
    # DoTROV and DoUDISK
    "STAGE_FAILED": (-1001, ""),           # a stage of DoTROV failed
    "TROV_SWITCH_FAILED": (-1, "TROV_SWITCH_FAILED"),
    "UDISK_HANDLER": (-2, ""),             # DoUDISK's handler: the caught failure's text
}


class FailureCodes(unittest.TestCase):
    maxDiff = None

    def test_the_table_holds_each_code_with_its_text(self):
        self.assertEqual(dict(Production._FAILURES), GOLDEN)


if __name__ == "__main__":
    unittest.main()
