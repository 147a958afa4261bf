/* Operating-system types of lwIP's sys layer on Linux (threads, NO_SYS=0).
 * Each object is a handle to a record of the port; a null handle is "invalid". */
#ifndef VQ_LWIP_ARCH_SYS_ARCH_H
#define VQ_LWIP_ARCH_SYS_ARCH_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vq_lwip_sem* sys_sem_t;
typedef struct vq_lwip_mutex* sys_mutex_t;
typedef struct vq_lwip_mbox* sys_mbox_t;
typedef unsigned long sys_thread_t;
/* SYS_ARCH_PROTECT takes one process-wide recursive spin lock; the value is unused. */
typedef int sys_prot_t;

#define SYS_MBOX_NULL ((sys_mbox_t)0)
#define SYS_SEM_NULL ((sys_sem_t)0)

#define sys_sem_valid(s) (*(s) != 0)
#define sys_sem_valid_val(s) ((s) != 0)
#define sys_sem_set_invalid(s) do { *(s) = 0; } while (0)
#define sys_sem_set_invalid_val(s) do { (s) = 0; } while (0)

#define sys_mutex_valid(m) (*(m) != 0)
#define sys_mutex_valid_val(m) ((m) != 0)
#define sys_mutex_set_invalid(m) do { *(m) = 0; } while (0)
#define sys_mutex_set_invalid_val(m) do { (m) = 0; } while (0)

#define sys_mbox_valid(b) (*(b) != 0)
#define sys_mbox_valid_val(b) ((b) != 0)
#define sys_mbox_set_invalid(b) do { *(b) = 0; } while (0)
#define sys_mbox_set_invalid_val(b) do { (b) = 0; } while (0)

#ifdef __cplusplus
}
#endif

#endif /* VQ_LWIP_ARCH_SYS_ARCH_H */
