// The card layout on any capacity and any piece placement: the input gives the
// capacity, a piece's first sector, its sector count and byte size, and a boot
// record sector. A layout that passes the capacity check must fit the card and
// agree with its boot sector.
#include "card_layout.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "input_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputReader in(data, size);
  int64_t capacity = in.take<int64_t>();
  int64_t first = in.take<int64_t>();
  int64_t count = in.take<int64_t>();
  int64_t bytes = in.take<int64_t>();
  uint8_t sector[512] = {};
  size_t got = 0;
  const uint8_t* record = in.take_bytes(sizeof sector, &got);
  std::memcpy(sector, record, got);

  card::ClusterChoice choice = card::cluster_size(capacity);
  if ((choice.code == 0) != (choice.sectors_per_cluster != 0) || (choice.code != 0 && std::strlen(choice.text) == 0))
    std::abort();

  if (auto v = card::volume_for(capacity)) {
    int s = v->sectors_per_cluster;
    if (s != 2 && s != 4 && s != 8) std::abort();
    if (v->data_sectors + card::kReserve != capacity || v->table_sectors <= 0) std::abort();
    if (v->end() > capacity) std::abort();  // the tables and the root area lie on the card
    // The tables hold an entry for every cluster of the volume the boot sector
    // describes (total_sec sectors, the reserved area and both tables first).
    int64_t clusters = (v->data_sectors - card::kReserve - 2 * v->table_sectors) / s;
    if (v->table_sectors * (card::kSectorSize / 4) < clusters + 2) std::abort();
    card::BootSector b = card::boot_sector(*v);
    if (b.total_sec != v->data_sectors || b.fat_size != v->table_sectors || b.sec_per_clust != s ||
        b.data7 != card::kBootSignature)
      std::abort();
    std::string overlap = card::volume_overlap(*v, first, count);
    // A piece in the reserved area between the boot sector and the first table is
    // left alone; one reaching sector 0 or the tables is named.
    if (count > 0 && first >= 1 && first < card::kReserve && count <= card::kReserve - first && !overlap.empty())
      std::abort();
    if (count > 0 && first == 0 && overlap.empty()) std::abort();
  }
  if (bytes >= 0) {
    int64_t n = card::piece_sectors(bytes);
    // Whole sectors, rounded up: (bytes - 1) / 512 + 1 for a piece of some bytes.
    if (n != (bytes == 0 ? 0 : (bytes - 1) / card::kSectorSize + 1)) std::abort();
  }

  uint16_t sum = card::mbrec_checksum(sector);
  sector[0] ^= 0xFF;  // the checksum's own place is not summed
  sector[1] ^= 0xFF;
  if (card::mbrec_checksum(sector) != sum) std::abort();

  uint8_t table[card::kTableStartBytes];
  card::put_table_start(table);
  if (table[0] != card::kMediaDescriptor) std::abort();
  return 0;
}
