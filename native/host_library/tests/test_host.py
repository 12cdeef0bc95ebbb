"""The simulated host library around the devices: package hand-over, debug mode,
configuration keys, reports with and without a device, the live callback, mode
switching, and many devices on many threads."""
import ctypes
import os
import sqlite3
import struct
import threading
import time
import unittest
import zlib

import enginetest
import hostsim
from hostsim import command
import sequence
from sequence import Run

MARKER = struct.pack("<II", 0x4B505746, 0x5AA5C33C)   # the system's buffer marker
CONFIG_SQL = "CREATE TABLE TROVS(a TEXT, b INTEGER); INSERT INTO TROVS VALUES ('server.bin', 4096);"


def handle(marked=True):
    h = ctypes.create_string_buffer(520)
    if marked:
        h.raw = MARKER + b"\0" * 512
    return h


class HostTest(unittest.TestCase):
    def setUp(self):
        self.sim = hostsim.HostSim()
        self.tmp = enginetest.temporary_directory()
        self.dir = self.tmp.__enter__()

    def tearDown(self):
        self.sim.reset()
        self.tmp.__exit__(None, None, None)

    def package(self, name, config=CONFIG_SQL):
        return enginetest.build_package(os.path.join(self.dir, name), config, {"server.bin": b"S" * 100})


class FirmwareHandOver(HostTest):
    def test_fills_the_buffer_with_the_configuration_and_the_handle_with_the_path(self):
        path = self.package("a.fw")
        self.sim.set_package(path)
        buf = (ctypes.c_uint8 * enginetest.CN_PAKET_SIZE)()
        h = handle()
        self.assertEqual(0, self.sim.firmware_bin(buf, h))
        con = sqlite3.connect(path)
        data, sz = con.execute("SELECT data, sz FROM sqlar WHERE name='config.db'").fetchone()
        con.close()
        config = bytes(data) if len(data) == sz else zlib.decompress(bytes(data))
        self.assertEqual(config, ctypes.string_at(buf, sz))
        self.assertEqual(b"\0" * 64, ctypes.string_at(ctypes.addressof(buf) + sz, 64))
        self.assertEqual(path.encode("utf-8"), h.value)

    def test_each_hand_over_takes_the_package_the_path_names_then(self):
        # The thread keeps the package open between hand-overs: one made anew at
        # the path, and one removed, are what the next hand-over finds.
        path = self.package("a.fw")
        self.sim.set_package(path)
        for step in ("first", "made anew", "removed"):
            if step == "made anew":
                self.package("a.fw", CONFIG_SQL + "CREATE TABLE MORE(x);")
            elif step == "removed":
                os.remove(path)
            buf = (ctypes.c_uint8 * 65536)()
            result = self.sim.firmware_bin(buf, handle())
            if step == "removed":
                self.assertEqual(hostsim.E_PACKAGE, result, step)
            else:
                config = enginetest.read_member(path, enginetest.CONFIG_MEMBER)
                self.assertEqual(0, result, step)
                self.assertTrue(ctypes.string_at(buf, len(config)) == config, step + ": another configuration")

    def test_refuses_without_marker_package_or_with_a_configuration_too_big(self):
        too_big = self.package("big.fw", b"SQLite format 3\x00" + b"\0" * (1 << 20))
        cases = [
            ("no marker", self.package("a.fw"), False, hostsim.E_MARKER),
            ("no package", None, True, hostsim.E_PACKAGE),
            ("missing file", os.path.join(self.dir, "nothing.fw"), True, hostsim.E_PACKAGE),
            ("not a package", __file__, True, hostsim.E_PACKAGE),
            ("configuration over 1 MiB", too_big, True, hostsim.E_PACKAGE),
        ]
        for what, path, marked, expected in cases:
            self.sim.set_package(path)
            buf = (ctypes.c_uint8 * 4096)()
            h = handle(marked)
            before = h.raw
            self.assertEqual(expected, self.sim.firmware_bin(buf, h), what)
            self.assertEqual(b"\0" * 4096, ctypes.string_at(buf, 4096), what)
            self.assertEqual(before, h.raw, what)
        self.assertEqual(hostsim.E_MARKER, self.sim.lib.Py_GetFirmwareBin(ctypes.addressof(buf), None))


