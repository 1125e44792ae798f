/* The project's own file, not ISA-L's: the three functions igzip_inflate.c calls that live in
 * parts of ISA-L the updater does not build (its compressor and its CRC library). They serve
 * the gzip and zlib wrappers only; the updater inflates raw deflate data, so they are here to
 * complete the link, each doing what ISA-L's own does: the CRC-32 through libdeflate, Adler-32
 * through zlib (both the standard checksums), and the gzip header's defaults as igzip.c sets
 * them. */
#include <libdeflate.h>
#include <zlib.h>

#include "igzip_checksums.h"
#include "igzip_lib.h"

uint32_t crc32_gzip_refl(uint32_t init_crc, const unsigned char* buf, uint64_t len) {
    return libdeflate_crc32(init_crc, buf, (size_t)len);
}

/* Adler-32 kept as B | (A - 1), so that a zero start value means the standard start of 1. */
uint32_t isal_adler32_bam1(uint32_t adler32, const unsigned char* start, uint64_t length) {
    uint64_t a = adler32 & 0xffff;
    a = (a == ADLER_MOD - 1) ? 0 : a + 1;
    adler32 = (uint32_t)adler32_z((adler32 & 0xffff0000) | a, start, (z_size_t)length);
    a = adler32 & 0xffff;
    a = (a == 0) ? ADLER_MOD - 1 : a - 1;
    return (uint32_t)((adler32 & 0xffff0000) | a);
}

void isal_gzip_header_init(struct isal_gzip_header* gz_hdr) {
    gz_hdr->text = 0;
    gz_hdr->time = 0;
    gz_hdr->xflags = 0;
    gz_hdr->os = 0xff;
    gz_hdr->extra = NULL;
    gz_hdr->extra_buf_len = 0;
    gz_hdr->extra_len = 0;
    gz_hdr->name = NULL;
    gz_hdr->name_buf_len = 0;
    gz_hdr->comment = NULL;
    gz_hdr->comment_buf_len = 0;
    gz_hdr->hcrc = 0;
}
