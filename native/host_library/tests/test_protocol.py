"""The simulated device checks the protocol as a boot ROM would: the whole run for
each flash type, every refusal, the NOR descriptor check and injected faults."""
import ctypes
import unittest

import hostsim
from hostsim import command
import sequence
from sequence import Run

NOR_CHIP = 0x001740EF            # identifier bytes EF 40 17 00
NOR_BYTES = (0xEF, 0x40, 0x17, 0x00)


class DeviceTest(unittest.TestCase):
    def setUp(self):
        self.sim = hostsim.HostSim()

    def tearDown(self):
        self.sim.reset()


class WholeRun(DeviceTest):
    def test_each_flash_type_answers_its_identifier_and_stores_every_record(self):
        cases = [
            ("c000", dict(flash="c000"), (0, 0x1234), None),
            ("nor", dict(flash="nor", chip_id=NOR_CHIP), (0, NOR_CHIP), NOR_BYTES),
            ("other", dict(flash="other", word0=0x55AA), (0x55AA, 0), None),
        ]
        for name, profile, words, chip in cases:
            self.sim.reset()
            dev = self.sim.attach(0x30, **profile)
            run = Run(dev, fwsc=sequence.fwsc_image(chip)).go()
            self.assertEqual([0] * 12, run.results, name)
            self.assertEqual(words, tuple(run.hwsc.flash_id), name)
            self.assertEqual(sequence.HWSC_AT, run.hwsc.address, name)
            self.assertEqual(0, run.fwsc.status, name)
            self.assertEqual(sequence.MBR, dev.mbr(), name)
            self.assertEqual(sequence.BREC, dev.brec(), name)
            self.assertEqual(b"\0" * sequence.PAYLOAD_OFFSET + sequence.PAYLOAD, dev.payload(), name)
            self.assertEqual(sequence.fwsc_image(chip), dev.ram(sequence.FWSC_AT), name)
            self.assertEqual(sequence.STEP_NAMES, dev.steps(), name)
            self.assertEqual(hostsim.PHASE_ENDED, dev.state().phase, name)

    def test_log_keeps_command_bytes_length_and_checksum(self):
        dev = self.sim.attach(0x31)
        run = Run(dev).go()
        log = dev.transactions()
        self.assertEqual(12, len(log))
        first, get_hwsc, wfile = log[0], log[4], log[10]
        self.assertEqual(command(19, len(sequence.SERVER), 0x1000), first.command)
        self.assertEqual((len(sequence.SERVER), hostsim.crc32(sequence.SERVER)), (first.length, first.crc32))
        self.assertEqual(("recv", 156, hostsim.crc32(bytearray(run.hwsc))),
                         (get_hwsc.function, get_hwsc.length, get_hwsc.crc32))
        self.assertEqual((16, 0xC0000000 + 4096, hostsim.crc32(sequence.PAYLOAD)),
                         (wfile.subcode, wfile.addr, wfile.crc32))
        switch = log[1]
        self.assertEqual((0, False, 0), (switch.length, switch.has_data, switch.crc32))

    def test_payload_offset_wraps_as_the_engine_packs_it(self):
        dev = self.sim.attach(0x32)
        Run(dev, payload_offset=0x40000000).go()  # packed address 0
        self.assertEqual(0, dev.transactions()[10].addr)
        self.assertEqual(sequence.PAYLOAD, dev.payload(0x40000000))

    def test_nor_firmware_scan_without_the_descriptor_fails_its_status(self):
        for image in (sequence.fwsc_image(None), sequence.fwsc_image((0xEF, 0x41, 0xFF, 0xFF))):
            self.sim.reset()
            dev = self.sim.attach(0x33, flash="nor", chip_id=NOR_CHIP)
            run = Run(dev, fwsc=image).go()
            self.assertEqual([0] * 8, run.results)
            self.assertEqual(hostsim.FWSC_BAD_DESCRIPTOR, run.fwsc.status)
            # No storage before a scan that succeeded.
            self.assertEqual(hostsim.E_SEQUENCE, dev.send(command(16, 512, 0x40000000), sequence.MBR))

    def test_profile_status_is_what_the_firmware_scan_answers(self):
        dev = self.sim.attach(0x34, fwsc_status=3)
        run = Run(dev).go()
        self.assertEqual(3, run.fwsc.status)
        self.assertEqual(hostsim.E_SEQUENCE, dev.send(command(16, 512, 0x40000000), sequence.MBR))