class DebugMode(HostTest):
    def test_startup_attaches_a_device_with_the_package_for_its_own_thread(self):
        global_pkg, debug_pkg = self.package("global.fw"), self.package("debug.fw")
        self.sim.set_package(global_pkg)
        self.sim.debug_profile(flash="nor", chip_id=0x11, usb_disk=True)
        seen = {}

        def debug_worker():
            tid = self.sim.lib.StartupDbg(debug_pkg.encode("utf-8"))
            h = handle()
            self.sim.firmware_bin((ctypes.c_uint8 * 65536)(), h)
            seen["tid"], seen["in_debug"] = tid, h.value
            self.sim.lib.TerminateDbg(tid)
            h = handle()
            self.sim.firmware_bin((ctypes.c_uint8 * 65536)(), h)
            seen["after_end"] = h.value

        t = threading.Thread(target=debug_worker)
        t.start()
        h = handle()
        self.sim.firmware_bin((ctypes.c_uint8 * 65536)(), h)  # this thread: the global package
        t.join()
        self.assertEqual(global_pkg.encode("utf-8"), h.value)
        self.assertEqual(debug_pkg.encode("utf-8"), seen["in_debug"])
        self.assertEqual(global_pkg.encode("utf-8"), seen["after_end"])
        dev = self.sim.device(seen["tid"])
        state = dev.state()
        self.assertGreaterEqual(seen["tid"], 0x100)
        self.assertEqual((1, 1, 1, 1), (state.attached, state.debug, state.usb_disk, state.debug_ended))
        self.assertEqual(["debug_end"], dev.kinds())

    def test_new_tids_never_collide_and_no_device_answers_0(self):
        taken = self.sim.attach(0x100)
        tids = [self.sim.lib.StartupDbg(b"x.fw") for _ in range(3)]
        self.assertEqual(3, len(set(tids + [taken.tid])) - 1)
        self.assertNotIn(0x100, tids)
        self.sim.debug_no_device()
        self.assertEqual(0, self.sim.lib.StartupDbg(b"x.fw"))
        self.assertEqual(sorted([0x100] + tids), self.sim.tids())

    def test_configuration_keys_are_recorded_in_order(self):
        self.sim.lib.SetProductionCfg(b"TROV_MODE", b"1")
        self.sim.lib.SetProductionCfg(b"FW", b"/tmp/a b.fw")
        self.assertEqual([("TROV_MODE", "1"), ("FW", "/tmp/a b.fw")], self.sim.config())


