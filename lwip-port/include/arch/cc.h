/* Compiler and platform definitions of lwIP on Linux (glibc, gcc). Included by lwIP's
 * arch.h before anything else, so it may rely on the C library only. */
#ifndef VQ_LWIP_ARCH_CC_H
#define VQ_LWIP_ARCH_CC_H

#include <endian.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Diagnostics go to standard error; a failed assertion ends the process. */
void vq_lwip_diag(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vq_lwip_assert(const char* message, int line, const char* file) __attribute__((noreturn));
/* Unpredictable 32-bit values (TCP initial sequence numbers, DNS ids, DHCP transaction ids). */
uint32_t vq_lwip_rand(void);
/* Aborts unless the calling thread holds lwIP's core lock (lwIP checks this on entry to
 * its core functions). Before tcpip_init has created the lock, every caller passes. */
void vq_lwip_assert_core_locked(void);
/* Non-zero when the calling thread may enter lwIP's core now: it holds the core lock (as
 * lwIP's own thread does while it runs), or tcpip_init has not created the lock yet. */
int vq_lwip_core_held(void);
/* Non-zero on lwIP's own thread ("tcpip_thread"): code there must not wait for that thread. */
int vq_lwip_on_tcpip_thread(void);
/* MIB-2 time stamps (sysUpTime, trap time stamps) in hundredths of a second since the emulated
 * agent last started (vq_lwip_uptime_restart), not since the host did (RFC 3418). */
void vq_lwip_uptime(uint32_t* ticks);
void vq_lwip_uptime_restart(void);
/* The Internet checksum of lwIP (LWIP_CHKSUM): the sum of the 16-bit words of the bytes, not
 * inverted, in the byte order they lie in memory (lwip-port/checksum.cpp). */
uint16_t vq_lwip_chksum(const void* data, int length);

#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) do { vq_lwip_diag x; } while (0)
#define LWIP_PLATFORM_ASSERT(x) vq_lwip_assert((x), __LINE__, __FILE__)
#define LWIP_RAND() vq_lwip_rand()

/* The byte order comes from <endian.h>, which lwIP's arch.h would otherwise guess. */
#ifndef BYTE_ORDER
#define BYTE_ORDER __BYTE_ORDER
#endif

#define LWIP_NO_STDINT_H 0
#define LWIP_NO_INTTYPES_H 0
#define LWIP_NO_LIMITS_H 0
#define LWIP_NO_CTYPE_H 0

#endif /* VQ_LWIP_ARCH_CC_H */
