/* seam_names.h - forced in front of every detector source compiled for a
 * mainline kernel (g++ -include).
 *
 * platform.hpp declares kernel names with the gateway's types: opaque timer
 * and lock storage, u32 ticks at 100 Hz, timer handlers taking a data word,
 * accessors Linux does not have, a two-argument tag insertion. Linked as they
 * are, some would bind to a kernel export of the same name and another ABI
 * (skb_put, remove_proc_entry, ...). Each such name is compiled under a
 * prefixed one instead, which the C layer implements on the real kernel API.
 *
 * Names whose kernel export has exactly the detector's prototype stay as
 * they are and link to the kernel: sprintf, sscanf, strsep, strlen, memcmp,
 * memcpy, memset, simple_strtoul. seam_check.cpp proves both lists.
 */
#ifndef LDK_SEAM_NAMES_H
#define LDK_SEAM_NAMES_H

/* packet buffers */
#define __alloc_skb ldk_alloc_skb
#define skb_reserve ldk_skb_reserve
#define skb_put ldk_skb_put
#define skb_copy ldk_skb_copy
#define kfree_skb ldk_kfree_skb
#define __vlan_put_tag ldk_vlan_put_tag
#define skb_data ldk_skb_data
#define skb_reset_mac_header ldk_skb_reset_mac_header
#define skb_mac_header ldk_skb_mac_header
#define skb_set_network_header ldk_skb_set_network_header
#define skb_network_header ldk_skb_network_header
#define skb_set_protocol ldk_skb_set_protocol
#define skb_protocol ldk_skb_protocol
#define skb_cb_word ldk_skb_cb_word
#define skb_platform_flags ldk_skb_platform_flags
#define skb_set_platform_flags ldk_skb_set_platform_flags

/* time and timers */
#define platform_jiffies ldk_jiffies
#define timer_list ldk_timer_storage
#define init_timer_key ldk_init_timer_key
#define timer_set_function ldk_timer_set_function
#define timer_set_expires ldk_timer_set_expires
#define timer_expires ldk_timer_expires
#define timer_data ldk_timer_data
#define add_timer ldk_add_timer
#define mod_timer ldk_mod_timer
#define del_timer ldk_del_timer
#define del_timer_sync ldk_del_timer_sync
#define timer_pending ldk_timer_pending

/* the lock and barriers */
#define spinlock_t ldk_spinlock_storage
#define spin_lock_init ldk_spin_lock_init
#define platform_spin_lock_irqsave ldk_spin_lock_irqsave
#define spin_unlock_irqrestore ldk_spin_unlock_irqrestore
#define smp_mb ldk_smp_mb

/* proc entries, user copies, log */
#define proc_dir_entry ldk_proc_entry
#define create_proc_entry ldk_create_proc_entry
#define remove_proc_entry ldk_remove_proc_entry
#define proc_set_read ldk_proc_set_read
#define proc_set_write ldk_proc_set_write
#define copy_from_user ldk_copy_from_user
#define printk ldk_printk

#endif /* LDK_SEAM_NAMES_H */
