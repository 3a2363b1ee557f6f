/* lwIP configuration of the capture engine: one interface without link layer,
 * no OS layer (the engine serialises every call behind its own lock), memory
 * from the heap so that thousands of flows fit, and windows sized for
 * gigabit rates. */
#ifndef BRIVOLA_TUNNEL_LWIPOPTS_H
#define BRIVOLA_TUNNEL_LWIPOPTS_H

#define NO_SYS                     1
#define SYS_LIGHTWEIGHT_PROT       0
#define LWIP_NETCONN               0
#define LWIP_SOCKET                0
#define LWIP_TIMERS                1

/* Memory: plain malloc for everything. */
#define MEM_LIBC_MALLOC            1
#define MEMP_MEM_MALLOC            1
#define MEM_ALIGNMENT              8
#define MEMP_NUM_TCP_PCB           65535
#define MEMP_NUM_TCP_PCB_LISTEN    65535
#define MEMP_NUM_UDP_PCB           65535
#define MEMP_NUM_TCP_SEG           65535
#define MEMP_NUM_PBUF              65535
#define MEMP_NUM_REASSDATA         64
#define MEMP_NUM_FRAG_PBUF         256
#define PBUF_POOL_SIZE             64
#define LWIP_DISABLE_TCP_SANITY_CHECKS  1
#define LWIP_DISABLE_MEMP_SANITY_CHECKS 1

/* Protocols. */
#define LWIP_IPV4                  1
#define LWIP_IPV6                  1
#define LWIP_TCP                   1
#define LWIP_UDP                   1
#define LWIP_ICMP                  1
#define LWIP_RAW                   0
#define LWIP_ARP                   0
#define LWIP_ETHERNET              0
#define LWIP_DHCP                  0
#define LWIP_AUTOIP                0
#define LWIP_IGMP                  0
#define LWIP_DNS                   0
#define LWIP_IPV6_MLD              0
#define LWIP_IPV6_AUTOCONFIG       0
#define LWIP_IPV6_DHCP6            0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_SCOPES           0
#define LWIP_ND6_QUEUEING          0
#define LWIP_IPV6_NUM_ADDRESSES    1
#define IP_REASSEMBLY              1
#define IP_FRAG                    1
#define LWIP_IPV6_REASS            1
#define LWIP_IPV6_FRAG             1
#define IPV6_FRAG_COPYHEADER       1  /* needed with 64-bit pointers */
#define IP_FORWARD                 0
#define LWIP_SINGLE_NETIF          0
#define LWIP_HAVE_LOOPIF           0
#define LWIP_NETIF_LOOPBACK        0
#define SO_REUSE                   1
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK   0
#define LWIP_STATS                 0

/* TCP sized for gigabit rates: a 1 MiB window with scaling, 1 MiB send buffer. */
#define TCP_MSS                    1460
#define LWIP_WND_SCALE             1
#define TCP_RCV_SCALE              5
#define TCP_WND                    (1024 * 1024)
#define TCP_SND_BUF                (1024 * 1024)
#define TCP_SND_QUEUELEN           (4 * TCP_SND_BUF / TCP_MSS)
#define TCP_SNDLOWAT               (TCP_SND_BUF / 4)
#define TCP_SNDQUEUELOWAT          (TCP_SND_QUEUELEN / 4)
/* Window updates only once a quarter of the window was read: the relay reads
 * in 32 KiB steps, and an update after each would double the ACKs. */
#define TCP_WND_UPDATE_THRESHOLD   (TCP_WND / 4)
#define TCP_QUEUE_OOSEQ            1
#define LWIP_TCP_SACK_OUT          1
#define LWIP_TCP_MAX_SACK_NUM      4
#define TCP_OOSEQ_MAX_BYTES        (2 * 1024 * 1024)
#define TCP_OOSEQ_MAX_PBUFS        2048
#define TCP_LISTEN_BACKLOG         0
#define LWIP_TCP_KEEPALIVE         0
#define TCP_OVERSIZE               TCP_MSS
#define LWIP_TCP_TIMESTAMPS        0
#define LWIP_TCP_PCB_NUM_EXT_ARGS  1
#define LWIP_CALLBACK_API          1

/* Checksums are computed and checked in software: the device offloads nothing. */
#define CHECKSUM_GEN_IP            1
#define CHECKSUM_GEN_UDP           1
#define CHECKSUM_GEN_TCP           1
#define CHECKSUM_GEN_ICMP          1
#define CHECKSUM_GEN_ICMP6         1
#define CHECKSUM_CHECK_IP          1
#define CHECKSUM_CHECK_UDP         1
#define CHECKSUM_CHECK_TCP         1
#define CHECKSUM_CHECK_ICMP        1
#define CHECKSUM_CHECK_ICMP6       1
#define LWIP_CHECKSUM_ON_COPY      1

/* The engine's hooks: promiscuous acceptance and the single route. */
#define LWIP_HOOK_FILENAME         "lwip_hooks.h"
#define LWIP_HOOK_IP4_INPUT(p, inp)          brivola_lwip_ip4_input((p), (inp))
#define LWIP_HOOK_IP6_INPUT(p, inp)          brivola_lwip_ip6_input((p), (inp))
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest)   brivola_lwip_route()
#define LWIP_HOOK_IP6_ROUTE(src, dest)       brivola_lwip_route()

#define LWIP_RAND()                ((u32_t)brivola_lwip_rand())
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1
#define LWIP_NOASSERT_ON_ERROR     0
#define LWIP_DEBUG                 0

#endif
