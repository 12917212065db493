/* The mailbox between the camera SoC and its ARM9 co-processor as the hardware lays it out: the
 * register offsets and the fragment word. Shared by the driver and by the simulated mailbox of the
 * tests. */
#ifndef CORELINK_REGS_H
#define CORELINK_REGS_H

#define MBX_PHYS          0x5100D000UL
#define MBX_SIZE          0x100

#define MBX_IRQGP1        0x00 /* fragment word, host to co-processor */
#define MBX_IRQSTATUS1SET 0x04 /* 1: the co-processor's interrupt (a fragment is ready) */
#define MBX_IRQSTATUS1CLR 0x08
#define MBX_IRQENABLE1    0x0C
#define MBX_IRQGP2        0x10 /* fragment word, co-processor to host; bits 31..16 assert code */
#define MBX_IRQSTATUS2SET 0x14 /* host interrupt status */
#define MBX_IRQSTATUS2CLR 0x18 /* write 1 to clear IRQSTATUS2SET bits */
#define MBX_IRQENABLE2    0x1C
#define MBX_IRQCLRSTATUS1 0x20 /* bit 0: the co-processor took the last sent fragment */
#define MBX_IRQCLRST1CLR  0x24 /* write 1 to clear IRQCLRSTATUS1 bits */
#define MBX_IRQCLRIRQEN1  0x28
#define MBX_IRQCLRSTATUS2 0x30
#define MBX_IRQCLRST2CLR  0x34
#define MBX_IRQCLRIRQEN2  0x38
#define MBX_SEND_WINDOW   0x80 /* 16 words */
#define MBX_RECV_WINDOW   0xC0 /* 16 words */

#define MBX_STATUS2_RECV   0x00000001u /* a received fragment is ready */
#define MBX_STATUS2_ASSERT 0x80000000u /* the co-processor asserted */
#define MBX_CLR1_TAKEN     0x00000001u /* the last sent fragment was taken */

/* Fragment word: bits 7..0 bytes in the fragment (at most 64), bits 11..8 index of the last
 * fragment, bits 15..12 index of this one. A message has at most 16 fragments. */
#define MBX_FRAG_BYTES   64
#define MBX_FRAG_WORDS   16
#define MBX_FRAG_MAX     16
#define MBX_FRAG_WORD(bytes, last, index) ((unsigned int)(bytes) | (unsigned int)(last) << 8 | (unsigned int)(index) << 12)
#define MBX_FRAG_COUNT(w) ((w) & 0xFFu)
#define MBX_FRAG_LAST(w)  (((w) >> 8) & 0xFu)
#define MBX_FRAG_INDEX(w) (((w) >> 12) & 0xFu)
#define MBX_ASSERT_CODE(gp2) (((gp2) >> 16) & 0xFFFFu)

#endif
