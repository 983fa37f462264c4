/* libwayland-client through a table filled by dlsym: nothing is linked.
 *
 * Every function and interface object of the library is renamed by a macro
 * before the protocol header is read, so its inline request wrappers, and
 * the code wayland-scanner generates (compiled as C with this header
 * force-included), call through ub_wl_client and refer to our own copies of
 * the interface objects. Include this instead of <wayland-client.h>. */
#ifndef WINDOW_TOOLKIT_SRC_WAYLAND_WAYLAND_CLIENT_H
#define WINDOW_TOOLKIT_SRC_WAYLAND_WAYLAND_CLIENT_H

/* The real prototypes, read before the renaming: they give the table's
 * field types and are never called directly. */
#include <wayland-client-core.h>

#include "window_toolkit/src/wayland/wayland_client_list.h"

#ifdef __cplusplus
#define UB_WL_TYPEOF(x) decltype(x)
extern "C" {
#else
#define UB_WL_TYPEOF(x) __typeof__(x)
#endif

#define UB_WL_FUNCTION_FIELD(name) UB_WL_TYPEOF(name) * p_##name;
struct ub_wl_client_functions {
  UB_WL_CLIENT_FUNCTIONS(UB_WL_FUNCTION_FIELD)
};
#undef UB_WL_FUNCTION_FIELD

/* Filled by window_toolkit::wayland::check_wayland_symbols. */
extern struct ub_wl_client_functions ub_wl_client;

#ifdef __cplusplus
}
#endif

#define wl_display_connect (ub_wl_client.p_wl_display_connect)
#define wl_display_disconnect (ub_wl_client.p_wl_display_disconnect)
#define wl_display_get_fd (ub_wl_client.p_wl_display_get_fd)
#define wl_display_dispatch_pending (ub_wl_client.p_wl_display_dispatch_pending)
#define wl_display_dispatch_queue_pending (ub_wl_client.p_wl_display_dispatch_queue_pending)
#define wl_display_prepare_read (ub_wl_client.p_wl_display_prepare_read)
#define wl_display_read_events (ub_wl_client.p_wl_display_read_events)
#define wl_display_cancel_read (ub_wl_client.p_wl_display_cancel_read)
#define wl_display_flush (ub_wl_client.p_wl_display_flush)
#define wl_display_roundtrip (ub_wl_client.p_wl_display_roundtrip)
#define wl_display_get_error (ub_wl_client.p_wl_display_get_error)
#define wl_display_get_protocol_error (ub_wl_client.p_wl_display_get_protocol_error)
#define wl_proxy_marshal_flags (ub_wl_client.p_wl_proxy_marshal_flags)
#define wl_proxy_add_listener (ub_wl_client.p_wl_proxy_add_listener)
#define wl_proxy_destroy (ub_wl_client.p_wl_proxy_destroy)
#define wl_proxy_get_version (ub_wl_client.p_wl_proxy_get_version)
#define wl_proxy_set_user_data (ub_wl_client.p_wl_proxy_set_user_data)
#define wl_proxy_get_user_data (ub_wl_client.p_wl_proxy_get_user_data)
#define wl_proxy_get_id (ub_wl_client.p_wl_proxy_get_id)
#define wl_proxy_get_class (ub_wl_client.p_wl_proxy_get_class)
#define wl_log_set_handler_client (ub_wl_client.p_wl_log_set_handler_client)

/* Our own interface objects, at constant addresses for the generated
 * code's type tables, filled with copies of the library's (it compares
 * interfaces by name). Defined in wayland_interfaces.cpp. */
#define wl_display_interface ub_wl_display_interface
#define wl_registry_interface ub_wl_registry_interface
#define wl_callback_interface ub_wl_callback_interface
#define wl_compositor_interface ub_wl_compositor_interface
#define wl_shm_pool_interface ub_wl_shm_pool_interface
#define wl_shm_interface ub_wl_shm_interface
#define wl_buffer_interface ub_wl_buffer_interface
#define wl_data_offer_interface ub_wl_data_offer_interface
#define wl_data_source_interface ub_wl_data_source_interface
#define wl_data_device_interface ub_wl_data_device_interface
#define wl_data_device_manager_interface ub_wl_data_device_manager_interface
#define wl_shell_interface ub_wl_shell_interface
#define wl_shell_surface_interface ub_wl_shell_surface_interface
#define wl_surface_interface ub_wl_surface_interface
#define wl_seat_interface ub_wl_seat_interface
#define wl_pointer_interface ub_wl_pointer_interface
#define wl_keyboard_interface ub_wl_keyboard_interface
#define wl_touch_interface ub_wl_touch_interface
#define wl_output_interface ub_wl_output_interface
#define wl_region_interface ub_wl_region_interface
#define wl_subcompositor_interface ub_wl_subcompositor_interface
#define wl_subsurface_interface ub_wl_subsurface_interface

#include <wayland-client-protocol.h>

#endif
