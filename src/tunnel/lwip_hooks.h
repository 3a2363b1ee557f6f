/* Hooks the engine installs into lwIP (see lwipopts.h). Implemented by the
 * engine; each is called with the engine's stack lock held. */
#ifndef BRIVOLA_TUNNEL_LWIP_HOOKS_H
#define BRIVOLA_TUNNEL_LWIP_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

struct pbuf;
struct netif;

/* Non-zero: the hook took the packet (and freed it). */
int brivola_lwip_ip4_input(struct pbuf *p, struct netif *inp);
int brivola_lwip_ip6_input(struct pbuf *p, struct netif *inp);
/* The engine's interface, or NULL while no engine runs. */
struct netif *brivola_lwip_route(void);

#ifdef __cplusplus
}
#endif

#endif
