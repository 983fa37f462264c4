/* The functions and interface objects of libwayland-client that the
 * toolkit reaches through its table (wayland_client.h), as X-macro lists. */
#ifndef WINDOW_TOOLKIT_SRC_WAYLAND_WAYLAND_CLIENT_LIST_H
#define WINDOW_TOOLKIT_SRC_WAYLAND_WAYLAND_CLIENT_LIST_H

/* Each X(name) becomes one pointer field of ub_wl_client_functions. The matching rename #define in
   wayland_client.h is written out by hand, so a function added here needs a rename added there
   too, or calls to it bypass the table. */
#define UB_WL_CLIENT_FUNCTIONS(X)      \
  X(wl_display_connect)                \
  X(wl_display_disconnect)             \
  X(wl_display_get_fd)                 \
  X(wl_display_dispatch_pending)       \
  X(wl_display_dispatch_queue_pending) \
  X(wl_display_prepare_read)           \
  X(wl_display_read_events)            \
  X(wl_display_cancel_read)            \
  X(wl_display_flush)                  \
  X(wl_display_roundtrip)              \
  X(wl_display_get_error)              \
  X(wl_display_get_protocol_error)     \
  X(wl_proxy_marshal_flags)            \
  X(wl_proxy_add_listener)             \
  X(wl_proxy_destroy)                  \
  X(wl_proxy_get_version)              \
  X(wl_proxy_set_user_data)            \
  X(wl_proxy_get_user_data)            \
  X(wl_proxy_get_id)                   \
  X(wl_proxy_get_class)                \
  X(wl_log_set_handler_client)

/* One entry for each interface object that wayland_client.h renames to a ub_ copy. Those renames
   are also written out by hand, so the two lists must name the same interfaces. */
#define UB_WL_CLIENT_INTERFACES(X)    \
  X(wl_display_interface)             \
  X(wl_registry_interface)            \
  X(wl_callback_interface)            \
  X(wl_compositor_interface)          \
  X(wl_shm_pool_interface)            \
  X(wl_shm_interface)                 \
  X(wl_buffer_interface)              \
  X(wl_data_offer_interface)          \
  X(wl_data_source_interface)         \
  X(wl_data_device_interface)         \
  X(wl_data_device_manager_interface) \
  X(wl_shell_interface)               \
  X(wl_shell_surface_interface)       \
  X(wl_surface_interface)             \
  X(wl_seat_interface)                \
  X(wl_pointer_interface)             \
  X(wl_keyboard_interface)            \
  X(wl_touch_interface)               \
  X(wl_output_interface)              \
  X(wl_region_interface)              \
  X(wl_subcompositor_interface)       \
  X(wl_subsurface_interface)

#endif
