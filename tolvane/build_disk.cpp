// BuildDisk: an empty FAT32 volume over the whole card, in one pass: boot sector,
// both allocation tables from one table image, and a cleared root directory area.
#include "maker.h"

#include "anonymous_memory.h"
#include "buffer.h"
#include "card_layout.h"
#include "disk_calls.h"

#include <cstring>

namespace tolvane {

namespace {

// A write of the volume that fell short ends the run: what follows it would
// describe a volume that is not on the card.
void check_written(BorrowedRef self, int32_t written, int64_t asked, const fw::CodeText& failure,
                   Where where = Where::here()) {
  if (written != asked) fail(self, failure, where);
}

}  // namespace

PyObject* build_disk(PyObject* self, PyObject*) {
  return fw::guard([&] {
    handled(self, "BuildDisk", failures::BUILD_DISK_HANDLER.code, [&] {
      int64_t capacity = fw::as_long(fw::attr<"diskCap">(self));
      int64_t d = card::data_sectors(capacity);
      fw::trace("real disk cap = %d", d);
      card::ClusterChoice choice = card::cluster_size(d);
      if (choice.code != 0) fail(self, choice.code, choice.text);
      int s = choice.sectors_per_cluster;
      fw::trace("bytes_per_sec= 512 , sec_per_clust= %d ", s);
      card::Volume volume{d, s, card::fat_size(d, s)};
      int64_t f = volume.table_sectors;
      fw::trace("fat size = %d sec", f);
      fw::trace("reserve size = %d sec", card::kReserve);

      OwnedRef lib = disk_library(self);
      OwnedRef buffer = fw::attr<"buffer">(self);
      fw::BufferView data(buffer, fw::BufferView::Writable);
      if (data.size() < static_cast<size_t>(card::kRootSectors * card::kSectorSize))
        throw fw::Failure("the transfer buffer holds fewer than 16 sectors");

      // The old boot sector is read as the card's first access; the new one
      // replaces it whole.
      disk::disk_read(lib, 0, 1, data.data());
      card::BootSector boot = card::boot_sector(volume);
      // Whoever wrote into the buffer before (the disk library's hand-over, the
      // read above, a caller), every piece that is not zero is cleared.
      fw::zero_fill(data.data(), data.size());
      std::memcpy(data.data(), &boot, sizeof boot);
      int32_t written = disk::disk_write(lib, 0, 1, data.data());
      fw::trace("DBR offset: %d sec, size :%d sec", 0, 1);
      check_written(self, written, 1, failures::WRITE_BOOT_SECTOR_FAILED);

      {
        // One image of the whole table, zero but for its first entries, in a
        // mapping of its own for this run: it reads as zeros and costs nothing
        // resident until written (here only its first page). Heap memory of that
        // size comes back from malloc's free lists after the first card and has
        // to be filled.
        fw::AnonymousMemory table(static_cast<size_t>(f * card::kSectorSize));
        if (!table) throw fw::Failure(fw::Kind::MemoryError, "no memory for the allocation table image");
        card::put_table_start(table.data());
        written = disk::disk_write(lib, static_cast<int32_t>(volume.first_table()), static_cast<int32_t>(f),
                                   table.data());
        fw::trace("FAT1 offset: %d sec, size :%d sec", volume.first_table(), f);
        check_written(self, written, f, failures::WRITE_FAT1_FAILED);
        written = disk::disk_write(lib, static_cast<int32_t>(volume.second_table()), static_cast<int32_t>(f),
                                   table.data());
        fw::trace("FAT2 offset: %d sec, size :%d sec", volume.second_table(), f);
        check_written(self, written, f, failures::WRITE_FAT2_FAILED);
      }

      // Since the clear above, the buffer took only the boot sector, and
      // Py_DiskWrite reads what it is given: clearing those bytes leaves it all
      // zeros again, without reading the other ten megabytes.
      std::memset(data.data(), 0, sizeof boot);
      written = disk::disk_write(lib, static_cast<int32_t>(volume.root()), static_cast<int32_t>(card::kRootSectors),
                                 data.data());
      fw::trace("rootdir offset: %d sec, size :%d sec", volume.root(), card::kRootSectors);
      check_written(self, written, card::kRootSectors, failures::WRITE_ROOTDIR_FAILED);
    });
    return OwnedRef::none().release();
  });
}

}  // namespace tolvane
