// SPDX-License-Identifier: GPL-2.0
/* skb_offsets.c - compiled to assembler only, never linked: where this
 * kernel's struct sk_buff keeps what the detector reads in place. Kbuild
 * turns the output into skb_offsets.h with the kernel's own offsets rule, as
 * the kernel makes its asm-offsets.h; every C++ source sees the result. */
#include <linux/build_bug.h>
#include <linux/kbuild.h>
#include <linux/skbuff.h>

void ldk_skb_offsets(void);

void ldk_skb_offsets(void)
{
	/* platform.hpp's skb_len loads an unsigned int */
	BUILD_BUG_ON(sizeof(((struct sk_buff *)0)->len) != sizeof(unsigned int));
	DEFINE(PLATFORM_SKB_LEN_OFFSET, offsetof(struct sk_buff, len));
}
