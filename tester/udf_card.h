// The card of a disc read by its UDF tree: an ISO 9660 primary volume descriptor made from the UDF
// volume, so that every reader of result files shows its label, maker, creation date and size;
// and the sector that tells one UDF disc from another after a lost drive.
#pragma once

#include "platform/cd_host.h"
#include "tester/iso_reader.h" // IsoBlockRead
#include "tester/udf_reader.h"

#include <cstdint>

// Fills `out` (CD_SECTOR_SIZE bytes) with a primary volume descriptor ("CD001", type 1, version
// 1): the logical volume identifier as volume identifier (code page 437, "?" for what it lacks,
// cut to 32 bytes), the implementation identifier's text as data preparer, the recording date
// with its offset from UTC as creation date, last_sector + 1 as volume space size.
void udf_card(const UdfVolume& volume, uint8_t out[CD_SECTOR_SIZE]);

// The ISO 9660 17-byte date of a UDF timestamp ("YYYYMMDDHHMMSScc" and the offset from UTC in
// quarter hours); unset (16 '0' digits and 0) when the timestamp is no date.
void udf_card_date(const UdfTimestamp& t, uint8_t out[17]);

// The checksum that stands for the UDF disc: of the primary volume descriptor that the anchor
// (sector 256, the last sector or 256 before it) points to, else of the anchor itself. False
// when no anchor can be read.
bool udf_identity(const IsoBlockRead& read, uint64_t medium_sectors, uint32_t& checksum);