def to_phase(dev, steps):
    """Runs the first `steps` steps of the sequence, all of which must succeed."""
    run = Run(dev)
    dev.open()
    for name, step in run.steps()[:steps]:
        assert step() == 0, name
    return run


class Refusals(DeviceTest):
    # (what, steps run before, call, expected result)
    def test_every_refusal_has_its_code_and_no_effect(self):
        buf = ctypes.create_string_buffer(512)
        hw = sequence.HwScan()
        C = command
        cases = [
            ("null command", 0, lambda d: d.send(None), hostsim.E_COMMAND),
            ("p0 set", 0, lambda d: d.send(C(19, 4, 0x1000, p0=1), b"abcd"), hostsim.E_COMMAND),
            ("p2 set", 0, lambda d: d.send(C(32, 0, 0x1000, p2=1)), hostsim.E_COMMAND),
            ("bytes 12-15 set", 0, lambda d: d.send(C(19, 4, 0x1000, tail=1 << 24), b"abcd"), hostsim.E_COMMAND),
            ("unknown code", 0, lambda d: d.send(C(34, 0, 0)), hostsim.E_COMMAND),
            ("length arg differs", 0, lambda d: d.send(C(19, 4, 0x1000), b"abcde"), hostsim.E_LENGTH),
            ("negative length", 0, lambda d: d.send(C(19, 0xFFFFFFFF, 0x1000), buf, -1), hostsim.E_LENGTH),
            ("data null with length", 0, lambda d: d.send(C(19, 4, 0x1000), None, 4), hostsim.E_LENGTH),
            ("data with length 0", 0, lambda d: d.send(C(19, 0, 0x1000), buf, 0), hostsim.E_LENGTH),
            ("switch with data", 1, lambda d: d.send(C(32, 4, 0x1000), b"abcd"), hostsim.E_LENGTH),
            ("status through send", 5, lambda d: d.send(C(35, 156, 0), buf, 156), hostsim.E_DIRECTION),
            ("placement through recv", 0, lambda d: d.recv(C(19, 156, 0x1000), hw), hostsim.E_DIRECTION),
            ("call before the server", 1, lambda d: d.send(C(33, 0, 0x1000)), hostsim.E_SEQUENCE),
            ("write before the server", 1, lambda d: d.send(C(16, 512, 0x40000000), sequence.MBR),
             hostsim.E_SEQUENCE),
            ("status before the server", 1, lambda d: d.recv(C(35, 156, 0), hw), hostsim.E_SEQUENCE),
            ("switch to nothing placed", 1, lambda d: d.send(C(32, 0, 0x1004)), hostsim.E_ADDRESS),
            ("second switch", 2, lambda d: d.send(C(32, 0, 0x1000)), hostsim.E_SEQUENCE),
            ("status before any program", 2, lambda d: d.recv(C(35, 156, 0), hw), hostsim.E_SEQUENCE),
            ("call of the server", 3, lambda d: d.send(C(33, 0, 0x1000)), hostsim.E_ADDRESS),
            ("call of nothing", 3, lambda d: d.send(C(33, 0, 0x2004)), hostsim.E_ADDRESS),
            ("hardware scan read as 512", 4, lambda d: d.recv(C(35, 512, 0), buf, 512), hostsim.E_SIZE),
            ("status at an address", 4, lambda d: d.recv(C(35, 156, 4), hw), hostsim.E_ADDRESS),
            ("write before the firmware scan", 5, lambda d: d.send(C(16, 512, 0x40000000), sequence.MBR),
             hostsim.E_SEQUENCE),
            ("firmware scan read as 156", 7, lambda d: d.recv(C(35, 156, 0), hw), hostsim.E_SIZE),
            ("boot record of 513 bytes", 8, lambda d: d.send(C(16, 513, 0x40000000), b"m" * 513), hostsim.E_SIZE),
            ("end block not zero", 11, lambda d: d.send(C(16, 512, 0xFF000000), b"\1" * 512), hostsim.E_SIZE),
            ("after the end", 12, lambda d: d.send(C(16, 512, 0x40000000), sequence.MBR), hostsim.E_ENDED),
        ]
        for what, before, call, expected in cases:
            self.sim.reset()
            dev = self.sim.attach(0x40)
            to_phase(dev, before)
            state, count = dev.state(), len(dev.transactions())
            storage = [dev.read(region) for region in (hostsim.REGION_MBR, hostsim.REGION_PAYLOAD)]
            self.assertEqual(expected, call(dev), what)
            log = dev.transactions()
            self.assertEqual((count + 1, expected), (len(log), log[-1].result), what)
            after = dev.state()
            self.assertEqual((state.phase, state.opened), (after.phase, after.opened), what)
            self.assertEqual(storage, [dev.read(r) for r in (hostsim.REGION_MBR, hostsim.REGION_PAYLOAD)], what)

    def test_device_must_be_attached_open_and_in_download_mode(self):
        unknown = self.sim.device(0x99)
        self.assertEqual(hostsim.E_NO_DEVICE, unknown.send(command(19, 4, 0x1000), b"abcd"))
        closed = self.sim.attach(0x41)
        self.assertEqual(hostsim.E_NOT_OPEN, closed.send(command(19, 4, 0x1000), b"abcd"))
        disk = self.sim.attach(0x42, usb_disk=True)
        disk.open()
        self.assertEqual(hostsim.E_MODE, disk.send(command(19, 4, 0x1000), b"abcd"))
        opened = self.sim.attach(0x43)
        to_phase(opened, 2)
        opened.close()
        self.assertEqual(hostsim.E_NOT_OPEN, opened.send(command(19, 4, 0x2000), b"abcd"))
        opened.open()  # closing keeps the server running
        self.assertEqual(0, opened.send(command(19, 4, 0x2000), b"abcd"))

    def test_firmware_scan_entry_is_512_past_its_load_address(self):
        dev = self.sim.attach(0x44)
        to_phase(dev, 6)
        self.assertEqual(hostsim.E_ADDRESS, dev.send(command(33, 0, sequence.FWSC_AT + 256)))
        self.assertEqual(0, dev.send(command(33, 0, sequence.FWSC_AT)))  # its load address: a hardware scan
        self.assertEqual("call_hwsc", dev.steps()[-1])
        self.assertEqual(0, dev.send(command(33, 0, sequence.FWSC_AT + 512)))
        self.assertEqual("call_fwsc", dev.steps()[-1])