class Reports(HostTest):
    def test_one_ordered_event_list_per_tid_also_without_a_device(self):
        lib = self.sim.lib
        lib.Py_UpdateStatus(0x77, b"DOWNLOAD TROVS ...")
        lib.Py_UpdateProgress(0x77, 5)
        lib.Py_ShowMessage(1, 0x77, b"TEXT\0WITH NUL and more", 14)
        lib.Py_OpenDevice(0x77)
        lib.Py_PyThreadExit(0x77, -1001)
        dev = self.sim.device(0x77)
        self.assertEqual([("status", 0, "DOWNLOAD TROVS ..."), ("progress", 5, ""),
                          ("message", 1, "TEXT\0WITH NUL "), ("open", hostsim.E_NO_DEVICE, "")],
                         [tuple(e) for e in dev.events()[:4]])
        self.assertEqual(-1001, dev.exit_code)
        self.assertEqual(0, dev.state().attached)
        self.assertEqual(hostsim.E_NO_DEVICE, dev.send(command(19, 4, 0x1000), b"abcd"))

    def test_attach_starts_a_fresh_device_over_an_earlier_record(self):
        self.sim.lib.Py_PyThreadExit(0x78, 3)
        dev = self.sim.attach(0x78)
        self.assertEqual([], dev.events())
        self.assertIsNone(dev.exit_code)
        self.assertEqual(0, self.sim.detach(0x78))
        self.assertIsNone(dev.state())

    def test_callback_sees_status_progress_and_messages_live(self):
        got = []
        self.sim.on_report(lambda tid, kind, value, text: got.append((tid, kind, value, text, len(got))))
        dev = self.sim.attach(0x79)
        t = threading.Thread(target=lambda: (self.sim.lib.Py_UpdateStatus(0x79, b"S"),
                                             self.sim.lib.Py_UpdateProgress(0x79, 45),
                                             self.sim.lib.Py_ShowMessage(2, 0x79, b"FAILED!", 6)))
        t.start()
        t.join()
        self.assertEqual([(0x79, "status", 0, "S", 0), (0x79, "progress", 45, "", 1),
                          (0x79, "message", 2, "FAILED", 2)], got)
        dev.open()  # not a report
        self.sim.on_report(None)
        self.sim.lib.Py_UpdateStatus(0x79, b"T")
        self.assertEqual(3, len(got))

    def test_switch_to_trov_and_the_device_handling_calls(self):
        dev = self.sim.attach(0x7A, usb_disk=True)
        self.assertEqual(hostsim.E_NOT_OPEN, dev.switch_to_trov())
        dev.open()
        self.assertEqual(hostsim.E_MODE, dev.send(command(19, 4, 0x1000), b"abcd"))
        self.assertEqual(0, dev.switch_to_trov(30000, 0))
        self.assertEqual(hostsim.E_MODE, dev.switch_to_trov())
        dev.close()
        self.assertEqual([0] * 12, Run(dev).go().results)
        self.sim.lib.Py_DetachDevice(dev.tid)
        dev.close()
        dev.eject()
        self.assertEqual(hostsim.E_EJECTED, dev.open())
        calls = [e for e in dev.events() if e.kind not in ("send", "recv")]
        self.assertEqual(["switch_to_trov", "open", "switch_to_trov", "switch_to_trov", "close", "open",
                          "detach", "close", "eject", "open"], [e.kind for e in calls])
        self.assertEqual(("30000 0", 0), (calls[2].text, calls[2].value))


