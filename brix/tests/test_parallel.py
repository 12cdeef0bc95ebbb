"""Eight operation objects on eight threads against eight simulated devices, all
running their stages at once."""
import sys
import threading
import time
import unittest

import enginetest
from stagetest import CHIP_ID, FILES, FWSC_ADDRESS, STAGES, StageTest, run

import brix

RATE = 25000  # bytes per second: about half a second of transfers per device
PROFILES = [{"flash": "c000"}, {"flash": "nor", "chip_id": CHIP_ID}, {"flash": "other", "word0": 7}]
MBR = {0xC000: "mbr_c000.bin", 0xD000: "mbr_nor.bin", 0: "mbr_0.bin"}


class ParallelTest(StageTest):
    def test_eight_devices_at_once(self):
        self.sim.set_package(self.package())
        tids = list(range(0x201, 0x209))
        devices = dict((tid, self.sim.attach(tid, rate=RATE, **PROFILES[i % 3])) for i, tid in enumerate(tids))
        results, errors = {}, []

        def work(tid):
            try:
                op = brix.BaseFirmwareOP(tid, "")
                op.InitProduction(enginetest.SCRIPT_LIBRARY, enginetest.HOST_LIBRARY)
                devices[tid].open()
                run(op)
                results[tid] = (op.err_code, op.flash_type)
            except Exception as e:  # noqa: reported below
                errors.append((tid, repr(e)))

        started = time.time()
        threads = [threading.Thread(target=work, args=(tid,)) for tid in tids]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.time() - started
        self.assertEqual(errors, [])
        # One device alone takes about 0.6 s; one after another would take about 5 s.
        self.assertLess(elapsed, 3.0)
        for i, tid in enumerate(tids):
            flash = PROFILES[i % 3]["flash"]
            flash_type = {"c000": 0xC000, "nor": 0xD000, "other": 0}[flash]
            dev = devices[tid]
            self.assertEqual(results[tid], (0, flash_type))
            self.assertEqual(dev.messages(), [])
            self.assertEqual(dev.exit_code, 0)  # released on its own thread
            self.assertEqual(dev.mbr(), FILES[MBR[flash_type]])
            self.assertEqual(dev.brec(), FILES["brec.bin"])
            self.assertEqual(dev.payload(4096, 5000), FILES["payload.bin"])
            self.assertEqual(len(dev.ram(FWSC_ADDRESS[flash_type])), len(FILES[
                {0xC000: "fwsc_c000.bin", 0xD000: "fwsc_nor.bin", 0: "fwsc_0.bin"}[flash_type]]))
            self.assertEqual(dev.steps()[-1], "over")
            lines = [line for line in self.trace() if line.startswith("[%X]: " % tid)]
            self.assertIn("[%X]: Transfer Over ret = 0\n\n" % tid, lines)


if __name__ == "__main__":
    unittest.main()