class Faults(DeviceTest):
    def test_the_nth_transaction_fails_once_without_effect(self):
        for n in range(1, 13):
            self.sim.reset()
            dev = self.sim.attach(0x50, fail_at=n, fail_result=-7)
            run = Run(dev).go()
            self.assertEqual([0] * (n - 1) + [-7], run.results, n)
            self.assertEqual(n, len(dev.transactions()), n)
            # Sent again (transaction n + 1), the step goes through: the fault did nothing.
            self.assertEqual(0, run.steps()[n - 1][1](), n)

    def test_a_named_step_fails_with_the_given_result(self):
        names = sequence.STEP_NAMES
        for i, name in enumerate(names):
            self.sim.reset()
            dev = self.sim.attach(0x51, fail_step=name, fail_result=3)
            run = Run(dev).go()
            self.assertEqual([0] * i + [3], run.results, name)
            self.assertEqual(name, dev.transactions()[-1].step)

    def test_open_and_switch_faults_and_the_default_result(self):
        dev = self.sim.attach(0x52, fail_step="open")
        self.assertEqual(hostsim.E_FAULT, dev.open())
        self.assertFalse(dev.state().opened)
        self.assertEqual(0, dev.open())
        disk = self.sim.attach(0x53, usb_disk=True, fail_step="switch_to_trov", fail_result=9)
        disk.open()
        self.assertEqual(9, disk.switch_to_trov())
        self.assertTrue(disk.state().usb_disk)

    def test_profile_that_the_device_cannot_play_is_refused(self):
        for bad in (dict(flash=0x1234), dict(flash="other", word0=0, rate=-1), dict(fail_at=-1)):
            self.assertRaises(ValueError, self.sim.attach, 0x54, **bad)


if __name__ == "__main__":
    unittest.main()