class ManyDevices(HostTest):
    def test_devices_on_threads_transfer_in_parallel_and_keep_their_own_records(self):
        rate = 40000  # bytes per second: each run sends about 10 kB, a quarter second
        count = 8
        devices = [self.sim.attach(0x200 + i, flash=("c000", "nor", "other")[i % 3], chip_id=0xEF,
                                   rate=rate) for i in range(count)]
        results = {}

        def worker(dev, i):
            for n in range(3):
                dev.sim.lib.Py_UpdateStatus(dev.tid, ("dev %d step %d" % (i, n)).encode("utf-8"))
            fwsc = sequence.fwsc_image((0xEF, 0, 0, 0)) if i % 3 == 1 else None
            results[dev.tid] = Run(dev, fwsc=fwsc, payload_offset=512 * i).go().results

        start = time.time()
        threads = [threading.Thread(target=worker, args=(d, i)) for i, d in enumerate(devices)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.time() - start
        sent = sum(t.length for t in devices[0].transactions() if t.function == "send")
        serial = count * float(sent) / rate
        self.assertLess(elapsed, serial / 2, "transfers did not overlap")
        for i, dev in enumerate(devices):
            self.assertEqual([0] * 12, results[dev.tid])
            self.assertEqual(sequence.PAYLOAD, dev.payload(512 * i))
            self.assertEqual(["dev %d step %d" % (i, n) for n in range(3)], dev.statuses())


class StopAndBytes(HostTest):
    def test_stop_cuts_a_slow_data_phase_and_fails_what_follows(self):
        dev = self.sim.attach(0x300, rate=20000)   # 1 MB takes 50 s
        other = self.sim.attach(0x301)
        self.assertEqual(0, dev.open())
        seen = {}

        def worker():
            seen["first"] = dev.send(command(19, 1000000, 0x1000), b"\x55" * 1000000)
            seen["next"] = dev.send(command(32, 0, 0x1000))

        t = threading.Thread(target=worker)
        t.start()
        while dev.transfer().done == 0:
            time.sleep(0.01)
        during = dev.transfer()
        self.assertEqual(1000000, during.length)
        self.assertTrue(0 < during.done < 1000000 and during.received == during.done, during)
        self.assertEqual(1, self.sim.stop(dev.tid))
        t.join()
        self.assertEqual((hostsim.E_STOPPED, hostsim.E_STOPPED), (seen["first"], seen["next"]))
        self.assertEqual([hostsim.E_STOPPED] * 2, [x.result for x in dev.transactions()])
        self.assertEqual((0, 0), dev.transfer()[1:])
        self.assertIn("stop", dev.kinds())
        self.assertEqual(0, other.open())   # only the stopped device
        self.assertEqual(2, self.sim.stop())
        self.assertEqual(hostsim.E_STOPPED, other.open())
        self.assertEqual(-hostsim.E_NO_DEVICE, self.sim.stop(0x999))

    def test_instant_transfers_count_accepted_bytes_only_and_profiles_read_back(self):
        dev = self.sim.attach(0x302, flash="nor", chip_id=0x1740EF, usb_disk=True)
        self.assertEqual(0, dev.open())
        self.assertEqual(hostsim.E_MODE, dev.send(command(19, 100, 0x1000), b"x" * 100))
        self.assertEqual(0, dev.transfer().received)
        self.assertEqual(0, dev.switch_to_trov())
        self.assertEqual(0, dev.send(command(19, 100, 0x1000), b"x" * 100))
        self.assertEqual(hostsim.Transfer(100, 0, 0), dev.transfer())
        p = dev.profile()
        self.assertEqual((hostsim.FLASH_NOR, 0x1740EF, 1), (p.flash_type, p.chip_id, p.usb_disk))
        self.assertIsNone(self.sim.device(0x999).transfer())
        self.assertIsNone(self.sim.device(0x999).profile())


class Arrivals(HostTest):
    """The fixture's ports through the control functions: devices arrive one at a
    time per port, with their faults, are detached when unplugged, and a waiter on
    another thread is woken by the end of the shift."""

    def test_a_port_plugs_its_devices_one_after_another(self):
        self.sim.plan_port(1, count=2, delay=0.02, flash="nor", chip_id=0x1740EF)
        self.sim.plan_port(2, count=1, delay=0.0)
        self.sim.port_fault(1, 2, "mbrec")
        kind, first = self.sim.next_arrival(1, 5.0)
        self.assertEqual(kind, "device")
        self.assertEqual((first.profile().flash_type, first.profile().chip_id), (hostsim.FLASH_NOR, 0x1740EF))
        self.assertEqual(self.sim.next_arrival(1, 0.05), ("timeout", None))   # the first is still in
        kind, other = self.sim.next_arrival(2, 5.0)
        self.assertNotEqual(other.tid, first.tid)
        self.assertTrue(self.sim.unplug(1))
        self.assertIsNone(first.state())            # detached with its records
        self.assertFalse(self.sim.unplug(1))
        kind, second = self.sim.next_arrival(1, 5.0)
        self.assertEqual(hostsim.text(second.profile().fail_step), "mbrec")
        self.assertEqual(hostsim.text(other.profile().fail_step), "")
        self.sim.unplug(1)
        self.sim.unplug(2)
        self.assertEqual([self.sim.next_arrival(p, 5.0) for p in (1, 2)], [("done", None)] * 2)
        self.assertRaises(ValueError, self.sim.next_arrival, 3, 0)
        self.assertRaises(ValueError, self.sim.plan_port, 0)
        self.assertRaises(ValueError, self.sim.port_fault, 1, 0, "mbrec")

    def test_the_end_wakes_a_waiting_port_which_let_the_interpreter_run(self):
        self.sim.plan_port(1, delay=60)
        got, ticks = [], []
        waiter = threading.Thread(target=lambda: got.append(self.sim.next_arrival(1, 60)))
        waiter.start()
        deadline = time.time() + 5
        while time.time() < deadline and len(ticks) < 5:   # this thread runs while the waiter waits
            ticks.append(1)
            time.sleep(0.01)
        self.sim.end_arrivals()
        waiter.join(5)
        self.assertFalse(waiter.is_alive())
        self.assertEqual(got, [("ended", None)])
        self.sim.reset()      # forgets the plans and the end
        self.assertRaises(ValueError, self.sim.next_arrival, 1, 0)


if __name__ == "__main__":
    unittest.main()
